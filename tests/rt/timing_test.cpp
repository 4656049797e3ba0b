/*
 * Exercises the runtime's time handling: deadline arithmetic, sleeps, interval ticks and races
 * between coroutines. Readiness is probed by racing an operation against a branch that finishes at
 * once, with the operation listed first, so index 0 means it was ready and index 1 means it would
 * have waited. Manual clocks move only when a test advances them, and a test polls the sleeper
 * count before an advance that must wake someone. Flags shared with runtime or sleeper threads are
 * atomic, because the test thread reads them.
 */
#include "rt/clock.h"
#include "rt/interval.h"
#include "rt/queue.h"
#include "rt/select.h"
#include "rt/task.h"
#include "rt_test_support.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <stop_token>
#include <thread>
#include <stdexcept>

namespace corvane::rt {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using rt_test::eventually;
using test::make_runtime;

asio::awaitable<void> completes_at_once() { co_return; }

asio::awaitable<bool> tick_ready(Interval& interval) {
  // The tick must stand first: the biased race prefers the earlier ready branch, so the other
  // order would report false even for a due tick. A losing tick is cancelled, and the interval
  // cases rely on that neither using up a tick nor moving the schedule.
  auto result = co_await race_biased(interval.tick(), completes_at_once());
  co_return result.index() == 0;
}

TEST(Clock, RelativeWaitsSaturateInsteadOfWrapping) {
  const auto far = Clock::time_point{} + 1s;
  EXPECT_EQ(deadline_after(far, Clock::duration::max()), Clock::time_point::max());
  // An ordinary negative wait is not clamped: 1 s minus 1 s gives the epoch, a deadline before the
  // given time.
  EXPECT_EQ(deadline_after(far, -1s), Clock::time_point{});
  const auto early = Clock::time_point{} - 1s;
  // The lower end needs a start before the epoch, since -1 s plus the smallest duration would
  // underflow.
  EXPECT_EQ(deadline_after(early, Clock::duration::min()), Clock::time_point::min());

  // "Wait forever" must not turn into a deadline that has already passed.
  auto runtime = make_runtime();
  ManualClock clock;
  // Moves the reading forward, because zero plus duration::max() just fits and would not show an
  // overflow.
  clock.advance(1s);
  auto ready = [](asio::awaitable<void> op) -> asio::awaitable<bool> {
    auto result = co_await race_biased(std::move(op), completes_at_once());
    co_return result.index() == 0;
  };
  EXPECT_FALSE(runtime->block_on(ready(clock.sleep_for(Clock::duration::max()))));
  EXPECT_FALSE(runtime->block_on(ready(system_clock().sleep_for(Clock::duration::max()))));
  BoundedQueue<int> queue(1);
  // Fills the only slot, so the push below has to wait for room and its timeout matters.
  ASSERT_TRUE(queue.try_push(1));
  auto push = runtime->block_on([](BoundedQueue<int>& queue, ManualClock& clock) -> asio::awaitable<std::size_t> {
    auto result = co_await race_biased(queue.push(2, Clock::duration::max(), clock), completes_at_once());
    co_return result.index();
  }(queue, clock));
  EXPECT_EQ(push, 1u);
  // The cancelled push must not have left its value behind.
  EXPECT_EQ(queue.size(), 1u);
}

TEST(Clock, BlockingSleepsEndAtTheDeadlineOrOnStop) {
  ManualClock clock;
  std::atomic<int> ended{0};
  std::atomic<bool> reached{false};
  // The jthread destructor requests a stop and joins, so an early return from a failed assertion
  // neither hangs nor outlives the captured locals declared above it.
  std::jthread sleeper([&](std::stop_token stop) {
    reached = clock.sleep_for_blocking(30s, stop);
    // Counted after the result is stored, so whoever sees the new count also reads this sleep's
    // result.
    ++ended;
  });
  // The 30 s run from the moment the sleep begins; an advance before that would not count towards
  // them.
  ASSERT_TRUE(eventually([&] { return clock.blocking_sleepers() == 1; }));
  clock.advance(29s);
  ASSERT_TRUE(eventually([&] { return clock.blocking_sleepers() == 1; }));
  EXPECT_EQ(ended.load(), 0) << "woken early by an advance short of the deadline";
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return ended.load() == 1; }));
  EXPECT_TRUE(reached.load());

  std::jthread stopped([&](std::stop_token stop) {
    reached = clock.sleep_for_blocking(1h, stop);
    ++ended;
  });
  ASSERT_TRUE(eventually([&] { return clock.blocking_sleepers() == 1; }));
  stopped.request_stop();
  ASSERT_TRUE(eventually([&] { return ended.load() == 2; }));
  EXPECT_FALSE(reached.load());
  EXPECT_EQ(clock.blocking_sleepers(), 0u);

  // The real clock's sleep is cut short by a stop request too.
  std::jthread real([&](std::stop_token stop) {
    reached = system_clock().sleep_for_blocking(1h, stop);
    ++ended;
  });
  // The stop may arrive before the thread has reached its sleep; both orders must give false.
  real.request_stop();
  ASSERT_TRUE(eventually([&] { return ended.load() == 3; }));
  EXPECT_FALSE(reached.load());
  EXPECT_TRUE(system_clock().sleep_for_blocking(1ms));
}

