/*
 * Checks how heap memory is held down: a startup decision about the allocator's thread cache, and
 * a heap trim after a burst of commands. `counted_command` wraps a task body so that its start and
 * end are counted in a `CommandBurst`; when the end that drains a burst is reached, it asks the
 * `HeapTrimmer` for a trim. The trimmer sleeps on the given clock, then runs the trim function on
 * the blocking pool. Tests with a manual clock wait until a sleeper is registered before they
 * advance it. The dispatcher counts its tasks in the shared `command_burst()`.
 */
#include "memory_tuning.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connection/dispatcher.h"
#include "modules/module_set.h"
#include "rt/blocking.h"
#include "rt/notify.h"
#include "rt/rt_test_support.h"
#include "rt/task.h"

namespace corvane::memory {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using rt::test::eventually;

// A trim function that records where it ran.
struct TrimLog {
    std::atomic<int> trims{0};
    std::atomic<int> off_pool{0};
    // The returned function keeps a pointer to this log, so the log has to outlive the trimmer
    // that holds it.
    std::function<void()> fn() {
        return [this] {
            // Recorded before `trims` goes up, so a test that has seen the new trim count also
            // sees whether that trim ran off the pool.
            if (!rt::on_blocking_thread()) ++off_pool;
            ++trims;
        };
    }
};

TEST(ThreadCacheStep, TheDaemonReexecutesOnceAndItsChildrenInheritTheOperatorsTunables) {
    const std::string ours(kThreadCacheTunable);
    // `tunables` and `marker` are the inputs, with nullopt and null for an unset variable. `set`
    // is the value to leave in the environment, nullopt meaning that it is removed.
    struct Case {
        const char* name;
        std::optional<std::string> tunables;
        const char* marker;
        bool reexec;
        bool keep;
        std::optional<std::string> set;
    };
    // Without a marker, our bound is appended after a colon to what the operator set, unless a
    // tcache tunable is already there; then nothing changes. With the marker, our bound is taken
    // out again: `glibc.malloc.arena_max=4:` plus ours goes back to `glibc.malloc.arena_max=4`. If
    // our bound is not found, the value is kept.
    const Case cases[] = {
        {"nothing set", std::nullopt, nullptr, true, true, ours},
        {"empty", "", nullptr, true, true, ours},
        {"other tunables", "glibc.malloc.arena_max=4", nullptr, true, true, "glibc.malloc.arena_max=4:" + ours},
        {"operator's tcache count", "glibc.malloc.tcache_count=0", nullptr, false, true, std::nullopt},
        {"operator's tcache bound", "glibc.malloc.arena_max=4:glibc.malloc.tcache_max=64", nullptr, false, true,
         std::nullopt},
        {"re-executed, none before", ours, "1", false, false, std::nullopt},
        {"re-executed, others before", "glibc.malloc.arena_max=4:" + ours, "1", false, false,
         "glibc.malloc.arena_max=4"},
        {"marker without our bound", "glibc.malloc.arena_max=4", "1", false, true, std::nullopt},
    };
    for (const Case& c : cases) {
        const ThreadCacheStep step = thread_cache_step(c.tunables ? c.tunables->c_str() : nullptr, c.marker);
        EXPECT_EQ(step.reexec, c.reexec) << c.name;
        EXPECT_EQ(step.keep, c.keep) << c.name;
        // `step.tunables` is compared only when the environment is to change, that is, on a
        // re-execution or when the current value is not kept.
        if (c.reexec || !c.keep) {
            EXPECT_EQ(step.tunables, c.set) << c.name;
        }
    }
}

TEST(CommandBurst, OnlyTheEndThatDrainsACountThatReachedTheThresholdIsABurst) {
    struct Case {
        const char* name;
        std::string events;               // '+' a task starts, '-' one ends
        std::vector<std::size_t> bursts;  // positions in `events` of the ends that drain a burst
    };
    // With a threshold of 3, `+++--+--` counts 1, 2, 3, 2, 1, 2, 1, 0: the threshold was reached
    // once, so the drain at position 7 is a burst. Draining forgets the peak, which is why the
    // `+-` after `+++---` reports nothing.
    const Case cases[] = {
        {"below the threshold", "++--", {}},
        {"at the threshold", "+++---", {5}},
        {"falls back, rises again, drains", "+++--+--", {7}},
        {"the next small drain is no burst", "+++---+-", {5}},
        {"two bursts", "+++---++++----", {5, 13}},
        {"threshold reached on the way back up", "++-++---", {7}},
        {"an end with nothing live stays at zero", "-+++---", {6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CommandBurst burst(3);
        std::vector<std::size_t> seen;
        for (std::size_t i = 0; i < c.events.size(); ++i) {
            if (c.events[i] == '+') {
                burst.started();
            } else if (burst.ended()) {
                seen.push_back(i);
            }
        }
        EXPECT_EQ(seen, c.bursts);
        // The last case has one more end than starts, so this also shows that an unmatched end
        // leaves the count at zero.
        EXPECT_EQ(burst.live(), 0u);
    }
}

TEST(HeapTrimmer, RequestsWithinTheDelayShareOneTrimOnTheBlockingPool) {
    rt::ManualClock clock;
    TrimLog log;
    HeapTrimmer trimmer(clock, log.fn(), 1s);
    // Declared after what its tasks use, so it is torn down first.
    auto runtime = test::make_runtime(2);

    // The result tells whether this call scheduled a trim; false means that one is already pending
    // and will serve this request too.
    EXPECT_TRUE(trimmer.request(runtime->executor()));
    EXPECT_FALSE(trimmer.request(runtime->executor()));
    EXPECT_FALSE(trimmer.request(runtime->executor()));
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
    EXPECT_EQ(log.trims, 0) << "nothing before the delay";
    clock.advance(1s);
    ASSERT_TRUE(eventually([&] { return log.trims == 1; }));

    // Once that trim is under way, a new request schedules the next one.
    ASSERT_TRUE(eventually([&] { return trimmer.request(runtime->executor()); }));
    // The retry above stops at its first accepted request, so just one further trim is pending and
    // the count ends at 2.
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
    clock.advance(1s);
    ASSERT_TRUE(eventually([&] { return log.trims == 2; }));
    EXPECT_EQ(log.off_pool, 0) << "a trim may take milliseconds: never on an async thread";
}

// A command body that waits until it is released.
asio::awaitable<void> held_command(std::shared_ptr<rt::Notify> release) { co_await release->notified(); }

TEST(CountedCommand, TasksThatEndOrAreAbortedCountDownAndTheirDrainAsksForOneTrim) {
    rt::ManualClock clock;
    TrimLog log;
    HeapTrimmer trimmer(clock, log.fn(), 1s);
    CommandBurst burst(3);
    // One notifier per task lets the test finish a chosen command while the others stay held.
    std::vector<std::shared_ptr<rt::Notify>> releases;
    for (int i = 0; i < 3; ++i) releases.push_back(std::make_shared<rt::Notify>());
    // Declared after what its tasks use, so it is torn down first.
    auto runtime = test::make_runtime(2);

    std::vector<rt::JoinHandle<void>> tasks;
    for (const auto& release : releases)
        tasks.push_back(rt::spawn(runtime->executor(), counted_command(held_command(release), burst, trimmer)));
    // All three have to be counted before one ends. Otherwise the live count might never reach the
    // threshold of 3 and the drain would not be a burst.
    ASSERT_TRUE(eventually([&] { return burst.live() == 3; }));
    releases[0]->notify_one();
    EXPECT_TRUE(runtime->block_on(tasks[0].join()).has_value());
    // The join after the abort waits until the task is gone, so the live count can be read at once
    // without polling. Its result is discarded because only the count matters here.
    tasks[1].abort();
    (void)runtime->block_on(tasks[1].join());
    EXPECT_EQ(burst.live(), 1u);
    EXPECT_EQ(clock.sleepers(), 0u) << "no trim while a task of the burst is live";
    // The burst drains by an abort, as at the end of a session.
    tasks[2].abort();
    (void)runtime->block_on(tasks[2].join());
    EXPECT_EQ(burst.live(), 0u);
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; })) << "the drain scheduled a trim";
    clock.advance(1s);
    ASSERT_TRUE(eventually([&] { return log.trims == 1; }));

