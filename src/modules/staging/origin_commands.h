// The shared-origin commands: "cmd:probe_origin" (reachability, optionally
// the read speed, and one repository's presence) and
// "cmd:delete_origin_model". The origin is the one the manifest names at the
// time of the command; each NFS step connects on its own and disconnects
// before the command answers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "framework/module.h"
#include "modules/cache/origin/shared_origin.h"

namespace corvane::staging {

inline constexpr std::string_view kRepoIdRequired = "repoId is required";
inline constexpr std::string_view kRepoIdNotOneFolder = "repoId must name one hub folder";
inline constexpr std::string_view kNoSharedOrigin = "No shared origin is configured on this node.";
inline constexpr std::string_view kDeleteSharedRepo = "delete shared repo: {}";
inline constexpr std::string_view kDeleteSharedMarker = "delete shared ownership marker: {}";
// The read measurement stops once this much has been read (checked before
// each read of kProbeChunkBytes, so a mounted origin may give one chunk more).
inline constexpr std::uint64_t kProbeReadBytes = 8 * 1024 * 1024;
inline constexpr std::uint64_t kProbeChunkBytes = 1024 * 1024;

// Megabytes (10^6 bytes) per second, at most 2 decimals, halves away from
// zero; none when nothing was read.
std::optional<double> probe_read_mbps(std::uint64_t bytes, double seconds);

// The largest regular file of non-zero size among the "blobs" of the
// repository folders of <root>/hub, folders in name order (the first met
// wins a tie); links are not followed. None without one.
// Blocking: lists directories.
std::optional<std::filesystem::path> mounted_probe_candidate_blocking(const std::filesystem::path& origin_root);

// How many bytes were read from the candidate and how long the reads took;
// an open or read failure is its text ("open origin file: {}", "read origin
// file: {}").
struct ProbeRead {
    std::uint64_t bytes = 0;
    double seconds = 0;
};
// Blocking: reads the file.
std::expected<ProbeRead, std::string> mounted_probe_read_blocking(const std::filesystem::path& file);

boost::asio::awaitable<ModuleResult> probe_origin(boost::json::value payload,
                                                  std::shared_ptr<const ModuleContext> context);
boost::asio::awaitable<ModuleResult> delete_origin_model(boost::json::value payload,
                                                         std::shared_ptr<const ModuleContext> context);

}  // namespace corvane::staging
