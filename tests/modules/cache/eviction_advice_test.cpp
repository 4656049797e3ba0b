/*
 * Follows a request for eviction advice from the outbound queue to its answer or timeout. A
 * spawned request registers a waiter under a fresh id, queues a message carrying that id, and
 * sleeps on the context's clock. The tests read the id from the message, then either deliver an
 * answer under it or advance the manual clock. The registry of waiters is shared by the whole
 * process, so each test has to end with its own entries gone. A timeout and an empty answer both
 * give an empty reply.
 */
#include "modules/cache/eviction_advice.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/runtime.h"
#include "json/write.h"
#include "rt/rt_test_support.h"
#include "rt/task.h"

namespace corvane::cache {
namespace {

// In milliseconds; the same digits appear inside the request ids.
constexpr std::int64_t kNow = 1'700'000'000'123;

// The context holds the address of this fixture's clock, so a request still running after the test
// would use a dead object. Each test therefore joins the tasks it spawns.
class EvictionAdvice : public testing::Test {
protected:
    // The capacity is a parameter so that a derived fixture can make a queue that one message
    // fills.
    explicit EvictionAdvice(std::size_t capacity = 8) {
        auto [tx, rx] = make_outbound_queue(capacity);
        receiver.emplace(std::move(rx));
        auto c = std::make_shared<ModuleContext>();
        c->worker_id = "node-7";
        c->outbound = std::move(tx);
        c->clock = &clock;
        c->executor = test::test_runtime().executor();
        context = std::move(c);
    }

    // Only starts the request. It runs on the executor at its own pace, so a test has to wait for
    // the message or for the sleeping clock before acting on it.
    rt::JoinHandle<EvictionAdviceReply> ask(std::vector<EvictionCandidate> candidates = {}) {
        return rt::spawn(context->executor, request_eviction_advice(context, "disk-0", 1.25, std::move(candidates),
                                                                    kEvictionAdviceTimeout));
    }
    // Takes the message off the queue, so two calls return the messages of two requests.
    WsMessage sent() {
        EXPECT_TRUE(rt::test::eventually([&] { return receiver->size() > 0; }));
        return *test::run(receiver->recv());
    }
    static std::size_t waiting() { return (*eviction_advice_registry().lock())->size(); }
    // A task that gave no result is recorded as a failure and yields an empty reply, so the caller
    // can go on.
    static EvictionAdviceReply joined(rt::JoinHandle<EvictionAdviceReply>& task) {
        auto result = test::run(task.join());
        EXPECT_TRUE(result);
        return result ? *result : EvictionAdviceReply{};
    }

    rt::ManualClock clock{kNow};
    std::optional<OutboundReceiver> receiver;
    std::shared_ptr<const ModuleContext> context;
};

TEST_F(EvictionAdvice, RequestCarriesCandidatesAndTheAnswerReturnsAtOnce) {
    auto task = ask({{"org/a", "main", 3.5, 1700000000.0, true}, {"org/b", std::nullopt, 0.5, 0.0, false}});
    const WsMessage request = sent();
    EXPECT_EQ(request.type, "worker:eviction_advice_request");
    EXPECT_FALSE(request.request_id);
    const std::string id(request.payload.at("requestId").as_string());
    EXPECT_TRUE(id.starts_with("node-7-1700000000123-")) << id;
    // Comparing the text pins the key order and the number format, and shows that a candidate
    // without a revision has no such key instead of a null.
    EXPECT_EQ(json::to_compact(request.payload),
              R"({"requestId":")" + id +
                  R"(","diskId":"disk-0","neededGb":1.25,"candidates":[)"
                  R"({"hfRepo":"org/a","revision":"main","sizeGb":3.5,"lastUsedAt":1700000000.0,"owned":true},)"
                  R"({"hfRepo":"org/b","sizeGb":0.5,"lastUsedAt":0.0,"owned":false}]})");

