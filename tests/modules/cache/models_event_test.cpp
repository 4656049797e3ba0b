/*
 * Checks how a change in the model inventory becomes an event, in three steps: the identity key of
 * a record, the diff of two record lists by that key, and the publishing that scans a temporary
 * hub, diffs it against the last snapshot and queues the result. The snapshot is process-wide and
 * is the baseline for the next event, so the fixture empties it before each publishing test.
 * Publishing takes the inventory lock before it reads that baseline, and it drops the event when
 * the outbound queue is full.
 */
#include "modules/cache/models_event.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "fixtures/hub_builder.h"
#include "fixtures/log_capture.h"
#include "fixtures/runtime.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "json/write.h"
#include "modules/cache/inventory.h"
#include "rt/rt_test_support.h"
#include "rt/task.h"

namespace corvane::cache {
namespace {

namespace bj = boost::json;

constexpr std::string_view kRevA = "1111111111111111111111111111111111111111";
constexpr std::string_view kRevB = "2222222222222222222222222222222222222222";

std::vector<bj::object> records(std::string_view json_array) {
    std::vector<bj::object> out;
    // The parsed value has a name because the loop refers to the array inside it; the objects are
    // copied out before it is destroyed.
    const bj::value parsed = bj::parse(json_array);
    for (const auto& v : parsed.as_array()) out.push_back(v.as_object());
    return out;
}

TEST(ModelIdentityKey, JoinsTheFivePartsWithNul) {
    using namespace std::string_literals;
    const auto full = records(R"([{"hfRepo":"org/m","revision":"r1","disk":"extra","sizeGb":1,
        "quants":["Q4_K_M",7,"Q8_0"],"privateMetadata":{"b":1,"a":[true]}}])");
    // The s suffix keeps the embedded NULs; as a plain C string the expected text would end after
    // "org/m". The size is no part of the key, the number among the quants is skipped, and the
    // metadata keeps its key order, b before a.
    EXPECT_EQ(model_identity_key(full[0]), "org/m\0r1\0extra\0Q4_K_M,Q8_0\0{\"b\":1,\"a\":[true]}"s);
    // Parts that are not texts fall back; a null privateMetadata is present.
    const auto odd = records(R"([{"hfRepo":"org/m","revision":null,"disk":3,"quants":"Q4","privateMetadata":null}])");
    EXPECT_EQ(model_identity_key(odd[0]), "org/m\0\0primary\0\0null"s);
    // Without a text hfRepo a record has no identity, whether the field has another type or is
    // absent. The diff below leaves such records out on both sides.
    EXPECT_EQ(model_identity_key(records(R"([{"hfRepo":5}])")[0]), std::nullopt);
    EXPECT_EQ(model_identity_key(records(R"([{"revision":"r1"}])")[0]), std::nullopt);
}