TEST(Interval, MissedTicksAreSkippedOrBurst) {
  struct Case {
    MissedTicks mode;
    int ready_after_late;      // ticks delivered at once after 35 s late
    Clock::duration not_yet;   // advance that must not yet produce a tick
    Clock::duration then_due;  // further advance that produces it
  };
  const Case cases[] = {
      {MissedTicks::Skip, 1, 9s, 1s},   // restarts from 35 s: next at 45 s
      {MissedTicks::Burst, 3, 4s, 1s},  // 10, 20, 30 at once; next at 40 s
  };
  auto runtime = make_runtime();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode == MissedTicks::Skip ? "skip" : "burst");
    ManualClock clock;
    Interval interval(10s, c.mode, clock);
    // The first tick is due at once, without any advance; the next one is a full period away.
    EXPECT_TRUE(runtime->block_on(tick_ready(interval)));
    EXPECT_FALSE(runtime->block_on(tick_ready(interval)));
    clock.advance(35s);
    for (int i = 0; i < c.ready_after_late; ++i) EXPECT_TRUE(runtime->block_on(tick_ready(interval))) << i;
    EXPECT_FALSE(runtime->block_on(tick_ready(interval)));
    // Skip goes from 35 s to 44 s without a tick and gets one at 45 s; Burst goes to 39 s and gets
    // one at 40 s.
    clock.advance(c.not_yet);
    EXPECT_FALSE(runtime->block_on(tick_ready(interval)));
    clock.advance(c.then_due);
    EXPECT_TRUE(runtime->block_on(tick_ready(interval)));
  }
}

TEST(Interval, TickWaitsOnTheClock) {
  auto runtime = make_runtime();
  ManualClock clock;
  Interval interval(120s, MissedTicks::Skip, clock);
  // The interval is a parameter, not a capture: the closure dies at the end of this statement
  // while the coroutine goes on using its frame.
  auto two_ticks = spawn(runtime->executor(), [](Interval& interval) -> asio::awaitable<void> {
    co_await interval.tick();
    co_await interval.tick();
  }(interval));
  // One sleeper means the first tick has returned and the second is parked on the clock.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  clock.advance(120s);
  EXPECT_TRUE(runtime->block_on(two_ticks.join()));
}

struct Branch {
  std::atomic<bool> cleaned_up{false};
};

// Cancellation arrives as an exception out of the wait. The flag records it and the rethrow passes
// it on; swallowing it would turn a cancelled branch into one that returned 0.
asio::awaitable<int> sleep_forever(Branch& branch) {
  try {
    co_await system_clock().sleep_for(900s);
  } catch (...) {
    branch.cleaned_up = true;
    throw;
  }
  co_return 0;
}

asio::awaitable<int> value(int v) { co_return v; }

