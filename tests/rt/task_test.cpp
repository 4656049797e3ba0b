/*
 * Tests the life of a spawned task through start, abort, panic, detach and join, and the pool that
 * runs blocking jobs away from the async threads. Task bodies record how far they got in atomic
 * flags, and the test thread polls those flags before its next step, because the work happens on
 * other threads. Long sleeps stand in for a task that is stuck waiting: they end by an abort or by
 * advancing a manual clock. Where the order of two wake-ups matters, the runtime gets a single
 * thread, so that they run in the order they were queued.
 */
#include "rt/blocking.h"
#include "rt/clock.h"
#include "rt/notify.h"
#include "rt/oneshot.h"
#include "rt/panic.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "rt/task.h"
#include "rt_test_support.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace corvane::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using rt_test::eventually;
using test::make_runtime;

// Installs a panic observer for one test and records what it sees.
struct PanicRecorder {
  std::mutex mutex;
  std::vector<std::string> messages;
  PanicRecorder() {
    set_panic_observer([this](std::string_view message, std::exception_ptr error) {
      EXPECT_TRUE(error);
      std::lock_guard lock(mutex);
      messages.emplace_back(message);
    });
  }
  // The observer holds `this`, so it is removed before the members go. Tests declare the recorder
  // ahead of the runtime, which is therefore destroyed first, while the observer is still in
  // place.
  ~PanicRecorder() { set_panic_observer(nullptr); }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return messages;
  }
};

TEST(Runtime, RunsCoroutinesOnItsThreadsAndPropagatesExceptions) {
  auto runtime = make_runtime(3);
  EXPECT_EQ(runtime->thread_count(), 3u);
  EXPECT_TRUE(runtime->block_on(
      [](Runtime* rt) -> asio::awaitable<bool> { co_return rt->on_runtime_thread(); }(runtime.get())));
  EXPECT_THROW(runtime->block_on([]() -> asio::awaitable<int> {
    // The co_return is never reached but makes the lambda a coroutine, so the exception is thrown
    // while block_on runs it and not when the lambda is called.
    throw std::runtime_error("boom");
    co_return 1;
  }()),
               std::runtime_error);
  auto default_sized = Runtime::build();
  ASSERT_TRUE(default_sized);
  EXPECT_GE((*default_sized)->thread_count(), 1u);
}

// Written by a task body and read by the test thread. cleaned_up and later_await_failed turn true
// only for operation_aborted, so some other error does not pass for an abort.
struct AbortProbe {
  std::atomic<bool> started{false};
  std::atomic<bool> cleaned_up{false};
  std::atomic<bool> ran_past_await{false};
  std::atomic<bool> later_await_failed{false};
};

asio::awaitable<int> sleeper(AbortProbe& probe, Clock& clock) {
  // Set before the sleep, so it shows that the body runs but not that it has parked; tests that
  // need the latter look at the clock's sleeper count.
  probe.started = true;
  try {
    co_await clock.sleep_for(900s);
    probe.ran_past_await = true;
  } catch (const boost::system::system_error& e) {
    probe.cleaned_up = e.code() == asio::error::operation_aborted;
    throw;
  }
  co_return 1;
}

TEST(Task, AbortMidSleepRunsCleanUpAndJoinsCancelled) {
  auto runtime = make_runtime();
  for (bool manual : {true, false}) {
    SCOPED_TRACE(manual ? "manual clock" : "system clock");
    ManualClock manual_clock;
    Clock& clock = manual ? static_cast<Clock&>(manual_clock) : system_clock();
    AbortProbe probe;
    auto handle = spawn(runtime->executor(), sleeper(probe, clock));
    ASSERT_TRUE(eventually([&] { return probe.started.load() && (!manual || manual_clock.sleepers() == 1); }));
    EXPECT_FALSE(handle.is_finished());
    handle.abort();
    auto result = runtime->block_on(handle.join());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is_cancelled());
    EXPECT_TRUE(probe.cleaned_up);
    EXPECT_FALSE(probe.ran_past_await);
    EXPECT_TRUE(handle.is_finished());
  }
}

