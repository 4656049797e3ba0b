/*
 * Checks when the yield wait ends: at once while no yield is requested, otherwise when the request
 * is cleared. A race against an empty coroutine probes for readiness without blocking, and a
 * spawned waiter shows that storing another flag does not end the wait.
 */
#include "handover/flags.h"

#include <gtest/gtest.h>

#include "fixtures/runtime.h"
#include "rt/select.h"
#include "rt/task.h"

namespace corvane::handover {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> done() { co_return; }

// True when `op` completes without waiting.
asio::awaitable<bool> ready_now(asio::awaitable<void> op) {
    // The rival is ready at once, so index 0 means op was too.
    auto result = co_await rt::race_biased(std::move(op), done());
    co_return result.index() == 0;
}

TEST(HandoverFlags, YieldWaitReturnsOnceTheRequestIsWithdrawn) {
    HandoverFlags flags;

    EXPECT_TRUE(test::run(ready_now(handover_yield_wait(flags))));

    handover_flag_store(flags, &HandoverFlags::yield_requested, true);
    EXPECT_FALSE(test::run(ready_now(handover_yield_wait(flags))));

    auto waiter = rt::spawn(test::test_runtime().executor(), handover_yield_wait(flags));
    // Wakes that leave the request set do not end the wait.
    handover_flag_store(flags, &HandoverFlags::yielded, true);
    EXPECT_FALSE(waiter.is_finished());
    handover_flag_store(flags, &HandoverFlags::yield_requested, false);
    EXPECT_TRUE(test::run(waiter.join()).has_value());
}

}  // namespace
}  // namespace corvane::handover
