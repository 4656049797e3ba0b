// The app container's HTTP health probe: one GET of /health over a plain TCP
// connection, with short bounds so a silent container cannot hold the apply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::appcontainer {

struct HealthProbe {
    // The answer's status code, when a status line was read.
    std::optional<int> status;
    // "HTTP {} on {}:{}/health", or what went wrong: "bad address {}: {}",
    // "connect {}: {}", "write: {}", "read: {}" or "could not parse HTTP
    // status line".
    std::string observation;
};

// Connects within 2 s, then allows 3 s to send the request and 3 s to read
// the status line.
// Blocking.
HealthProbe probe_health(const std::string& host, std::uint16_t port);

}  // namespace corvane::appcontainer
