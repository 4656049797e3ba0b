// What every connection and request of one serve attempt shares: the live
// tokens and the source node identity, which the reload watcher replaces in
// place (a request reads whichever value is current when it starts), and the
// engine proxy's client settings, and the pacing of registry blob streams.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "gateway/body_budget.h"
#include "gateway/peer_pacer.h"
#include "gateway/stream_state.h"
#include "http/client.h"

namespace corvane::gateway {

// A text that is replaced whole: readers take a reference without blocking,
// the old value goes when its last reader lets go. Null means none.
class LiveText {
public:
    std::shared_ptr<const std::string> get() const { return value_.load(std::memory_order_acquire); }
    void set(std::optional<std::string> value) {
        value_.store(value ? std::make_shared<const std::string>(std::move(*value)) : nullptr,
                     std::memory_order_release);
    }

private:
    std::atomic<std::shared_ptr<const std::string>> value_;
};

struct GatewayContext {
    GatewayContext() = default;
    // The registry pacer's clock and inference pressure (the process-wide
    // one when null).
    GatewayContext(rt::Clock& clock, bandwidth::InferencePressureState* pressure) : registry_pacer(clock, pressure) {}

    std::filesystem::path manifest_path;
    LiveText data_token;
    LiveText metrics_scrape_token;
    // This node's worker id.
    LiveText source_node_id;
    // The engine proxy's client: no time limit (a completion may take
    // minutes to its head) and no size cap (the answer streams through,
    // nothing of it is kept). Its pool, set by the serve attempt, keeps
    // engine connections alive between requests; a connect per request
    // cost more than the rest of a small request's forwarding.
    http::Options upstream{.max_response_bytes = http::kNoSizeCap, .no_deadline = true};
    // The upstream host of an engine's host port; the engine route table
    // when empty. Nothing: no route.
    std::function<std::optional<std::string>(std::uint16_t)> engine_host{};
    GatewayStreamState* streams = &gateway_stream_state();
    BodyBudget* bodies = &body_budget();
    // Every registry blob stream of the gateway reserves its chunks here,
    // apart from the model-transfer listener's transfers.
    PeerPacer registry_pacer{};
};

}  // namespace corvane::gateway
