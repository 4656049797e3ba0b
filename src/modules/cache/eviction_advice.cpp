#include "modules/cache/eviction_advice.h"

#include <atomic>
#include <cstdint>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "outbound.h"
#include "rt/select.h"

namespace corvane::cache {

namespace bj = boost::json;

namespace {

std::atomic<std::uint64_t>& request_counter() {
    static std::atomic<std::uint64_t> counter{0};
    return counter;
}

// Takes the request's entry out when the request ends in any way (answer,
// timeout, or its task aborted), so no slot outlives its waiter. A poisoned
// registry leaves it.
struct EntryRemoval {
    std::string request_id;
    ~EntryRemoval() {
        if (auto waiting = eviction_advice_waiters().lock()) (*waiting)->erase(request_id);
    }
};

}  // namespace

EvictionAdviceWaiters& eviction_advice_waiters() {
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
    rt::Clock& clock = *context->clock;
    const std::uint64_t sequence = request_counter().fetch_add(1) + 1;
    const std::string request_id = fmt::format("{}-{}-{}", context->worker_id, clock.unix_millis(), sequence);

    auto [slot, reply] = rt::make_oneshot<EvictionAdviceReply>();
    // The slot is in place before the request can leave, so an answer that
    // comes back at once still finds it.
    {
        auto waiting = eviction_advice_waiters().lock();
        if (!waiting) co_return EvictionAdviceReply{};
        (*waiting)->insert_or_assign(request_id, std::move(slot));
    }
    const EntryRemoval removal{request_id};

    // A full or closed queue drops the request; the wait below still runs its
    // course, so callers see one behaviour whatever became of the message.
    (void)try_queue_event(context->outbound,
                          WsMessage::event(std::string(kEvictionAdviceRequestType),
                                           eviction_advice_request_json(request_id, disk_id, needed_gb, candidates)));

    const auto deadline = rt::deadline_after(clock.now(), timeout);
    auto recv_op = reply.recv();
    auto sleep_op = clock.sleep_until(deadline);
    auto raced_op = rt::race_biased(std::move(recv_op), std::move(sleep_op));
    auto raced = co_await std::move(raced_op);
    if (raced.index() == 0) {
        auto& delivered = std::get<0>(raced);
        if (delivered) co_return std::move(*delivered);
    }
    co_return EvictionAdviceReply{};
}

bool eviction_advice_deliver(const std::string& request_id, EvictionAdviceReply allowed) {
    std::optional<rt::OneshotSender<EvictionAdviceReply>> slot;
    {
        auto waiting = eviction_advice_waiters().lock();
        if (!waiting) return false;
        auto it = (*waiting)->find(request_id);
        if (it == (*waiting)->end()) return false;
        slot.emplace(std::move(it->second));
        (*waiting)->erase(it);
    }
    return slot->send(std::move(allowed)).has_value();
}

}  // namespace corvane::cache
