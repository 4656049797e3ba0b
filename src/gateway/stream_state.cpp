/*
 * Counts the engine streams in flight and gates new ones, reading and changing the count and the
 * draining flag under one lock. A begin hands out a guard that owns one stream and one engine
 * request, and the guard's destructor gives both back. Waiters are woken after the lock is
 * released, so a woken thread does not run straight into it.
 */
#include "gateway/stream_state.h"

#include "modules/bandwidth/inference_pressure.h"

namespace corvane::gateway {

GatewayStreamState& gateway_stream_state() {
    static GatewayStreamState state;
    return state;
}

rt::Notify& gateway_idle_notify() { return gateway_stream_state().notify; }

// The source is left with null pointers, so its destructor does nothing and the counts are given
// back once.
GatewayStreamGuard::GatewayStreamGuard(GatewayStreamGuard&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), pressure_(std::exchange(other.pressure_, nullptr)) {}

GatewayStreamGuard::~GatewayStreamGuard() {
    if (state_ == nullptr) return;
    // Runs before the stream is uncounted, so whoever sees zero streams also sees this engine
    // request finished. It runs even when the lock is poisoned.
    bandwidth::engine_request_finished(*pressure_);
    bool idle = false;
    if (auto guard = state_->streams.lock()) {
        auto& streams = **guard;
        // Tested before the decrement: 1 means this stream is the last, 2 leaves one running and
        // wakes nobody.
        idle = streams.active <= 1 && streams.draining;
        if (streams.active > 0) --streams.active;
    }
    if (idle) state_->notify.notify_waiters();
}

std::expected<GatewayStreamGuard, GatewayError> gateway_stream_begin(GatewayStreamState& state,
                                                                     bandwidth::InferencePressureState& pressure) {
    auto guard = state.streams.lock();
    if (!guard || (*guard)->draining) return std::unexpected(GatewayError::draining());
    ++(*guard)->active;
    // Under the lock, so whoever sees the stream counted sees its engine
    // request counted too.
    bandwidth::engine_request_started(pressure);
    return GatewayStreamGuard(&state, &pressure);
}

std::expected<GatewayStreamGuard, GatewayError> gateway_stream_begin(GatewayStreamState& state) {
    return gateway_stream_begin(state, bandwidth::inference_pressure_state());
}

std::expected<GatewayStreamGuard, GatewayError> gateway_stream_begin() { return gateway_stream_begin(gateway_stream_state()); }

void gateway_drain_begin(GatewayStreamState& state) {
    bool idle = false;
    if (auto guard = state.streams.lock()) {
        (*guard)->draining = true;
        idle = (*guard)->active == 0;
    }
    if (idle) state.notify.notify_waiters();
}

void gateway_drain_begin() { gateway_drain_begin(gateway_stream_state()); }

void gateway_drain_end(GatewayStreamState& state) {
    bool idle = false;
    {
        // Takes the lock even when poisoned, so the draining flag is cleared in either case.
        auto guard = state.streams.lock_ignoring_poison();
        guard->draining = false;
        idle = guard->active == 0;
    }
    if (idle) state.notify.notify_waiters();
}

void gateway_drain_end() { gateway_drain_end(gateway_stream_state()); }

std::uint64_t gateway_active_streams(GatewayStreamState& state) {
    auto guard = state.streams.lock();
    return guard ? (*guard)->active : kStreamsPoisoned;
}

std::uint64_t gateway_active_streams() { return gateway_active_streams(gateway_stream_state()); }

bool gateway_streams_idle(GatewayStreamState& state) {
    auto guard = state.streams.lock();
    return guard && (*guard)->active == 0;
}

}  // namespace corvane::gateway
