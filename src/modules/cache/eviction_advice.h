// Asking the controller which cached models may be evicted. A request parks
// a one-shot slot in a process-wide registry under its request id before it
// sends "worker:eviction_advice_request", then waits for the session to
// deliver "cmd:eviction_advice_response" into that slot, or for its timeout.
//
//   auto allowed = co_await request_eviction_advice(context, "0", 12.5, candidates, 15s);
//
// Nothing fails: a poisoned registry, a dropped request, no answer or a late
// one all give the empty list. The registry and the request counter outlive
// sessions, so an answer arriving over a new session still finds its waiter.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "framework/module.h"
#include "framework/reply_waiters.h"
#include "framework/ws_message.h"

namespace corvane::cache {

inline constexpr std::string_view kEvictionAdviceRequestType = "worker:eviction_advice_request";
inline constexpr std::string_view kEvictionAdviceResponseType = "cmd:eviction_advice_response";
inline constexpr std::chrono::seconds kEvictionAdviceTimeout{15};

using EvictionAdviceReply = std::vector<EvictionAllowedModel>;
using EvictionAdviceWaiters = ReplyWaiters<EvictionAdviceReply>;

// One per process, created empty on first use.
EvictionAdviceWaiters& eviction_advice_registry();

struct EvictionCandidate {
    std::string hf_repo;
    std::optional<std::string> revision;
    double size_gb = 0;
    // The last-use time read from the in-use registry.
    double last_used_at = 0;
    // The node's ownership marker is present.
    bool owned = false;
};

// {requestId, diskId, neededGb, candidates: [{hfRepo, revision?, sizeGb,
// lastUsedAt, owned}]}.
boost::json::object eviction_advice_request_json(std::string_view request_id, std::string_view disk_id,
                                                 double needed_gb, const std::vector<EvictionCandidate>& candidates);

// The controller's allowed models in its order, or the empty list when no
// answer came within `timeout` on the context's clock. The request id is
// "{node id}-{epoch ms}-{counter}", the counter process-wide from 1.
boost::asio::awaitable<EvictionAdviceReply> request_eviction_advice(std::shared_ptr<const ModuleContext> context,
                                                                    std::string disk_id, double needed_gb,
                                                                    std::vector<EvictionCandidate> candidates,
                                                                    rt::Clock::duration timeout);

// Hands a controller answer to its waiting request, taking the entry out of
// the registry; false when the lock is poisoned, the id is unknown or the
// waiter has given up (the answer is then dropped).
bool eviction_advice_deliver(const std::string& request_id, EvictionAdviceReply allowed);

// A kEvictionAdviceResponseType message from the controller, handed to its
// waiting request; one that does not decode or finds no waiter is logged
// (kEvictionAdviceIgnored) and dropped.
void take_eviction_advice_response(const boost::json::value& payload);

}  // namespace corvane::cache