TEST(Task, AbortedTaskThatSwallowsTheErrorCannotAwaitAgain) {
  auto runtime = make_runtime();
  AbortProbe probe;
  auto body = [](AbortProbe& probe) -> asio::awaitable<void> {
    probe.started = true;
    try {
      co_await system_clock().sleep_for(900s);
    } catch (const boost::system::system_error&) {
    }
    try {
      // The abort outlasts the caught error: this sleep fails with operation_aborted too, and the
      // join reports cancelled although the body returns normally.
      co_await system_clock().sleep_for(1ms);
      probe.ran_past_await = true;
    } catch (const boost::system::system_error& e) {
      probe.later_await_failed = e.code() == asio::error::operation_aborted;
    }
  };
  auto handle = spawn(runtime->executor(), body(probe));
  ASSERT_TRUE(eventually([&] { return probe.started.load(); }));
  handle.abort();
  auto result = runtime->block_on(handle.join());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_cancelled());
  EXPECT_TRUE(probe.later_await_failed);
  EXPECT_FALSE(probe.ran_past_await);
}

TEST(Task, JoinAfterTheEndReturnsTheValue) {
  auto runtime = make_runtime();
  auto handle = spawn(runtime->executor(), []() -> asio::awaitable<std::string> { co_return "done"; }());
  ASSERT_TRUE(eventually([&] { return handle.is_finished(); }));
  handle.abort();  // too late to matter
  auto result = runtime->block_on(handle.join());
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "done");
}

TEST(Task, HandlesReleasedAsTheirTasksEndLeaveNothingDangling) {
  // Asio finishes with a task's cancellation slot after the body's end is
  // visible; releasing the last handle in that window must not free the slot
  // under it. The sanitizer build sees the stray access if it happens.
  auto runtime = make_runtime();
  for (int i = 0; i < 500; ++i) {
    spawn_detached(runtime->executor(), []() -> asio::awaitable<void> { co_return; }());
    auto handle = spawn(runtime->executor(), []() -> asio::awaitable<int> { co_return 1; }());
    ASSERT_TRUE(eventually([&] { return handle.is_finished(); }));
    // Even rounds detach the handle and odd rounds destroy it at the end of the loop body, so both
    // ways of letting go meet that window.
    if (i % 2 == 0) handle.detach();
  }
}

// Runs `context` until it has nothing left and returns the task's result.
template <class T>
std::expected<T, JoinError> run_and_join(asio::io_context& context, JoinHandle<T>& handle) {
  // run() returns when the context is out of work and leaves it stopped; without restart() the
  // second run() would return at once and the join would never execute.
  context.run();
  context.restart();
  std::optional<std::expected<T, JoinError>> result;
  asio::co_spawn(
      context,
      [](JoinHandle<T>& handle, auto& result) -> asio::awaitable<void> { result = co_await handle.join(); }(handle,
                                                                                                            result),
      asio::detached);
  context.run();
  if (!result) throw std::logic_error("join did not complete");
  return std::move(*result);
}

TEST(Task, JoinAndRecvTakeTheirStateWhenCalled) {
  // The awaitables first run after their handles were detached or moved from.
  asio::io_context context;
  // A bare io_context has no threads of its own, so neither the task nor the joiner runs until
  // run_and_join drives it, after detach().
  auto task = spawn(context.get_executor(), []() -> asio::awaitable<int> { co_return 3; }());
  auto joiner = spawn(context.get_executor(), task.join());
  task.detach();
  auto joined = run_and_join(context, joiner);
  ASSERT_TRUE(joined);
  // Two layers: joined is the joiner's own outcome and *joined is what its join() returned for the
  // inner task, so both are checked before the 3 is read.
  ASSERT_TRUE(*joined);
  EXPECT_EQ(**joined, 3);

  auto [tx, rx] = make_oneshot<int>();
  auto receiver = spawn(context.get_executor(), rx.recv());
  auto moved = std::move(rx);
  EXPECT_TRUE(tx.send(4));
  auto received = run_and_join(context, receiver);
  ASSERT_TRUE(received);
  ASSERT_TRUE(*received);
  EXPECT_EQ(**received, 4);
}

