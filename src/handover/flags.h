// Process-wide handover flags.
//
// Readers load with acquire and writers store with release ordering; every
// change is followed by a wake-up of all waiters of the handover notification,
// which re-check the flags (handover_flag_store does both).
#pragma once

#include <atomic>

#include <boost/asio/awaitable.hpp>

#include "rt/notify.h"

namespace corvane::handover {

// Set once this replacement has taken over the node lock and completed its
// record; from then on the process is an ordinary worker.
std::atomic<bool>& handover_committed();

// The flags shared by the connection loop, the health endpoint and the
// handover commands. One process-wide instance; tests make their own.
struct HandoverFlags {
    // A replacement whose handover the controller aborted.
    std::atomic<bool> abort_pending{false};
    // The old generation must give way to its replacement.
    std::atomic<bool> yield_requested{false};
    // The old generation has given way; its listeners close.
    std::atomic<bool> yielded{false};
    rt::Notify notify;
};

HandoverFlags& handover_state();

// Stores `value` with release ordering, then wakes every waiter of `flags.notify`.
void handover_flag_store(HandoverFlags& flags, std::atomic<bool> HandoverFlags::*flag, bool value);

// Returns once `yield_requested` is clear (the handover was withdrawn).
boost::asio::awaitable<void> handover_yield_wait(HandoverFlags& flags);
boost::asio::awaitable<void> handover_yield_wait();

}  // namespace corvane::handover
