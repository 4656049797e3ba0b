// The node's shared origin: a model store in the hub layout that several
// nodes read from and that seeding writes into, either a directory already
// mounted on the host ("path") or an NFSv3 export the worker mounts itself
// ("nfs").
//
//   shared_origin_display(origin)             the origin's name in messages and memo keys
//   co_await shared_origin_probe(origin)      can it be read now?
//   co_await shared_origin_list_snapshots(origin, "org/model")
//                                             the files of the repository's current snapshot
//
// Layout inside the origin root (the mounted path, or the export after its
// subpath): hub/models--<org>--<name>/{refs,snapshots,blobs}. Every operation
// takes its own copy of the settings and, for NFS, its own connection, which
// is closed or dropped before it returns; nothing is left behind.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "modules/cache/private_metadata.h"
#include "modules/manifest.h"

namespace corvane::cache::origin {

// The runtime copy of the configured origin; each operation owns its clone.
using SharedOriginBackend = manifest::SharedOrigin;

inline constexpr std::string_view kOriginNotMounted = "shared origin not mounted at {}";
inline constexpr std::string_view kOriginNotReadable = "shared origin not readable: {} ({})";
inline constexpr std::string_view kListOriginSnapshot = "list origin snapshot: {}";
inline constexpr std::string_view kSnapshotTreeTooDeep = "snapshot tree too deep";
inline constexpr std::string_view kSnapshotOutsideRepository = "snapshot directory resolves outside the repository";
// Directory levels below the snapshot a listing descends; one more fails.
inline constexpr int kLocalSnapshotMaxDepth = 16;

struct OriginSnapshotFile {
    // Relative to the snapshot directory, components joined with '/'.
    std::string path;
    std::uint64_t size = 0;
    friend bool operator==(const OriginSnapshotFile&, const OriginSnapshotFile&) = default;
};

struct OriginSnapshot {
    std::string revision;
    // In directory-listing order.
    std::vector<OriginSnapshotFile> files;
    // Sum of the file sizes, saturating.
    std::uint64_t total = 0;
    friend bool operator==(const OriginSnapshot&, const OriginSnapshot&) = default;
};

// One repository the origin holds, as the inventory lists it.
struct OriginInventoryEntry {
    std::string repo_id;
    std::string revision;
    std::uint64_t size_bytes = 0;
    // Private models only, and only with metadata that was accepted.
    std::optional<PrivateModelMetadata> private_metadata;
    friend bool operator==(const OriginInventoryEntry&, const OriginInventoryEntry&) = default;
};

// The host path unchanged, or nfs://host/export[/subpath].
std::string shared_origin_display(const SharedOriginBackend& origin);

// Success, or the reason the origin cannot be read now. A mounted path is
// opened for listing (no entry read); an NFS origin is mounted and one
// READDIRPLUS page of its root read.
boost::asio::awaitable<std::expected<void, std::string>> shared_origin_probe(SharedOriginBackend origin);

// The current snapshot of `repo_id` in the origin; nothing when the
// repository, its ref, or the snapshot directory is absent. An id that is not
// a canonical relative path fails with "invalid repo id: expected a
// canonical relative path".
boost::asio::awaitable<std::expected<std::optional<OriginSnapshot>, std::string>> shared_origin_list_snapshots(
    SharedOriginBackend origin, std::string repo_id);

// The repositories of the origin's hub in folder-name order, at most
// `limit`: a mounted path by the local hub scan (run on the blocking pool),
// an NFS origin over one connection that is closed afterwards, after an
// error too. Unacceptable repositories are left out; for NFS, a failed call
// ends the listing with its error text.
boost::asio::awaitable<std::expected<std::vector<OriginInventoryEntry>, std::string>> shared_origin_inventory(
    SharedOriginBackend origin, std::size_t limit);

// Lists the mounted snapshot `dir` (at or below `root`, the snapshot
// directory) recursively into `out`, following links. Regular files and
// other non-directories are appended with their size under their path
// relative to `root` (invalid UTF-8 replaced, '\' turned into '/'). Entries
// whose metadata cannot be read (dangling links) and entries that resolve
// outside `repo_dir` (a link to a host file) are left out, the latter with a
// warning; each directory (by device and inode) is walked once, so a link to
// an ancestor cannot loop, and more than kLocalSnapshotMaxDepth levels below
// `root` fail with kSnapshotTreeTooDeep; a `dir` that itself resolves
// outside `repo_dir` fails with kSnapshotOutsideRepository. Other errors are
// the system error text.
// Blocking: walks the directory tree.
std::expected<void, std::string> origin_local_snapshot_walk(const std::filesystem::path& repo_dir,
                                                            const std::filesystem::path& root,
                                                            const std::filesystem::path& dir,
                                                            std::vector<OriginSnapshotFile>& out);

// The mounted-path halves of the operations above.
// Blocking: file I/O.
std::expected<void, std::string> local_origin_probe_blocking(const std::filesystem::path& host_path);
// Blocking: file I/O.
std::expected<std::optional<OriginSnapshot>, std::string> local_origin_list_snapshots_blocking(
    const std::filesystem::path& host_path, std::string_view repo_id);

}  // namespace corvane::cache::origin
