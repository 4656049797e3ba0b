// The hub layout of one model cache root and the small services every reader
// and writer of the cache shares: repository folder names, the current
// revision, the ownership lock, tree sizes, removal of a repository folder and
// the canonical relative path check.
//
// Under a cache root:
//   hub/models--<org>--<name>/            one repository folder per model
//       refs/<ref>                         the revision of that ref ("main")
//       snapshots/<revision>/              the files of one revision
//       blobs/                             content-addressed files
//   hub/models--<org>--<name>.crvn.lock    ownership lock, a sibling of the
//                                          folder, so purging the folder does
//                                          not lose the claim half-way
//
// Functions documented "Blocking:" read or write the disk; call them from the
// blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "fs/relative_path.h"

namespace corvane::cache {

inline constexpr std::string_view kOwnershipLockSuffix = ".crvn.lock";
// A ref file longer than this is not a ref (the same bound as the origin's).
inline constexpr std::size_t kRefFileMaxBytes = 4096;

// Logged when a folder size had to leave a directory out.
inline constexpr std::string_view kFolderSizeListingFailed = "folder size leaves out a directory it could not list";

// "models--" stripped and every "--" turned back into "/"; none without the
// prefix or with nothing after it. Not an exact inverse of
// hf_repo_folder_name for ids that contain "--".
std::optional<std::string> hf_repo_id_from_hub_dir(std::string_view folder_name);

std::filesystem::path hf_hub_dir(const std::filesystem::path& cache_root);
std::filesystem::path cache_hub_repo_dir(const std::filesystem::path& cache_root, std::string_view repo_id);

// The revision that refs/main names, else the bytewise first ref; only 40 or
// 64 hexadecimal digits (either case) once trimmed. A ref that is missing,
// unreadable, not a regular file, longer than kRefFileMaxBytes or garbled
// gives none.
// Blocking: file I/O.
std::optional<std::string> hf_repo_ref_revision(const std::filesystem::path& repo_folder);
// The ref a repository's revision is read from: "main" when present, else
// the bytewise first name; none for no names. Shared by the local and the
// NFS origin readers so both pick the same ref.
std::optional<std::string> hf_ref_choose(std::vector<std::string> names);
// The revision a ref file's content names: trimmed, then only 40 or 64
// hexadecimal digits (either case); anything else is none.
std::optional<std::string> hf_ref_revision_accept(std::string_view content);
// The folder exists, has a current revision and snapshots/<revision> is a
// directory.
// Blocking: file I/O.
bool hf_repo_has_snapshot(const std::filesystem::path& repo_folder);

// <hub>/<folder name>.crvn.lock beside the repository folder.
std::filesystem::path ownership_lock_path(const std::filesystem::path& repo_folder);
// Any entry at the lock path counts: presence alone is the claim.
// Blocking: file I/O.
bool has_ownership_lock(const std::filesystem::path& repo_folder);
// Removes the lock entry itself (a link there, never its target); every
// failure, absence included, is ignored.
// Blocking: file I/O.
void remove_ownership_lock(const std::filesystem::path& repo_folder);

// Compact JSON {repo, revision, node_id, staged_at, source, by}, staged_at
// from unix_time_secs(), by "corvane-worker".
std::string ownership_lock_contents(std::string_view repo_id, const std::optional<std::string>& revision,
                                    std::string_view node_id, std::string_view source);
// Writes the lock through a staged sibling created O_EXCL|O_NOFOLLOW and a
// rename, so an entry planted at the lock path (a link into a system file) is
// replaced, never written through. Creates the hub directory when needed.
// Blocking: file I/O.
std::expected<void, IoError> write_ownership_lock_blocking(const std::filesystem::path& repo_folder,
                                                           std::string_view contents);

// Seconds since the Unix epoch, 0 when the clock is before it.
std::uint64_t unix_time_secs();

// Regular files below the directory, links not followed, at most seven
// directory levels (the directory and six below). Unreadable parts count 0.
// Blocking: file I/O.
std::uint64_t cache_dir_size_bytes(const std::filesystem::path& dir);
// Links followed, but only to what they resolve to inside the (resolved)
// directory itself: a link leading out of it, to "/" say, adds nothing.
// Each regular file counts once per (device, inode) and each directory is
// walked once within one call, so a hub repository whose snapshots link into
// its blobs counts every blob once, and a link to an ancestor cannot loop.
// Directories are read by descriptor, each the one that was seen inside.
// Unreadable parts count 0; a directory whose listing fails midway counts 0
// as a whole and is logged (kFolderSizeListingFailed), never half counted.
// Blocking: file I/O.
std::uint64_t dir_size_recursive(const std::filesystem::path& dir);

// Removes one repository folder (not followed when it is a link): false when
// there is no such directory; otherwise adds its cache_dir_size_bytes to
// `freed_total`, removes the tree ("purge_delete_failed: {}" on failure) and
// then its ownership lock.
// Blocking: file I/O.
std::expected<bool, std::string> purge_repo_dir(const std::filesystem::path& repo_folder, std::uint64_t& freed_total);

// Why a directory could not be listed: opening it, or reading an entry.
struct ListingError {
    IoError error;
    bool reading_entry = false;
};

// The names in a directory, "." and ".." left out, in directory order.
// Blocking: reads the directory.
std::expected<std::vector<std::string>, ListingError> list_directory_names(const std::string& dir);
// The same for a directory already open as `dir_fd`, read through a duplicate
// so `dir_fd` stays open and unmoved.
// Blocking: reads the directory.
std::expected<std::vector<std::string>, ListingError> list_directory_names_at(int dir_fd);

inline constexpr std::size_t kMaxSnapshotReferenceDepth = 16;

// Whether a link below `directory` (links not descended) resolves to `blob`;
// more than 16 levels fail.
// Blocking: walks the snapshots.
std::expected<bool, std::string> blob_referenced_by_snapshots(const std::string& directory, const std::string& blob,
                                                              std::size_t depth);

// "models--" and the repository id with every "/" replaced by "--".
std::string hf_repo_folder_name(std::string_view repo_id);
// "hub/<folder>/snapshots/<revision>/<file>".
std::string hub_snapshot_path(std::string_view repo_id, std::string_view revision, std::string_view file);

}  // namespace corvane::cache
