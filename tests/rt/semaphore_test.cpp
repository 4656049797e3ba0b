#include "rt/semaphore.h"
#include "rt/select.h"
#include "rt/task.h"
#include "rt_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::rt {
namespace {
namespace asio = boost::asio;
using rt_test::eventually;
using test::make_runtime;

// Who got a permit, in order, and what each waiter finally saw.
struct Log {
  std::mutex mutex;
  std::vector<std::string> entries;
  void push(std::string entry) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(entry));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return entries;
  }
};

// Takes a permit and keeps it in `held` (so the test decides when it goes back).
asio::awaitable<void> take(Semaphore& semaphore, Log& log, std::string who,
                           std::optional<Semaphore::Permit>* held = nullptr) {
  auto permit = co_await semaphore.acquire();
  if (!permit) {
    log.push(who + ":" + std::string(permit.error()));
    co_return;
  }
  log.push(who);
  if (held) held->emplace(std::move(*permit));
}

Semaphore::Permit take_now(Runtime& runtime, Semaphore& semaphore) {
  auto permit =
      runtime.block_on([](Semaphore& s) -> asio::awaitable<std::expected<Semaphore::Permit, std::string_view>> {
        co_return co_await s.acquire();
      }(semaphore));
  if (!permit) throw std::runtime_error("no permit");
  return std::move(*permit);
}

TEST(Semaphore, PermitsGoToWaitersInArrivalOrderAndComeBackOnDropAndMove) {
  auto runtime = make_runtime();
  Semaphore semaphore(2);
  auto a = take_now(*runtime, semaphore);
  auto b = take_now(*runtime, semaphore);
  EXPECT_EQ(semaphore.available(), 0u);

  Log log;
  std::vector<std::optional<Semaphore::Permit>> held(3);
  std::vector<JoinHandle<void>> tasks;
  for (int who = 0; who < 3; ++who) {
    tasks.push_back(spawn(runtime->executor(), take(semaphore, log, std::to_string(who), &held[who])));
    ASSERT_TRUE(eventually([&] { return semaphore.waiters() == static_cast<std::size_t>(who + 1); }));
  }
  // Moving a permit hands nothing back; dropping the moved-to one does.
  Semaphore::Permit moved = std::move(a);
  EXPECT_FALSE(a.holds());
  { Semaphore::Permit gone = std::move(a); }
  EXPECT_EQ(semaphore.waiters(), 3u);
  { Semaphore::Permit gone = std::move(moved); }
  ASSERT_TRUE(runtime->block_on(tasks[0].join()));
  // A permit dropped on another thread wakes the next waiter.
  std::thread([p = std::move(b)]() mutable { p.release(); }).join();
  ASSERT_TRUE(runtime->block_on(tasks[1].join()));
  EXPECT_EQ(semaphore.waiters(), 1u);
  // Assigning over a held permit returns the old one.
  held[0] = std::move(held[1]);
  ASSERT_TRUE(runtime->block_on(tasks[2].join()));
  EXPECT_EQ(log.get(), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(semaphore.available(), 0u);
  held.clear();
  EXPECT_EQ(semaphore.available(), 2u);
}

TEST(Semaphore, WaiterCancelledWhileQueuedTakesNothing) {
  auto runtime = make_runtime();
  Semaphore semaphore(1);
  auto only = take_now(*runtime, semaphore);
  Log log;
  auto first = spawn(runtime->executor(), take(semaphore, log, "first"));
  ASSERT_TRUE(eventually([&] { return semaphore.waiters() == 1; }));
  std::optional<Semaphore::Permit> kept;
  auto second = spawn(runtime->executor(), take(semaphore, log, "second", &kept));
  ASSERT_TRUE(eventually([&] { return semaphore.waiters() == 2; }));
  first.abort();
  auto aborted = runtime->block_on(first.join());
  ASSERT_FALSE(aborted);
  EXPECT_TRUE(aborted.error().is_cancelled());
  EXPECT_EQ(semaphore.waiters(), 1u);
  only.release();
  ASSERT_TRUE(runtime->block_on(second.join()));
  EXPECT_EQ(log.get(), (std::vector<std::string>{"second"}));
  kept.reset();
  EXPECT_EQ(semaphore.available(), 1u);
}

TEST(Semaphore, WaiterCancelledAfterTheHandOverPassesThePermitOn) {
  auto runtime = make_runtime();
  Semaphore semaphore(1);
  auto held = take_now(*runtime, semaphore);
  // The acquire parks first; the other branch then releases the held permit,
  // which hands it to the parked acquire, and finishes, so the race cancels
  // the acquire after the hand-over and before it resumed.
  auto winner = runtime->block_on([](Semaphore& s, Semaphore::Permit& p) -> asio::awaitable<std::size_t> {
    auto release_then_finish = [](Semaphore::Permit& permit) -> asio::awaitable<void> {
      permit.release();
      co_return;
    };
    auto acquire = s.acquire();
    auto result = co_await race_biased(std::move(acquire), release_then_finish(p));
    co_return result.index();
  }(semaphore, held));
  EXPECT_EQ(winner, 1u);
  EXPECT_EQ(semaphore.available(), 1u);
}

TEST(Semaphore, CloseWakesEveryWaiterAndRefusesLaterAcquires) {
  auto runtime = make_runtime();
  Semaphore semaphore(1);
  auto held = take_now(*runtime, semaphore);
  Log log;
  std::vector<JoinHandle<void>> tasks;
  for (int who = 0; who < 3; ++who) {
    tasks.push_back(spawn(runtime->executor(), take(semaphore, log, std::to_string(who))));
    ASSERT_TRUE(eventually([&] { return semaphore.waiters() == static_cast<std::size_t>(who + 1); }));
  }
  semaphore.close();
  for (auto& task : tasks) ASSERT_TRUE(runtime->block_on(task.join()));
  // A broadcast: the waiters resume on their own threads in any order.
  auto seen = log.get();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"0:closed", "1:closed", "2:closed"}));
  EXPECT_TRUE(semaphore.is_closed());
  // A permit returned after the close is counted, but nobody gets one again.
  held.release();
  EXPECT_EQ(semaphore.available(), 1u);
  auto late = spawn(runtime->executor(), take(semaphore, log, "late"));
  ASSERT_TRUE(runtime->block_on(late.join()));
  EXPECT_EQ(log.get().back(), "late:closed");
}

TEST(Semaphore, PermitMayOutliveItsSemaphore) {
  auto runtime = make_runtime();
  std::optional<Semaphore::Permit> survivor;
  {
    Semaphore short_lived(1);
    survivor.emplace(take_now(*runtime, short_lived));
  }
  survivor.reset();
}

}  // namespace
}  // namespace corvane::rt
