// Grant renewal through the controller: requests on the outbound queue,
// answers through the session's dispatcher, time on a manual clock.
#include "modules/staging/grant_refresh.h"

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "connection/dispatcher.h"
#include "fixtures/runtime.h"
#include "framework/module.h"
#include "framework/outbound.h"
#include "json/write.h"
#include "rt/rt_test_support.h"
#include "rt/task.h"

namespace corvane::staging {
namespace {

using Refreshed = std::expected<std::string, std::string>;

// The fixture plays the controller: it owns the receiving end of the outbound queue and feeds
// answers back through the dispatcher. The context keeps a raw pointer to the fixture's clock, so
// a spawned refresh has to be joined before the test body ends.
class GrantRefreshTest : public testing::Test {
protected:
    GrantRefreshTest() {
        auto [tx, rx] = make_outbound_queue(8);
        receiver.emplace(std::move(rx));
        auto ctx = std::make_shared<ModuleContext>();
        ctx->worker_id = "node-7";
        ctx->outbound = tx;
        ctx->reconnect = std::make_shared<rt::Notify>();
        ctx->executor = test::test_runtime().executor();
        ctx->clock = &clock;
        context = ctx;
    }

    // Each target starts out holding "G0", so a test that passes "G0" as the rejected grant is
    // rejecting the current one.
    std::shared_ptr<GrantRefreshTarget> target(std::optional<std::string> repo = {},
                                               std::optional<std::string> revision = {}) {
        return std::make_shared<GrantRefreshTarget>("peer-2", std::string(kGrantKindModels), std::move(repo),
                                                    std::move(revision), "G0");
    }

    // The refresh runs on the shared executor, which leaves the test's own thread free to read the
    // request and answer it.
    rt::JoinHandle<Refreshed> start(std::shared_ptr<GrantRefreshTarget> t, std::string rejected) {
        return rt::spawn(context->executor, refresh_grant(std::move(t), std::move(rejected), context));
    }

    // The next request on the queue.
    WsMessage next_request() {
        auto message = test::run(receiver->recv());
        EXPECT_TRUE(message.has_value());
        return message.value_or(WsMessage{});
    }

    // The payload is pasted into the frame as raw JSON, so it has to be a complete JSON value.
    void answer(std::string_view payload) {
        const std::string frame =
            fmt::format(R"({{"type":"cmd:transfer_grant_refresh_response","payload":{},"timestamp":1}})", payload);
        test::run(dispatch_controller_message(frame, context, nullptr, std::make_shared<SessionCommandTasks>()));
    }

    // There are two layers of result: the outer one says whether the task could be joined, the
    // inner one is the refresh's own grant or error text.
    static Refreshed joined(rt::JoinHandle<Refreshed>& handle) {
        auto result = test::run(handle.join());
        EXPECT_TRUE(result.has_value());
        return result ? std::move(*result) : Refreshed(std::unexpected("join failed"));
    }

    // Counts requests still waiting for an answer. The registry does not hang off the context, so
    // a slot left behind by another test would be counted too.
    std::size_t waiting() { return (*grant_refresh_registry().lock())->size(); }

