// The copy engine of model import: a staging directory guarded by an identity
// file, safe directories, removal of stale entries, and the resumable, hashing
// file copy that consumes its disk reservation as the data lands.
//
// Blocking: every function here does file I/O; call them from the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "modules/cache/disk_reservation.h"

namespace corvane::cache {

struct ImportCopyError {
    enum class Kind {
        Reservation,  // a DiskReservationError, its text in `text`
        Step,         // a step failure: the filled template
        Message,
        Cancelled,  // the importer turns it into its own text
    };
    Kind kind;
    std::string text;
    int code = 0;  // errno of a step failure, else 0

    static ImportCopyError step(std::string text, int code) { return {Kind::Step, std::move(text), code}; }
    static ImportCopyError message(std::string text) { return {Kind::Message, std::move(text)}; }
    static ImportCopyError cancelled() { return {Kind::Cancelled, {}}; }
};

// The operation's progress reporter paired with its cancel flag: receives the
// bytes just written (0 only asks) and answers false once the operation is
// cancelled. Called on the copying thread.
using ImportProgress = std::function<bool(std::uint64_t bytes)>;

// Appended to an import staging's path for the mark of a moved model folder:
// while it is there, the staging may hold the only copy of that folder.
inline constexpr std::string_view kMovedFolderMarkSuffix = ".moved";

// Removes the import stagings a repository folder's imports left in its hub
// (".<folder name>.crvn-import-<revision>", real directories only, with their
// identity files), adding their sizes to `freed_total`; a staging with a
// moved-folder mark is left alone. The caller holds the repository's target
// lock, so no import is using them. True when one was removed.
std::expected<bool, IoError> purge_import_stagings(const std::filesystem::path& repo_folder,
                                                   std::uint64_t& freed_total);

// <dir>.identity beside the staging directory; "import staging name is not
// valid UTF-8" for a name that is not.
std::expected<std::filesystem::path, ImportCopyError> staging_identity_path(const std::filesystem::path& dir);
// Removes the directory ("reset import staging: {}") and its identity file
// ("reset import staging identity: {}").
std::expected<void, ImportCopyError> reset_import_staging(const std::filesystem::path& dir);
// Keeps the directory only when it is a real directory and its identity file
// is a regular file (links not followed) holding `identity` once trimmed;
// otherwise resets it. Then creates the directory ("create import staging: {}")
// and writes the identity ("write import staging identity: {}") through a
// staged sibling, so a link planted at the identity path is replaced, never
// written through.
std::expected<void, ImportCopyError> prepare_import_staging(const std::filesystem::path& dir,
                                                            std::string_view identity);

// Absent: nothing; a directory: the whole tree ("remove stale directory: {}");
// anything else: the entry itself ("remove stale file: {}").
std::expected<void, ImportCopyError> remove_stale_import_entry(const std::filesystem::path& path);
// The same for the entry `name` (one component) of the directory open as
// `dir`, links never followed, with the same texts.
std::expected<void, ImportCopyError> remove_stale_import_entry_at(int dir, const char* name);
// A real directory at `path` afterwards; a file or a link (even to a
// directory) there is removed first.
std::expected<void, ImportCopyError> ensure_safe_import_dir(const std::filesystem::path& path);
// Makes the root safe, then every directory of `relative` but its last
// component (the file's name), and returns the directory that is to hold the
// file. A component that is not a plain name: "private import path is no
// longer canonical".
std::expected<std::filesystem::path, ImportCopyError> ensure_safe_import_path(const std::filesystem::path& root,
                                                                              const std::filesystem::path& relative);

// Copies `source` to `destination` up to `planned_size`, resuming a shorter
// regular destination from its length (a longer one, or any other entry, is
// removed and copied afresh). Before each 1 MiB chunk: the cancel check and
// the free-space guard of the reservation; after it: the reservation is
// consumed and the bytes reported. Writes go to explicit offsets. With
// `hashing`, the digest covers the whole file (the resumed part is read back
// first) and is returned; a `planned_sha256` it does not match removes the
// destination: `copied file "{}" does not match its planned sha256`. A failure
// otherwise leaves the partial destination for a later resume.
std::expected<std::optional<std::string>, ImportCopyError> copy_file_resumable(
    const std::filesystem::path& source, const std::filesystem::path& destination, std::uint64_t planned_size,
    const ImportProgress& progress, const std::optional<std::string>& planned_sha256, bool hashing,
    DiskReservation& reservation);

// The same from a source the caller has opened (and checked): the copy reads
// only that descriptor, whatever its path names by now; `source_label` names
// it in messages.
std::expected<std::optional<std::string>, ImportCopyError> copy_file_resumable(
    int source_fd, const std::filesystem::path& source_label, const std::filesystem::path& destination,
    std::uint64_t planned_size, const ImportProgress& progress, const std::optional<std::string>& planned_sha256,
    bool hashing, DiskReservation& reservation);

// The same into the entry `destination_name` of the directory open as
// `destination_dir`, which `destination` names in messages: a copy of many
// files into one folder then looks each one up by its name alone.
std::expected<std::optional<std::string>, ImportCopyError> copy_file_resumable(
    int source_fd, const std::filesystem::path& source_label, int destination_dir,
    const std::string& destination_name, const std::filesystem::path& destination, std::uint64_t planned_size,
    const ImportProgress& progress, const std::optional<std::string>& planned_sha256, bool hashing,
    DiskReservation& reservation);

// The size of root/relative when it is a regular file (not a link) whose
// canonical path lies strictly below the canonical root; nothing otherwise,
// failures included.
std::optional<std::uint64_t> import_file_is_inside_root(const std::filesystem::path& root,
                                                        const std::filesystem::path& relative);

}  // namespace corvane::cache