TEST(Task, PanicIsCaughtReportedAndJoinsPanicked) {
  PanicRecorder panics;
  auto runtime = make_runtime();
  auto handle = spawn(runtime->executor(), []() -> asio::awaitable<int> {
    co_await system_clock().sleep_for(1ms);
    throw std::runtime_error("disk on fire");
  }());
  auto result = runtime->block_on(handle.join());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_panic());
  EXPECT_EQ(result.error().message, "disk on fire");
  // Read without polling, so the observer must have been called before the join completes.
  EXPECT_EQ(panics.seen(), std::vector<std::string>{"disk on fire"});

  // A detached task's panic goes to the same observer and the process lives on.
  spawn_detached(runtime->executor(), []() -> asio::awaitable<void> {
    throw std::logic_error("detached broke");
    co_return;
  }());
  ASSERT_TRUE(eventually([&] { return panics.seen().size() == 2; }));
  EXPECT_EQ(panics.seen().back(), "detached broke");
}

TEST(Task, DroppingTheHandleAbortsButDetachKeepsRunning) {
  auto runtime = make_runtime();
  ManualClock clock;
  AbortProbe dropped;
  spawn(runtime->executor(), sleeper(dropped, clock));  // handle dropped at once
  // cleaned_up is set in sleeper's catch block, so a task aborted right after spawn must still run
  // its body up to the first await.
  ASSERT_TRUE(eventually([&] { return dropped.cleaned_up.load(); }));
  EXPECT_FALSE(dropped.ran_past_await);

  AbortProbe kept;
  {
    auto handle = spawn(runtime->executor(), sleeper(kept, clock));
    handle.detach();
  }
  // The aborted sleep is already over, so one sleeper means the detached task has parked and the
  // 900s advance meets it.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  clock.advance(900s);
  ASSERT_TRUE(eventually([&] { return kept.ran_past_await.load(); }));
  EXPECT_FALSE(kept.cleaned_up);
}

TEST(Task, JoinerCancellationLeavesTheTaskRunning) {
  auto runtime = make_runtime();
  ManualClock clock;
  AbortProbe probe;
  auto task = spawn(runtime->executor(), sleeper(probe, clock));
  auto joiner = spawn(runtime->executor(), task.join());
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  joiner.abort();
  auto joined = runtime->block_on(joiner.join());
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().is_cancelled());
  EXPECT_FALSE(task.is_finished());
  clock.advance(900s);
  // The cancelled join must not have claimed the result: advancing 900s lets sleeper return 1, and
  // a second join() on the same handle still gets it.
  auto result = runtime->block_on(task.join());
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 1);
}

TEST(Task, JoinerCancelledAfterTheEndLeavesTheResultForALaterJoin) {
  // One runtime thread makes the order exact: the task's last step queues the
  // other branch's wake-up ahead of the joiner's, so that branch wins and
  // cancels the joiner after the joiner was woken but before it resumed.
  auto runtime = make_runtime(1);
  Notify go;
  Notify ended;
  // The references are passed as arguments and not captured: the lambda object is a temporary that
  // is gone after this statement, while the parameters live in the coroutine's frame.
  auto task = spawn(runtime->executor(), [](Notify& go, Notify& ended) -> asio::awaitable<int> {
    co_await go.notified();
    ended.notify_one();
    co_return 5;
  }(go, ended));
  auto winner = runtime->block_on([](JoinHandle<int>& task, Notify& go, Notify& ended) -> asio::awaitable<std::size_t> {
    auto release = [](Notify& go, Notify& ended) -> asio::awaitable<void> {
      // Works even if the task has not reached its wait yet, since the permit is then stored.
      go.notify_one();
      co_await ended.notified();
    };
    // join() parks first, then release wakes the task and parks on ended. The task queues
    // release's wake-up, then ends and queues the joiner's; release resumes first and finishes, so
    // index 1 wins and the woken join is cancelled.
    auto result = co_await race_biased(task.join(), release(go, ended));
    co_return result.index();
  }(task, go, ended));
  EXPECT_EQ(winner, 1u);
  auto result = runtime->block_on(task.join());
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 5);
}

TEST(Blocking, ResultsPanicsAndThreads) {
  PanicRecorder panics;
  auto runtime = make_runtime(2);
  auto ok = runtime->block_on([](Runtime* rt) -> asio::awaitable<bool> {
    auto job = [] { return on_blocking_thread(); };
    auto result = co_await spawn_blocking(std::move(job));
    // Resumed back on the runtime, and the job itself ran elsewhere.
    co_return result.value_or(false) && rt->on_runtime_thread() && !on_blocking_thread();
  }(runtime.get()));
  EXPECT_TRUE(ok);

  auto failed = runtime->block_on([]() -> asio::awaitable<std::expected<int, JoinError>> {
    auto job = []() -> int { throw std::runtime_error("bad sector"); };
    co_return co_await spawn_blocking(std::move(job));
  }());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is_panic());
  // The caller sees only this fixed text, unlike a task's panic, whose JoinError carries the
  // exception's message; "bad sector" goes to the observer.
  EXPECT_EQ(failed.error().message, kBlockingJobFailed);
  EXPECT_EQ(panics.seen(), std::vector<std::string>{"bad sector"});
}

