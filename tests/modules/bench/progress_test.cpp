// What the controller sees of a session while it runs: progress events as the
// state changes, the reporter's repeats on the context clock, and each run's
// completion on the terminal path.
#include "modules/bench/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/log_capture.h"
#include "fixtures/runtime.h"
#include "framework/module.h"
#include "json/write.h"
#include "rt/notify.h"
#include "rt/rt_test_support.h"
#include "rt/task.h"

namespace corvane::bench {
namespace {

using namespace std::chrono_literals;

// Builds the exact compact JSON a progress event should carry, with its keys in wire order. The
// concurrency and engine arguments are raw JSON text, so "null" and "8" land unquoted, while the
// phase gets its quotes here.
std::string progress_text(std::int64_t benchmark_id, std::int64_t result_id, std::string_view phase,
                          std::string_view concurrency, std::string_view engine = "") {
    std::string out = R"({"nodeId":"node-1","benchmarkId":)" + std::to_string(benchmark_id) + R"(,"resultId":)" +
                      std::to_string(result_id) + R"(,"phase":")" + std::string(phase) + R"(","concurrency":)" +
                      std::string(concurrency);
    // An unknown engine leaves its key out altogether, unlike concurrency, which is sent as null.
    if (!engine.empty()) out += R"(,"engine":)" + std::string(engine);
    return out + "}";
}

// Wires a BenchProgress to a real outbound queue whose receiving end the fixture keeps, so a test
// changes the state through one and reads what was sent through the other.
class BenchProgressEvents : public testing::Test {
protected:
    // Sixteen slots hold the events of the ordinary tests between two drains; the full-queue
    // fixture passes 1 instead.
    explicit BenchProgressEvents(std::size_t capacity = 16) {
        auto [tx, rx] = make_outbound_queue(capacity);
        sender = std::move(tx);
        receiver.emplace(std::move(rx));
        // The starting state is run 7/70 in the launching phase, with no concurrency and no
        // engine. The expected texts build on these values.
        progress = std::make_shared<BenchProgress>("node-1", sender,
                                                   BenchProgressState{7, 70, std::string(kPhaseLaunching), {}, {}});
    }

    // The payloads queued so far, checking each is a progress event.
    std::vector<std::string> drain() {
        std::vector<std::string> out;
        // Receiving only while something is queued keeps this from waiting on an empty queue, so a
        // drain with nothing sent returns an empty list.
        while (receiver->size() > 0) {
            auto m = *test::run(receiver->recv());
            EXPECT_EQ(m.type, kProgressEventType);
            EXPECT_FALSE(m.request_id);
            out.push_back(json::to_compact(m.payload));
        }
        return out;
    }

