#include "rt/blocking.h"
#include "rt/clock.h"
#include "rt/oneshot.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "rt/task.h"
#include "rt_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace corvane::rt {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using rt_test::eventually;
using test::make_runtime;

// Each coroutine holds a token; an expired weak_ptr shows its frame is gone.
TEST(RuntimeShutdown, DestroysCoroutinesParkedInWaitsThatOutliveIt) {
  ManualClock clock;
  ManualClock parked_marker;
  auto [tx, rx] = make_oneshot<int>();
  std::weak_ptr<int> sleeper_frame;
  std::weak_ptr<int> receiver_frame;
  {
    auto runtime = make_runtime(2);
    auto sleeper_token = std::make_shared<int>(0);
    sleeper_frame = sleeper_token;
    spawn_detached(runtime->executor(), [](ManualClock& clock, std::shared_ptr<int>) -> asio::awaitable<void> {
      co_await clock.sleep_for(1h);
    }(clock, std::move(sleeper_token)));

    // Owns the receiver it waits on: frame, channel and waiter form a cycle.
    auto receiver_token = std::make_shared<int>(0);
    receiver_frame = receiver_token;
    spawn_detached(runtime->executor(),
                   [](OneshotReceiver<int> rx, ManualClock& marker, std::shared_ptr<int>) -> asio::awaitable<void> {
                     // The marker's sleep starts only once recv() has parked.
                     co_await race_biased(rx.recv(), marker.sleep_for(1h));
                   }(std::move(rx), parked_marker, std::move(receiver_token)));

    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1 && parked_marker.sleepers() == 1; }));
  }
  EXPECT_TRUE(sleeper_frame.expired());
  EXPECT_TRUE(receiver_frame.expired());
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_EQ(parked_marker.sleepers(), 0u);
  // The receiver went with its coroutine; nothing is resumed on the dead runtime.
  EXPECT_TRUE(tx.is_closed());
  clock.advance(2h);
  EXPECT_FALSE(tx.send(1));
}

TEST(RuntimeShutdown, BlockingJobEndingAfterTheRuntimeIsGoneIsHarmless) {
  struct Flags {
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
  };
  auto flags = std::make_shared<Flags>();
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> job_alive = token;
  {
    auto runtime = make_runtime(2);
    spawn_detached(runtime->executor(),
                   [](std::shared_ptr<Flags> flags, std::shared_ptr<int> token) -> asio::awaitable<void> {
                     auto job = [flags, token = std::move(token)] {
                       flags->started = true;
                       const auto limit = std::chrono::steady_clock::now() + 10s;
                       while (!flags->release && std::chrono::steady_clock::now() < limit)
                         std::this_thread::sleep_for(1ms);
                       return 1;
                     };
                     co_await spawn_blocking(std::move(job));
                   }(flags, std::move(token)));
    ASSERT_TRUE(eventually([&] { return flags->started.load(); }));
  }
  // The job still runs and finishes; its completion must find nobody to post to.
  EXPECT_EQ(flags.use_count(), 2);  // the test and the job; the awaiter is gone
  flags->release = true;
  EXPECT_TRUE(eventually([&] { return job_alive.expired(); }));
}

}  // namespace
}  // namespace corvane::rt
