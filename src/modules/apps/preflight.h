// "cmd:app_preflight": whether a node is fit for a companion application, one
// verdict per check; and "cmd:app_pull": the application image pulled into the
// local Docker engine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "framework/module.h"
#include "modules/apps/rules.h"

namespace corvane::apps {

// Docker's name for the host as containers see it.
inline constexpr std::string_view kHostGatewayAlias = "host.docker.internal";
// Resolution and connection of the proxy check share one deadline.
inline constexpr std::chrono::seconds kProxyCheckDeadline{3};

struct PreflightCheck {
    std::string id;
    // "pass", "fail" or "unknown".
    std::string verdict;
    std::string detail;
    // Only failures carry a remedy; "" otherwise.
    std::string fix;
};

boost::json::value preflight_reply_json(const std::vector<PreflightCheck>& checks);

// The "MemAvailable:" line of /proc/meminfo in bytes (saturating), or none.
std::optional<std::uint64_t> meminfo_available_bytes(std::string_view meminfo);

struct KernelVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    friend auto operator<=>(const KernelVersion&, const KernelVersion&) = default;
};
// The first two runs of digits: "6.8.0-45-generic" -> 6.8, "6" -> 6.0; none
// without a first run or when it overflows.
std::optional<KernelVersion> kernel_version_parse(std::string_view text);

struct ProxyAddress {
    std::string host;
    std::uint16_t port = 0;
};
// Host and port of "scheme://authority/...", the port defaulting to 443 for
// an "https" text and 80 otherwise; none when a part is missing, the port is
// unreadable or the host is empty.
std::optional<ProxyAddress> proxy_address_parse(std::string_view url);

// The single checks, in the order the preflight runs them.
boost::asio::awaitable<PreflightCheck> check_docker();
// Blocking: statvfs.
PreflightCheck check_disk_blocking(const std::string& data_root, std::uint64_t min_free_bytes);
// Blocking: binds and closes a listener.
PreflightCheck check_port_blocking(std::uint16_t port);
// Blocking: reads the meminfo file.
PreflightCheck check_memory_blocking(const std::filesystem::path& meminfo, std::uint64_t min_memory_bytes);
boost::asio::awaitable<PreflightCheck> check_proxy(std::string proxy_base_url, http::HostLookup lookup);
// Blocking: reads the osrelease file.
PreflightCheck check_kernel_blocking(const std::filesystem::path& osrelease, std::string_view incompatible_from,
                                     std::string_view reason);

boost::asio::awaitable<ModuleResult> app_preflight(boost::json::value payload,
                                                   std::shared_ptr<const ModuleContext> context, AppsEnv env);

boost::asio::awaitable<ModuleResult> app_pull(boost::json::value payload, std::shared_ptr<const ModuleContext> context);

}  // namespace corvane::apps
