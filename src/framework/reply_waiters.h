// Requests to the controller whose answer arrives later as its own message,
// matched by request id. The requester parks a one-shot slot under the id in
// a process-wide registry before the request leaves, so an answer that comes
// back at once still finds it; the session's dispatcher hands the answer to
// that slot; the requester takes its entry out when it stops waiting in any
// other way (time-out, closed slot, or its task aborted), so no slot outlives
// its waiter and a late answer finds nothing.
//
//   const auto id = fmt::format("{}-{}-{}", node, millis, next_reply_sequence<Reply>());
//   auto answer = co_await send_and_await_reply(waiters, id, request, outbound, clock, 15s);
//   ... and in the dispatcher:
//   deliver_reply(waiters, id, std::move(reply));
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "framework/outbound.h"
#include "framework/ws_message.h"
#include "rt/clock.h"
#include "rt/guarded.h"
#include "rt/oneshot.h"
#include "rt/select.h"

namespace corvane {

template <class Reply>
using ReplyWaiters = rt::Guarded<std::map<std::string, rt::OneshotSender<Reply>>>;

// A process-wide count from 1, one per reply type, so every kind of request
// numbers its own ids; it outlives sessions, so an id is never reused.
template <class Reply>
std::uint64_t next_reply_sequence() {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1) + 1;
}

enum class ReplyWaitError {
    // The registry's lock is poisoned; nothing was sent.
    Unavailable,
    // The slot was dropped without an answer.
    Closed,
    // No answer within the time-out.
    TimedOut,
};

namespace detail {
template <class Reply>
struct ReplyEntryRemoval {
    ReplyWaiters<Reply>& waiters;
    std::string request_id;
    ~ReplyEntryRemoval() {
        if (auto waiting = waiters.lock()) (*waiting)->erase(request_id);
    }
};
}  // namespace detail

// Parks a slot for `request_id`, queues `request` and waits at most `timeout`
// on `clock` for the answer delivered to that slot. A full or closed queue
// drops the request; the wait then runs its course like any unanswered
// request, so callers see one behaviour whatever became of the message.
template <class Reply>
boost::asio::awaitable<std::expected<Reply, ReplyWaitError>> send_and_await_reply(
    ReplyWaiters<Reply>& waiters, std::string request_id, WsMessage request, const OutboundSender& outbound,
    rt::Clock& clock, rt::Clock::duration timeout) {
    auto [slot, reply] = rt::make_oneshot<Reply>();
    {
        auto waiting = waiters.lock();
        if (!waiting) co_return std::unexpected(ReplyWaitError::Unavailable);
        (*waiting)->insert_or_assign(request_id, std::move(slot));
    }
    const detail::ReplyEntryRemoval<Reply> removal{waiters, request_id};
    (void)try_queue_event(outbound, std::move(request));
    const auto deadline = rt::deadline_after(clock.now(), timeout);
    auto recv_op = reply.recv();
    auto sleep_op = clock.sleep_until(deadline);
    auto raced_op = rt::race_biased(std::move(recv_op), std::move(sleep_op));
    auto raced = co_await std::move(raced_op);
    if (raced.index() != 0) co_return std::unexpected(ReplyWaitError::TimedOut);
    auto& delivered = std::get<0>(raced);
    if (!delivered) co_return std::unexpected(ReplyWaitError::Closed);
    co_return std::move(*delivered);
}

// Takes the slot of `request_id` out of `waiters` (the lock held only for the
// removal) and hands it `reply`; false when the lock is poisoned, the id is
// unknown or the waiter has given up (the answer is then dropped).
template <class Reply>
bool deliver_reply(ReplyWaiters<Reply>& waiters, const std::string& request_id, Reply reply) {
    std::optional<rt::OneshotSender<Reply>> slot;
    {
        auto waiting = waiters.lock();
        if (!waiting) return false;
        auto it = (*waiting)->find(request_id);
        if (it == (*waiting)->end()) return false;
        slot.emplace(std::move(it->second));
        (*waiting)->erase(it);
    }
    return slot->send(std::move(reply)).has_value();
}

}  // namespace corvane