    OutboundSender sender;
    std::optional<OutboundReceiver> receiver;
    std::shared_ptr<BenchProgress> progress;
};

TEST_F(BenchProgressEvents, ChangesSendTheWholeStateAndANewRunWaitsForTheNextSend) {
    // Setting the phase it already has still sends an event: the four calls here give four
    // payloads, the first equal to the starting state.
    progress->set_bench_progress(std::string(kPhaseLaunching), std::nullopt);
    progress->set_engine(ProgressEngine{"c0ffee", 8000});
    progress->set_bench_progress("point", 8);
    progress->set_bench_progress("warmup", std::nullopt);
    const std::string engine = R"({"dockerContainerId":"c0ffee","apiPort":8000})";
    EXPECT_EQ(drain(), (std::vector<std::string>{
                           progress_text(7, 70, "launching", "null"),
                           progress_text(7, 70, "launching", "null", engine),
                           progress_text(7, 70, "point", "8", engine),
                           progress_text(7, 70, "warmup", "null", engine),
                       }));

    // Moves the state to point/16 and throws that event away, so the reset by begin_run below
    // shows in both the phase and the concurrency.
    progress->set_bench_progress("point", 16);
    drain();
    // The next run's ids are stored, not sent; the engine stays.
    progress->begin_run(7, 71);
    EXPECT_TRUE(drain().empty());
    // Beginning a run replaces both ids, returns the phase to launching and clears the
    // concurrency, but keeps the engine, which the session's runs share.
    EXPECT_EQ(progress->snapshot(),
              (BenchProgressState{7, 71, "launching", std::nullopt, ProgressEngine{"c0ffee", 8000}}));
    progress->resend();
    EXPECT_EQ(drain(), std::vector<std::string>{progress_text(7, 71, "launching", "null", engine)});
}

// With a single slot, one undrained event is enough to fill the queue.
class BenchProgressFullQueue : public BenchProgressEvents {
protected:
    BenchProgressFullQueue() : BenchProgressEvents(1) {}
};

TEST_F(BenchProgressFullQueue, AFullQueueDropsTheEventWithItsWarningWithoutWaiting) {
    progress->set_bench_progress("warmup", std::nullopt);
    // Capture starts after the first event has taken the only slot, so the warning found below
    // comes from the second change.
    test::LogCapture log;
    // Nothing else receives while this call runs, so a send that waited for room would hang the
    // test here.
    progress->set_bench_progress("point", 4);
    const std::string logged = log.take();
    EXPECT_NE(logged.find(kOutboundFullWarning), std::string::npos) << logged;
    EXPECT_EQ(drain(), std::vector<std::string>{progress_text(7, 70, "warmup", "null")});
    // The dropped change is still the state a later send carries.
    progress->resend();
    EXPECT_EQ(drain(), std::vector<std::string>{progress_text(7, 70, "point", "4")});
}

TEST_F(BenchProgressEvents, ReporterRepeatsTheCurrentStateEveryThirtySecondsAfterASilentStart) {
    // Time moves only through advance(), which lets the test stand just before and exactly on a
    // tick without waiting for real.
    rt::ManualClock clock;
    auto reporter = rt::spawn(test::test_runtime().executor(), bench_progress_reporter(progress, clock));
    // The reporter must be asleep on the clock before time is advanced; otherwise its wait would
    // be counted from the later time and the tick would come late.
    ASSERT_TRUE(rt_test::eventually([&] { return clock.sleepers() == 1; }));
    EXPECT_TRUE(drain().empty()) << "the first tick is consumed without sending";

    // One millisecond short of the period nothing may be sent; the next advance completes it.
    clock.advance(kProgressRepeat - 1ms);
    EXPECT_TRUE(drain().empty());
    clock.advance(1ms);
    // Waiting for the event and also for the next sleep makes sure the following advance meets a
    // reporter that is already counting its new period.
    ASSERT_TRUE(rt_test::eventually([&] { return receiver->size() == 1 && clock.sleepers() == 1; }));
    EXPECT_EQ(drain(), std::vector<std::string>{progress_text(7, 70, "launching", "null")});

    // A run begun in silence reaches the controller with the next tick.
    progress->begin_run(7, 71);
    clock.advance(kProgressRepeat);
    ASSERT_TRUE(rt_test::eventually([&] { return receiver->size() == 1 && clock.sleepers() == 1; }));
    EXPECT_EQ(drain(), std::vector<std::string>{progress_text(7, 71, "launching", "null")});

    reporter.abort();
    // An aborted task joins with an error marked as cancelled, not with a value.
    const auto joined = test::run(reporter.join());
    ASSERT_FALSE(joined);
    EXPECT_TRUE(joined.error().is_cancelled());
    // A whole further period passes after the abort, so a reporter that had survived would have
    // sent by now.
    clock.advance(kProgressRepeat);
    EXPECT_TRUE(drain().empty());
}

class BenchCompletion : public testing::Test {
protected:
    std::shared_ptr<ModuleContext> make_context(OutboundSender outbound) {
        auto c = std::make_shared<ModuleContext>();
        c->worker_id = "node-1";
        c->outbound = std::move(outbound);
        c->reconnect = std::make_shared<rt::Notify>();
        // The context holds a plain pointer to the fixture's clock, so it must not be used after
        // the fixture is gone.
        c->clock = &clock;
        c->executor = test::test_runtime().executor();
        return c;
    }