    rt::ManualClock clock;
    std::optional<OutboundReceiver> receiver;
    std::shared_ptr<const ModuleContext> context;
};

TEST_F(GrantRefreshTest, ConcurrentRejectionsShareOneRequest) {
    auto shared = target("org/m", "abc");
    auto first = start(shared, "G0");
    auto second = start(shared, "G0");
    const WsMessage request = next_request();
    EXPECT_EQ(request.type, kGrantRefreshRequestType);
    EXPECT_FALSE(request.request_id.has_value());
    const auto& payload = request.payload.as_object();
    const std::string id(payload.at("requestId").as_string());
    // Just the prefix is predictable, so the tests take the full id from the request and echo it
    // in their answers.
    EXPECT_TRUE(id.starts_with(fmt::format("node-7-grant-{}-", clock.unix_millis()))) << id;
    EXPECT_EQ(json::to_compact(request.payload),
              fmt::format(R"({{"requestId":"{}","sourceNodeId":"peer-2","kind":"models","hfRepo":"org/m",)"
                          R"("revision":"abc"}})",
                          id));
    // Answering before the second task is parked on the lock would let it start late and find "G1"
    // already there, and the contention would go untested.
    ASSERT_TRUE(rt::test::eventually([&] { return shared->refresh_lock.waiters() == 1; }));

    answer(fmt::format(R"({{"requestId":"{}","grant":"G1"}})", id));
    EXPECT_EQ(joined(first), Refreshed("G1"));
    EXPECT_EQ(joined(second), Refreshed("G1"));
    EXPECT_EQ(read_grant(*shared), "G1");
    // The second caller woke to a grant other than its rejected "G0" and took it, so no second
    // request was queued.
    EXPECT_EQ(receiver->size(), 0u);
    EXPECT_EQ(waiting(), 0u);
}

TEST_F(GrantRefreshTest, TheControllersRefusalIsTheTextAndTheGrantStays) {
    auto t = target();
    auto refreshing = start(t, "G0");
    const WsMessage request = next_request();
    // An absent repository and revision are left out of the payload altogether, not sent as null.
    EXPECT_EQ(json::to_compact(request.payload),
              fmt::format(R"({{"requestId":"{}","sourceNodeId":"peer-2","kind":"models"}})",
                          std::string(request.payload.at("requestId").as_string())));
    answer(fmt::format(R"({{"requestId":"{}","error":"grant revoked"}})",
                       std::string(request.payload.at("requestId").as_string())));
    EXPECT_EQ(joined(refreshing), Refreshed(std::unexpected("grant revoked")));
    EXPECT_EQ(read_grant(*t), "G0");
}

TEST_F(GrantRefreshTest, AMalformedAnswerIsIgnoredUntilTheTimeOutAndALateOneIsDropped) {
    auto t = target();
    auto refreshing = start(t, "G0");
    const std::string id(next_request().payload.at("requestId").as_string());
    // An answer with both a grant and an error is malformed. It must not use up the slot, which is
    // why one request is still waiting afterwards.
    answer(fmt::format(R"({{"requestId":"{}","grant":"G1","error":"E"}})", id));
    EXPECT_EQ(waiting(), 1u);
    // The time-out has to be sleeping on the clock before time moves, or its deadline would be
    // counted from the advanced time and the steps below would fall short.
    ASSERT_TRUE(rt::test::eventually([&] { return clock.sleepers() == 1; }));
    clock.advance(kGrantRefreshTimeout - std::chrono::milliseconds(1));
    EXPECT_FALSE(refreshing.is_finished());
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(joined(refreshing), Refreshed(std::unexpected(std::string(kGrantRefreshTimedOut))));
    EXPECT_EQ(waiting(), 0u);
    // The time-out has already removed the slot, so this well-formed answer finds no one waiting
    // and the stored grant stays "G0".
    answer(fmt::format(R"({{"requestId":"{}","grant":"G1"}})", id));
    EXPECT_EQ(read_grant(*t), "G0");
}

TEST_F(GrantRefreshTest, AGrantRenewedMeanwhileIsReturnedWithoutAsking) {
    auto t = target();
    **t->current.write() = "G5";
    // The stored "G5" differs from the rejected "G0", which shows that someone else has renewed
    // it. Nothing here would answer a request, so the call has to finish by itself.
    EXPECT_EQ(test::run(refresh_grant(t, "G0", context)), Refreshed("G5"));
    EXPECT_EQ(receiver->size(), 0u);
}

TEST_F(GrantRefreshTest, ADroppedSlotIsTheClosedText) {
    auto t = target();
    auto refreshing = start(t, "G0");
    const std::string id(next_request().payload.at("requestId").as_string());
    // The session's registry lets go of the slot without an answer.
    { (void)(*grant_refresh_registry().lock())->erase(id); }
    // The clock is not advanced in this test: losing the slot is enough to end the wait, with a
    // text distinct from the time-out's.
    EXPECT_EQ(joined(refreshing), Refreshed(std::unexpected(std::string(kGrantRefreshClosed))));
}

}  // namespace
}  // namespace corvane::staging
