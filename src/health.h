// The local health endpoint and the process-wide state it reports.
//
// Every request gets "200 OK" with a small JSON body that says whether the
// worker works normally, awaits enrollment, or is degraded by a protocol
// mismatch with its controller.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "rt/guarded.h"

namespace corvane::rt {
class Clock;
}
namespace corvane::handover {
struct HandoverFlags;
}

namespace corvane::health {

enum HealthMode : std::uint8_t {
    kModeWorker = 0,
    kModeAwaitingEnrollment = 1,
    kModeTokenRequired = 2,
};

struct ProtocolMismatch {
    std::string expected_revision;  // the controller's protocol revision
    std::string received_revision;  // the worker's revision as the controller saw it
};

class HealthState {
public:
    using MismatchGuard = rt::Guarded<std::optional<ProtocolMismatch>>::Guard;

    std::atomic<std::uint8_t> mode{kModeWorker};
    // Controllers that answered LAN discovery; only meaningful while awaiting enrollment.
    std::atomic<std::uint64_t> controller_count{0};

    // The mismatch record's lock. A poisoned lock is used anyway: the record
    // is two texts replaced whole, so a panic cannot leave it half written.
    MismatchGuard lock() { return protocol_mismatch_.lock_ignoring_poison(); }

    // true: mode 1, then the mismatch record is cleared (the count stays).
    // false: mode 0 and count 0 (the mismatch record stays).
    void set_awaiting(bool awaiting);
    // Mode 2 and count 0, then the mismatch record is cleared.
    void set_token_required();
    void set_protocol_mismatch(std::string expected_revision, std::string received_revision);
    void clear_protocol_mismatch();

    // The response body for the current state.
    std::string body();

private:
    rt::Guarded<std::optional<ProtocolMismatch>> protocol_mismatch_;
};

// The process-wide state written by the daemon and the controller link.
HealthState& health_state();
HealthState::MismatchGuard health_state_lock();
void health_status_set_awaiting(bool awaiting);
void health_status_set_token_required();
void health_status_set_controller_count(std::uint64_t count);
void health_status_set_protocol_mismatch(std::string expected_revision, std::string received_revision);
void health_status_clear_protocol_mismatch();

// The whole response: fixed framing, Content-Length in bytes, then the body.
std::string health_response(std::string_view body);

// Accept back-off: 50 ms after a success, doubled after each error up to 5 s.
class AcceptBackoff {
public:
    static constexpr std::chrono::milliseconds kInitial{50};
    static constexpr std::chrono::milliseconds kMax{5000};

    std::chrono::milliseconds current() const { return current_; }
    void failed() { current_ = std::min(current_ * 2, kMax); }
    void reset() { current_ = kInitial; }

private:
    std::chrono::milliseconds current_ = kInitial;
};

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
    // Called with the bound address each time the endpoint starts listening.
    std::function<void(const boost::asio::ip::tcp::endpoint&)> on_listening;
};

// Runs until cancelled, or until the endpoint is disabled because its port is
// taken at a normal start.
boost::asio::awaitable<void> serve_health(HealthEndpointOptions options);

// The daemon's endpoint: process-wide state and flags, the system clock, and
// replacement mode when the handover environment is present.
boost::asio::awaitable<void> health_endpoint(std::string bind, std::uint16_t port);

}  // namespace corvane::health
