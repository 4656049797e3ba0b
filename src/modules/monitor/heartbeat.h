// The session's heartbeat: every 10 s a small "worker:heartbeat" with a
// sequence number, the digests of the managed containers and of the recorded
// storage status, and the GPU access error, if any.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "rt/clock.h"

namespace corvane {
struct ModuleContext;
}

namespace corvane::monitor {

inline constexpr std::string_view kHeartbeatType = "worker:heartbeat";
inline constexpr rt::Clock::duration kHeartbeatPeriod = std::chrono::seconds(10);

struct HeartbeatFacts {
    std::optional<std::string> gpu_error;
    std::string containers_digest;
    std::string cache_digest;
};

// {nodeId, seq, digests: {containers, cache}, gpuError (null without error)}.
boost::json::object heartbeat_payload(std::string_view node_id, std::uint64_t seq, const HeartbeatFacts& facts);

// The count's error and both digests; a digest that cannot be read is "".
// Blocking: asks the driver.
HeartbeatFacts heartbeat_facts_blocking(const ModuleContext& context);

// Ticks every 10 s, the first at once, missed ticks caught up; "seq" starts at
// 0 and advances whether or not the heartbeat could be queued. Runs until the
// session aborts it.
boost::asio::awaitable<void> heartbeat_task(std::shared_ptr<const ModuleContext> context);

}  // namespace corvane::monitor
