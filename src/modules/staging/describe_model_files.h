// "cmd:describe_model_files": the files of one cached model revision in the
// primary cache with their sizes and SHA-256 digests, as a weights manifest
// the controller plans transfers from. A current verification marker of the
// snapshot spares the hashing.
//
// The command holds the repository's per-target lock (primary) from before
// it looks at the disk until it replies, so staging and import of the same
// repository wait for it and it never describes a model being written. The
// marker check, the walk, the hashing and the marker write are one job on the
// blocking pool; once the command is dropped the job stops before its next
// file and before its next 1 MiB read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "framework/module.h"
#include "modules/weights/weights_manifest.h"

namespace corvane::staging {

inline constexpr std::string_view kDescribeBadRepo = "hfRepo must be a complete safe repository id";
inline constexpr std::string_view kDescribeBadRevision = "revision must be an exact 40- or 64-character hexadecimal id";
inline constexpr std::string_view kDescribeNoFiles = "model snapshot contains no transferable files";
inline constexpr std::string_view kDescribeStopped = "model description stopped";
inline constexpr std::size_t kSnapshotMaxDepth = 64;
inline constexpr std::size_t kSnapshotMaxFiles = 100000;
// Sizes travel as JSON numbers: a total from 2^53 on is not exact there.
inline constexpr std::uint64_t kDescribeSizeLimit = std::uint64_t{1} << 53;

// Two non-empty parts joined by one "/", neither "." nor "..", each of ASCII
// letters, digits, "-", "." and "_".
bool describe_repo_id_is_valid(std::string_view repo_id);
// Exactly 40 or 64 hexadecimal digits, either case.
bool describe_revision_is_valid(std::string_view revision);

struct SnapshotFileEntry {
    // Relative to the snapshot, "/"-separated.
    std::string path;
    std::string absolute;
    // Of the file the entry resolves to.
    std::uint64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
};

// The transferable files of a snapshot, depth first, each directory's entries
// by file name; entries with a component starting ".crvn." are the worker's
// own and left out. Every entry must resolve to a regular file inside the
// repository (the hub's links into "blobs" do). At most kSnapshotMaxDepth
// directory levels and kSnapshotMaxFiles files. `stop`, when given, is read
// before each directory.
// Blocking: walks the tree.
std::expected<std::vector<SnapshotFileEntry>, std::string> walk_model_snapshot(
    const std::filesystem::path& repo_dir, const std::filesystem::path& snapshot_dir,
    const std::atomic<bool>* stop = nullptr);

// The manifest of the snapshot: the marker's own when the marker is current
// and the walk yields exactly its files (paths and sizes), else every file
// hashed, checked unchanged around its hashing, and a fresh marker written
// with `node_id` (a failed write is only logged). Setting `stop` ends it with
// kDescribeStopped before the next file or 1 MiB read, and before the marker
// write.
// Blocking: file I/O and hashing.
std::expected<weights::WeightsManifest, std::string> describe_model_snapshot(const std::filesystem::path& repo_dir,
                                                                             const std::filesystem::path& snapshot_dir,
                                                                             std::string_view node_id,
                                                                             const std::atomic<bool>& stop);

// The command: the manifest as JSON, a bad payload, or a failure text.
boost::asio::awaitable<ModuleResult> describe_model_files(boost::json::value payload,
                                                          std::shared_ptr<const ModuleContext> context);

}  // namespace corvane::staging
