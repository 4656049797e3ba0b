/*
 * Drives the websocket writer task and the bounded outbound queue that feeds it. Tests queue
 * messages through a sender, the writer encodes them into frames and hands them to a fake sink,
 * and a manual clock decides when pings and write limits fall due. The sink's hold and fail
 * switches imitate a stuck or broken socket. Tests wait until the writer has reached a known point
 * before they advance the clock or let a write go on. The queue tests at the end work without a
 * writer and look at capacity, closing and the count of responses taken.
 */
#include "framework/outbound.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "fixtures/log_capture.h"
#include "fixtures/wait.h"
#include "framework/module.h"
#include "rt/notify.h"
#include "rt/rt_test_support.h"
#include "rt/task.h"

namespace corvane {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;
using rt_test::eventually;

// Stands for a ping in the recorded frames, so that the order of pings and messages can be
// compared in one list.
constexpr std::string_view kPing = "<ping>";

// Records frames; while `hold` is set a send waits until released (or
// cancelled), standing in for a socket that cannot take more bytes.
class FakeSink final : public FrameSink {
public:
    asio::awaitable<std::expected<void, std::string>> send_text(std::string text) override {
        co_return co_await deliver(std::move(text));
    }
    asio::awaitable<std::expected<void, std::string>> send_ping() override {
        co_return co_await deliver(std::string(kPing));
    }

    std::vector<std::string> frames() {
        // Returns a copy made under the lock, because the writer may be appending on a runtime
        // thread at the same moment.
        std::lock_guard lock(mutex_);
        return frames_;
    }

    std::atomic<bool> hold{false};
    std::atomic<bool> fail{false};
    // The number of sends waiting at this moment. Tests wait for 1 to know that the writer is
    // stuck inside a write.
    std::atomic<int> held{0};
    rt::Notify release;

private:
    asio::awaitable<std::expected<void, std::string>> deliver(std::string frame) {
        // hold is read once, on entry. Clearing it does not free a send that is already waiting;
        // that takes a notification on release as well.
        if (hold) {
            ++held;
            co_await release.notified();
            --held;
        }
        // Checked after the wait, so a send that was held can still be made to fail.
        if (fail) co_return std::unexpected(std::string("broken pipe"));
        std::lock_guard lock(mutex_);
        frames_.push_back(std::move(frame));
        co_return std::expected<void, std::string>{};
    }
    std::mutex mutex_;
    std::vector<std::string> frames_;
};

// The fixed timestamp makes encoding repeatable, so frame_of gives the very text that the writer
// produces for the same type.
WsMessage message(std::string type) { return WsMessage{std::move(type), std::nullopt, nullptr, 1}; }

std::string frame_of(const std::string& type) { return encode_ws_message(message(type)); }

// The sink cannot be copied, so the writer works on the fixture's own. Each test therefore joins
// its writer before it ends.
class WriterTest : public testing::Test {
protected:
    std::unique_ptr<rt::Runtime> runtime = rt_test::make_runtime(2);
    rt::ManualClock clock;
    FakeSink sink;
};

TEST_F(WriterTest, PingsEveryPeriodAndPingGoesBeforeAMessageReadyAtTheSameTime) {
    auto [tx, rx] = make_outbound_queue();
    auto writer = rt::spawn(runtime->executor(), ws_writer_task(sink, std::move(rx), 10s, clock));
    // One sleeper means that the writer has started its ping period. Time advanced before that
    // would not count towards the first ping.
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));

    ASSERT_EQ(try_queue_event(tx, message("worker:a")), QueueOutcome::Queued);
    ASSERT_TRUE(eventually([&] { return sink.frames().size() == 1; }));
    clock.advance(10s);
    ASSERT_TRUE(eventually([&] { return sink.frames().size() == 2; }));

    // While a write is stuck, a tick falls due and another message arrives.
    sink.hold = true;
    ASSERT_EQ(try_queue_event(tx, message("worker:b")), QueueOutcome::Queued);
    ASSERT_TRUE(eventually([&] { return sink.held == 1; }));
    // The clock now stands at 20s with the second ping due and "worker:b" still stuck. Once it is
    // released, the ping and "worker:c" are both ready, and the ping has to go first.
    clock.advance(10s);
    ASSERT_EQ(try_queue_event(tx, message("worker:c")), QueueOutcome::Queued);
    // Cleared before the notification, so that the ping and the message after the freed write do
    // not stop at the sink again.
    sink.hold = false;
    sink.release.notify_one();

    ASSERT_TRUE(eventually([&] { return sink.frames().size() == 5; }));
    const std::vector<std::string> expected{frame_of("worker:a"), std::string(kPing), frame_of("worker:b"),
                                            std::string(kPing), frame_of("worker:c")};
    EXPECT_EQ(sink.frames(), expected);

    // Dropping the last sender closes the queue, which ends the writer quietly.
    test::LogCapture log;
    { auto gone = std::move(tx); }
    EXPECT_TRUE(runtime->block_on(writer.join()).has_value());
    EXPECT_EQ(log.take(), "");
}

