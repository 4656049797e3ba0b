/*
 * Checks that resolving a host name is bounded by a deadline without changing what the lookup
 * reports. Each test spawns the resolve as a task on a two-thread runtime and blocks on its join.
 * Time comes from a manual clock, so a deadline passes only when a test advances it. One test
 * holds the lookup open across the deadline, the other runs lookups that finish and compares their
 * results.
 */
#include "dns.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include "rt/clock.h"
#include "rt/rt_test_support.h"
#include "rt/task.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using rt::testing::eventually;
namespace asio = boost::asio;

// A lookup that answers only when released, as a name server that never
// answers holds getaddrinfo. Its state is shared with the pool thread, which
// may still be inside the lookup when the test has moved on.
struct StalledLookup {
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool released = false;
        std::atomic<int> entered{0};
        std::atomic<int> returned{0};
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    dns::Lookup lookup() const {
        // The closure copies the shared pointer, so the mutex and flag outlive this struct if a
        // pool thread is still waiting on them.
        return [state = state](const std::string&) -> dns::LookupResult {
            ++state->entered;
            std::unique_lock lock(state->mutex);
            // The predicate covers a release that comes before the wait begins: the flag is
            // already true and the thread does not block.
            state->cv.wait(lock, [&] { return state->released; });
            ++state->returned;
            return dns::Addresses{asio::ip::make_address("192.0.2.1")};
        };
    }
    void release() const {
        std::lock_guard lock(state->mutex);
        state->released = true;
        state->cv.notify_all();
    }
};

TEST(ResolveBefore, TheDeadlineHoldsWhileTheLookupIsStuck) {
    auto runtime = rt::testing::make_runtime(2);
    rt::ManualClock clock;
    StalledLookup stalled;
    const auto deadline = rt::deadline_after(clock.now(), 5s);
    auto task = rt::spawn(runtime->executor(), dns::resolve_before("stuck.example", deadline, clock, stalled.lookup()));
    // Both conditions must hold before time moves: the lookup has been entered, and something
    // sleeps on the clock for the advance to wake.
    ASSERT_TRUE(eventually([&] { return stalled.state->entered == 1 && clock.sleepers() > 0; }));
    clock.advance(5s);
    auto result = runtime->block_on(task.join()).value();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), asio::error::timed_out);
    EXPECT_EQ(stalled.state->returned, 0) << "the caller moved on while the lookup still ran";
    // The abandoned lookup ends later on its own, its answer dropped.
    stalled.release();
    EXPECT_TRUE(eventually([&] { return stalled.state->returned == 1; }));
}

TEST(ResolveBefore, AnswersAndFailuresOfTheLookupPassThrough) {
    auto runtime = rt::testing::make_runtime(2);
    rt::ManualClock clock;
    // The clock is never advanced here, so the 5 s cannot run out and each result comes from the
    // lookup.
    const auto deadline = rt::deadline_after(clock.now(), 5s);
    struct Case {
        const char* name;
        dns::Lookup lookup;
        dns::LookupResult expected;
    };
    const auto v6 = asio::ip::make_address("::1");
    const auto v4 = asio::ip::make_address("127.0.0.1");
    const std::vector<Case> cases = {
        {"addresses", [=](const std::string&) -> dns::LookupResult { return dns::Addresses{v6, v4}; },
         dns::Addresses{v6, v4}},
        {"unknown name",
         [](const std::string&) -> dns::LookupResult { return std::unexpected(asio::error::host_not_found); },
         std::unexpected(asio::error::host_not_found)},
        {"system resolver, numeric host", {}, dns::Addresses{v4}},
    };
    for (const auto& c : cases) {
        // The first two lookups ignore this name; the empty one leaves it to the default resolver,
        // which turns a numeric address into v4 without a name server.
        auto task = rt::spawn(runtime->executor(), dns::resolve_before("127.0.0.1", deadline, clock, c.lookup));
        EXPECT_EQ(runtime->block_on(task.join()).value(), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace corvane
