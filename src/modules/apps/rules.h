// What the commands of the apps module share: their payloads, the naming rule
// for application containers and networks, the data-subdirectory rule, the
// Docker connection, size texts and the path-containment test.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "framework/module.h"
#include "http/resolve.h"
#include "modules/docker_api/client.h"
#include "modules/manifest.h"

namespace corvane::apps {

inline constexpr std::string_view kAppNamePrefix = "crvn-app-";
inline constexpr std::string_view kAppsDirName = "apps";
inline constexpr std::string_view kDataSubdirPrefix = "apps/";
inline constexpr std::string_view kProcMeminfo = "/proc/meminfo";
inline constexpr std::string_view kProcOsRelease = "/proc/sys/kernel/osrelease";

// The outside facilities the checks read, so tests point them at their own
// files and never ask a real name server.
struct AppsEnv {
    std::filesystem::path meminfo = std::string(kProcMeminfo);
    std::filesystem::path osrelease = std::string(kProcOsRelease);
    // The system resolver when empty.
    http::HostLookup lookup{};
};

struct PreflightPayload {
    std::string data_subdir;
    std::uint16_t host_port = 0;
    std::uint64_t min_free_bytes = 0;
    std::uint64_t min_memory_bytes = 0;
    std::string proxy_base_url;
    std::optional<std::string> kernel_incompatible_from;
    std::optional<std::string> kernel_incompatible_reason;
};

struct PullPayload {
    std::string image;
};

struct LaunchPayload {
    std::string name;
    std::string image;
    std::optional<std::uint16_t> host_port;
    std::optional<std::uint16_t> container_port;
    std::optional<std::string> network;
    std::optional<std::string> network_alias;
    std::string data_subdir;
    std::string container_data_path;
    // Ordered by name in byte order, as the container's environment is.
    std::map<std::string, std::string> env;
    std::vector<std::string> extra_hosts;
    std::string restart_policy;
    std::optional<std::vector<std::string>> command;
};

struct NetworkPayload {
    std::string network;
};

struct PurgePayload {
    std::string data_subdir;
};

// Each as a JSON object (other keys ignored) or an array of the values in
// field order; a failure is "bad payload: " with the reader's text.
std::expected<PreflightPayload, ModuleError> decode_preflight_payload(const boost::json::value& payload);
std::expected<PullPayload, ModuleError> decode_pull_payload(const boost::json::value& payload);
std::expected<LaunchPayload, ModuleError> decode_launch_payload(const boost::json::value& payload);
std::expected<NetworkPayload, ModuleError> decode_network_payload(const boost::json::value& payload);
std::expected<PurgePayload, ModuleError> decode_purge_payload(const boost::json::value& payload);

// Without its leading "/"s the name must be "crvn-app-" and at least one more
// byte; the refusal quotes the name unchanged. Networks follow the same rule.
std::expected<void, ModuleError> app_name_check(std::string_view name);

// A canonical relative path under "apps/" (and more than "apps/" itself).
std::expected<void, ModuleError> app_data_subdir_check(std::string_view data_subdir);

// docker_client_connect, its failure as "capability unavailable: {}".
boost::asio::awaitable<std::expected<docker_api::SharedDockerClient, ModuleError>> apps_docker_connect();

// Bytes in GiB with one decimal: 1610612736 -> "1.5 GiB".
std::string format_gib(std::uint64_t bytes);

// Whether `candidate` (already canonical) is a canonicalisable root or lies
// below it, by components. Roots that cannot be canonicalised are skipped.
// Blocking: realpath(3) per root.
bool path_within_roots(const std::filesystem::path& candidate, std::span<const std::filesystem::path> roots);

// The manifest's dataRoot with surrounding white space removed.
std::string manifest_data_root(const manifest::Manifest& manifest);

// The manifest from the context's path, read on the blocking pool; its
// failure is a plain text.
boost::asio::awaitable<std::expected<manifest::Manifest, ModuleError>> load_manifest(
    const std::filesystem::path& manifest_path);

}  // namespace corvane::apps
