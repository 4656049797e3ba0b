// Name resolution that a hanging resolver cannot hold past its deadline.
#include "http/resolve.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <boost/asio/error.hpp>

#include "rt/rt_test_support.h"
#include "rt/task.h"

namespace corvane::http {
namespace {

using namespace std::chrono_literals;
using rt_test::eventually;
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

    HostLookup lookup() const {
        return [state = state](const std::string&) -> LookupResult {
            ++state->entered;
            std::unique_lock lock(state->mutex);
            state->cv.wait(lock, [&] { return state->released; });
            ++state->returned;
            return Addresses{asio::ip::make_address("192.0.2.1")};
        };
    }
    void release() const {
        {
            std::lock_guard lock(state->mutex);
            state->released = true;
        }
        state->cv.notify_all();
    }
};

TEST(ResolveHost, TheDeadlineHoldsWhileTheLookupIsStuck) {
    auto runtime = rt_test::make_runtime(2);
    rt::ManualClock clock;
    StalledLookup stalled;
    const auto deadline = rt::deadline_after(clock.now(), 5s);
    auto task = rt::spawn(runtime->executor(), resolve_host("stuck.example", deadline, clock, stalled.lookup()));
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

TEST(ResolveHost, AnswersAndFailuresOfTheLookupPassThrough) {
    auto runtime = rt_test::make_runtime(2);
    rt::ManualClock clock;
    const auto deadline = rt::deadline_after(clock.now(), 5s);
    StalledLookup released;
    released.release();
    struct Case {
        const char* name;
        HostLookup lookup;
        LookupResult expected;
    };
    const auto v6 = asio::ip::make_address("::1");
    const auto v4 = asio::ip::make_address("127.0.0.1");
    const std::vector<Case> cases = {
        {"addresses, in the lookup's order",
         [=](const std::string&) -> LookupResult {
             return Addresses{v6, v4};
         },
         Addresses{v6, v4}},
        {"unknown name",
         [](const std::string&) -> LookupResult { return std::unexpected(asio::error::host_not_found); },
         std::unexpected(asio::error::host_not_found)},
        {"an answer before the deadline", released.lookup(), Addresses{asio::ip::make_address("192.0.2.1")}},
    };
    for (const auto& c : cases) {
        auto task = rt::spawn(runtime->executor(), resolve_host("name.example", deadline, clock, c.lookup));
        EXPECT_EQ(runtime->block_on(task.join()).value(), c.expected) << c.name;
    }
}

TEST(ResolveHost, LiteralsNeedNoLookupAndNamesUseTheSystemResolver) {
    auto runtime = rt_test::make_runtime(2);
    rt::ManualClock clock;
    StalledLookup never;  // would hang if it were asked
    for (const char* literal : {"127.0.0.1", "::1"}) {
        auto r = runtime->block_on(resolve_host(literal, clock.now() + 10s, clock, never.lookup()));
        ASSERT_TRUE(r) << literal;
        ASSERT_EQ(r->size(), 1u) << literal;
        EXPECT_EQ(r->front().to_string(), literal);
    }
    EXPECT_EQ(never.state->entered, 0);

    // The system resolver, for a literal and for a name from the hosts file:
    // no traffic leaves the machine.
    auto numeric = resolve_host_blocking("127.0.0.1");
    ASSERT_TRUE(numeric) << numeric.error().message();
    EXPECT_EQ(*numeric, Addresses{asio::ip::make_address("127.0.0.1")});
    auto local = runtime->block_on(resolve_host("localhost", std::chrono::steady_clock::now() + 30s));
    ASSERT_TRUE(local) << local.error().message();
    ASSERT_FALSE(local->empty());
    for (const auto& address : *local) EXPECT_TRUE(address.is_loopback()) << address;
}

}  // namespace
}  // namespace corvane::http