TEST(Blocking, BlockingFlattensTheJoinFailureIntoTheJobsError) {
  PanicRecorder panics;
  auto runtime = make_runtime(2);
  struct Outcomes {
    std::expected<int, std::string> value, own_error, panicked;
    std::expected<void, std::string> done;
  };
  auto outcomes = runtime->block_on([]() -> asio::awaitable<Outcomes> {
    // Used when the job gave no result of its own. It maps a JoinError to the job's error type, so
    // the caller handles one expected: here a panic becomes "panicked: " followed by
    // kBlockingJobFailed.
    auto to_error = [](const JoinError& e) {
      return std::string(e.is_panic() ? "panicked: " : "cancelled: ") + e.message;
    };
    // The jobs cover different return kinds: a plain 7 becomes an expected holding int, a returned
    // expected is passed on without nesting, and void becomes an expected of void.
    auto plain = [] { return 7; };
    auto value = co_await blocking(std::move(plain), to_error);
    auto failing = []() -> std::expected<int, std::string> { return std::unexpected("disk full"); };
    auto own_error = co_await blocking(std::move(failing), to_error);
    auto throwing = []() -> std::expected<int, std::string> { throw std::runtime_error("bad sector"); };
    auto panicked = co_await blocking(std::move(throwing), to_error);
    auto nothing = [] {};
    auto done = co_await blocking(std::move(nothing), to_error);
    co_return Outcomes{value, own_error, panicked, done};
  }());
  EXPECT_EQ(outcomes.value, 7);
  EXPECT_EQ(outcomes.own_error, std::unexpected(std::string("disk full")));
  EXPECT_EQ(outcomes.panicked, std::unexpected("panicked: " + std::string(kBlockingJobFailed)));
  EXPECT_TRUE(outcomes.done.has_value());
}

