// The data gateway's proxied engine streams and whether new ones may start,
// shared with the handover code: a drain stops new streams and waits, woken
// by the idle notification, until the running ones have ended.
//
//   auto stream = gateway_stream_begin();     // counts one stream and one in-flight engine request
//   if (!stream) answer 503;                  // draining, or the lock is poisoned
//   ... the answer streams; dropping `stream` ends it ...
//   gateway_drain_begin(); co_await gateway_idle_notify().wait_until(...gateway_active_streams() == 0...);
#pragma once

#include <cstdint>
#include <expected>
#include <limits>

#include "gateway/gateway_error.h"
#include "rt/guarded.h"
#include "rt/notify.h"

namespace corvane::bandwidth {
struct InferencePressureState;
}

namespace corvane::gateway {

inline constexpr std::uint64_t kStreamsPoisoned = std::numeric_limits<std::uint64_t>::max();

struct GatewayStreams {
    std::uint64_t active = 0;
    // True while new streams are refused (accepting is false).
    bool draining = false;
};

// Waiters use notify.wait_until on the record, so a change made under the
// lock and followed by a wake-up is never missed.
struct GatewayStreamState {
    rt::Guarded<GatewayStreams> streams;
    rt::Notify notify;
};

GatewayStreamState& gateway_stream_state();
// The idle notification: fired when the gateway became idle while draining.
rt::Notify& gateway_idle_notify();

// One running stream. Dropping it first ends its in-flight engine request,
// then its stream (never below 0), and wakes the idle waiters when that was
// the last stream of a drain.
class GatewayStreamGuard {
public:
    GatewayStreamGuard(GatewayStreamGuard&& other) noexcept;
    GatewayStreamGuard& operator=(GatewayStreamGuard&&) = delete;
    GatewayStreamGuard(const GatewayStreamGuard&) = delete;
    ~GatewayStreamGuard();

private:
    friend std::expected<GatewayStreamGuard, GatewayError> gateway_stream_begin(GatewayStreamState&,
                                                                                bandwidth::InferencePressureState&);
    GatewayStreamGuard(GatewayStreamState* state, bandwidth::InferencePressureState* pressure)
        : state_(state), pressure_(pressure) {}
    GatewayStreamState* state_;
    bandwidth::InferencePressureState* pressure_;
};

// Draining (nothing counted) when new streams are refused or the lock is
// poisoned; otherwise one more active stream and one more in-flight engine
// request, both held by the guard.
std::expected<GatewayStreamGuard, GatewayError> gateway_stream_begin(GatewayStreamState& state,
                                                                     bandwidth::InferencePressureState& pressure);
// The same with the process-wide in-flight engine request count.
std::expected<GatewayStreamGuard, GatewayError> gateway_stream_begin(GatewayStreamState& state);
std::expected<GatewayStreamGuard, GatewayError> gateway_stream_begin();

// Refuses new streams; wakes the idle waiters at once when none runs.
void gateway_drain_begin(GatewayStreamState& state);
void gateway_drain_begin();

// Accepts new streams again; when no stream is active, wakes the waiters.
void gateway_drain_end(GatewayStreamState& state);
void gateway_drain_end();

// The running streams; kStreamsPoisoned (not idle) when the lock is poisoned.
std::uint64_t gateway_active_streams(GatewayStreamState& state);
std::uint64_t gateway_active_streams();

// Whether no stream is active; a poisoned lock counts as streams still active.
bool gateway_streams_idle(GatewayStreamState& state);

}  // namespace corvane::gateway
