// What every connection and request of one serve attempt shares: the live
// tokens and the source node identity, which the reload watcher replaces in
// place (a request reads whichever value is current when it starts), and the
// engine proxy's client settings.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "gateway/body_budget.h"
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
    std::filesystem::path manifest_path;
    LiveText data_token;
    LiveText metrics_scrape_token;
    // This node's worker id.
    LiveText source_node_id;
    // The engine proxy's client: one connection per forwarded request, no
    // time limit (a completion may take minutes to its head) and no size
    // cap (the answer streams through, nothing of it is kept).
    http::Options upstream{.max_response_bytes = http::kNoSizeCap, .no_deadline = true};
    // The upstream host of an engine's host port; the engine route table
    // when empty. Nothing: no route.
    std::function<std::optional<std::string>(std::uint16_t)> engine_host{};
    GatewayStreamState* streams = &gateway_stream_state();
    BodyBudget* bodies = &body_budget();
};

}  // namespace corvane::gateway
