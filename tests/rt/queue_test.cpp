/*
 * Checks that a bounded queue never loses or repeats an item, whether it is full, closed, timed
 * out, cancelled or under load. Coroutines run on a runtime while the test thread pushes, pops and
 * joins them. Timing is driven by manual clocks: a test waits until a sleeper is registered, which
 * proves that the operation has parked, and only then takes the next step. Refused pushes hand the
 * item back with a reason, which the load test uses to retry.
 */
#include "rt/blocking.h"
#include "rt/clock.h"
#include "rt/queue.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "rt/task.h"
#include "rt_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::rt {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using rt_test::eventually;
using test::make_runtime;

TEST(BoundedQueue, FullAndClosedAreDistinctAndCloseKeepsBufferedItems) {
  auto runtime = make_runtime();
  BoundedQueue<std::string> queue(2);
  EXPECT_EQ(queue.capacity(), 2u);
  EXPECT_TRUE(queue.try_push("a"));
  EXPECT_TRUE(queue.try_push("b"));
  auto full = queue.try_push("c");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().reason, QueueError::Full);
  EXPECT_EQ(full.error().item, "c");

  queue.close();
  EXPECT_TRUE(queue.is_closed());
  auto closed = queue.try_push("d");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().reason, QueueError::Closed);
  EXPECT_EQ(closed.error().item, "d");
  // The queue is both full and closed here, and Closed must win: waiting for room would be
  // pointless, since no push can succeed any more.
  auto pushed_late = runtime->block_on(queue.push("e", 1s));
  ASSERT_FALSE(pushed_late);
  EXPECT_EQ(pushed_late.error().reason, QueueError::Closed);

  EXPECT_EQ(queue.size(), 2u);
  EXPECT_EQ(runtime->block_on(queue.pop()), "a");
  EXPECT_EQ(runtime->block_on(queue.pop()), "b");
  // The end of the stream, nullopt, is reported only after the buffered items are gone.
  EXPECT_EQ(runtime->block_on(queue.pop()), std::nullopt);
}

TEST(BoundedQueue, PushWaitsForRoomUntilTheDeadline) {
  auto runtime = make_runtime();
  ManualClock clock;
  BoundedQueue<int> queue(1);
  ASSERT_TRUE(queue.try_push(1));

  auto timed_out = spawn(runtime->executor(), queue.push(2, 30s, clock));
  // Time may move only once the push is asleep. Advancing earlier would make its 30 seconds count
  // from a later start, and the steps below would fall short of the deadline.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  clock.advance(29s);
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  EXPECT_FALSE(timed_out.is_finished());
  // 29s + 1s reaches the 30s deadline exactly, and that is enough to time out.
  clock.advance(1s);
  auto result = runtime->block_on(timed_out.join());
  ASSERT_TRUE(result);
  // There are two layers: the outer result says whether the task finished, the inner one whether
  // the push was accepted.
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().reason, QueueError::TimedOut);
  EXPECT_EQ(result->error().item, 2);

  // The clock is not advanced again, so only the room made by the pop can let this push finish.
  auto admitted = spawn(runtime->executor(), queue.push(3, 30s, clock));
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  EXPECT_EQ(runtime->block_on(queue.pop()), 1);
  auto pushed = runtime->block_on(admitted.join());
  ASSERT_TRUE(pushed);
  EXPECT_TRUE(*pushed);
  EXPECT_EQ(queue.try_pop(), 3);
}

