// The local health endpoint: every request gets "200 OK" with the small JSON
// body of the health state (health_state.h), then the connection is closed.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace corvane::rt {
class Clock;
}
namespace corvane::handover {
struct HandoverFlags;
}

namespace corvane::health {

class HealthState;

// The whole response: fixed framing, Content-Length in bytes, then the body.
std::string health_response(std::string_view body);

struct HealthEndpointOptions {
    std::string bind;
    std::uint16_t port = 0;
    // A handover replacement retries a busy port instead of giving up.
    bool replacement = false;
    HealthState* state = nullptr;
    handover::HandoverFlags* flags = nullptr;
    rt::Clock* clock = nullptr;
    // Bounds the one read and the one write of each connection, so an idle
    // client holds its descriptor only this long.
    std::chrono::seconds io_timeout{5};
    // Connections that may wait for their request at once; a client arriving
    // while all are taken is answered at once without waiting, so idle
    // clients can neither exhaust descriptors nor delay other probes.
    std::size_t max_connections = 64;
    // Called with the bound port each time the endpoint starts listening
    // (the port asked for, or the one the system chose for port 0).
    std::function<void(std::uint16_t port)> on_listening;
};

// Runs until cancelled, or until the endpoint is disabled because its port is
// taken at a normal start.
boost::asio::awaitable<void> serve_health(HealthEndpointOptions options);

// The daemon's endpoint: process-wide state and flags, the system clock, and
// replacement mode when the handover environment is present.
boost::asio::awaitable<void> health_endpoint(std::string bind, std::uint16_t port);

}  // namespace corvane::health
