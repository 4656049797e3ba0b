/*
 * Exercises shutdown signals, named threads and locks that become poisoned when an exception
 * unwinds through a holder. The signal tests raise real signals in a child process and judge it by
 * how it ends: killed by the signal, or leaving with a chosen exit code. The thread test passes
 * results out through promises and relies on the thread being joined at the end of its scope. The
 * lock tests let guards go either normally or by unwinding, then look at what later lock calls
 * report.
 */
#include "rt/guarded.h"
#include "rt/signals.h"
#include "rt/thread.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <csignal>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace corvane::rt {
namespace {
namespace asio = boost::asio;

// Each death test runs in a freshly started child, so signals never reach the
// test process itself.
class ShutdownSignalDeathTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Calling the function only creates a lazy coroutine, and its body does not start without
// co_await. The raise therefore still meets the default action and kills the child. A handler
// installed too early would let it reach _Exit(0) and fail the test.
TEST_F(ShutdownSignalDeathTest, DefaultActionStaysUntilTheFirstAwait) {
  EXPECT_EXIT(
      {
        auto not_awaited = wait_for_shutdown_signal();
        std::raise(SIGTERM);
        std::_Exit(0);
      },
      testing::KilledBySignal(SIGTERM), "");
}

TEST_F(ShutdownSignalDeathTest, ReturnsTheSignalAndKeepsOnesArrivingBetweenAwaits) {
  EXPECT_EXIT(
      {
        asio::io_context context;
        int first = 0;
        int second = 0;
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
              first = co_await wait_for_shutdown_signal();
              // The handler must stay installed after the first await returns. If the default
              // action came back, this raise would kill the child, and if the signal were dropped,
              // the next await would never finish.
              std::raise(SIGINT);  // nobody waits right now
              second = co_await wait_for_shutdown_signal();
            },
            asio::detached);
        // Runs after the first await has installed the handler.
        asio::co_spawn(
            context,
            []() -> asio::awaitable<void> {
              // The context runs on one thread and this coroutine was queued second, so it starts
              // only once the first has suspended in its await.
              std::raise(SIGTERM);
              co_return;
            },
            asio::detached);
        context.run();
        std::_Exit(first == SIGTERM && second == SIGINT ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(NamedThread, NameIsCutToTheKernelLimitAndStopTokenIsPassed) {
  std::promise<std::string> short_name;
  spawn_named_thread("rt-worker", [&] { short_name.set_value(current_thread_name()); }).join();
  EXPECT_EQ(short_name.get_future().get(), "rt-worker");

  std::promise<std::string> long_name;
  std::atomic<bool> stopped{false};
  {
    // The thread loops until stop is requested, so leaving this block must both request the stop
    // and join. Without the join, `stopped` could still be false when it is checked.
    auto thread = spawn_named_thread("corvane-blocking-pool-7", [&](std::stop_token stop) {
      long_name.set_value(current_thread_name());
      while (!stop.stop_requested()) std::this_thread::yield();
      stopped = true;
    });
  }
  // Linux allows 15 characters plus the terminating NUL, and "corvane-blockin" is exactly 15.
  EXPECT_EQ(long_name.get_future().get(), "corvane-blockin");
  EXPECT_TRUE(stopped);
}

TEST(Guarded, PanicWhileLockedPoisons) {
  Guarded<int> value(1);
  {
    auto guard = value.lock();
    ASSERT_TRUE(guard);
    **guard = 2;
  }
  EXPECT_FALSE(value.is_poisoned());

  // A guard released by the normal path inside a catch block does not poison.
  try {
    throw std::runtime_error("outer");
  } catch (...) {
    auto guard = value.lock();
    ASSERT_TRUE(guard);
  }
  EXPECT_FALSE(value.is_poisoned());

  // The throw destroys the guard during unwinding, which marks the value as poisoned. The 3
  // already written stays, and only lock_ignoring_poison() gives access to it. Its guard is a
  // temporary that is released at the end of that statement, so the last lock() is free to
  // succeed.
  try {
    auto guard = value.lock();
    **guard = 3;
    throw std::runtime_error("half done");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(value.is_poisoned());
  EXPECT_FALSE(value.lock());
  auto tried = value.try_lock();
  ASSERT_FALSE(tried);
  EXPECT_EQ(tried.error(), TryLockError::Poisoned);
  EXPECT_EQ(*value.lock_ignoring_poison(), 3);
  value.clear_poison();
  EXPECT_TRUE(value.lock());
}

TEST(Guarded, TryLockReportsWouldBlockWhileHeldElsewhere) {
  Guarded<int> value(0);
  RwGuarded<int> table(0);
  auto held = value.lock();
  auto reading = table.read();
  ASSERT_TRUE(held && reading);
  // The attempts come from a second thread because this one holds both locks. A reader admits
  // further readers but shuts out a writer.
  std::thread([&] {
    auto tried = value.try_lock();
    ASSERT_FALSE(tried);
    EXPECT_EQ(tried.error(), TryLockError::WouldBlock);
    EXPECT_TRUE(table.try_read());
    auto write = table.try_write();
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error(), TryLockError::WouldBlock);
  }).join();
}

// A reader cannot leave the data half changed, so its unwinding is harmless. A writer can, and
// afterwards both read() and write() refuse.
TEST(RwGuarded, OnlyAWriterUnwindingPoisons) {
  RwGuarded<std::string> table("v1");
  try {
    auto reader = table.read();
    throw std::runtime_error("reader failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(table.is_poisoned());
  try {
    auto writer = table.write();
    **writer = "v2-partial";
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(table.is_poisoned());
  EXPECT_FALSE(table.read());
  EXPECT_FALSE(table.write());
  EXPECT_EQ(*table.read_ignoring_poison(), "v2-partial");
}

}  // namespace
}  // namespace corvane::rt
