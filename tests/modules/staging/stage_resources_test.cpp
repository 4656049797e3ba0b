// The stage-resources command as an operation the controller can cancel,
// its cancel with and without a purge, and the purge of what an unfinished
// staging left behind.
#include "fixtures/hub_names.h"
#include "modules/staging/stage_resources.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "fixtures/hub_builder.h"
#include "fixtures/seed_site.h"
#include "json/write.h"
#include "modules/cache/hub.h"
#include "modules/cache/target_lock.h"
#include "modules/staging/stage_operation.h"
#include "rt/async_mutex.h"
#include "rt/task.h"

namespace corvane::staging {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fsys = std::filesystem;

using corvane::test::kRepo;
using corvane::test::kFolder;
using corvane::test::kRev;
// Runs the stage and cancel commands from JSON payload to reply text, each test with a Node of its
// own, and calls the repository purge directly where its result fields matter. The commands share
// one registry, reached through stage_operation_registry(), so the staging tests use distinct
// operation ids and a leftover entry would stay visible to later tests. A stage command registers
// its operation, waits for the target lock and then stages; tests hold that same lock to stop it
// at a known point. A cancel purges nothing unless the operation is confirmed stopped.
const std::string kOtherRev = "fedcba9876543210fedcba9876543210fedcba98";

std::string_view process_kind() { return "process"; }

struct Node {
    test::SeedSite site;
    Node() {
        site.context->engine_runtime = &process_kind;
        // Configures no shared origin, which the shared case in PurgeOutcomes relies on; the
        // preflight test configures one afterwards.
        site.configure(nullptr);
    }
    fsys::path hub() const { return site.cache / "hub"; }

