/*
 * Follows activity messages from a reporter to the outbound queue and checks when they are sent
 * and what they contain. The fixture joins a module context to a real queue and a manual clock, so
 * the throttle is driven by advancing time and the result is read by draining the receiver. Byte
 * progress waits for its one-second window, whereas phases and clears go out at once. A full queue
 * costs a message and leaves a warning in the log.
 */
#include "framework/activity.h"

#include <gtest/gtest.h>

#include "fixtures/log_capture.h"
#include "fixtures/runtime.h"
#include "json/write.h"

namespace corvane {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// The context keeps a raw pointer to the clock. The clock is declared before it and is therefore
// destroyed after it.
class ActivityTest : public testing::Test {
protected:
    ActivityTest() {
        auto [tx, rx] = make_outbound_queue();
        receiver.emplace(std::move(rx));
        context.worker_id = "node-1";
        context.outbound = tx;
        context.clock = &clock;
    }

    // Checking size() before each recv() keeps block_on from waiting on an empty queue, so a test
    // can also assert that nothing was sent. Activity messages are events, hence no request id.
    std::vector<bj::value> drain() {
        std::vector<bj::value> out;
        while (receiver->size() > 0) {
            auto m = runtime->block_on(receiver->recv());
            EXPECT_EQ(m->type, kActivityType);
            EXPECT_FALSE(m->request_id);
            out.push_back(std::move(m->payload));
        }
        return out;
    }

