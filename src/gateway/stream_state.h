// The data gateway's active streams and its draining flag, shared with the
// handover code: a replacement whose handover was aborted leaves only once
// no stream it serves is still running.
#pragma once

#include <cstdint>

#include "rt/guarded.h"
#include "rt/notify.h"

namespace corvane::gateway {

struct GatewayStreams {
    std::uint64_t active = 0;
    bool draining = false;
};

// Waiters use notify.wait_until on the record, so a change made under the
// lock and followed by a wake-up is never missed.
struct GatewayStreamState {
    rt::Guarded<GatewayStreams> streams;
    rt::Notify notify;
};

GatewayStreamState& gateway_stream_state();

// Clears the draining flag; when no stream is active, wakes the waiters.
void gateway_drain_end(GatewayStreamState& state);
void gateway_drain_end();

// Whether no stream is active; a poisoned lock counts as streams still active.
bool gateway_streams_idle(GatewayStreamState& state);

}  // namespace corvane::gateway
