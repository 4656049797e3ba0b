/*
 * Holds the process-wide handover flags and pairs each store made here with a wake-up.
 */
#include "handover/flags.h"

namespace corvane::handover {

std::atomic<bool>& handover_committed() {
    static std::atomic<bool> flag{false};
    return flag;
}

HandoverFlags& handover_state() {
    // Never destroyed: detached tasks may still wait on it while the process exits.
    static HandoverFlags* flags = new HandoverFlags();
    return *flags;
}

void handover_flag_store(HandoverFlags& flags, std::atomic<bool> HandoverFlags::*flag, bool value) {
    (flags.*flag).store(value, std::memory_order_release);
    // Must follow the store: a waiter woken earlier could re-check the old value and sleep on.
    flags.notify.notify_waiters();
}

boost::asio::awaitable<void> handover_yield_wait(HandoverFlags& flags) {
    // The predicate refers to flags, which must outlive the wait.
    co_await flags.notify.wait_until([&flags] { return !flags.yield_requested.load(std::memory_order_acquire); });
}

boost::asio::awaitable<void> handover_yield_wait() { co_await handover_yield_wait(handover_state()); }

}  // namespace corvane::handover
