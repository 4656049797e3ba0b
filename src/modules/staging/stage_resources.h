// "cmd:stage_resources" and "cmd:cancel_stage_resources": a model (and, when
// asked, an engine image) brought onto the node ahead of a workload as a
// named stage operation the controller can watch, re-limit and cancel, and
// the stop of such an operation with an optional purge of what an unfinished
// staging left behind.
//
// A stage command waits for the per-target lock as part of its operation, so
// a cancel reaches it there too; the won lock moves into the operation's slot
// at once and is released when the operation leaves the registry. A purge
// holds the same lock while its job runs, so no staging of that target starts
// meanwhile.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "framework/module.h"

namespace corvane::staging {

inline constexpr std::string_view kPurgeRepoRequired = "purge_repo_required: a repo id is required";
inline constexpr std::string_view kPurgeNeedsRepoId = "repoId is required when purge is true";
inline constexpr std::string_view kSharedPurgeNeedsPathOrigin =
    "shared purge requires a writable mounted-path origin on this node";

struct PurgeResult {
    double freed_gb = 0;
    bool staging_removed = false;
    bool repository_removed = false;
};

// Removes the repository's staging directories under `root`'s hub (its
// folder in ".staging-tmp" and every "<folder>.staging-tmp*" sibling; in the
// shared origin, given this node's id, only this node's "<revision>.<node
// id>" folders in ".staging-tmp") and the
// repository folder itself when it holds no complete snapshot and carries
// this worker's ownership lock; the lock and the verification marker go with
// it. A folder without the lock is not this worker's and stays. The
// repository is marked in use throughout. Fails with kPurgeRepoRequired for a
// blank id, or with the text of the first removal that failed.
// Blocking: file I/O.
std::expected<PurgeResult, std::string> purge_cached_repository(
    const std::filesystem::path& root, std::string_view repo_id,
    std::optional<std::string_view> shared_node_id = std::nullopt);

// {"staged": true}, or the decoder's bad payload, or a failure text.
boost::asio::awaitable<ModuleResult> stage_resources(boost::json::value payload,
                                                     std::shared_ptr<const ModuleContext> context);

// {"acknowledged", "stopped", "found", "cleanup"}; "cleanup" is
// "not_requested", "absent", "purged" or "blocked".
boost::asio::awaitable<ModuleResult> cancel_stage_resources(boost::json::value payload,
                                                            std::shared_ptr<const ModuleContext> context);

}  // namespace corvane::staging
