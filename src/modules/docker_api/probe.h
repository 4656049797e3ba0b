// What a session hands to its docker module: the result of the session's
// Docker probe and the settings the module's commands consult.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "modules/docker_api/client.h"
#include "rt/guarded.h"

namespace corvane::docker_api {

inline constexpr std::string_view kHttpForwardAllowedHostsVariable = "CRVN_HTTP_FORWARD_ALLOWED_HOSTS";

struct HttpForwardAllowEntry {
    std::string host;
    std::optional<std::uint16_t> port;
    friend bool operator==(const HttpForwardAllowEntry&, const HttpForwardAllowEntry&) = default;
};

// Comma-separated pieces, each trimmed, empty ones dropped: "[v6]:port",
// "host:port" (exactly one ":" and a valid port), otherwise a bare host (a
// bare IPv6 address included).
std::vector<HttpForwardAllowEntry> parse_http_forward_allowed_hosts(std::string_view value);

// The docker module's own per-session registry; its content belongs to the
// module's commands.
using DockerModuleRegistry = rt::Guarded<std::map<std::string, boost::json::value>>;

struct DockerModuleData {
    std::string availability;
    std::vector<HttpForwardAllowEntry> http_forward_allowed_hosts;
    // Present only when Docker answered the session's ping.
    SharedDockerClient client;
    std::shared_ptr<DockerModuleRegistry> registry = std::make_shared<DockerModuleRegistry>();
    bool process_runtime = false;
};

}  // namespace corvane::docker_api