TEST(BoundedQueue, CancelledPopLosesNoItem) {
  auto runtime = make_runtime();
  BoundedQueue<int> queue(4);

  // Parked and then aborted: it leaves the list of waiting poppers, so the
  // next item goes to the popper parked behind it. Each pop is raced against
  // a sleep on its own manual clock, which starts only once the pop has parked.
  auto parked_pop = [](BoundedQueue<int>& queue, ManualClock& marker) -> asio::awaitable<std::optional<int>> {
    // The pop is started first, so a sleeper on the marker clock means that the pop found nothing
    // and is parked. The hour never passes, which leaves the pop as the only way to finish
    // normally.
    auto result = co_await race_biased(queue.pop(), marker.sleep_for(1h));
    if (result.index() != 0) co_return std::nullopt;
    co_return std::get<0>(result);
  };
  ManualClock first_parked;
  ManualClock second_parked;
  auto first = spawn(runtime->executor(), parked_pop(queue, first_parked));
  ASSERT_TRUE(eventually([&] { return first_parked.sleepers() == 1; }));
  auto second = spawn(runtime->executor(), parked_pop(queue, second_parked));
  ASSERT_TRUE(eventually([&] { return second_parked.sleepers() == 1; }));
  first.abort();
  auto aborted = runtime->block_on(first.join());
  ASSERT_FALSE(aborted);
  EXPECT_TRUE(aborted.error().is_cancelled());
  ASSERT_TRUE(queue.try_push(1));
  ASSERT_TRUE(eventually([&] { return second.is_finished(); }));
  auto popped = runtime->block_on(second.join());
  ASSERT_TRUE(popped);
  EXPECT_EQ(*popped, std::optional<int>(1));
  // No popper is left waiting, so this item must stay in the queue. An entry left behind by the
  // aborted pop could swallow it.
  ASSERT_TRUE(queue.try_push(1));
  EXPECT_EQ(queue.size(), 1u);

  // Woken by a push and cancelled before it resumed: it must not take the item.
  EXPECT_EQ(queue.try_pop(), 1);
  auto outcome = runtime->block_on([](BoundedQueue<int>& queue) -> asio::awaitable<std::size_t> {
    auto push_then_finish = [](BoundedQueue<int>& queue) -> asio::awaitable<void> {
      EXPECT_TRUE(queue.try_push(2));
      co_return;
    };
    // The pop parks on the empty queue, then the other branch pushes 2, which wakes it, and
    // finishes at once. The race ends with index 1 and cancels the pop before it resumes, so the 2
    // must still be in the queue.
    auto result = co_await race_biased(queue.pop(), push_then_finish(queue));
    co_return result.index();
  }(queue));
  EXPECT_EQ(outcome, 1u);
  EXPECT_EQ(queue.try_pop(), 2);
}

TEST(BoundedQueue, ManyBlockingProducersDeliverEveryItemExactlyOnce) {
  auto runtime = make_runtime();
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 2000;
  BoundedQueue<int> queue(16);

  auto consume = [](BoundedQueue<int>& queue) -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    while (auto item = co_await queue.pop()) got.push_back(*item);
    co_return got;
  };
  std::vector<JoinHandle<std::vector<int>>> consumers;
  for (int i = 0; i < 3; ++i) consumers.push_back(spawn(runtime->executor(), consume(queue)));

  auto produce = [](BoundedQueue<int>& queue, int producer) -> asio::awaitable<bool> {
    // The job spins while the queue is full, so it runs through spawn_blocking and not on the
    // executor's threads, which the consumers need in order to make room.
    auto job = [&queue, producer] {
      for (int i = 0; i < kPerProducer; ++i) {
        // Every producer has its own range of numbers: producer 3 with i = 5 pushes 3 * 2000 + 5 =
        // 6005. A lost or repeated item can thus be traced to its source.
        int item = producer * kPerProducer + i;
        for (;;) {
          auto pushed = queue.try_push(item);
          if (pushed) break;
          if (pushed.error().reason != QueueError::Full) return false;
          // Takes the item back from the error, so that the retry pushes the same value.
          item = pushed.error().item;
          std::this_thread::yield();
        }
      }
      return true;
    };
    auto result = co_await spawn_blocking(std::move(job));
    // A job that failed to run counts as false, so it cannot pass for a producer that delivered
    // everything.
    co_return result.value_or(false);
  };
  std::vector<JoinHandle<bool>> producers;
  for (int p = 0; p < kProducers; ++p) producers.push_back(spawn(runtime->executor(), produce(queue, p)));
  for (auto& producer : producers) EXPECT_EQ(runtime->block_on(producer.join()), true);
  // Close only after all producers have been joined, as an earlier close would refuse their
  // remaining pushes. It is also what ends the consumers' loops, without which the joins below
  // would wait forever.
  queue.close();

  // One counter for each of the 8 * 2000 = 16000 items. Every counter must end at 1: 0 means an
  // item was lost, and 2 means it was delivered twice.
  std::vector<int> seen(kProducers * kPerProducer, 0);
  for (auto& consumer : consumers) {
    auto got = runtime->block_on(consumer.join());
    ASSERT_TRUE(got);
    for (int item : *got) ++seen[item];
  }
  for (int item = 0; item < kProducers * kPerProducer; ++item) ASSERT_EQ(seen[item], 1) << "item " << item;
}

}  // namespace
}  // namespace corvane::rt