    // The answer lists the candidates in the opposite order to the request, and the reply must
    // keep the answer's order.
    ASSERT_TRUE(eviction_advice_deliver(id, {{"org/b", std::nullopt}, {"org/a", "main"}}));
    const auto allowed = joined(task);
    ASSERT_EQ(allowed.size(), 2u);
    EXPECT_EQ(allowed[0].hf_repo, "org/b");
    EXPECT_EQ(allowed[1].revision, std::optional<std::string>("main"));
    // Answered once: a second answer finds nobody.
    EXPECT_FALSE(eviction_advice_deliver(id, {}));
    EXPECT_EQ(waiting(), 0u);
}

TEST_F(EvictionAdvice, EmptyAnswerEndsTheWaitWithoutTheTimeout) {
    auto task = ask();
    const std::string id(sent().payload.at("requestId").as_string());
    ASSERT_TRUE(eviction_advice_deliver(id, {}));
    EXPECT_TRUE(joined(task).empty());
    // The answer must also end the timeout sleep, or a sleeper would remain on the clock.
    EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(EvictionAdvice, NoAnswerWaitsFifteenSecondsThenALateAnswerChangesNothing) {
    auto task = ask();
    const std::string id(sent().payload.at("requestId").as_string());
    // Advancing before the task sleeps would start its timeout from the later time, and the steps
    // below would fall short.
    ASSERT_TRUE(rt::test::eventually([&] { return clock.sleepers() == 1; }));
    clock.advance(kEvictionAdviceTimeout - std::chrono::milliseconds(1));
    // One millisecond before the timeout the task must still be asleep.
    ASSERT_TRUE(rt::test::eventually([&] { return clock.sleepers() == 1; }));
    EXPECT_FALSE(task.is_finished());
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(joined(task).empty());
    EXPECT_EQ(waiting(), 0u);
    // The timeout removed the entry, so the late answer finds no waiter.
    EXPECT_FALSE(eviction_advice_deliver(id, {{"org/a", std::nullopt}}));
    EXPECT_FALSE(eviction_advice_deliver("nobody", {}));
}

TEST_F(EvictionAdvice, ConcurrentRequestsInOneMillisecondGetDistinctIds) {
    auto first = ask();
    auto second = ask();
    const std::string a(sent().payload.at("requestId").as_string());
    const std::string b(sent().payload.at("requestId").as_string());
    EXPECT_NE(a, b);
    // The worker id contains a dash itself, so the counter is whatever follows the last one.
    const auto counter = [](const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1)); };
    EXPECT_EQ(a.substr(0, a.rfind('-')), b.substr(0, b.rfind('-')));
    // Either task may have taken its number first. The smaller is subtracted from the larger
    // because the unsigned difference would otherwise wrap.
    EXPECT_EQ(counter(a) > counter(b) ? counter(a) - counter(b) : counter(b) - counter(a), 1u);
    ASSERT_TRUE(eviction_advice_deliver(b, {{"org/b", std::nullopt}}));
    ASSERT_TRUE(eviction_advice_deliver(a, {{"org/a", std::nullopt}}));
    // Which id belongs to which task is unknown, so the two one-entry replies are only counted
    // together.
    EXPECT_EQ(joined(first).size() + joined(second).size(), 2u);
}

TEST_F(EvictionAdvice, AnAbortedRequestLeavesNoEntryBehind) {
    auto task = ask();
    const std::string id(sent().payload.at("requestId").as_string());
    // Once the task sleeps, its entry is registered and the abort hits it in the middle of its
    // wait.
    ASSERT_TRUE(rt::test::eventually([&] { return clock.sleepers() == 1; }));
    EXPECT_EQ(waiting(), 1u);
    task.abort();
    (void)test::run(task.join());
    EXPECT_EQ(waiting(), 0u);
    EXPECT_FALSE(eviction_advice_deliver(id, {}));
}

// One slot is enough for a filler message to make the queue refuse the next one.
class EvictionAdviceFullQueue : public EvictionAdvice {
protected:
    EvictionAdviceFullQueue() : EvictionAdvice(1) {}
};

TEST_F(EvictionAdviceFullQueue, ADroppedOrUnsendableRequestStillWaitsOutItsTimeout) {
    ASSERT_EQ(try_queue_event(context->outbound, WsMessage::event("worker:filler", nullptr)), QueueOutcome::Queued);
    auto dropped = ask();
    // A sleeper shows that the failed send did not end the request early.
    ASSERT_TRUE(rt::test::eventually([&] { return clock.sleepers() == 1; }));
    EXPECT_EQ(waiting(), 1u);
    EXPECT_FALSE(dropped.is_finished());
    clock.advance(kEvictionAdviceTimeout);
    EXPECT_TRUE(joined(dropped).empty());
    // Only the filler is there: the dropped request was not queued later.
    EXPECT_EQ(receiver->size(), 1u);

    // No queue at all (the session is gone): the same.
    auto c = std::make_shared<ModuleContext>(*context);
    // The copy keeps the fixture's clock and executor, so the same advance drives this request
    // too.
    c->outbound = OutboundSender();
    auto orphan = rt::spawn(c->executor, request_eviction_advice(c, "disk-0", 1.0, {}, kEvictionAdviceTimeout));
    ASSERT_TRUE(rt::test::eventually([&] { return clock.sleepers() == 1; }));
    EXPECT_FALSE(orphan.is_finished());
    clock.advance(kEvictionAdviceTimeout);
    EXPECT_TRUE(joined(orphan).empty());
    EXPECT_EQ(waiting(), 0u);
}

}  // namespace
}  // namespace corvane::cache
