// Name resolution that a hanging resolver cannot hold past its deadline.
#include "http/resolve.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <boost/asio/error.hpp>

#include "rt/task.h"
#include "rt/rt_test_support.h"

namespace corvane::http {
namespace {

using namespace std::chrono_literals;
using rt::testing::eventually;

// A lookup that blocks until the test lets it go, as getaddrinfo does on a
// dead DNS server.
struct StuckLookup {
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool released = false;
        int calls = 0;
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    HostLookup lookup() const {
        return [state = state](const std::string&, std::uint16_t port) -> ResolveResult {
            std::unique_lock lock(state->mutex);
            ++state->calls;
            state->cv.wait(lock, [&] { return state->released; });
            return Endpoints{boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("192.0.2.1"), port)};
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

TEST(ResolveHost, AHangingLookupEndsAtTheDeadline) {
    auto runtime = rt::testing::make_runtime(2);
    rt::ManualClock clock;
    StuckLookup stuck;
    auto task = rt::spawn(runtime->executor(),
                          resolve_host_with(stuck.lookup(), clock, "stuck.example", 443, clock.now() + 10s));
    ASSERT_TRUE(eventually([&] { return clock.sleepers() > 0; }));
    clock.advance(10s);
    auto result = runtime->block_on(task.join());
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error(), boost::asio::error::timed_out);
    stuck.release();  // the pool thread finishes; its answer goes nowhere
}

TEST(ResolveHost, AnAnswerBeforeTheDeadlineWins) {
    auto runtime = rt::testing::make_runtime(2);
    rt::ManualClock clock;
    StuckLookup quick;
    quick.release();
    auto found = runtime->block_on(resolve_host_with(quick.lookup(), clock, "quick.example", 8443, clock.now() + 10s));
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().port(), 8443);
}

TEST(ResolveHost, LiteralsNeedNoLookupAndNamesUseTheSystemResolver) {
    auto runtime = rt::testing::make_runtime(2);
    rt::ManualClock clock;
    StuckLookup never;  // would hang if it were asked
    for (const char* literal : {"127.0.0.1", "::1"}) {
        auto r = runtime->block_on(resolve_host_with(never.lookup(), clock, literal, 80, clock.now() + 10s));
        ASSERT_TRUE(r) << literal;
        EXPECT_EQ(r->front().address().to_string(), literal);
    }
    EXPECT_EQ(never.state->calls, 0);

    // From the hosts file: no traffic leaves the machine.
    auto local = runtime->block_on(resolve_host("localhost", 80, std::chrono::steady_clock::now() + 30s));
    ASSERT_TRUE(local) << local.error().message();
    for (const auto& endpoint : *local) EXPECT_TRUE(endpoint.address().is_loopback()) << endpoint;
}

}  // namespace
}  // namespace corvane::http