TEST_F(WriterTest, StalledWriteEndsTheWriterAfterThreePeriodsAndLaterPushesAreDroppedQuietly) {
    auto [tx, rx] = make_outbound_queue();
    test::LogCapture log;
    auto writer = rt::spawn(runtime->executor(), ws_writer_task(sink, std::move(rx), 10s, clock));
    sink.hold = true;
    ASSERT_EQ(try_queue_event(tx, message("worker:a")), QueueOutcome::Queued);
    // The held write and its time limit are both waiting.
    ASSERT_TRUE(eventually([&] { return sink.held == 1 && clock.sleepers() == 1; }));
    // Three periods of 10s make 30s. The held write is never released, so the time limit is what
    // ends the writer.
    clock.advance(30s);
    EXPECT_TRUE(runtime->block_on(writer.join()).has_value());

    // The writer has ended and its receiver is gone, so the queue reports Closed, and a closed
    // queue logs no warning about being full.
    EXPECT_EQ(try_queue_event(tx, message("worker:late")), QueueOutcome::Closed);
    const std::string logged = log.take();
    EXPECT_NE(logged.find(kWriterFailedWarning), std::string::npos) << logged;
    EXPECT_EQ(logged.find(kOutboundFullWarning), std::string::npos) << logged;
    EXPECT_TRUE(sink.frames().empty());
}

TEST_F(WriterTest, ClosingTheQueueStillDeliversWhatIsQueuedThenEndsTheWriterSilently) {
    auto [tx, rx] = make_outbound_queue();
    auto kept = tx;  // other senders still hold the queue open
    test::LogCapture log;
    sink.hold = true;
    auto writer = rt::spawn(runtime->executor(), ws_writer_task(sink, std::move(rx), 10s, clock));
    ASSERT_EQ(try_queue_event(tx, message("worker:a")), QueueOutcome::Queued);
    ASSERT_EQ(try_queue_event(tx, message("worker:b")), QueueOutcome::Queued);
    // At this point "worker:a" is inside the sink and "worker:b" still in the queue, so the close
    // below meets both a running write and a waiting message.
    ASSERT_TRUE(eventually([&] { return sink.held == 1; }));
    tx.close();
    // Closing through one sender closes the queue for its copies too.
    EXPECT_TRUE(kept.is_closed());
    EXPECT_EQ(try_queue_event(kept, message("worker:late")), QueueOutcome::Closed);
    sink.hold = false;
    sink.release.notify_one();
    EXPECT_TRUE(runtime->block_on(writer.join()).has_value());
    EXPECT_EQ(sink.frames(), (std::vector<std::string>{frame_of("worker:a"), frame_of("worker:b")}));
    EXPECT_EQ(log.take(), "");
}

TEST_F(WriterTest, FailedWriteEndsTheWriterWithTheWarning) {
    auto [tx, rx] = make_outbound_queue();
    test::LogCapture log;
    sink.fail = true;
    auto writer = rt::spawn(runtime->executor(), ws_writer_task(sink, std::move(rx), 10s, clock));
    ASSERT_EQ(try_queue_event(tx, message("worker:a")), QueueOutcome::Queued);
    EXPECT_TRUE(runtime->block_on(writer.join()).has_value());
    EXPECT_NE(log.take().find(kWriterFailedWarning), std::string::npos);
}