// A record whose key is only in the new list is added, one whose key is only in the old list is
// removed. Since quants and private metadata belong to the key, changing them yields one of each.
// Added records are sent whole, removed ones with just hfRepo, revision and disk, and a list with
// no entries is left out of the payload.
TEST(ModelsEventPayload, DiffsByIdentity) {
    struct Case {
        const char* name;
        const char* reason;
        const char* old_records;
        bool old_truncated;
        const char* new_records;
        bool new_truncated;
        // The compact payload, or empty for no event.
        const char* payload;
    };
    // The reason does not decide whether an event is sent: that takes a difference in the keys or
    // in the truncation flag. It is passed on unchanged, except that "external" becomes "removed"
    // when there are removals and no additions. For duplicates, take the last case: a/b is in both
    // lists and cancels out, while e/f occurs twice with one key, so a single entry with sizeGb 2
    // is sent.
    const Case cases[] = {
        {"identical scans send nothing whatever the reason", "evicted",
         R"([{"hfRepo":"a/b","revision":"r1","disk":"primary"}])", false,
         R"([{"hfRepo":"a/b","revision":"r1","disk":"primary"}])", false, ""},
        {"a size change alone is no change", "imported", R"([{"hfRepo":"a/b","revision":"r1","sizeGb":1.0}])", false,
         R"([{"hfRepo":"a/b","revision":"r1","sizeGb":2.5,"sizeBytes":7}])", false, ""},
        {"an absent disk is the primary disk", "removed", R"([{"hfRepo":"a/b","revision":"r1"}])", false,
         R"([{"hfRepo":"a/b","revision":"r1","disk":"primary"}])", false, ""},
        {"a changed quant list is one removal and one addition", "external",
         R"([{"hfRepo":"a/b","revision":"r1","disk":"primary","quants":["Q4"]}])", false,
         R"([{"hfRepo":"a/b","revision":"r1","disk":"primary","quants":["Q4","Q8"]}])", false,
         R"({"nodeId":"node-1","added":[{"hfRepo":"a/b","revision":"r1","disk":"primary","quants":["Q4","Q8"]}],)"
         R"("removed":[{"hfRepo":"a/b","revision":"r1","disk":"primary"}],"reason":"external","truncated":false})"},
        {"a changed private metadata is one removal and one addition", "imported",
         R"([{"hfRepo":"crvn/x","revision":"r1","privateMetadata":{"v":1}}])", false,
         R"([{"hfRepo":"crvn/x","revision":"r1","privateMetadata":{"v":2}}])", false,
         R"({"nodeId":"node-1","added":[{"hfRepo":"crvn/x","revision":"r1","privateMetadata":{"v":2}}],)"
         R"("removed":[{"hfRepo":"crvn/x","revision":"r1"}],"reason":"imported","truncated":false})"},
        {"external with only a removal is reported as removed", "external",
         R"([{"hfRepo":"a/b","revision":"r1","disk":"extra"},{"hfRepo":"c/d","revision":"r2"}])", false,
         R"([{"hfRepo":"c/d","revision":"r2"}])", false,
         R"({"nodeId":"node-1","removed":[{"hfRepo":"a/b","revision":"r1","disk":"extra"}],)"
         R"("reason":"removed","truncated":false})"},
        {"external with an addition stays external", "external", R"([])", false,
         R"([{"hfRepo":"a/b","revision":"r1"}])", false,
         R"({"nodeId":"node-1","added":[{"hfRepo":"a/b","revision":"r1"}],"reason":"external","truncated":false})"},
        {"the truncation flag alone sends an event", "evicted", R"([{"hfRepo":"a/b"}])", false, R"([{"hfRepo":"a/b"}])",
         true, R"({"nodeId":"node-1","reason":"evicted","truncated":true})"},
        {"a removed record without revision and disk names only its repository", "removed",
         R"([{"hfRepo":"a/b","revision":null,"disk":7}])", false, R"([])", false,
         R"({"nodeId":"node-1","removed":[{"hfRepo":"a/b"}],"reason":"removed","truncated":false})"},
        {"records without a text hfRepo take no part", "external", R"([{"revision":"r1"},{"hfRepo":1}])", false,
         R"([{"hfRepo":null,"revision":"r2"}])", false, ""},
        {"equal identities count once and the last record is the one sent", "imported",
         R"([{"hfRepo":"a/b","revision":"r1"},{"hfRepo":"a/b","revision":"r1","sizeGb":3}])", false,
         R"([{"hfRepo":"a/b","revision":"r1"},{"hfRepo":"e/f","sizeGb":1},{"hfRepo":"e/f","sizeGb":2}])", false,
         R"({"nodeId":"node-1","added":[{"hfRepo":"e/f","sizeGb":2}],"reason":"imported","truncated":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto payload = models_event_payload("node-1", c.reason, records(c.old_records), c.old_truncated,
                                                  records(c.new_records), c.new_truncated);
        // A missing payload is compared as an empty text, which no serialized object can equal, so
        // "no event" and "some event" cannot be confused. The compact text also fixes the order of
        // the fields.
        EXPECT_EQ(payload ? json::to_compact(*payload) : std::string(), c.payload);
    }
}