    // The manifest comes from the repository just written, so the payload describes files that
    // exist. The target is primary unless a test overwrites that field in the returned object.
    bj::object stage_payload(const test::HubRepo& repo, std::string_view op) const {
        bj::object model{{"hfRepo", kRepo},
                         {"source", "huggingface"},
                         {"downloadable", false},
                         {"revision", kRev},
                         {"manifest", weights::weights_manifest_to_json(repo.manifest)}};
        return bj::object{{"model", std::move(model)}, {"targetStorage", "primary"}, {"operationId", op}};
    }
    // The payload must be well-formed JSON, because bj::parse throws before the command is
    // reached; bad fields are the command's own to refuse.
    ModuleResult cancel(std::string_view payload) const {
        return test::run(cancel_stage_resources(bj::parse(payload), site.context));
    }
};

// Folds reply and error into one string, so a single comparison checks both which of the two came
// back and its exact text.
std::string text_of(const ModuleResult& r) { return r ? json::to_compact(*r) : r.error().text(); }

TEST(StageResources, StagesAsAnOperationWhoseIdIsFreeOnceItReplied) {
    Node node;
    const auto repo = node.site.local_model(kRepo, kRev);
    // The second pass reuses the id, and succeeds only if the first pass has given it up by the
    // time it replied.
    for (int run = 0; run < 2; ++run) {
        const ModuleResult r = test::run(stage_resources(node.stage_payload(repo, "op-1"), node.site.context));
        EXPECT_EQ(text_of(r), R"({"staged":true})");
        EXPECT_EQ(stage_operation_lookup(stage_operation_registry(), "op-1"), nullptr);
    }
    const auto activity = node.site.activity();
    // Also guards the call to back() below, which is undefined on an empty list.
    ASSERT_FALSE(activity.empty());
    for (const auto& m : activity) EXPECT_EQ(m.at("operationId"), "op-1") << json::to_compact(m);
    EXPECT_TRUE(activity.back().at("activity").is_null());
}

TEST(StageResources, ACancelWhileWaitingForTheTargetLockStagesNothing) {
    Node node;
    const auto repo = node.site.local_model(kRepo, kRev);
    auto lock = cache::model_target_lock_acquire({kRepo, false});
    ASSERT_TRUE(lock);
    // Held to the end of the test, so the stage command can queue for the target but cannot win
    // it.
    auto held = test::run((*lock)->lock());

    auto staging = rt::spawn(test::test_runtime().executor(),
                             stage_resources(node.stage_payload(repo, "op-wait"), node.site.context));
    // The command runs on other threads, so the test polls until it is queued. The 60 s bound
    // turns a command that never gets there into a failed assertion instead of a hang.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((*lock)->waiters() == 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ((*lock)->waiters(), 1u);

    // The target is busy, so a purge of it is refused and removes nothing.
    fsys::create_directories(node.hub() / ".staging-tmp" / kFolder);
    // The command has stopped, yet the cleanup is "blocked" because the test itself still holds
    // the target lock: stopping and purging are reported separately.
    EXPECT_EQ(text_of(node.cancel(R"({"operationId":"op-wait","targetStorage":"primary","purge":true,)"
                                  R"("repoId":"org/model"})")),
              R"({"acknowledged":true,"stopped":true,"found":true,"cleanup":"blocked"})");
    EXPECT_TRUE(fsys::exists(node.hub() / ".staging-tmp" / kFolder));
    // Two layers of result: the outer one says that the task ran to its end, the inner one is the
    // command's own reply, here the cancel error.
    auto ended = test::run(staging.join());
    ASSERT_TRUE(ended);
    EXPECT_EQ(text_of(*ended), "Model transfer cancelled by the operator");
    EXPECT_EQ(stage_operation_lookup(stage_operation_registry(), "op-wait"), nullptr);
}

// Takes the target lock once the holders before it let go, and says whether
// the operation was gone from the registry by then.
asio::awaitable<bool> lock_after(std::shared_ptr<rt::AsyncMutex> lock, std::string operation_id) {
    // The lookup runs while the lock is held, so the answer is fixed at the moment the target
    // changes hands. The lock is shared by value, which keeps it alive for as long as this
    // coroutine waits.
    auto locking = lock->lock();
    auto guard = co_await std::move(locking);
    co_return stage_operation_lookup(stage_operation_registry(), operation_id) == nullptr;
}

// A panic elsewhere may have poisoned the slot that keeps the won target
// lock; the lock still goes into it, so the next writer of the target waits
// until the operation has ended.
TEST(StageResources, APoisonedLockSlotStillKeepsTheTargetUntilTheEnd) {
    Node node;
    const auto repo = node.site.local_model(kRepo, kRev);
    auto lock = cache::model_target_lock_acquire({kRepo, false});
    ASSERT_TRUE(lock);
    // An optional, so that the test can let the lock go halfway through with reset().
    std::optional<rt::AsyncMutex::Guard> held(test::run((*lock)->lock()));
    auto wait_for_waiters = [&](std::size_t n) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((*lock)->waiters() < n && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return (*lock)->waiters();
    };

    auto& runtime = test::test_runtime();
    auto staging =
        rt::spawn(runtime.executor(), stage_resources(node.stage_payload(repo, "op-poisoned"), node.site.context));
    // The operation is registered before its command queues for the lock, so one waiter means that
    // the lookup below finds the record.
    ASSERT_EQ(wait_for_waiters(1), 1u);
    const auto op = stage_operation_lookup(stage_operation_registry(), "op-poisoned");
    ASSERT_NE(op, nullptr);
    try {
        // The exception unwinds while slot holds the mutex, and that marks it poisoned. It has to
        // happen before the command wins the target, which is when it stores its lock here.
        auto slot = op->held_target_lock.lock();
        throw std::runtime_error("a panic while the slot is held");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(op->held_target_lock.is_poisoned());

    // Started after the stage command is known to be queued, so it stands second in line; waiting
    // for a count of 2 confirms that before the lock is let go.
    auto next = rt::spawn(runtime.executor(), lock_after(*lock, "op-poisoned"));
    ASSERT_EQ(wait_for_waiters(2), 2u);
    held.reset();
    auto ended = test::run(staging.join());
    ASSERT_TRUE(ended);
    EXPECT_EQ(text_of(*ended), R"({"staged":true})");
    auto after_end = test::run(next.join());
    ASSERT_TRUE(after_end);
    // If the poisoned slot had turned the lock away, the target would open while "op-poisoned" was
    // still registered, and lock_after would return false.
    EXPECT_TRUE(*after_end) << "the next writer got the target while the operation still ran";
}

// The primary target is checked for room first; a shared one is not, so a
// node without a primary cache still stages into its shared origin.
TEST(StageResources, OnlyAPrimaryTargetPassesTheCachePreflight) {
    Node node;
    test::TempDir origin;
    node.site.configure(test::SeedSite::path_origin(origin.path()));
    const auto repo = test::write_hub_repo(origin.path(), kRepo, kRev, test::small_model_files());
    // The model lives in the origin directory, so removing the cache takes away the primary target
    // and leaves the shared one whole.
    fsys::remove_all(node.site.cache);

    bj::object primary = node.stage_payload(repo, "op-primary");
    EXPECT_EQ(text_of(test::run(stage_resources(primary, node.site.context))),
              fmt::format("Models cache \"{}\" does not exist. Configure a cache folder on the controller.",
                          node.site.cache.string()));

    // Same node and same repository, so the outcome changes with targetStorage and the operation
    // id alone.
    bj::object shared = node.stage_payload(repo, "op-shared");
    shared["targetStorage"] = "shared";
    EXPECT_EQ(text_of(test::run(stage_resources(shared, node.site.context))), R"({"staged":true})");
    // Staging into the shared origin must not create the missing cache as a side effect.
    EXPECT_FALSE(fsys::exists(node.site.cache));
    EXPECT_EQ(stage_operation_lookup(stage_operation_registry(), "op-shared"), nullptr);
}

// A stage command dropped where no clean-up can run keeps its target; a
// cancel of it says so and purges nothing.
TEST(CancelStageResources, AnAbandonedOperationIsNotConfirmedStopped) {
    Node node;
    fsys::create_directories(node.hub() / ".staging-tmp" / kFolder);
    auto op = stage_operation_new(kRepo, TargetStorage::Primary, std::nullopt, std::nullopt);
    {
        // The empty executor gives the guard nowhere to run its clean-up, so leaving this block
        // without complete() makes the operation Abandoned, not Finished.
        auto registered = stage_operation_register(stage_operation_registry(), "op-gone", op, {});
        ASSERT_TRUE(registered) << registered.error();
    }
    ASSERT_EQ(op->state, StageOperationState::Abandoned);
    // The answer must be the same with and without a purge: an unconfirmed stop outranks the purge
    // request.
    for (const char* payload : {R"({"operationId":"op-gone","targetStorage":"primary"})",
                                R"({"operationId":"op-gone","targetStorage":"primary","purge":true,)"
                                R"("repoId":"org/model"})"})
        EXPECT_EQ(text_of(node.cancel(payload)), "Staging stop not confirmed for op-gone; the target remains retained")
            << payload;
    EXPECT_TRUE(fsys::exists(node.hub() / ".staging-tmp" / kFolder));
    // An abandoned record does not leave the registry by itself, so the test takes it out, with op
    // as the owner token.
    stage_operation_unregister(stage_operation_registry(), "op-gone", op);
}

TEST(CancelStageResources, PurgeOutcomes) {
    struct Case {
        const char* name;
        std::function<void(Node&)> setup;
        std::string payload;
        std::string want;
    };
    // A partial blob without a snapshot makes the repository incomplete, and the ownership lock
    // beside it marks it as this worker's; the purge needs both to remove it.
    auto owned_incomplete = [](Node& n) {
        const fsys::path repo = n.hub() / kFolder;
        fsys::create_directories(repo / "blobs");
        test::write_text(repo / "blobs" / "part", "partial");
        test::write_text(cache::ownership_lock_path(repo), "{}");
    };
    // No operation "x" is registered, so the replies that succeed say found false with stopped
    // true: nothing is running, and the purge still goes ahead.
    const std::vector<Case> cases = {
        {"no repoId", [](Node&) {}, R"({"operationId":"x","targetStorage":"primary","purge":true})",
         "bad payload: repoId is required when purge is true"},
        {"blank repoId", [](Node&) {}, R"({"operationId":"x","targetStorage":"primary","purge":true,"repoId":"  "})",
         "purge_repo_required: a repo id is required"},
        {"shared without a mounted-path origin", [](Node&) {},
         R"({"operationId":"x","targetStorage":"shared","purge":true,"repoId":"org/model"})",
         "shared purge requires a writable mounted-path origin on this node"},
        {"nothing there", [](Node&) {},
         R"({"operationId":"x","targetStorage":"primary","purge":true,"repoId":"org/model"})",
         R"({"acknowledged":true,"stopped":true,"found":false,"cleanup":"absent"})"},
        {"staging directories",
         [](Node& n) {
             // Staging leftovers can lie in two places, under the common .staging-tmp folder or in
             // a sibling of the repository folder; one purge has to clear both.
             fsys::create_directories(n.hub() / ".staging-tmp" / kFolder / kRev);
             fsys::create_directories(n.hub() / (kFolder + ".staging-tmp"));
         },
         R"({"operationId":"x","targetStorage":"primary","purge":true,"repoId":"org/model"})",
         R"({"acknowledged":true,"stopped":true,"found":false,"cleanup":"purged"})"},
        {"an incomplete repository of this worker", owned_incomplete,
         R"({"operationId":"x","targetStorage":"primary","purge":true,"repoId":"org/model"})",
         R"({"acknowledged":true,"stopped":true,"found":false,"cleanup":"purged"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Node node;
        c.setup(node);
        EXPECT_EQ(text_of(node.cancel(c.payload)), c.want);
        // Matches just the two cases that end in "purged"; "absent" and the error texts, which say
        // "purge", do not contain it. The checks cover the paths of both setups, so a path that a
        // case never created passes as well.
        if (c.want.find("purged") != std::string::npos) {
            EXPECT_FALSE(fsys::exists(node.hub() / ".staging-tmp" / kFolder));
            EXPECT_FALSE(fsys::exists(node.hub() / (kFolder + ".staging-tmp")));
            EXPECT_FALSE(fsys::exists(node.hub() / kFolder));
            EXPECT_FALSE(fsys::exists(cache::ownership_lock_path(node.hub() / kFolder)));
        }
    }
}

// A complete model stays, and so does an incomplete folder without this
// worker's lock: it may be an operator's copy in progress.
TEST(PurgeCachedRepository, RemovesOnlyWhatAnUnfinishedStagingOfThisWorkerLeft) {
    Node node;
    const auto complete = node.site.local_model(kRepo, kRev);
    // With the ownership lock in place, the complete snapshot is the one thing that protects this
    // repository.
    test::write_text(cache::ownership_lock_path(complete.folder), "{}");
    auto kept = purge_cached_repository(node.site.cache, kRepo);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_FALSE(kept->repository_removed);
    EXPECT_TRUE(cache::hf_repo_has_snapshot(complete.folder));

    const fsys::path foreign = node.hub() / "models--org--foreign";
    fsys::create_directories(foreign / "blobs");
    test::write_text(foreign / "blobs" / "part", "operator's");
    // Leaving the folder alone counts as success: the call returns a value with repository_removed
    // false, not an error.
    auto untouched = purge_cached_repository(node.site.cache, "org/foreign");
    ASSERT_TRUE(untouched) << untouched.error();
    EXPECT_FALSE(untouched->repository_removed);
    EXPECT_EQ(test::read_text(foreign / "blobs" / "part"), "operator's");

    // The same folder becomes removable once the lock exists, which shows that the lock decided
    // the earlier outcome. The manifest marker is a sibling of the folder, so removing the folder
    // alone would leave it behind.
    test::write_text(cache::ownership_lock_path(foreign), "{}");
    test::write_text(foreign.string() + ".crvn.manifest.ok", "{}");
    auto removed = purge_cached_repository(node.site.cache, "org/foreign");
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_TRUE(removed->repository_removed);
    EXPECT_FALSE(fsys::exists(foreign));
    EXPECT_FALSE(fsys::exists(cache::ownership_lock_path(foreign)));
    EXPECT_FALSE(fsys::exists(foreign.string() + ".crvn.manifest.ok"));
}

// In the shared origin each node stages in "<revision>.<node id>": a purge
// given this node's id removes its own folders and leaves another node's.
TEST(PurgeCachedRepository, InTheSharedOriginOnlyThisNodesStagingFoldersGo) {
    Node node;
    const fsys::path plan_staging = node.hub() / ".staging-tmp" / kFolder;
    // Node 7 has two revisions and node 8 shares one of them, so neither the revision nor the
    // parent folder can decide what goes; the node id suffix must. The purge is given no revision,
    // hence both of node 7's folders go.
    test::write_text(plan_staging / (kRev + ".node-7") / "w.bin", "mine");
    test::write_text(plan_staging / (kOtherRev + ".node-7") / "w.bin", "mine too");
    test::write_text(plan_staging / (kRev + ".node-8") / "w.bin", "another node's");
    auto purged = purge_cached_repository(node.site.cache, kRepo, "node-7");
    ASSERT_TRUE(purged) << purged.error();
    EXPECT_TRUE(purged->staging_removed);
    EXPECT_FALSE(fsys::exists(plan_staging / (kRev + ".node-7")));
    EXPECT_FALSE(fsys::exists(plan_staging / (kOtherRev + ".node-7")));
    EXPECT_EQ(test::read_text(plan_staging / (kRev + ".node-8") / "w.bin"), "another node's");
}

}  // namespace
}  // namespace corvane::staging