TEST_F(WriterTest, MessageThatCannotBeAFrameIsDroppedAndAResponseBecomesItsFailure) {
    auto [tx, rx] = make_outbound_queue();
    test::LogCapture log;
    auto writer = rt::spawn(runtime->executor(), ws_writer_task(sink, std::move(rx), 10s, clock));
    // The byte 0xff cannot occur in valid UTF-8, so this payload has no JSON text form. An event
    // has nobody waiting for it and is simply dropped.
    ASSERT_EQ(try_queue_event(tx, WsMessage{"worker:images", std::nullopt, bj::object{{"name", "\xff"}}, 1}),
              QueueOutcome::Queued);
    // A response still ends its command: its requestId stays, its data goes.
    const bj::object response{{"requestId", "r-1"}, {"success", true}, {"data", bj::array{"ok", "\xff"}}};
    ASSERT_EQ(try_queue_event(tx, WsMessage{"worker:command_response", std::nullopt, response, 2}),
              QueueOutcome::Queued);
    // One whose requestId is the fault cannot name it.
    const bj::object unnamed{{"requestId", "\xff"}, {"success", false}, {"error", "x"}};
    ASSERT_EQ(try_queue_event(tx, WsMessage{"worker:command_response", std::nullopt, unnamed, 3}),
              QueueOutcome::Queued);
    ASSERT_EQ(try_queue_event(tx, message("worker:after")), QueueOutcome::Queued);
    // Four messages give three frames: the event gives none, and each of the two responses gives
    // one failure frame that keeps its own timestamp, 2 or 3.
    ASSERT_TRUE(eventually([&] { return sink.frames().size() == 3; }));

    const std::string why =
        R"("error":"response could not be serialised: payload holds text that is not valid UTF-8"})";
    const std::vector<std::string> expected{
        R"({"type":"worker:command_response","payload":{"requestId":"r-1","success":false,)" + why +
            R"(,"timestamp":2})",
        R"({"type":"worker:command_response","payload":{"requestId":null,"success":false,)" + why +
            R"(,"timestamp":3})",
        frame_of("worker:after")};
    EXPECT_EQ(sink.frames(), expected);
    { auto gone = std::move(tx); }
    EXPECT_TRUE(runtime->block_on(writer.join()).has_value());
    const std::string logged = log.take();
    EXPECT_NE(logged.find("outbound message cannot be serialised — dropping it"), std::string::npos) << logged;
    EXPECT_NE(logged.find("worker:images"), std::string::npos) << logged;
    EXPECT_NE(logged.find("command response cannot be serialised — answering with its failure"), std::string::npos)
        << logged;
    // A message that cannot be encoded is no write failure: the writer carries on and still sends
    // "worker:after".
    EXPECT_EQ(logged.find(kWriterFailedWarning), std::string::npos) << logged;
}

TEST(OutboundQueue, FullQueueDropsWithWarningNamingTheEventClosedQueueDropsQuietly) {
    auto [tx, rx] = make_outbound_queue();
    for (std::size_t i = 0; i < kOutboundCapacity; ++i)
        ASSERT_EQ(try_queue_event(tx, message("worker:fill")), QueueOutcome::Queued);
    {
        test::LogCapture log;
        EXPECT_EQ(try_queue_event(tx, message("worker:gpu_stats")), QueueOutcome::Full);
        const std::string logged = log.take();
        EXPECT_NE(logged.find(kOutboundFullWarning), std::string::npos);
        EXPECT_NE(logged.find("worker:gpu_stats"), std::string::npos);
    }
    // The size is unchanged, so it was the new message that was dropped and not an older one.
    EXPECT_EQ(rx.size(), kOutboundCapacity);
    EXPECT_FALSE(tx.is_closed()) << "a full queue is not a closed one";
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    // A sender made without a queue counts as closed, so pushing to it is as quiet as pushing
    // after the receiver has gone.
    EXPECT_TRUE(OutboundSender{}.is_closed());
    test::LogCapture log;
    EXPECT_EQ(try_queue_event(tx, message("worker:x")), QueueOutcome::Closed);
    EXPECT_EQ(try_queue_event(OutboundSender{}, message("worker:x")), QueueOutcome::Closed);
    EXPECT_EQ(log.take(), "");
}

