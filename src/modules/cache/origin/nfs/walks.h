// Recursive walks over directories of an NFS shared origin.
//
//   nfs_origin_walk_snapshot   every file of one snapshot, its links resolved
//                              without ever leaving the repository directory
//   nfs_origin_tree_size       the bytes below a directory
//   nfs_origin_walk_repo_tree  a whole repository directory with handles, for
//                              copying it out of the origin
//
// Each walk calls itself for subdirectories (and, for links, for nested
// resolutions) as a separate coroutine, so the nesting is bounded by the
// depth and hop limits, not by a fixed frame. Calls are issued one at a
// time, depth first, on the caller's origin. Any failure ends the whole walk:
// the caller never gets a partial listing.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "modules/cache/origin/nfs/origin.h"
#include "modules/cache/origin/shared_origin.h"

namespace corvane::cache::origin::nfs {

inline constexpr int kWalkMaxDepth = 16;
inline constexpr int kSymlinkMaxHops = 8;

// First element: the repository directory (never left); last: the directory
// being read. Copied on descent, so each branch owns its stack.
using DirectoryStack = std::vector<FileHandle>;

struct RepoTreeFile {
    std::string path;
    FileHandle handle;
    std::uint64_t size = 0;
};
struct RepoTreeLink {
    std::string path;
    // The bytes READLINK returned, not followed.
    std::string target;
};
struct RepoTreeListing {
    std::vector<RepoTreeFile> files;
    // Each added before its contents.
    std::vector<std::string> directories;
    std::vector<RepoTreeLink> symlinks;
};

struct ResolvedObject {
    FileHandle handle;
    ObjectAttributes attributes;
};

boost::asio::awaitable<std::expected<void, std::string>> nfs_origin_walk_snapshot(NfsOrigin& origin,
                                                                                  DirectoryStack stack,
                                                                                  std::string prefix, int depth,
                                                                                  std::vector<OriginSnapshotFile>& out);

// Follows `components` from the last stack element; ".." pops the stack but
// never past the repository directory. Absent when a name is missing, when a
// name follows a non-directory, or when the path ends at a directory.
boost::asio::awaitable<std::expected<std::optional<ResolvedObject>, std::string>> nfs_origin_resolve_symlink(
    NfsOrigin& origin, DirectoryStack stack, std::vector<std::string> components, int hops);

// Saturating; below depth 16 directories count 0 without an error.
boost::asio::awaitable<std::expected<std::uint64_t, std::string>> nfs_origin_tree_size(NfsOrigin& origin,
                                                                                       FileHandle dir, int depth);

boost::asio::awaitable<std::expected<void, std::string>> nfs_origin_walk_repo_tree(NfsOrigin& origin, FileHandle dir,
                                                                                   std::string prefix, int depth,
                                                                                   RepoTreeListing& listing);

}  // namespace corvane::cache::origin::nfs
