#include "modules/bench/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/runtime.h"
#include "fixtures/wait.h"
#include "modules/bench/pipeline.h"
#include "rt/task.h"

namespace corvane::bench {
namespace {

namespace asio = boost::asio;

// GPU indices of their own, so no other test's reservation is in the way.
constexpr std::int64_t kGpuA = 7101;
constexpr std::int64_t kGpuB = 7102;
constexpr std::int64_t kGpuC = 7103;

// Asks the shared reservation set directly, so a test sees what other callers of reserve_gpus
// would run into, not what a guard believes it holds.
bool session_reserved(std::int64_t gpu) { return reserved_gpus().contains(gpu); }

TEST(BenchGpuReservation, AllOrNoneAndFreedWhenTheGuardGoes) {
    auto first = reserve_gpus({kGpuA, kGpuB});
    ASSERT_TRUE(first);
    // The guard lists its GPUs in the order they were asked for.
    EXPECT_EQ(first->gpus(), (std::vector<std::int64_t>{kGpuA, kGpuB}));
    // One index taken refuses the whole request and reserves none of it.
    EXPECT_FALSE(reserve_gpus({kGpuC, kGpuB}));
    // The refused request named the free C before the taken B, so a reservation made index by
    // index without undoing would show up here.
    EXPECT_FALSE(session_reserved(kGpuC));
    {
        auto disjoint = reserve_gpus({kGpuC});
        ASSERT_TRUE(disjoint);
        EXPECT_TRUE(session_reserved(kGpuC));
    }
    EXPECT_FALSE(session_reserved(kGpuC));

    // A moved guard frees once, where it ends up.
    GpuReservation moved = std::move(*first);
    // Destroys the guard that was moved from. If moving did not empty it, A and B would be freed
    // here while `moved` still claims them.
    first.reset();
    EXPECT_TRUE(session_reserved(kGpuA) && session_reserved(kGpuB));
    auto other = reserve_gpus({kGpuC});
    ASSERT_TRUE(other);
    moved = std::move(*other);  // frees A and B, takes over C
    EXPECT_FALSE(session_reserved(kGpuA) || session_reserved(kGpuB));
    EXPECT_TRUE(session_reserved(kGpuC));
    // The same check for move assignment: `other` gave C away, so ending it must not free C.
    other.reset();
    EXPECT_TRUE(session_reserved(kGpuC));
    // Assigning an empty guard is a way to free early, without waiting for the end of the scope.
    moved = GpuReservation();
    EXPECT_FALSE(session_reserved(kGpuC));

    // No GPU at all is a reservation too.
    EXPECT_TRUE(reserve_gpus({}));
}

TEST(BenchCancelState, CancelsOneRunOrTheWholeSessionAndWakesAWaiter) {
    BenchCancelState state;
    EXPECT_FALSE(state.run_is_cancelled(4));
    // Raised on the runtime and read by the test thread, hence atomic.
    std::atomic<int> wakes = 0;
    auto wait_for_change = [&]() -> asio::awaitable<void> {
        auto waiting = state.wake.notified();
        co_await std::move(waiting);
        ++wakes;
    };
    // Changed before anyone waits: a waiter that looked at the state just
    // before still wakes.
    state.cancel_result(4);
    EXPECT_TRUE(state.run_is_cancelled(4));
    EXPECT_FALSE(state.run_is_cancelled(5));
    // This waiter starts only after the cancel, so it can end only if the wake-up was kept for it.
    auto late = rt::spawn(test::test_runtime().executor(), wait_for_change());
    ASSERT_TRUE(test::wait_until([&] { return wakes.load() == 1; }, "waiter woken by the earlier cancel"));

    auto waiter = rt::spawn(test::test_runtime().executor(), wait_for_change());
    // The second waiter may or may not be waiting yet when this runs; the wake-up has to reach it
    // either way.
    state.cancel_session();
    ASSERT_TRUE(test::wait_until([&] { return wakes.load() == 2; }, "waiter woken by the session cancel"));
    // Run 5 was not cancelled by itself; the session's cancel covers each run.
    EXPECT_TRUE(state.run_is_cancelled(5));
    EXPECT_TRUE(state.session_cancelled);
}

TEST(BenchStartGate, TheFirstDecisionHolds) {
    StartGate opened;
    // -1 means no answer yet, 1 that the gate was opened and 0 that it was abandoned.
    std::atomic<int> answer = -1;
    auto wait_gate = [&](StartGate& gate) -> asio::awaitable<void> {
        auto waiting = gate.opened();
        answer = (co_await std::move(waiting)) ? 1 : 0;
    };
    auto waiter = rt::spawn(test::test_runtime().executor(), wait_gate(opened));
    opened.open();
    ASSERT_TRUE(test::wait_until([&] { return answer.load() != -1; }, "gate opened"));
    EXPECT_EQ(answer, 1);
    // Abandoning after opening changes nothing, and a waiter that comes after the decision still
    // gets the first answer.
    opened.abandon();
    EXPECT_TRUE(test::run(opened.opened()));

    StartGate abandoned;
    // The reverse order: once abandoned, the later open() is ignored and waiters get false.
    abandoned.abandon();
    abandoned.open();
    EXPECT_FALSE(test::run(abandoned.opened()));
}

// A pipeline that holds the session open until released.
struct HeldPipeline {
    // The members are shared pointers so that the copy captured by the runner and the fixture's
    // own object work on the same state.
    std::shared_ptr<rt::Notify> change = std::make_shared<rt::Notify>();
    std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> fail = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::string> seen_node = std::make_shared<std::string>();
    std::shared_ptr<std::int64_t> seen_recipe = std::make_shared<std::int64_t>(0);

