#include "rt/async_mutex.h"
#include "rt/select.h"
#include "rt/task.h"
#include "rt_test_support.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::rt {
namespace {
namespace asio = boost::asio;
using rt_test::eventually;
using test::make_runtime;

// Records the order in which coroutines came to own the lock.
struct Order {
  std::mutex mutex;
  std::vector<int> owners;
  void push(int who) {
    std::lock_guard lock(mutex);
    owners.push_back(who);
  }
  std::vector<int> get() {
    std::lock_guard lock(mutex);
    return owners;
  }
};

asio::awaitable<void> take_and_record(AsyncMutex& mutex, Order& order, int who) {
  auto guard = co_await mutex.lock();
  order.push(who);
}

TEST(AsyncMutex, TryLockFailsWhileHeldAndSucceedsAfterRelease) {
  AsyncMutex mutex;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first);
  EXPECT_TRUE(mutex.is_locked());
  EXPECT_FALSE(mutex.try_lock());
  auto moved = std::move(*first);
  EXPECT_FALSE(first->owns_lock());
  first.reset();  // a moved-from guard releases nothing
  EXPECT_TRUE(mutex.is_locked());
  moved.unlock();
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, WaitersOwnTheLockInArrivalOrderAndNewcomersQueueBehind) {
  auto runtime = make_runtime();
  AsyncMutex mutex;
  Order order;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  std::vector<JoinHandle<void>> tasks;
  for (int who = 1; who <= 4; ++who) {
    tasks.push_back(spawn(runtime->executor(), take_and_record(mutex, order, who)));
    ASSERT_TRUE(eventually([&] { return mutex.waiters() == static_cast<std::size_t>(who); }));
  }
  held->unlock();
  // The lock went straight to waiter 1: a try_lock now cannot barge in front of
  // the queue, whatever the waiters have done so far.
  auto barger = mutex.try_lock();
  EXPECT_TRUE(!barger || order.get().size() == 4);
  barger.reset();
  for (auto& task : tasks) ASSERT_TRUE(runtime->block_on(task.join()));
  EXPECT_EQ(order.get(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, CancelledWaiterIsSkippedAndNeverOwnsTheLock) {
  auto runtime = make_runtime();
  AsyncMutex mutex;
  Order order;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  auto first = spawn(runtime->executor(), take_and_record(mutex, order, 1));
  ASSERT_TRUE(eventually([&] { return mutex.waiters() == 1; }));
  auto second = spawn(runtime->executor(), take_and_record(mutex, order, 2));
  ASSERT_TRUE(eventually([&] { return mutex.waiters() == 2; }));
  first.abort();
  auto aborted = runtime->block_on(first.join());
  ASSERT_FALSE(aborted);
  EXPECT_TRUE(aborted.error().is_cancelled());
  EXPECT_EQ(mutex.waiters(), 1u);
  held->unlock();
  ASSERT_TRUE(runtime->block_on(second.join()));
  EXPECT_EQ(order.get(), (std::vector<int>{2}));
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, WaiterCancelledAfterTheHandOverPassesTheLockOn) {
  auto runtime = make_runtime();
  AsyncMutex mutex;
  // The wait parks first; the other branch then releases the held guard, which
  // hands the lock to the parked wait, and finishes, so the race cancels the
  // wait after the hand-over and before it resumed.
  auto winner = runtime->block_on([](AsyncMutex& mutex) -> asio::awaitable<std::size_t> {
    auto held = mutex.try_lock();
    auto release_then_finish = [](AsyncMutex::Guard& guard) -> asio::awaitable<void> {
      guard.unlock();
      co_return;
    };
    auto result = co_await race_biased(mutex.lock(), release_then_finish(*held));
    co_return result.index();
  }(mutex));
  EXPECT_EQ(winner, 1u);
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, GuardDroppedOnAnotherThreadHandsTheLockToTheWaiter) {
  auto runtime = make_runtime();
  AsyncMutex mutex;
  Order order;
  auto held = runtime->block_on(
      [](AsyncMutex& mutex) -> asio::awaitable<AsyncMutex::Guard> { co_return co_await mutex.lock(); }(mutex));
  auto waiter = spawn(runtime->executor(), take_and_record(mutex, order, 7));
  ASSERT_TRUE(eventually([&] { return mutex.waiters() == 1; }));
  std::thread([guard = std::move(held)]() mutable { guard.unlock(); }).join();
  ASSERT_TRUE(runtime->block_on(waiter.join()));
  EXPECT_EQ(order.get(), (std::vector<int>{7}));

  // A guard may outlive the mutex object it came from.
  std::optional<AsyncMutex::Guard> survivor;
  {
    AsyncMutex short_lived;
    survivor = short_lived.try_lock();
  }
  survivor.reset();
}

}  // namespace
}  // namespace corvane::rt
