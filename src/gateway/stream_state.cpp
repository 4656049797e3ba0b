#include "gateway/stream_state.h"

namespace corvane::gateway {

GatewayStreamState& gateway_stream_state() {
    static GatewayStreamState state;
    return state;
}

void gateway_drain_end(GatewayStreamState& state) {
    bool idle = false;
    {
        auto guard = state.streams.lock_ignoring_poison();
        guard->draining = false;
        idle = guard->active == 0;
    }
    if (idle) state.notify.notify_waiters();
}

void gateway_drain_end() { gateway_drain_end(gateway_stream_state()); }

bool gateway_streams_idle(GatewayStreamState& state) {
    auto guard = state.streams.lock();
    return guard && (*guard)->active == 0;
}

}  // namespace corvane::gateway
