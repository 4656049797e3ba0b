/*
 * Drives the sender that moves reports from an ErrorReportQueue to the outbound queue. A pass
 * takes the queued reports, sends them in order with the dropped count on the first, and puts back
 * what the outbound queue refuses. Most checks call a single pass directly on local queues. The
 * last one runs the periodic task on another thread with a manual clock, so it has to wait for the
 * task to fall asleep before it moves time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include <boost/json.hpp>

#include "fixtures/runtime.h"
#include "framework/error_report.h"
#include "framework/module.h"
#include "framework/outbound.h"
#include "rt/task.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using C = ErrorCategory;

// Polls in real time, since the awaited change happens on a runtime thread. ASSERT_LT needs a void
// function and leaves only this helper, so the calling test continues after a timeout.
void eventually(const std::function<bool()>& ready, const char* what) {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!ready()) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "never: " << what;
        std::this_thread::sleep_for(1ms);
    }
}

// An outbound queue with both ends held by the test. The capacity decides how many messages a pass
// can place before it is refused, and resetting the receiver closes the queue.
struct Session {
    explicit Session(std::size_t capacity = 16) {
        auto [tx, rx] = make_outbound_queue(capacity);
        sender = std::move(tx);
        receiver.emplace(std::move(rx));
    }
    // Empties the queue without ever waiting, because recv() is called only while size() is above
    // zero. A second call therefore returns just what was sent since the first.
    std::vector<boost::json::object> received() {
        std::vector<boost::json::object> out;
        while (receiver->size() > 0) {
            auto m = test::run(receiver->recv());
            EXPECT_EQ(m->type, "worker:error_report");
            EXPECT_FALSE(m->request_id);
            out.push_back(m->payload.as_object());
        }
        return out;
    }
    OutboundSender sender;
    std::optional<OutboundReceiver> receiver;
};

// Equality of Boost.JSON objects ignores member order, so the order is compared through this list.
std::vector<std::string> keys(const boost::json::object& o) {
    std::vector<std::string> out;
    for (const auto& kv : o) out.emplace_back(kv.key());
    return out;
}

TEST(ErrorReportSender, OnePassSendsEveryReportInOrderWithTheDroppedCountOnTheFirst) {
    ErrorReportQueue q;
    Session s;
    q.capture(C::HardwareRgb, "RgbError", "no controller", {"a.cpp:1", "b.cpp:2"}, boost::json::object{{"pci", "10de"}});
    q.capture(C::Docker, "DockerError", "ping failed");
    // Requeueing no reports with a count of 4 only raises the dropped count.
    q.requeue({}, 4);
    error_report_send_pass(q, s.sender, "node-7");
    const auto sent = s.received();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(keys(sent[0]), (std::vector<std::string>{"nodeId", "tag", "name", "message", "frames", "context",
                                                       "occurrences", "dropped"}));
    EXPECT_EQ(boost::json::serialize(sent[0]),
              R"({"nodeId":"node-7","tag":"hardware.rgb","name":"RgbError","message":"no controller",)"
              R"("frames":["a.cpp:1","b.cpp:2"],"context":{"pci":"10de"},"occurrences":1,"dropped":4})");
    EXPECT_EQ(keys(sent[1]),
              (std::vector<std::string>{"nodeId", "tag", "name", "message", "frames", "occurrences", "dropped"}))
        << "no context, no key";
    // The count travels once per pass; repeating it here would make the receiver add it twice.
    EXPECT_EQ(sent[1].at("dropped"), 0);
    EXPECT_EQ(q.dropped(), 0u);
    EXPECT_TRUE(q.snapshot()->empty());

    error_report_send_pass(q, s.sender, "node-7");
    EXPECT_TRUE(s.received().empty()) << "an empty queue sends nothing";
}

TEST(ErrorReportSender, EvictionsAndClampedExcessTravelInTheDroppedCount) {
    ErrorReportQueue q;
    // Room for more than the 64 reports a full queue holds, so nothing is refused and sent back.
    Session s(128);
    for (int i = 0; i < 5; ++i) q.capture(C::Db, "first", "m");
    // The five "first" captures merge into one report, so these 64 bring the total to 65 and evict
    // it. Its five occurrences become the dropped count.
    for (int i = 1; i < 65; ++i) q.capture(C::Db, "n" + std::to_string(i), "m");
    error_report_send_pass(q, s.sender, "n");
    auto sent = s.received();
    ASSERT_EQ(sent.size(), 64u);
    EXPECT_EQ(sent[0].at("dropped"), 5) << "the evicted report's occurrences";

    // 1,500,000 occurrences are clamped to 1,000,000, and the excess of 500,000 goes out in the
    // same message as dropped.
    q.requeue({ErrorReport{C::Db, "hot", "m", {}, {}, 1'500'000}}, 0);
    error_report_send_pass(q, s.sender, "n");
    sent = s.received();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].at("occurrences"), 1'000'000);
    EXPECT_EQ(sent[0].at("dropped"), 500'000);
}

TEST(ErrorReportSender, RefusedReportsAndTheUnsentCountGoBack) {
    // Full before the pass: nothing is sent, everything stays.
    {
        ErrorReportQueue q;
        Session s(1);
        ASSERT_TRUE(s.sender.try_push(WsMessage::event("worker:other", nullptr)));
        q.capture(C::Db, "a", "m");
        q.capture(C::Db, "b", "m");
        q.requeue({}, 5);
        // The count of 5 must survive together with the reports, as no message was there to carry
        // it.
        error_report_send_pass(q, s.sender, "n");
        EXPECT_EQ(s.receiver->size(), 1u);
        ASSERT_EQ(q.snapshot()->size(), 2u);
        EXPECT_EQ(q.dropped(), 5u);
    }
    // Room for one: the first goes with the count, the rest return without it.
    {
        ErrorReportQueue q;
        Session s(1);
        q.capture(C::Db, "a", "m");
        q.capture(C::Db, "b", "m");
        q.capture(C::Db, "c", "m");
        q.requeue({}, 5);
        error_report_send_pass(q, s.sender, "n");
        const auto sent = s.received();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].at("name"), "a");
        EXPECT_EQ(sent[0].at("dropped"), 5);
        const auto left = *q.snapshot();
        ASSERT_EQ(left.size(), 2u);
        EXPECT_EQ(left[0].name, "b");
        // The count left with "a", so returning it with "b" and "c" would report the same losses
        // again.
        EXPECT_EQ(q.dropped(), 0u);
    }
    // Closed: the pass does nothing at all.
    {
        ErrorReportQueue q;
        Session s;
        // Dropping the receiver is what closes the sender's end.
        s.receiver.reset();
        ASSERT_TRUE(s.sender.is_closed());
        q.capture(C::Db, "a", "m");
        q.requeue({}, 2);
        error_report_send_pass(q, s.sender, "n");
        EXPECT_EQ(q.snapshot()->size(), 1u);
        EXPECT_EQ(q.dropped(), 2u);
    }
}

TEST(ErrorReportSender, TheTaskPassesAtOnceAndThenEveryThirtySeconds) {
    ErrorReportQueue q;
    Session s;
    rt::ManualClock clock;
    auto context = std::make_shared<ModuleContext>();
    context->worker_id = "w-1";
    context->outbound = s.sender;
    context->clock = &clock;
    // Filed before the task starts, so that the immediate first pass has something to send.
    q.capture(C::Proxy, "first", "m");
    auto task = rt::spawn(test::test_runtime().executor(), error_report_task(context, q));
    eventually([&] { return s.receiver->size() == 1; }, "the first pass at start");
    EXPECT_EQ(s.received().at(0).at("nodeId"), "w-1");

    q.capture(C::Proxy, "second", "m");
    // Time may move only once the task sleeps. If the clock advanced earlier, the 30 seconds would
    // be measured from the later time and the wake-up below would not come.
    eventually([&] { return clock.sleepers() == 1; }, "waiting for the next tick");
    clock.advance(29s);
    eventually([&] { return clock.sleepers() == 1; }, "still waiting");
    EXPECT_EQ(s.receiver->size(), 0u);
    clock.advance(1s);
    eventually([&] { return s.receiver->size() == 1; }, "the pass after 30 s");
    EXPECT_EQ(s.received().at(0).at("name"), "second");
    // The task does not end by itself. Joining it after the abort makes sure it no longer uses the
    // queue and the clock, which are locals of this test.
    task.abort();
    (void)test::run(task.join());
}

}  // namespace
}  // namespace corvane