    PipelineRunner runner() {
        // Capturing a copy of the object, not a pointer to it, keeps the runner usable wherever
        // the task carries it.
        return [*this](RunBenchmarkPayload request, std::string node_id, std::shared_ptr<const ModuleContext>,
                       std::shared_ptr<BenchCancelState>,
                       std::shared_ptr<const std::atomic<bool>>) -> asio::awaitable<void> {
            *seen_node = node_id;
            *seen_recipe = request.recipe_id;
            // Raised after the two values above are stored, so a test that has seen the count at 1
            // can read them.
            ++*started;
            // The condition is tested as well as the notification, so finish() also works when it
            // is called before the pipeline gets here.
            auto waiting = change->wait_until([release = release] { return release->load(); });
            co_await std::move(waiting);
            if (*fail) throw std::runtime_error("pipeline fault");
        };
    }
    void finish() {
        // The flag must be set before the wake-up; a waiter woken first could find it still false
        // and go back to waiting.
        release->store(true);
        change->notify_waiters();
    }
};

class BenchSessionTaskTest : public ::testing::Test {
protected:
    // Builds a complete set of inputs around the fixture's own finish marker, gate and registry,
    // so the test can watch and steer the task from outside. The registry key 11 is the result id
    // of its only run.
    SessionTaskInputs inputs(std::vector<std::int64_t> gpus) {
        SessionTaskInputs in;
        in.request.recipe_id = 42;
        BenchRun run;
        run.benchmark_id = 3;
        run.result_id = 11;
        run.load_profile = "chat";
        in.request.runs = {run};
        in.node_id = "node-1";
        in.context = std::make_shared<const ModuleContext>();
        in.cancel = std::make_shared<BenchCancelState>();
        in.connection_lost = std::make_shared<std::atomic<bool>>(false);
        in.finished = finished;
        in.gate = gate;
        in.registry = registry;
        in.registry_key = 11;
        auto reservation = reserve_gpus(std::move(gpus));
        // Throws because a gtest ASSERT can only be used in a function that returns void.
        if (!reservation) throw std::runtime_error("GPUs already reserved");
        // The guard moves into the inputs and with them into the task, so the GPUs stay taken as
        // long as the task holds it.
        in.reservation = std::move(*reservation);
        in.run_pipeline = pipeline.runner();
        return in;
    }
    // The owner decides whose entry this is: with the fixture's marker it belongs to the task
    // under test, with a fresh one to some other session under the same key.
    void register_session(std::shared_ptr<SessionFinished> owner) {
        std::lock_guard guard(registry->lock);
        registry->sessions[11] = BenchSession{std::make_shared<BenchCancelState>(),
                                              std::make_shared<std::atomic<bool>>(false),
                                              std::move(owner),
                                              {{3, 11}}};
    }
    rt::JoinHandle<void> spawn(SessionTaskInputs in) {
        auto body = benchmark_session_task(std::move(in));
        return rt::spawn(test::test_runtime().executor(), std::move(body));
    }

