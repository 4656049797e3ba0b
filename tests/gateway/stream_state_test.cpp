#include "gateway/stream_state.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "fixtures/runtime.h"
#include "fixtures/wait.h"
#include "gateway/body_budget.h"
#include "modules/bandwidth/inference_pressure.h"
#include "rt/task.h"

namespace corvane {
namespace {

using gateway::GatewayStreamState;

std::uint32_t in_flight(const bandwidth::InferencePressureState& pressure) {
    return pressure.in_flight_engine_requests.load();
}

// The guard holds one active stream and one in-flight engine request, and
// gives both back; a drain refuses new streams and fires the idle
// notification once the last running one ends (at once when none runs).
TEST(GatewayStreamState, DrainWaitsForRunningStreamsOnly) {
    GatewayStreamState state;
    bandwidth::InferencePressureState pressure;
    std::atomic<int> idle_wakeups{0};
    auto runtime = test::make_runtime(2);
    auto waiter = [&]() -> boost::asio::awaitable<void> {
        auto waiting = state.notify.wait_until([&] { return gateway::gateway_active_streams(state) == 0; });
        co_await std::move(waiting);
        idle_wakeups.fetch_add(1);
    };
    {
        auto first = gateway::gateway_stream_begin(state, pressure);
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(gateway::gateway_active_streams(state), 1u);
        EXPECT_EQ(in_flight(pressure), 1u);
        gateway::gateway_drain_begin(state);
        auto refused = gateway::gateway_stream_begin(state, pressure);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind(), gateway::GatewayError::Kind::Draining);
        EXPECT_EQ(gateway::gateway_active_streams(state), 1u);
        EXPECT_EQ(in_flight(pressure), 1u);
        auto task = rt::spawn(runtime->executor(), waiter());
        task.detach();
        EXPECT_EQ(idle_wakeups.load(), 0);
    }
    EXPECT_TRUE(test::wait_until([&] { return idle_wakeups.load() == 1; }, "idle after the last stream"));
    EXPECT_EQ(gateway::gateway_active_streams(state), 0u);
    EXPECT_EQ(in_flight(pressure), 0u);

    gateway::gateway_drain_end(state);
    EXPECT_TRUE(gateway::gateway_stream_begin(state, pressure).has_value());
    EXPECT_EQ(gateway::gateway_active_streams(state), 0u);
    EXPECT_EQ(in_flight(pressure), 0u);
}

TEST(GatewayStreamState, PoisonedLockRefusesAndReportsNotIdle) {
    GatewayStreamState state;
    bandwidth::InferencePressureState pressure;
    try {
        auto guard = state.streams.lock();
        throw std::runtime_error("poison");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(gateway::gateway_stream_begin(state, pressure).has_value());
    EXPECT_EQ(in_flight(pressure), 0u);
    EXPECT_EQ(gateway::gateway_active_streams(state), 18446744073709551615ull);
    EXPECT_FALSE(gateway::gateway_streams_idle(state));
}

// Reservations are served in the order they asked, a large one is not
// overtaken by smaller ones behind it, and a cancelled wait takes nothing.
TEST(BodyBudget, FirstComeFirstServed) {
    gateway::BodyBudget budget(100);
    // One thread: the reservations are recorded in the order they resume,
    // which on several threads need not be the order they were granted in.
    auto runtime = test::make_runtime(1);
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::optional<gateway::BodyBudget::Reservation>> held(4);
    auto reserve = [&](int who, std::uint64_t bytes) -> boost::asio::awaitable<void> {
        auto reserving = budget.reserve(bytes);
        auto reservation = co_await std::move(reserving);
        std::lock_guard lock(mutex);
        order.push_back(who);
        held[static_cast<std::size_t>(who)].emplace(std::move(reservation));
    };
    auto count = [&] {
        std::lock_guard lock(mutex);
        return order.size();
    };
    rt::spawn(runtime->executor(), reserve(0, 60)).detach();
    ASSERT_TRUE(test::wait_until([&] { return count() == 1; }, "first reservation"));
    rt::spawn(runtime->executor(), reserve(1, 80)).detach();
    ASSERT_TRUE(test::wait_until([&] { return budget.waiting() == 1; }, "80 waiting"));
    auto cancelled = rt::spawn(runtime->executor(), reserve(3, 100));
    ASSERT_TRUE(test::wait_until([&] { return budget.waiting() == 2; }, "100 waiting"));
    rt::spawn(runtime->executor(), reserve(2, 10)).detach();
    ASSERT_TRUE(test::wait_until([&] { return budget.waiting() == 3; }, "10 waiting"));
    // 40 bytes are free, but the 80 asked first.
    EXPECT_EQ(count(), 1u);
    EXPECT_EQ(budget.available(), 40u);
    cancelled.abort();
    {
        std::lock_guard lock(mutex);
        held[0].reset();
    }
    ASSERT_TRUE(test::wait_until([&] { return count() == 3; }, "the rest"));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
        held.clear();
    }
    EXPECT_EQ(budget.available(), 100u);
}

}  // namespace
}  // namespace corvane
