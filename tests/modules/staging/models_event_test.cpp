/*
 * Holds the inventory lock while a spawned models_event_publish task queues behind it, then
 * releases the lock and checks that the task scanned the cache, replaced the seeded global result
 * and put nothing in the outbound queue.
 */
#include "modules/staging/models_event.h"

#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "fixtures/runtime.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "modules/cache/inventory.h"
#include "rt/rt_test_support.h"
#include "rt/task.h"

namespace corvane::staging {
namespace {

TEST(ModelsEventPublish, ScansUnderTheInventoryLockAndSendsNothing) {
    test::TempDir dir;
    test::ScopedEnv env;
    env.set("CRVN_CACHE_HOST_PATH", (dir.path() / "cache").string());
    env.set("CRVN_MANIFEST_PATH", (dir.path() / "manifest.json").string());
    env.unset("HF_HOME");
    env.unset("CRVN_MODELS_SHARED_PATH");
    auto [tx, rx] = make_outbound_queue(4);
    auto c = std::make_shared<ModuleContext>();
    c->worker_id = "node-1";
    c->manifest_path = dir.path() / "manifest.json";
    c->outbound = std::move(tx);
    c->executor = test::test_runtime().executor();
    std::shared_ptr<const ModuleContext> context = std::move(c);
    // The seeded digest and truncated flag both differ from what an empty cache yields, so either
    // one still standing at the end means the scan did not store its result.
    if (auto global = cache::cache_inventory_global_lock()) **global = cache::CacheInventoryGlobal{{}, "stale", true};

    auto held = test::run(cache::inventory_lock().lock());
    auto task = rt::spawn(context->executor, models_event_publish(std::string(kModelsEventExternal), context));
    // Seeing one waiter proves the task has reached the lock. Without this wait the "stale" check
    // below could pass merely because the task had not started yet.
    ASSERT_TRUE(rt::test::eventually([] { return cache::inventory_lock().waiters() == 1; }));
    EXPECT_EQ(cache::cache_inventory_global_snapshot().models_digest, "stale");
    held.unlock();
    ASSERT_TRUE(test::run(task.join()));

    // The scan of an empty cache left its result behind.
    const auto after = cache::cache_inventory_global_snapshot();
    EXPECT_EQ(after.models_digest, "cbf29ce484222325");
    EXPECT_FALSE(after.truncated);
    EXPECT_FALSE(cache::inventory_lock().is_locked());
    EXPECT_EQ(rx.size(), 0u);
}

}  // namespace
}  // namespace corvane::staging