TEST(OutboundQueue, ResponseCountTellsWhenAReplyHasLeftTheQueue) {
    auto runtime = rt_test::make_runtime(2);
    auto [tx, rx] = make_outbound_queue(8);
    ASSERT_EQ(try_queue_event(tx, message(std::string(kCommandResponseType))), QueueOutcome::Queued);
    const std::uint64_t before = tx.command_responses_queued();
    EXPECT_EQ(before, 1u);
    std::atomic<bool> left{false};
    // The sender and the count are parameters, not captures, because a coroutine keeps copies of
    // its parameters in its frame but reaches captures through the lambda object.
    auto watcher = [](OutboundSender sender, std::uint64_t queued_before,
                      std::atomic<bool>& flag) -> asio::awaitable<void> {
        auto taken = sender.command_responses_taken(queued_before);
        co_await std::move(taken);
        flag = true;
    };
    auto task = rt::spawn(runtime->executor(), watcher(tx, before, left));
    // Taking the response queued before the count, and events, proves nothing.
    ASSERT_EQ(try_queue_event(tx, message("worker:gpu_stats")), QueueOutcome::Queued);
    // These two calls take the first response and the event. One response has then been taken,
    // which is not more than the 1 queued before, so the watcher keeps waiting.
    ASSERT_TRUE(runtime->block_on(rx.recv()));
    ASSERT_TRUE(runtime->block_on(rx.recv()));
    // The reply is queued after an event: both must leave.
    ASSERT_EQ(try_queue_event(tx, message("worker:gpu_stats")), QueueOutcome::Queued);
    ASSERT_EQ(try_queue_event(tx, message(std::string(kCommandResponseType))), QueueOutcome::Queued);
    EXPECT_EQ(tx.command_responses_queued(), 2u);
    ASSERT_TRUE(runtime->block_on(rx.recv()));
    // That something does not happen cannot be waited for, so the watcher gets a short time in
    // which a wrong wake-up would show.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(left.load()) << "the reply is still queued";
    // This takes the second response. Two taken is more than the 1 counted before, which ends the
    // watcher's wait.
    ASSERT_TRUE(runtime->block_on(rx.recv()));
    EXPECT_TRUE(runtime->block_on(task.join()));
    EXPECT_TRUE(left.load());
    EXPECT_EQ(OutboundSender{}.command_responses_queued(), 0u);
}

TEST(OutboundQueue, AReceiverMovedOverAnotherCountsForTheQueueItNowReads) {
    auto runtime = rt_test::make_runtime(2);
    auto [old_tx, rx] = make_outbound_queue(8);
    auto [tx, other_rx] = make_outbound_queue(8);
    rx = std::move(other_rx);
    // The queue the receiver read before has lost its writer.
    EXPECT_TRUE(old_tx.is_closed());
    ASSERT_EQ(try_queue_event(tx, message(std::string(kCommandResponseType))), QueueOutcome::Queued);
    std::atomic<bool> left{false};
    auto watcher = [](OutboundSender sender, std::atomic<bool>& flag) -> asio::awaitable<void> {
        // With a count of 0, the first response taken from this queue is enough to end the wait.
        auto taken = sender.command_responses_taken(0);
        co_await std::move(taken);
        flag = true;
    };
    auto task = rt::spawn(runtime->executor(), watcher(tx, left));
    ASSERT_TRUE(runtime->block_on(rx.recv()));
    // The reply left through the moved receiver, so its own queue knows.
    EXPECT_TRUE(test::wait_until([&] { return left.load(); }, "the reply counted as taken", std::chrono::seconds(5)));
    // Stops a watcher that is still waiting when the check above fails, as it holds a reference to
    // the local flag.
    task.abort();
}

}  // namespace
}  // namespace corvane
