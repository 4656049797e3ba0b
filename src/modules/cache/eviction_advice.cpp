/*
 * Carries one question to the controller and its answer back, matched by request id. The
 * requesting coroutine builds the JSON, sends it and suspends on a registry slot, while the
 * incoming message is decoded elsewhere and delivered into that slot. The two sides share only the
 * process-wide registry, so the id in the response must equal the one sent.
 */
#include "modules/cache/eviction_advice.h"

#include <utility>

#include <fmt/format.h>

#include "framework/outbound.h"
#include "framework/reply_waiters.h"
#include "log.h"

namespace corvane::cache {

namespace bj = boost::json;

EvictionAdviceWaiters& eviction_advice_registry() {
    static EvictionAdviceWaiters waiters;
    return waiters;
}

bj::object eviction_advice_request_json(std::string_view request_id, std::string_view disk_id, double needed_gb,
                                        const std::vector<EvictionCandidate>& candidates) {
    bj::array listed;
    listed.reserve(candidates.size());
    for (const auto& candidate : candidates) {
        bj::object c;
        c["hfRepo"] = candidate.hf_repo;
        // The key is left out, not set to null, when the candidate has no revision.
        if (candidate.revision) c["revision"] = *candidate.revision;
        c["sizeGb"] = candidate.size_gb;
        c["lastUsedAt"] = candidate.last_used_at;
        c["owned"] = candidate.owned;
        listed.push_back(std::move(c));
    }
    bj::object o;
    o["requestId"] = request_id;
    o["diskId"] = disk_id;
    o["neededGb"] = needed_gb;
    o["candidates"] = std::move(listed);
    return o;
}

boost::asio::awaitable<EvictionAdviceReply> request_eviction_advice(std::shared_ptr<const ModuleContext> context,
                                                                    std::string disk_id, double needed_gb,
                                                                    std::vector<EvictionCandidate> candidates,
                                                                    rt::Clock::duration timeout) {
    // The reference stays valid across the suspension because the coroutine holds its own
    // shared_ptr to the context, which is why the parameter is taken by value.
    rt::Clock& clock = *context->clock;
    // The sequence number separates requests made within the same millisecond: worker n1 at time
    // 5000 produces n1-5000-1 and then n1-5000-2. A repeated id would let one answer reach the
    // wrong waiter.
    const std::string request_id =
        fmt::format("{}-{}-{}", context->worker_id, clock.unix_millis(), next_reply_sequence<EvictionAdviceReply>());
    // A poisoned registry, a dropped request, no answer or a closed slot all
    // give the empty list.
    auto answered = co_await send_and_await_reply(
        eviction_advice_registry(), request_id,
        WsMessage::event(std::string(kEvictionAdviceRequestType),
                         eviction_advice_request_json(request_id, disk_id, needed_gb, candidates)),
        context->outbound, clock, timeout);
    // A caller cannot tell this from a controller that allowed nothing; both mean there is no
    // model it may evict.
    if (!answered) co_return EvictionAdviceReply{};
    co_return std::move(*answered);
}

bool eviction_advice_deliver(const std::string& request_id, EvictionAdviceReply allowed) {
    return deliver_reply(eviction_advice_registry(), request_id, std::move(allowed));
}

void take_eviction_advice_response(const bj::value& payload) {
    auto response = decode_eviction_advice_response(payload);
    // Delivery is tried only after a successful decode, and both failures end in the same warning.
    // Moving the allowed list leaves request_id intact, so the order in which the arguments are
    // evaluated does not matter.
    if (!response || !eviction_advice_deliver(response->request_id, std::move(response->allowed)))
        CRVN_WARN(kConnectionTarget, kEvictionAdviceIgnored);
}

}  // namespace corvane::cache