    std::unique_ptr<rt::Runtime> runtime = test::make_runtime(1);
    rt::ManualClock clock;
    ModuleContext context;
    std::optional<OutboundReceiver> receiver;
};

// The byte argument is an increment, not a running total: 0 + 40 + 10 + 10 gives the 60 reported
// after one second. At 999 ms nothing may be sent, but those bytes must still count in the next
// message.
TEST_F(ActivityTest, ByteProgressIsThrottledToOncePerSecondAndCappedAtTheTotal) {
    auto reporter = activity_reporter_for_model(context, "op-1", "org/model");
    reporter.add_bytes("copying", 0, 100);
    reporter.add_bytes("copying", 40, 100);
    clock.advance(999ms);
    reporter.add_bytes("copying", 10, 100);
    EXPECT_TRUE(drain().empty());

    clock.advance(1ms);
    reporter.add_bytes("copying", 10, 100);
    auto first = drain();
    ASSERT_EQ(first.size(), 1u);
    const auto& a = first[0].at("activity");
    EXPECT_EQ(first[0].at("nodeId"), "node-1");
    EXPECT_EQ(first[0].at("operationId"), "op-1");
    EXPECT_EQ(a.at("kind"), "model");
    EXPECT_EQ(a.at("name"), "org/model");
    EXPECT_EQ(a.at("detail"), "copying");
    EXPECT_EQ(a.at("totalBytes"), 100);
    EXPECT_EQ(a.at("transferredBytes"), 60);
    EXPECT_EQ(a.at("bytesPerSecond"), 60);

    // Ten seconds of steady copying: about one message a second, never
    // decreasing, never above the total although far more bytes arrive.
    std::uint64_t last = 60;
    // 100 steps of 100 ms add 700 bytes to the 60 already counted. After the first further second
    // the sum would be 130, so the cap of 100 already applies to the first of these messages.
    for (int i = 0; i < 100; ++i) {
        clock.advance(100ms);
        reporter.add_bytes("copying", 7, 100);
    }
    const auto later = drain();
    EXPECT_LE(later.size(), 10u);
    EXPECT_GE(later.size(), 9u);
    for (const auto& m : later) {
        const auto transferred = m.at("activity").at("transferredBytes").to_number<std::uint64_t>();
        EXPECT_GE(transferred, last);
        EXPECT_LE(transferred, 100u);
        last = transferred;
    }
    EXPECT_EQ(last, 100u);
}

// Two time spans are kept apart: the throttle restarts with the phase at 500 ms, while the byte
// count and the rate go back to creation. Progress is next due at 1500 ms with 500 + 100 + 400 =
// 1000 bytes, and 1000 / 1.5 s truncates to 666.
TEST_F(ActivityTest, PhaseSendsAtOnceAndRestartsOnlyTheThrottle) {
    auto reporter = activity_reporter_new(context, "op-2", "image", "reg/img:1");
    clock.advance(500ms);
    reporter.add_bytes("pulling", 500, 10'000);
    reporter.emit_phase("extracting");
    auto phase = drain();
    ASSERT_EQ(phase.size(), 1u);
    const auto& activity = phase[0].at("activity");
    // updatedAt is taken from the message itself, so the comparison checks its position and
    // integer form but not its value. It also shows that a phase carries no byte counts, even with
    // 500 bytes pending.
    EXPECT_EQ(json::to_compact(activity), R"({"kind":"image","name":"reg/img:1","detail":"extracting","updatedAt":)" +
                                              std::to_string(activity.at("updatedAt").as_int64()) + "}");

    clock.advance(500ms);
    reporter.add_bytes("pulling", 100, 10'000);  // a second after creation, not after the phase
    EXPECT_TRUE(drain().empty());

    clock.advance(500ms);
    reporter.add_bytes("pulling", 400, 10'000);
    auto progress = drain();
    ASSERT_EQ(progress.size(), 1u);
    // The rate covers the whole window since creation, truncated.
    EXPECT_EQ(progress[0].at("activity").at("bytesPerSecond"), 666);
    EXPECT_EQ(progress[0].at("activity").at("transferredBytes"), 1000);
}

TEST_F(ActivityTest, ClearSendsNullActivityAndFullQueueDropsWithEachWarning) {
    activity_clear(context, "op-9");
    auto cleared = drain();
    ASSERT_EQ(cleared.size(), 1u);
    EXPECT_EQ(json::to_compact(cleared[0]), R"({"nodeId":"node-1","operationId":"op-9","activity":null})");

    // The filler takes the only slot, so later sends are refused. rx stays in scope because
    // dropping the receiver would close the queue, and the refusal would then have another cause
    // than fullness.
    auto [tx, rx] = make_outbound_queue(1);
    ASSERT_TRUE(tx.try_push(WsMessage{"worker:filler", std::nullopt, nullptr, 0}));
    context.outbound = tx;
    test::LogCapture log;
    auto reporter = activity_reporter_for_model(context, "op", "m");
    reporter.emit_phase("p");
    const std::string event_warning = log.take();
    EXPECT_NE(event_warning.find(kActivityFullWarning), std::string::npos) << event_warning;

    // The reporter and activity_clear log different warnings; the second also names the message
    // type.
    test::LogCapture log2;
    activity_clear(context, "op");
    const std::string message_warning = log2.take();
    EXPECT_NE(message_warning.find(kOutboundFullWarning), std::string::npos) << message_warning;
    EXPECT_NE(message_warning.find("worker:activity"), std::string::npos) << message_warning;
    // Only the filler is left: the refused messages were dropped, not kept waiting.
    EXPECT_EQ(rx.size(), 1u);
}

// Unset members such as detail and bytesPerSecond must have no key at all, and the first file has
// no "source" for the same reason. The activity member of the message is the exception: it is
// written as null, which is how a cleared activity is told.
TEST(ActivityJson, OptionalMembersLeftOutNeverNull) {
    Activity a;
    a.kind = "model";
    a.name = "o/m";
    a.root_sha256 = "ab";
    a.sources = std::vector<ActivitySource>{{"peer", 2, 10}};
    a.total_bytes = 10;
    a.files =
        std::vector<ActivityFile>{{"w.bin", 10, 4, std::nullopt, "transferring"}, {"c.json", 1, 1, "origin", "done"}};
    a.updated_at = 7;
    EXPECT_EQ(json::to_compact(activity_to_json(a)),
              R"({"kind":"model","name":"o/m","rootSha256":"ab","sources":[{"source":"peer","files":2,"bytes":10}],)"
              R"("totalBytes":10,"files":[{"path":"w.bin","sizeBytes":10,"receivedBytes":4,"state":"transferring"},)"
              R"({"path":"c.json","sizeBytes":1,"receivedBytes":1,"source":"origin","state":"done"}],"updatedAt":7})");
    EXPECT_EQ(json::to_compact(activity_message_to_json({"n", std::nullopt, std::nullopt})),
              R"({"nodeId":"n","activity":null})");
}

}  // namespace
}  // namespace corvane