// Publishing against a real hub under a temp cache root: the events that
// leave and the snapshot they leave behind.
class ModelsEventPublish : public testing::Test {
protected:
    // The environment points the cache and the manifest into the temporary directory. The two
    // variables that are unset could otherwise bring values from the machine running the tests
    // into the scan.
    explicit ModelsEventPublish(std::size_t capacity = 8) {
        env.set("CRVN_CACHE_HOST_PATH", cache_root().string());
        env.set("CRVN_MANIFEST_PATH", (dir.path() / "manifest.json").string());
        env.unset("HF_HOME");
        env.unset("CRVN_MODELS_SHARED_PATH");
        auto [tx, rx] = make_outbound_queue(capacity);
        // The queue is created in the constructor body, so the receiver sits in an optional that
        // is filled here. The sending half moves into the context below.
        receiver.emplace(std::move(rx));
        auto c = std::make_shared<ModuleContext>();
        c->worker_id = "node-1";
        c->manifest_path = dir.path() / "manifest.json";
        c->outbound = std::move(tx);
        c->executor = test::test_runtime().executor();
        context = std::move(c);
        // The snapshot outlives each test. Left as it was, the previous test's records would be
        // the baseline and show up as removals. The lock call returns an optional guard, hence the
        // two dereferences.
        if (auto global = cache::cache_inventory_global_lock()) **global = cache::CacheInventoryGlobal{};
    }

    std::filesystem::path cache_root() const { return dir.path() / "cache"; }
    // The reason is copied into an owned string for the coroutine, which runs to its end before
    // this returns; whatever it queued can be read straight afterwards.
    void publish(std::string_view reason) { test::run(models_event_publish(std::string(reason), context)); }
    // Takes out what is queued now. The size is checked before each receive because receiving from
    // an empty queue would wait. Messages are consumed, so each call returns just the events since
    // the previous one.
    std::vector<WsMessage> sent() {
        std::vector<WsMessage> out;
        while (receiver->size() > 0) out.push_back(*test::run(receiver->recv()));
        return out;
    }

    // Members are destroyed in reverse order: the context with its sender goes first and the
    // directory last, after the environment that refers to it.
    test::TempDir dir;
    test::ScopedEnv env;
    std::optional<OutboundReceiver> receiver;
    std::shared_ptr<const ModuleContext> context;
};

TEST_F(ModelsEventPublish, ReportsEachChangeOnceAgainstTheLastScan) {
    const auto repo = test::write_hub_repo(cache_root(), "org/alpha", kRevA, test::small_model_files());
    publish(kModelsEventImported);
    auto events = sent();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "worker:models_event");
    // The event is sent unasked, so it carries no request id.
    EXPECT_FALSE(events[0].request_id);
    const auto& first = events[0].payload.as_object();
    EXPECT_EQ(first.at("nodeId"), "node-1");
    EXPECT_EQ(first.at("reason"), "imported");
    ASSERT_EQ(first.at("added").as_array().size(), 1u);
    const auto& added = first.at("added").as_array()[0].as_object();
    EXPECT_EQ(added.at("hfRepo"), "org/alpha");
    EXPECT_EQ(added.at("revision"), bj::value(kRevA));
    // The baseline was empty, so nothing can have been removed and the key is absent, not an empty
    // array.
    EXPECT_FALSE(first.contains("removed"));

    // Nothing changed since: no event, even with a reason.
    publish(kModelsEventEvicted);
    EXPECT_TRUE(sent().empty());

    // Another revision of the same repository replaces the record.
    std::filesystem::remove_all(repo.folder);
    // The old folder was deleted first, so the next scan finds revision B alone and the repository
    // counts as one removal and one addition.
    test::write_hub_repo(cache_root(), "org/alpha", kRevB, test::small_model_files());
    publish(kModelsEventExternal);
    events = sent();
    ASSERT_EQ(events.size(), 1u);
    // The reason stays "external" because there is an addition beside the removal.
    EXPECT_EQ(events[0].payload.at("reason"), "external");
    EXPECT_EQ(events[0].payload.at("added").as_array()[0].at("revision"), bj::value(kRevB));
    // Revision A is no longer on disk at this point, so these fields can only come from the
    // snapshot the first publish stored.
    EXPECT_EQ(json::to_compact(events[0].payload.at("removed")),
              R"([{"hfRepo":"org/alpha","revision":")" + std::string(kRevA) + R"(","disk":"primary"}])");

    // The watcher's removal goes out as "removed".
    std::filesystem::remove_all(cache_root() / "hub");
    publish(kModelsEventExternal);
    events = sent();
    ASSERT_EQ(events.size(), 1u);
    // With the hub directory gone the scan finds nothing. The removed revision is now B, which
    // shows that the second publish moved the baseline forward.
    EXPECT_EQ(json::to_compact(events[0].payload),
              R"({"nodeId":"node-1","removed":[{"hfRepo":"org/alpha","revision":")" + std::string(kRevB) +
                  R"(","disk":"primary"}],"reason":"removed","truncated":false})");
    EXPECT_TRUE(cache::cache_inventory_global_snapshot().records.empty());
}

