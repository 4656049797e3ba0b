// Publication of a staged model into its repository folder of the primary
// cache: a reader never sees a half-present revision.
//
// Every planned file is examined before anything moves; files move by rename
// (the staging directory lies on the cache's file system), the moved files
// and every directory naming them are flushed, and only then does refs/main
// switch to the revision in one rename. Files already present with their
// planned size are left alone, so an interrupted publication is repeated.
// Below the staging directory and the repository folder (each opened without
// following a link at it) every directory is opened by descriptor, a link on
// the way refused, and files are renamed between those descriptors.
//
// Callers serialise publications of one repository through its target lock
// and write the ownership lock themselves.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "fs/fd.h"

namespace corvane::cache {

inline constexpr std::string_view kPublishPathLabel = "published model file path";
inline constexpr std::string_view kPublishRevisionLabel = "published model revision";
inline constexpr std::string_view kNotOwnedByCorvane = "refusing to write into a model cache not owned by Corvane";
inline constexpr std::string_view kPublishRefName = ".main.crvn-publish";

struct PlannedFile {
    std::string path;  // relative to the staging directory and the snapshot
    std::uint64_t size = 0;
};

struct PublishMove {
    std::filesystem::path source;
    std::filesystem::path destination;
    std::string relative;
    // The opened folders of the source and the destination, and the file's
    // name in both: the move renames between the descriptors, so a link
    // planted on either path afterwards changes nothing.
    std::shared_ptr<const fs::UniqueFd> source_dir;
    std::shared_ptr<const fs::UniqueFd> destination_dir;
    std::string name;
};

// Moves the planned files from `source_root` into
// <repo_folder>/snapshots/<revision>, makes refs/main name the revision, then
// removes the staging directory. Refuses a repository folder that exists
// without the ownership lock. After a failure the staging directory stays.
// The disk work runs on the blocking pool.
boost::asio::awaitable<std::expected<void, std::string>> plan_publish_into_cache(std::filesystem::path source_root,
                                                                                 std::vector<PlannedFile> planned,
                                                                                 std::filesystem::path repo_folder,
                                                                                 std::string revision);

// The checks and the move list (steps before anything moves).
// Blocking: file I/O.
std::expected<std::vector<PublishMove>, std::string> publish_plan_blocking(const std::filesystem::path& source_root,
                                                                           const std::vector<PlannedFile>& planned,
                                                                           const std::filesystem::path& repo_folder,
                                                                           std::string_view revision);

// Flushes and renames the moves, flushes their directories, then replaces
// refs/main through refs/.main.crvn-publish.
// Blocking: file I/O and fsync.
std::expected<void, std::string> publish_blocking_task(const std::vector<PublishMove>& moves,
                                                       const std::filesystem::path& repo_folder,
                                                       std::string_view revision);

}  // namespace corvane::cache
