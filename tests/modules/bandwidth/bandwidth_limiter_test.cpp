#include "modules/bandwidth/bandwidth_limiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/runtime.h"
#include "rt/rt_test_support.h"
#include "rt/task.h"

namespace corvane::bandwidth {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using rt_test::eventually;

constexpr std::uint64_t kMiB = 1 << 20;

TEST(BandwidthLimiter, WithoutALimitEveryGrantIsImmediate) {
    rt::ManualClock clock;
    auto limiter = bandwidth_limiter_new(std::nullopt, clock);
    EXPECT_EQ(limiter->limit.load(), 0u);
    for (std::uint64_t n : {0ull, 1ull, 1ull << 40}) test::run(bandwidth_limiter_acquire(*limiter, n));
    EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(BandwidthLimiter, ConcurrentGrantsShareOneTimeline) {
    auto runtime = test::make_runtime();
    rt::ManualClock clock;
    auto limiter = bandwidth_limiter_new(kMiB, clock);
    // The first grant after an idle stretch starts at once and books the next
    // second; the second grant waits for exactly that second.
    runtime->block_on(bandwidth_limiter_acquire(*limiter, kMiB));
    EXPECT_EQ(clock.sleepers(), 0u);
    auto second = rt::spawn(runtime->executor(), bandwidth_limiter_acquire(*limiter, kMiB));
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
    clock.advance(999ms);
    EXPECT_FALSE(second.is_finished());
    clock.advance(1ms);
    EXPECT_TRUE(runtime->block_on(second.join()));
    // It booked the second after its own start.
    EXPECT_EQ(limiter->next_free - clock.now(), 1s);
    clock.advance(1s);

    // 3 bytes at 2 bytes per second book 1.5 s.
    limiter->limit = 2;
    runtime->block_on(bandwidth_limiter_acquire(*limiter, 3));
    EXPECT_EQ(limiter->next_free - clock.now(), 1500ms);
}

TEST(BandwidthLimiter, ALimitRemovedForgivesTheBookedTimeline) {
    auto runtime = test::make_runtime();
    rt::ManualClock clock;
    auto limiter = bandwidth_limiter_new(kMiB, clock);
    runtime->block_on(bandwidth_limiter_acquire(*limiter, 10 * kMiB));
    EXPECT_EQ(limiter->next_free - clock.now(), 10s);

    // A waiter parked behind that booking holds no lock while it sleeps.
    auto parked = rt::spawn(runtime->executor(), bandwidth_limiter_acquire(*limiter, kMiB));
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
    EXPECT_FALSE(limiter->mutex.is_locked());
    parked.abort();
    EXPECT_FALSE(runtime->block_on(parked.join()));

    // A limit removed while a grant waits for the lock: the grant goes
    // unpaced and forgives the booked timeline.
    auto held = limiter->mutex.try_lock();
    ASSERT_TRUE(held);
    auto waiting = rt::spawn(runtime->executor(), bandwidth_limiter_acquire(*limiter, kMiB));
    ASSERT_TRUE(eventually([&] { return limiter->mutex.waiters() == 1; }));
    limiter->limit = 0;
    held.reset();
    EXPECT_TRUE(runtime->block_on(waiting.join()));
    EXPECT_EQ(clock.sleepers(), 0u);
    EXPECT_EQ(limiter->next_free, clock.now());
}

TEST(BandwidthLimiter, AThrottledFloorPacesBelowTheOperationsOwnLimit) {
    struct Case {
        std::optional<std::uint64_t> limit;
        std::chrono::nanoseconds booked_for_10_mib;
    };
    // Floor 10 MiB/s: a 50 MiB/s operation runs at the floor, a 5 MiB/s one
    // at its own limit, an unlimited one at the floor.
    const Case cases[] = {{50 * kMiB, 1s}, {5 * kMiB, 2s}, {std::nullopt, 1s}};
    for (const auto& c : cases) {
        rt::ManualClock clock;
        InferencePressureState pressure;
        inference_pressure_apply(pressure, {true, "throttled", 10 * kMiB});
        auto limiter = bandwidth_limiter_new(c.limit, clock, pressure);
        test::run(bandwidth_limiter_acquire(*limiter, 10 * kMiB));
        EXPECT_EQ(limiter->next_free - clock.now(), c.booked_for_10_mib);
    }
}

TEST(BandwidthLimiter, StrictPressurePausesEvenAnUnlimitedGrant) {
    auto runtime = test::make_runtime();
    rt::ManualClock clock;
    InferencePressureState pressure;
    inference_pressure_apply(pressure, {true, "strict", std::nullopt});
    auto limiter = bandwidth_limiter_new(std::nullopt, clock, pressure);
    auto paused = rt::spawn(runtime->executor(), bandwidth_limiter_acquire(*limiter, kMiB));
    auto released = [&] { inference_pressure_apply(pressure, {false, "strict", std::nullopt}); };
    EXPECT_FALSE(paused.is_finished());
    released();
    EXPECT_TRUE(runtime->block_on(paused.join()));
    EXPECT_EQ(clock.sleepers(), 0u);
}

// A grant asleep behind a booking made at 1 KiB/s would sleep for 1024 s
// after the pace rose; it wakes instead and books again at the new pace.
TEST(BandwidthLimiter, APaceThatRisesWakesTheSleepingGrantsToBookAgain) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> limit;
        bool floor;  // pressure with a 1 KiB/s floor
        std::function<void(BandwidthLimiter&, InferencePressureState&, rt::Runtime&)> change;
    };
    const Case cases[] = {
        {"a raised limit", 1024, false,
         [](BandwidthLimiter& l, InferencePressureState&, rt::Runtime&) { bandwidth_limiter_set_limit(l, kMiB); }},
        {"a removed limit", 1024, false,
         [](BandwidthLimiter& l, InferencePressureState&, rt::Runtime&) { bandwidth_limiter_set_limit(l, 0); }},
        {"a reset", 1024, false,
         [](BandwidthLimiter& l, InferencePressureState&, rt::Runtime& r) {
             r.block_on(bandwidth_limiter_reset(l, l.clock->now()));
         }},
        {"a lifted floor", std::nullopt, true,
         [](BandwidthLimiter&, InferencePressureState& p, rt::Runtime&) {
             inference_pressure_apply(p, {false, "strict", std::nullopt});
         }},
        {"a raised floor", std::nullopt, true,
         [](BandwidthLimiter&, InferencePressureState& p, rt::Runtime&) {
             inference_pressure_apply(p, {true, "throttled", kMiB});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto runtime = test::make_runtime();
        rt::ManualClock clock;
        InferencePressureState pressure;
        if (c.floor) inference_pressure_apply(pressure, {true, "throttled", 1024});
        auto limiter = bandwidth_limiter_new(c.limit, clock, pressure);
        runtime->block_on(bandwidth_limiter_acquire(*limiter, kMiB));
        auto asleep = rt::spawn(runtime->executor(), bandwidth_limiter_acquire(*limiter, 1024));
        ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
        c.change(*limiter, pressure, *runtime);
        EXPECT_TRUE(eventually([&] { return asleep.is_finished(); })) << "still asleep for the old booking";
        if (!asleep.is_finished()) asleep.abort();
        EXPECT_TRUE(runtime->block_on(asleep.join()));
        EXPECT_EQ(clock.sleepers(), 0u);
    }

    // A lowered limit applies from the next grant: the sleeping one keeps
    // its booking.
    auto runtime = test::make_runtime();
    rt::ManualClock clock;
    auto limiter = bandwidth_limiter_new(1024, clock);
    runtime->block_on(bandwidth_limiter_acquire(*limiter, kMiB));
    auto asleep = rt::spawn(runtime->executor(), bandwidth_limiter_acquire(*limiter, 1024));
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
    bandwidth_limiter_set_limit(*limiter, 512);
    clock.advance(1023s);
    EXPECT_FALSE(asleep.is_finished());
    clock.advance(1s);
    EXPECT_TRUE(runtime->block_on(asleep.join()));
}

// Starts and spawns `sleepers` grants of 1024 bytes behind a first one of
// 1024 bytes on a 1024 B/s pace, so they sleep to 1 s, 2 s, ... on `clock`.
struct Sleepers {
    Sleepers(rt::Runtime& runtime, rt::ManualClock& clock, InferencePressureState& pressure,
             std::optional<std::uint64_t> limit, int sleepers)
        : limiter(bandwidth_limiter_new(limit, clock, pressure)) {
        runtime.block_on(bandwidth_limiter_acquire(*limiter, 1024));
        for (int i = 0; i < sleepers; ++i)
            grants.push_back(rt::spawn(runtime.executor(), bandwidth_limiter_acquire(*limiter, 1024)));
    }
    long finished() const {
        return std::count_if(grants.begin(), grants.end(), [](const auto& grant) { return grant.is_finished(); });
    }
    std::uint64_t wakeups() const { return limiter->sleeper_wakeups.load(); }

    std::shared_ptr<BandwidthLimiter> limiter;
    std::vector<rt::JoinHandle<void>> grants;
};

// Each start wakes its own grant only: K sleepers wake K times, not K per start.
TEST(BandwidthLimiter, EachSleepingGrantWakesOnlyAtItsOwnStart) {
    constexpr int kSleepers = 8;
    auto runtime = test::make_runtime();
    rt::ManualClock clock;
    InferencePressureState pressure;
    Sleepers s(*runtime, clock, pressure, 1024, kSleepers);
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == kSleepers; }));
    for (int started = 1; started <= kSleepers; ++started) {
        clock.advance(1s);
        // The clock wakes all its sleepers at every step, and those not yet
        // due park again: the count settles.
        ASSERT_TRUE(eventually([&] {
            return s.finished() == started && clock.sleepers() == static_cast<std::size_t>(kSleepers - started);
        })) << "start " << started;
    }
    for (auto& grant : s.grants) EXPECT_TRUE(runtime->block_on(grant.join()));
    EXPECT_EQ(s.wakeups(), static_cast<std::uint64_t>(kSleepers));
}