TEST(Race, WinnerReturnsAfterLosersWereCancelledAndEnded) {
  auto runtime = make_runtime();
  Branch first;
  Branch third;
  auto result = runtime->block_on([](Branch& first, Branch& third) -> asio::awaitable<std::variant<int, int, int>> {
    // The ready branch stands last so that both sleepers have started and have something to clean
    // up.
    co_return co_await race_biased(sleep_forever(first), sleep_forever(third), value(7));
  }(first, third));
  ASSERT_EQ(result.index(), 2u);
  EXPECT_EQ(std::get<2>(result), 7);
  // Read without polling: the race may not return before its losers have ended.
  EXPECT_TRUE(first.cleaned_up);
  EXPECT_TRUE(third.cleaned_up);

  auto thrower = []() -> asio::awaitable<void> {
    throw std::runtime_error("branch failed");
    // Never reached, but it makes the lambda a coroutine; without it the exception would leave the
    // call itself, before any race began.
    co_return;
  };
  // Biased so the loser has started (a branch not yet started when the race is
  // decided never runs at all).
  Branch loser;
  EXPECT_THROW(runtime->block_on(race_biased(sleep_forever(loser), thrower())), std::runtime_error);
  EXPECT_TRUE(loser.cleaned_up);
}

TEST(Race, BiasedPrefersTheEarlierReadyBranchAndPlainRaceDoesNot) {
  auto runtime = make_runtime();
  auto winners = [&](bool biased) {
    std::array<int, 3> wins{};
    // If the choice is even, one branch misses all 200 rounds with a chance of (2/3)^200, about
    // 10^-35, so the check for at least one win is stable.
    for (int i = 0; i < 200; ++i) {
      auto result = runtime->block_on(biased ? race_biased(completes_at_once(), value(1), value(2))
                                             : race(completes_at_once(), value(1), value(2)));
      ++wins[result.index()];
    }
    return wins;
  };
  EXPECT_EQ(winners(true), (std::array<int, 3>{200, 0, 0}));
  auto spread = winners(false);
  for (int wins : spread) EXPECT_GT(wins, 0);
}

TEST(Race, AbortingTheRacingTaskCancelsEveryBranch) {
  auto runtime = make_runtime();
  Branch a;
  Branch b;
  std::atomic<bool> after_race{false};
  auto task = spawn(runtime->executor(), [](Branch& a, Branch& b, std::atomic<bool>& after) -> asio::awaitable<void> {
    co_await race(sleep_forever(a), sleep_forever(b));
    after = true;
  }(a, b, after_race));
  ASSERT_TRUE(eventually([&] { return !task.is_finished(); }));
  task.abort();
  auto result = runtime->block_on(task.join());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_cancelled());
  EXPECT_TRUE(a.cleaned_up);
  EXPECT_TRUE(b.cleaned_up);
  EXPECT_FALSE(after_race);
}

TEST(Race, CancellingTheCallerAfterABranchWonKeepsTheWinnersValue) {
  // One runtime thread: the pop's wake-up and the abort are queued in that
  // order, so the pop wins and the abort lands while the sleep still ends.
  auto runtime = make_runtime(1);
  ManualClock clock;
  BoundedQueue<int> queue(1);
  // Stays -1 if the value was lost, becomes 7 when the pop's result arrives, and -2 if the task
  // ran on past its cancellation.
  std::atomic<int> got{-1};
  auto task = spawn(runtime->executor(),
                    [](BoundedQueue<int>& queue, ManualClock& clock, std::atomic<int>& got) -> asio::awaitable<void> {
                      auto result = co_await race_biased(queue.pop(), clock.sleep_for(100s));
                      if (result.index() == 0 && std::get<0>(result)) got = *std::get<0>(result);
                      co_await clock.sleep_for(1s);  // the cancellation surfaces here
                      got = -2;
                    }(queue, clock, got));
  // The sleep starts only once the pop has parked.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  // Posted so that push and abort run back to back on the single runtime thread; from the test
  // thread the task could resume between them.
  asio::post(runtime->executor(), [&] {
    EXPECT_TRUE(queue.try_push(7));
    task.abort();
  });
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
  auto joined = runtime->block_on(task.join());
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().is_cancelled());
  EXPECT_EQ(got, 7);
  EXPECT_EQ(queue.size(), 0u);
}

}  // namespace
}  // namespace corvane::rt