TEST_F(ModelsEventPublish, ScansUnderTheInventoryLockAndDiffsAgainstTheSnapshotItFinds) {
    // This baseline is marked truncated. Diffed against the empty, untruncated result of the
    // coming scan, it would send an event for the flag alone.
    if (auto global = cache::cache_inventory_global_lock()) **global = cache::CacheInventoryGlobal{{}, "stale", true};

    // Holding the lock here stops the publishing task before its scan, which leaves room to change
    // the snapshot under it.
    auto held = test::run(cache::inventory_lock().lock());
    auto task = rt::spawn(context->executor, models_event_publish(std::string(kModelsEventExternal), context));
    // Once the task is counted as a waiter it has done everything it does before taking the lock.
    // Changing the baseline earlier would not show on which side of the lock it is read.
    ASSERT_TRUE(rt::test::eventually([] { return cache::inventory_lock().waiters() == 1; }));
    EXPECT_EQ(cache::cache_inventory_global_snapshot().models_digest, "stale");
    // A scan run by someone else while the event waits moves its baseline.
    if (auto global = cache::cache_inventory_global_lock()) **global = cache::CacheInventoryGlobal{{}, "other", false};
    // Releasing the lock lets the waiting task go on, now with the untruncated baseline in place.
    held.unlock();
    ASSERT_TRUE(test::run(task.join()));

    // The scan of an empty cache left its result behind, and it equals the
    // baseline the event found under the lock.
    const auto after = cache::cache_inventory_global_snapshot();
    // This is the digest of an empty inventory, so the task's own scan replaced the "other"
    // snapshot.
    EXPECT_EQ(after.models_digest, "cbf29ce484222325");
    EXPECT_FALSE(after.truncated);
    EXPECT_FALSE(cache::inventory_lock().is_locked());
    // No event means the diff used the second baseline. Had the task read the first one before it
    // waited, the change from truncated to not truncated would have been sent. The differing
    // digest texts do not count as a change.
    EXPECT_TRUE(sent().empty());
}

// With room for a single message, one heartbeat fills the queue.
class ModelsEventFullQueue : public ModelsEventPublish {
protected:
    ModelsEventFullQueue() : ModelsEventPublish(1) {}
};

TEST_F(ModelsEventFullQueue, DropsTheEventWithoutWaiting) {
    // The push must succeed, or the queue would still have room and the models event would not be
    // dropped.
    ASSERT_EQ(context->outbound.try_push(WsMessage::event("worker:heartbeat", bj::object{})).has_value(), true);
    test::write_hub_repo(cache_root(), "org/alpha", kRevA, test::small_model_files());
    test::LogCapture log;
    // Nobody receives while this runs, so a publish that waited for space would never return.
    publish(kModelsEventImported);
    const std::string text = log.take();
    EXPECT_NE(text.find("outbound WS channel full — dropping event"), std::string::npos) << text;
    EXPECT_NE(text.find("worker:models_event"), std::string::npos) << text;
    const auto events = sent();
    // Only the message that was there first remains: a full queue loses the new event and does not
    // push out an older one.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "worker:heartbeat");
    // The change is in the snapshot all the same: the next event will not repeat it.
    EXPECT_EQ(cache::cache_inventory_global_snapshot().records.size(), 1u);
}

}  // namespace
}  // namespace corvane::cache