// A change during the sleep wakes each sleeper it concerns once; they book
// again in turn at the new pace, each sleeping to a start of its own. A
// change that does not raise the pace wakes nobody.
TEST(BandwidthLimiter, AChangeWakesEachSleeperOnceToBookAgain) {
    constexpr int kSleepers = 4;
    struct Case {
        const char* name;
        std::optional<std::uint64_t> limit;
        bool floor;  // pressure with a 1024 B/s floor
        std::function<void(BandwidthLimiter&, InferencePressureState&, rt::Runtime&)> change;
        // The pace's new slot for 1024 bytes; zero: every booking is kept.
        std::chrono::milliseconds slot;
    };
    const Case cases[] = {
        {"a raised limit", 1024, false,
         [](BandwidthLimiter& l, InferencePressureState&, rt::Runtime&) { bandwidth_limiter_set_limit(l, 2048); },
         500ms},
        {"a reset", 1024, false,
         [](BandwidthLimiter& l, InferencePressureState&, rt::Runtime& r) {
             r.block_on(bandwidth_limiter_reset(l, l.clock->now()));
         },
         1000ms},
        {"a raised floor", std::nullopt, true,
         [](BandwidthLimiter&, InferencePressureState& p, rt::Runtime&) {
             inference_pressure_apply(p, {true, "throttled", 2048});
         },
         500ms},
        {"a lowered limit", 1024, false,
         [](BandwidthLimiter& l, InferencePressureState&, rt::Runtime&) { bandwidth_limiter_set_limit(l, 512); }, 0ms},
        {"a pause", std::nullopt, true,
         [](BandwidthLimiter&, InferencePressureState& p, rt::Runtime&) {
             inference_pressure_apply(p, {true, "strict", std::nullopt});
         },
         0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto runtime = test::make_runtime();
        rt::ManualClock clock;
        InferencePressureState pressure;
        if (c.floor) inference_pressure_apply(pressure, {true, "throttled", 1024});
        Sleepers s(*runtime, clock, pressure, c.limit, kSleepers);
        ASSERT_TRUE(eventually([&] { return clock.sleepers() == kSleepers; }));
        const auto changed_at = clock.now();
        c.change(*s.limiter, pressure, *runtime);
        const bool rebooks = c.slot != 0ms;
        const std::chrono::milliseconds slot = rebooks ? c.slot : 1000ms;
        // The bookings so far, read under the limiter's lock.
        auto booked_to = [&]() -> std::optional<std::chrono::nanoseconds> {
            auto held = s.limiter->mutex.try_lock();
            if (!held) return std::nullopt;
            return s.limiter->next_free - changed_at;
        };
        int finished = 0;
        if (rebooks) {
            // The first to book again starts at once, the others sleep again.
            ASSERT_TRUE(eventually([&] {
                return booked_to() == kSleepers * slot && s.finished() == 1 && clock.sleepers() == kSleepers - 1;
            }));
            EXPECT_EQ(s.wakeups(), static_cast<std::uint64_t>(kSleepers));
            finished = 1;
        }
        while (finished < kSleepers) {
            EXPECT_EQ(s.finished(), finished) << "a grant started before its start";
            clock.advance(slot);
            ++finished;
            ASSERT_TRUE(eventually([&] { return s.finished() == finished; })) << "grant " << finished;
        }
        for (auto& grant : s.grants) EXPECT_TRUE(runtime->block_on(grant.join()));
        EXPECT_EQ(booked_to(), rebooks ? kSleepers * slot : (kSleepers + 1) * slot);
        EXPECT_EQ(s.wakeups(), rebooks ? 2u * kSleepers - 1 : kSleepers);
        EXPECT_EQ(s.limiter->changed.hooks(), 0u);
        EXPECT_EQ(pressure.changed.hooks(), 0u);
    }
}

// However a sleeping grant ends, on a real timer or another clock's alarm,
// it leaves no hook on either notifier and no sleep on the clock.
TEST(BandwidthLimiter, ASleepEndedEarlyLeavesNothingBehind) {
    for (const bool manual : {true, false}) {
        for (const bool cancelled : {true, false}) {
            SCOPED_TRACE(std::string(manual ? "manual clock, " : "system clock, ") +
                         (cancelled ? "cancelled" : "a raised limit"));
            auto runtime = test::make_runtime();
            rt::ManualClock manual_clock;
            rt::Clock& clock = manual ? static_cast<rt::Clock&>(manual_clock) : rt::system_clock();
            InferencePressureState pressure;
            auto limiter = bandwidth_limiter_new(1024, clock, pressure);
            // Books the next 1024 s.
            runtime->block_on(bandwidth_limiter_acquire(*limiter, kMiB));
            auto asleep = rt::spawn(runtime->executor(), bandwidth_limiter_acquire(*limiter, 1024));
            ASSERT_TRUE(eventually([&] { return limiter->changed.hooks() == 1 && pressure.changed.hooks() == 1; }));
            if (manual) {
                ASSERT_TRUE(eventually([&] { return manual_clock.sleepers() == 1; }));
            }
            if (cancelled)
                asleep.abort();
            else
                bandwidth_limiter_set_limit(*limiter, 0);
            EXPECT_EQ(runtime->block_on(asleep.join()).has_value(), !cancelled);
            EXPECT_EQ(limiter->changed.hooks(), 0u);
            EXPECT_EQ(pressure.changed.hooks(), 0u);
            EXPECT_EQ(manual_clock.sleepers(), 0u);
            // Changes after it has gone find nothing of it.
            bandwidth_limiter_set_limit(*limiter, kMiB);
            inference_pressure_apply(pressure, {true, "throttled", 2048});
            EXPECT_FALSE(limiter->mutex.is_locked());
        }
    }
}

TEST(BandwidthLimiter, AGrantBeyondTheClocksRangeSaturates) {
    rt::ManualClock clock;
    InferencePressureState pressure;
    auto limiter = bandwidth_limiter_new(1, clock, pressure);
    test::run(bandwidth_limiter_acquire(*limiter, std::numeric_limits<std::uint64_t>::max()));
    EXPECT_EQ(limiter->next_free, rt::Clock::time_point::max());
    // A reset forgives even that.
    test::run(bandwidth_limiter_reset(*limiter, clock.now()));
    EXPECT_EQ(limiter->next_free, clock.now());
}

}  // namespace
}  // namespace corvane::bandwidth