    // Two tasks are no burst: their end asks for nothing.
    tasks.clear();
    for (int i = 0; i < 2; ++i)
        tasks.push_back(rt::spawn(runtime->executor(), counted_command(held_command(releases[i]), burst, trimmer)));
    ASSERT_TRUE(eventually([&] { return burst.live() == 2; }));
    for (auto& task : tasks) task.abort();
    for (auto& task : tasks) (void)runtime->block_on(task.join());
    EXPECT_EQ(burst.live(), 0u);
    // An accepted request is the proof: had the small drain scheduled a trim, one would be pending
    // and this call would return false.
    EXPECT_TRUE(trimmer.request(runtime->executor())) << "no trim was scheduled by the small drain";
}

// The dispatcher's command tasks are the ones counted: a command whose answer
// waits for room in the outbound queue stays live until it is taken.
TEST(CountedCommand, TheDispatchersCommandTasksAreCounted) {
    rt::ManualClock clock;
    auto runtime = test::make_runtime(2);
    // Room for a single event, which the filler takes, so the command's answer has to wait and its
    // task stays live long enough to be observed.
    auto [sender, receiver] = make_outbound_queue(1);
    ASSERT_EQ(try_queue_event(sender, WsMessage::event("worker:filler", nullptr)), QueueOutcome::Queued);
    auto context = std::make_shared<ModuleContext>();
    context->outbound = sender;
    context->reconnect = std::make_shared<rt::Notify>();
    context->executor = runtime->executor();
    context->clock = &clock;
    std::shared_ptr<const ModuleSet> modules = build_module_set({});
    auto tasks = std::make_shared<SessionCommandTasks>();
    // The counter is shared by the whole process, so the test compares against its starting value
    // instead of assuming zero.
    const std::size_t before = command_burst().live();

    // This returns while the queue is still full, so the wait for room happens in the command's
    // own task and does not hold up the dispatcher.
    EXPECT_FALSE(runtime->block_on(dispatch_controller_message(
        R"({"type":"cmd:x","requestId":"r1","payload":null,"timestamp":1})", context, modules, tasks)));
    ASSERT_TRUE(eventually([&] { return command_burst().live() == before + 1; }));
    // The first receive takes the filler and makes room; the second gets the command's answer,
    // after which its task can end and the count falls back.
    EXPECT_TRUE(runtime->block_on(receiver.recv()).has_value());
    EXPECT_TRUE(runtime->block_on(receiver.recv()).has_value());
    ASSERT_TRUE(eventually([&] { return command_burst().live() == before; }));
}

}  // namespace
}  // namespace corvane::memory
