/*
 * Tests how coroutines park on, and are woken by, Notify, the watch channel and the oneshot
 * channel. Whether a wait is ready is found by racing it against a branch that finishes at once,
 * so the answer does not depend on timing. Where a test has to cancel or wake a waiter that has
 * really parked, it first polls for a visible sign of that, such as the sleeper count of a manual
 * clock, and then acts from the test thread.
 */
#include "rt/clock.h"
#include "rt/notify.h"
#include "rt/oneshot.h"
#include "rt/select.h"
#include "rt/task.h"
#include "rt/watch.h"
#include "rt_test_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::rt {
namespace {
namespace asio = boost::asio;
using rt_test::eventually;
using test::make_runtime;
using namespace std::chrono_literals;

asio::awaitable<void> done() { co_return; }

// True when `op` completes without waiting: race_biased starts it first, so it
// only loses to the already-finished branch if it had to park.
template <class T>
asio::awaitable<bool> ready_now(asio::awaitable<T> op) {
  // The race cancels the wait that loses, so a false answer leaves no waiter behind to take a
  // later wake-up.
  auto result = co_await race_biased(std::move(op), done());
  co_return result.index() == 0;
}

TEST(Notify, StoredPermitDoesNotStack) {
  auto runtime = make_runtime();
  Notify notify;
  // With nobody waiting, three calls leave one permit: the first wait below uses it up and the
  // second has to park.
  for (int i = 0; i < 3; ++i) notify.notify_one();
  EXPECT_TRUE(runtime->block_on(ready_now(notify.notified())));
  EXPECT_FALSE(runtime->block_on(ready_now(notify.notified())));
}

TEST(Notify, NotifyWaitersWakesAllAndStoresNothing) {
  auto runtime = make_runtime();
  Notify notify;
  std::atomic<int> parked{0};
  auto waiter = [](Notify& notify, std::atomic<int>& parked) -> asio::awaitable<void> {
    auto wait = notify.notified();
    ++parked;
    co_await std::move(wait);
  };
  std::vector<JoinHandle<void>> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(spawn(runtime->executor(), waiter(notify, parked)));
  ASSERT_TRUE(eventually([&] { return parked == 3; }));
  // parked counts coroutines about to wait; notify until each has really parked.
  ASSERT_TRUE(eventually([&] {
    // A broadcast is not stored, so one sent before a coroutine parks can miss it; sending again
    // on each poll closes that gap.
    notify.notify_waiters();
    for (auto& w : waiters)
      if (!w.is_finished()) return false;
    return true;
  }));
  for (auto& w : waiters) EXPECT_TRUE(runtime->block_on(w.join()));
  EXPECT_FALSE(runtime->block_on(ready_now(notify.notified())));
}

// Hooks live in a list of their own; dropping one from any place in it
// leaves the others called, and notify_one reaches none of them.
TEST(Notify, HooksRunAtEachBroadcastUntilTheyGo) {
  auto count = [](void* calls) { ++*static_cast<int*>(calls); };
  for (int dropped = 0; dropped < 3; ++dropped) {
    SCOPED_TRACE(dropped);
    Notify notify;
    int calls[3] = {0, 0, 0};
    std::optional<Notify::Hook> hooks[3];
    for (int i = 0; i < 3; ++i) hooks[i].emplace(notify, count, &calls[i]);
    EXPECT_EQ(notify.hooks(), 3u);
    notify.notify_one();
    notify.notify_waiters();
    hooks[dropped].reset();
    EXPECT_EQ(notify.hooks(), 2u);
    notify.notify_waiters();
    // With dropped == 1 the first broadcast gives {1, 1, 1} and the second {2, 1, 2}; the
    // notify_one before them adds nothing.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(calls[i], i == dropped ? 1 : 2) << "hook " << i;
    for (auto& hook : hooks) hook.reset();
    EXPECT_EQ(notify.hooks(), 0u);
    notify.notify_waiters();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(calls[i], i == dropped ? 1 : 2) << "hook " << i;
  }
}

TEST(Notify, CancelledWaiterDoesNotConsumeThePermit) {
  auto runtime = make_runtime();
  Notify notify;

  // Cancelled while parked: it leaves the list, so notify_one wakes the waiter
  // parked behind it. A sleep on its own manual clock, raced after each wait,
  // starts only once the wait has parked.
  auto parked_wait = [](Notify& notify, ManualClock& marker) -> asio::awaitable<std::size_t> {
    // Nobody advances the marker clock, so without an abort the race can end only through the
    // notification, as index 0.
    auto result = co_await race_biased(notify.notified(), marker.sleep_for(1h));
    co_return result.index();
  };
  ManualClock first_parked;
  ManualClock second_parked;
  auto first = spawn(runtime->executor(), parked_wait(notify, first_parked));
  ASSERT_TRUE(eventually([&] { return first_parked.sleepers() == 1; }));
  // Spawned only after the first wait has parked, which fixes their order in the list.
  auto second = spawn(runtime->executor(), parked_wait(notify, second_parked));
  ASSERT_TRUE(eventually([&] { return second_parked.sleepers() == 1; }));
  first.abort();
  auto aborted = runtime->block_on(first.join());
  ASSERT_FALSE(aborted);
  EXPECT_TRUE(aborted.error().is_cancelled());
  notify.notify_one();
  ASSERT_TRUE(eventually([&] { return second.is_finished(); }));
  EXPECT_EQ(runtime->block_on(second.join()), 0u);
  EXPECT_FALSE(runtime->block_on(ready_now(notify.notified())));
  notify.notify_one();
  EXPECT_TRUE(runtime->block_on(ready_now(notify.notified())));

  // Woken by notify_one, then cancelled before it resumed: the wake-up is kept.
  auto lost_race = runtime->block_on([](Notify& notify) -> asio::awaitable<std::size_t> {
    auto wake_then_finish = [](Notify& notify) -> asio::awaitable<void> {
      notify.notify_one();
      co_return;
    };
    // The wait parks first, then the other branch wakes it and finishes in the same step, so index
    // 1 wins although a wake-up was already given out.
    auto result = co_await race_biased(notify.notified(), wake_then_finish(notify));
    co_return result.index();
  }(notify));
  EXPECT_EQ(lost_race, 1u);
  EXPECT_TRUE(runtime->block_on(ready_now(notify.notified())));
}

TEST(Watch, EveryReceiverSeesTheLatestValue) {
  auto runtime = make_runtime();
  auto [tx, rx] = make_watch<std::string>("initial");
  auto rx2 = rx;
  EXPECT_EQ(rx.get(), "initial");
  EXPECT_FALSE(runtime->block_on(ready_now(rx.changed())));

  tx.send("one");
  tx.send("two");
  // Two sends before any look count as one change, and each receiver tracks on its own what it has
  // seen: rx using up the change leaves it pending for rx2.
  for (auto* receiver : {&rx, &rx2}) {
    EXPECT_TRUE(receiver->has_changed());
    EXPECT_TRUE(runtime->block_on(receiver->changed()));
    EXPECT_EQ(*receiver->borrow(), "two");
    EXPECT_FALSE(runtime->block_on(ready_now(receiver->changed())));
  }

  // A parked receiver is woken by send from another thread.
  auto waiter = spawn(runtime->executor(), [](WatchReceiver<std::string> rx) -> asio::awaitable<std::string> {
    // This copy has already seen "two", so the answer is the same whether the send comes before or
    // after the wait parks.
    co_await rx.changed();
    co_return rx.get();
  }(rx));
  std::thread([tx = tx] mutable { tx.send("three"); }).join();
  EXPECT_EQ(runtime->block_on(waiter.join()), "three");
}

TEST(Watch, ChangedIsFalseOnceAllSendersAreGone) {
  auto runtime = make_runtime();
  auto [tx, rx] = make_watch(0);
  auto waiter = spawn(runtime->executor(), [](WatchReceiver<int> rx) -> asio::awaitable<std::vector<bool>> {
    std::vector<bool> answers;
    answers.push_back(co_await rx.changed());
    answers.push_back(co_await rx.changed());
    co_return answers;
  }(rx));
  {
    auto second = tx;
    // The change is reported before the closing: the waiter gets true for the 7 and false only
    // once both senders are gone, even if it starts after this block.
    second.send(7);
    auto gone = std::move(tx);
  }
  auto answers = runtime->block_on(waiter.join());
  ASSERT_TRUE(answers);
  EXPECT_EQ(*answers, (std::vector<bool>{true, false}));
  EXPECT_EQ(rx.get(), 7);
}

TEST(Oneshot, DeliversOrReportsTheOtherSideGone) {
  auto runtime = make_runtime();
  {
    auto [tx, rx] = make_oneshot<std::string>();
    auto waiting = spawn(runtime->executor(), rx.recv());
    std::thread([tx = std::move(tx)] mutable { EXPECT_TRUE(tx.send("reply")); }).join();
    auto got = runtime->block_on(waiting.join());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "reply");
  }
  {
    auto [tx, rx] = make_oneshot<std::string>();
    { auto dropped = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    auto sent = tx.send("unwanted");
    ASSERT_FALSE(sent);
    // A refused send gives the value back in the error, so the caller does not lose it.
    EXPECT_EQ(sent.error(), "unwanted");
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    { auto dropped = std::move(tx); }
    // With the sender gone, recv() ends without a value instead of waiting forever.
    auto got = runtime->block_on(rx.recv());
    EXPECT_FALSE(got);
  }
}

}  // namespace
}  // namespace corvane::rt