TEST(Blocking, ManyJobsRunConcurrentlyOffTheAsyncThreads) {
  auto runtime = make_runtime(2);
  // Eight jobs that each wait for all eight to start prove the pool grows past
  // the async thread count instead of queueing behind it.
  constexpr int kJobs = 8;
  std::atomic<int> started{0};
  std::mutex mutex;
  std::set<std::thread::id> ids;
  std::vector<JoinHandle<bool>> handles;
  for (int i = 0; i < kJobs; ++i) {
    // Spawned now and joined later: awaiting the jobs one at a time would keep the first waiting
    // for seven that have not been submitted.
    handles.push_back(spawn(
        runtime->executor(),
        [](std::atomic<int>& started, std::mutex& mutex, std::set<std::thread::id>& ids) -> asio::awaitable<bool> {
          auto job = [&] {
            ++started;
            const auto limit = std::chrono::steady_clock::now() + 10s;
            while (started < kJobs && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
            std::lock_guard lock(mutex);
            ids.insert(std::this_thread::get_id());
            return started == kJobs;
          };
          auto result = co_await spawn_blocking(std::move(job));
          co_return result.value_or(false);
        }(started, mutex, ids)));
  }
  for (auto& handle : handles) EXPECT_EQ(runtime->block_on(handle.join()), true);
  // Unless the bound runs out, no job leaves its thread before all eight have started, so no
  // thread can serve two of them and the set must hold eight ids.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kJobs));
}

TEST(Blocking, CancelledAwaiterGetsCancelledWhileTheJobFinishes) {
  auto runtime = make_runtime();
  struct Flags {
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
  };
  // Shared with the job, which outlives its awaiter.
  auto flags = std::make_shared<Flags>();
  auto handle =
      spawn(runtime->executor(), [](std::shared_ptr<Flags> flags) -> asio::awaitable<std::expected<void, JoinError>> {
        auto job = [flags] {
          flags->started = true;
          const auto limit = std::chrono::steady_clock::now() + 10s;
          while (!flags->release && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
          flags->finished = true;
        };
        co_return co_await spawn_blocking(std::move(job));
      }(flags));
  ASSERT_TRUE(eventually([&] { return flags->started.load(); }));
  handle.abort();
  auto outcome = runtime->block_on(handle.join());
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().is_cancelled());
  // The job still loops on release here, so the join came back without waiting for it.
  EXPECT_FALSE(flags->finished);
  flags->release = true;
  EXPECT_TRUE(eventually([&] { return flags->finished.load(); }));
}

TEST(Blocking, AwaiterCancelledAfterTheJobEndedGetsCancelled) {
  // The only runtime thread is held while the job ends, so the sleep it cuts
  // short is queued to resume ahead of the awaiter; the sleep wins the race
  // and cancels the awaiter after its wake-up, before it resumes.
  auto runtime = make_runtime(1);
  ManualClock clock;
  struct Flags {
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    std::atomic<int> outcome{-1};  // the job's value, or 0 when cancelled
  };
  auto flags = std::make_shared<Flags>();
  // Held in the end only by the job, so its expiry shows that the job has returned and been
  // destroyed.
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> job_alive = token;
  auto task =
      spawn(runtime->executor(),
            [](std::shared_ptr<Flags> flags, ManualClock& clock, std::shared_ptr<int> token) -> asio::awaitable<void> {
              auto awaiter = [](std::shared_ptr<Flags> flags, ManualClock& clock,
                                std::shared_ptr<int> token) -> asio::awaitable<void> {
                auto job = [flags, &clock, token = std::move(token)] {
                  flags->started = true;
                  const auto limit = std::chrono::steady_clock::now() + 10s;
                  while (!flags->release && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
                  // Wakes the sleep from inside the job, so that wake-up is queued before the
                  // job's completion can be.
                  clock.advance(1h);
                  return 5;
                };
                auto result = co_await spawn_blocking(std::move(job));
                // The cancellation arrives as an error value and not an exception, so the awaiter
                // can still record it; -2 marks any other failure and -1 that nothing was
                // recorded.
                flags->outcome = result ? *result : (result.error().is_cancelled() ? 0 : -2);
              };
              // The awaiter branch starts first and submits the job; the job then waits for
              // release, which leaves time for the sleep to park before the clock moves.
              co_await race_biased(awaiter(flags, clock, std::move(token)), clock.sleep_for(1h));
            }(flags, clock, std::move(token)));
  ASSERT_TRUE(eventually([&] { return flags->started.load() && clock.sleepers() == 1; }));
  asio::post(runtime->executor(), [flags, job_alive] {
    flags->release = true;
    // Keeps the only runtime thread busy until the job is gone, so the wake-ups it causes queue up
    // in order and neither runs in between.
    eventually([&] { return job_alive.expired(); });
  });
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
  EXPECT_TRUE(runtime->block_on(task.join()));
  EXPECT_EQ(flags->outcome, 0);
}

}  // namespace
}  // namespace corvane::rt

namespace corvane::rt {
namespace {

// Two tasks spawned from inside a task must be able to run at the same time:
// each waits (blocking its thread, bounded) for the other to have started,
// which cannot happen while they take turns on the spawner's strand.
TEST(Task, TasksSpawnedFromATaskRunSideBySide) {
  // Each meet() blocks a whole thread while it waits, so the pair needs two.
  auto runtime = test::make_runtime(2);
  std::atomic<int> started{0};
  auto meet = [&started]() -> boost::asio::awaitable<bool> {
    // A task may start inline in its spawner's thread; yielding once lets the
    // spawner go on and spawn the other.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    started.fetch_add(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (started.load() < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    co_return started.load() == 2;
  };
  // meet and parent are coroutines with captures, which stay in the lambda objects and not in the
  // frames, so both objects must live until block_on returns.
  auto parent = [&]() -> boost::asio::awaitable<bool> {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto a = spawn(executor, meet());
    auto b = spawn(executor, meet());
    // Waiting here suspends the parent and frees its thread, which the two tasks need between
    // them.
    const auto first = co_await a.join();
    const auto second = co_await b.join();
    co_return first.value_or(false) && second.value_or(false);
  };
  EXPECT_TRUE(runtime->block_on(parent()));
}

}  // namespace
}  // namespace corvane::rt