    std::shared_ptr<BenchSessionRegistry> registry = std::make_shared<BenchSessionRegistry>();
    std::shared_ptr<SessionFinished> finished = std::make_shared<SessionFinished>();
    std::shared_ptr<StartGate> gate = std::make_shared<StartGate>();
    HeldPipeline pipeline;
};

TEST_F(BenchSessionTaskTest, DoesNothingBeforeItsGateAndAnAbandonedGateEndsItWithItsGpus) {
    register_session(std::make_shared<SessionFinished>());  // someone else's entry under the same key
    auto task = spawn(inputs({kGpuA}));
    EXPECT_EQ(*pipeline.started, 0);
    // The GPUs are already held while the task waits at its gate.
    EXPECT_TRUE(session_reserved(kGpuA));
    gate->abandon();
    test::run(task.finished());
    // Asked again now that the task has ended and could no longer start the pipeline.
    EXPECT_EQ(*pipeline.started, 0);
    EXPECT_FALSE(session_reserved(kGpuA));
    std::lock_guard guard(registry->lock);
    EXPECT_EQ(registry->sessions.size(), 1u) << "another session's entry was removed";
}

TEST_F(BenchSessionTaskTest, RunsThePipelineThenFreesTheGpusRemovesItsEntryAndMarksTheEnd) {
    register_session(finished);
    auto task = spawn(inputs({kGpuA, kGpuB}));
    gate->open();
    ASSERT_TRUE(test::wait_until([&] { return pipeline.started->load() == 1; }, "pipeline started"));
    EXPECT_EQ(*pipeline.seen_node, "node-1");
    EXPECT_EQ(*pipeline.seen_recipe, 42);
    // The end is not marked while the pipeline is still held.
    EXPECT_FALSE(finished->finished);
    EXPECT_TRUE(session_reserved(kGpuA));

    // Whoever learns of the end may reuse the GPUs at once.
    std::atomic<bool> free_at_end = false;
    auto watch_end = [&]() -> asio::awaitable<void> {
        auto waiting = finished->notify.wait_until([&] { return finished->finished.load(); });
        co_await std::move(waiting);
        // Sampled the moment the watcher learns of the end, so this is false if the task marks the
        // end before it frees the GPUs.
        free_at_end = !session_reserved(kGpuA) && !session_reserved(kGpuB);
    };
    auto watcher = rt::spawn(test::test_runtime().executor(), watch_end());
    pipeline.finish();
    test::run(watcher.finished());
    EXPECT_TRUE(free_at_end);
    // The watcher can wake while the task is still on its last steps, so the task is waited for
    // before the registry is read.
    test::run(task.finished());
    std::lock_guard guard(registry->lock);
    EXPECT_TRUE(registry->sessions.empty());
}

TEST_F(BenchSessionTaskTest, EndIsMarkedWhenThePipelineFailsAndLeavesANewerEntryUnderItsKey) {
    // The session-end hook took this session out and a new one took its key.
    register_session(std::make_shared<SessionFinished>());
    *pipeline.fail = true;
    auto task = spawn(inputs({kGpuC}));
    gate->open();
    // May run before the pipeline has reached its wait; the release flag makes it go straight on
    // to the throw.
    pipeline.finish();
    // The exception from the pipeline stays inside the task, and the cleanup after it is what the
    // checks below look at.
    test::run(task.finished());
    EXPECT_EQ(*pipeline.started, 1);
    EXPECT_TRUE(finished->finished);
    EXPECT_FALSE(session_reserved(kGpuC));
    std::lock_guard guard(registry->lock);
    ASSERT_EQ(registry->sessions.size(), 1u);
    // The entry left is told apart by its finish marker: it is the other session's, not this
    // one's.
    EXPECT_NE(registry->sessions.at(11).finished, finished);
}

}  // namespace
}  // namespace corvane::bench