    rt::ManualClock clock;
    const BenchRun run{7, 70, "chat", std::nullopt, std::nullopt};
};

TEST_F(BenchCompletion, WaitsForRoomInTheQueueAndCarriesTheNodeIdOfTheContext) {
    auto [tx, rx] = make_outbound_queue(1);
    // The sender is copied into the context, so the test keeps its own to fill the queue, and both
    // feed the same receiver.
    auto context = make_context(tx);
    ASSERT_TRUE(tx.try_push(WsMessage{"worker:filler", std::nullopt, nullptr, 0}));

    const BenchOutcome outcome = BenchFailed{BenchFailureKind::Cancelled, std::nullopt, "Benchmark cancelled", {}};
    auto sending = rt::spawn(context->executor, send_bench_complete(*context, run, 1500ms, std::nullopt, outcome));
    // A full queue is waited on, not dropped at once as progress is.
    ASSERT_TRUE(rt_test::eventually([&] { return clock.sleepers() == 1; }));
    // Taking the filler frees the slot. The clock is never advanced in this test, so only that
    // room can let the waiting send finish.
    EXPECT_EQ(test::run(rx.recv())->type, "worker:filler");
    // Two results are nested here: the outer one says the task ended normally, the inner bool says
    // the completion was queued.
    const auto sent = test::run(sending.join());
    ASSERT_TRUE(sent);
    EXPECT_TRUE(*sent);
    const auto message = test::run(rx.recv());
    ASSERT_TRUE(message);
    EXPECT_EQ(message->type, kCompleteEventType);
    EXPECT_EQ(json::to_compact(message->payload),
              R"({"nodeId":"node-1","benchmarkId":7,"resultId":70,"durationSeconds":1.5,"status":"failed",)"
              R"("failureKind":"cancelled","error":"Benchmark cancelled"})");

    ASSERT_TRUE(test::run(send_bench_not_run(*context, run, "the engine container is gone")));
    EXPECT_EQ(json::to_compact(test::run(rx.recv())->payload),
              R"({"nodeId":"node-1","benchmarkId":7,"resultId":70,"status":"failed","failureKind":"infrastructure",)"
              R"("notRun":true,"durationSeconds":0.0,)"
              R"("error":"engine session ended before this profile ran: the engine container is gone"})");
}

TEST_F(BenchCompletion, ACompletionThatFindsNoRoomIsLostAndTheSessionReconnects) {
    auto [tx, rx] = make_outbound_queue(1);
    auto context = make_context(tx);
    ASSERT_TRUE(tx.try_push(WsMessage{"worker:filler", std::nullopt, nullptr, 0}));

    test::LogCapture log;
    const BenchOutcome outcome = BenchOom{std::nullopt, "Inference container OOM-killed", std::nullopt};
    auto sending = rt::spawn(context->executor, send_bench_complete(*context, run, 1s, std::nullopt, outcome));
    ASSERT_TRUE(rt_test::eventually([&] { return clock.sleepers() == 1; }));
    // Two seconds outlast the time the send is willing to wait for room, and the filler is still
    // in the only slot.
    clock.advance(2s);
    const auto sent = test::run(sending.join());
    ASSERT_TRUE(sent);
    EXPECT_FALSE(*sent);
    const std::string logged = log.take();
    EXPECT_NE(logged.find(kTerminalEventDropped), std::string::npos) << logged;
    EXPECT_NE(logged.find(kCompleteEventType), std::string::npos) << logged;
    // The one message left is the filler; the completion was not queued behind it.
    EXPECT_EQ(rx.size(), 1u);
    // Returns only if losing the completion signalled a reconnect; the signal came before this
    // wait and still counts.
    test::run(context->reconnect->notified());

    // Neither does a not-run completion once the queue's writer has gone.
    { auto gone = std::move(rx); }
    // With the receiver destroyed, the send has to fail at once: nobody advances the clock here to
    // end a wait.
    EXPECT_FALSE(test::run(send_bench_not_run(*context, run, "x")));
    test::run(context->reconnect->notified());
}

}  // namespace
}  // namespace corvane::bench
