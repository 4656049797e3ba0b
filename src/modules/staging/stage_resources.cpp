/*
 * Stages a model, and optionally an engine image, as a cancellable operation, and stops or purges
 * such a staging on request. stage_resources registers a shared StageOperation, waits for the
 * target's lock and runs stage_body, racing both waits against cancellation.
 * cancel_stage_resources looks the record up by id, cancels it and waits until the staging command
 * has unregistered it. If a purge was asked for, it then takes the same target lock and runs
 * purge_cached_repository on a blocking thread. The two commands meet through the registry and the
 * target lock, so registering before locking and draining before unregistering must keep that
 * order.
 */
#include "modules/staging/stage_resources.h"

#include <sys/stat.h>

#include <optional>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "framework/activity.h"
#include "log.h"
#include "modules/cache/hub.h"
#include "modules/cache/import_copy.h"
#include "modules/cache/in_use.h"
#include "modules/cache/inventory.h"
#include "modules/cache/paths.h"
#include "modules/cache/status.h"
#include "modules/cache/target_lock.h"
#include "modules/staging/payloads.h"
#include "modules/staging/recipe_launch.h"
#include "modules/staging/stage_engine_image.h"
#include "modules/staging/stage_model.h"
#include "modules/staging/stage_operation.h"
#include "modules/weights/marker.h"
#include "rt/blocking.h"
#include "rt/select.h"

namespace corvane::staging {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fsys = std::filesystem;

namespace {

// Used in two layouts: as a directory in the hub with one folder per repository, and as the text
// that follows a repository's folder name in staging folders beside it.
constexpr std::string_view kStagingDirName = ".staging-tmp";

ModuleResult failed(std::string text) { return std::unexpected(ModuleError::failed(std::move(text))); }

// Resolves the paths on a blocking thread. If that task itself fails, they are resolved on the
// calling thread with the second argument false, so callers get paths either way. The lambda
// copies manifest_path because the fallback still needs it.
asio::awaitable<cache::ModelCachePaths> cache_paths(fsys::path manifest_path) {
    auto resolve = [manifest_path] { return cache::model_cache_paths_current(manifest_path); };
    auto resolving = rt::spawn_blocking(std::move(resolve));
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return cache::model_cache_paths_current(manifest_path, false);
    co_return std::move(*resolved);
}

asio::awaitable<void> rescan_inventory(fsys::path manifest_path) {
    auto resolving = cache_paths(std::move(manifest_path));
    cache::ModelCachePaths paths = co_await std::move(resolving);
    auto scanning = cache::inventory_scan_serialized(std::move(paths));
    co_await std::move(scanning);
}

// Steps of one staging after the target lock is held; its failure text.
asio::awaitable<std::expected<void, std::string>> stage_body(StageResourcesPayload payload,
                                                             std::shared_ptr<StageOperation> op,
                                                             std::shared_ptr<const ModuleContext> context) {
    // Only the primary target gets this check. The result has two layers: the outer error means
    // the blocking task failed, the inner one is the check's own refusal.
    if (payload.target_storage == TargetStorage::Primary) {
        auto check = [path = context->manifest_path] { return check_models_cache(path); };
        auto checking = rt::spawn_blocking(std::move(check));
        auto checked = co_await std::move(checking);
        if (!checked) co_return std::unexpected(checked.error().message);
        if (!*checked) co_return std::unexpected(std::move(checked->error()));
    }

    StageModelRequest request;
    request.model = payload.model;
    request.hf_token = payload.hf_token;
    request.operation_id = payload.operation_id;
    request.source_plan = payload.source_plan;
    request.direct_download = payload.direct_download;
    request.target_shared = payload.target_storage == TargetStorage::Shared;
    request.operation = op;
    // The same list object as the operation's, not a copy, so sources added through the registry
    // while the command runs reach this request too.
    request.extra_sources = op->extra_sources;
    request.context = context;
    auto staging = stage_model(std::move(request));
    auto staged = co_await std::move(staging);
    if (!staged) co_return std::unexpected(std::move(staged.error()));

    // Comes before the engine image, so the inventory already shows the staged model when the
    // image pull fails and the whole command reports an error.
    auto rescanning = rescan_inventory(context->manifest_path);
    co_await std::move(rescanning);

    if (payload.engine) {
        auto pulling =
            stage_engine_image(payload.engine->docker_image, payload.engine->source, payload.operation_id, context);
        auto pulled = co_await std::move(pulling);
        if (!pulled) co_return std::unexpected(std::move(pulled.error()));
    }
    co_return std::expected<void, std::string>{};
}

// Takes the mutex pointer by value so that the coroutine's own frame keeps the mutex alive while
// it waits.
asio::awaitable<rt::AsyncMutex::Guard> lock_target(std::shared_ptr<rt::AsyncMutex> lock) {
    auto locking = lock->lock();
    co_return co_await std::move(locking);
}

// The first two fields are constant; found tells whether the id was registered, and cleanup is one
// of "not_requested", "blocked", "purged" or "absent".
bj::object cancel_reply(bool found, std::string_view cleanup) {
    return bj::object{{"acknowledged", true}, {"stopped", true}, {"found", found}, {"cleanup", cleanup}};
}

}  // namespace

// Removes leftovers in a fixed order: plan staging, sibling stagings, import stagings, then an
// incomplete repository folder. The first failure returns at once and leaves the earlier removals
// done. A shared_node_id selects the shared layout, where plan staging is filtered by node. The
// caller must hold the target lock, as nothing here takes it.
std::expected<PurgeResult, std::string> purge_cached_repository(const fsys::path& root, std::string_view repo_id,
                                                                std::optional<std::string_view> shared_node_id) {
    if (text::trim(repo_id).empty()) return std::unexpected(std::string(kPurgeRepoRequired));
    const cache::CacheInUseGuard in_use = cache::cache_in_use_acquire(repo_id);
    const fsys::path hub = cache::hf_hub_dir(root);
    const std::string folder = cache::hf_repo_folder_name(repo_id);
    std::uint64_t freed = 0;
    PurgeResult result;

    const fsys::path plan_staging = hub / kStagingDirName / folder;
    if (!shared_node_id) {
        auto staged = cache::purge_repo_dir(plan_staging, freed);
        if (!staged) return std::unexpected(std::move(staged.error()));
        result.staging_removed = *staged;
    } else {
        // In the shared origin every node stages in "<revision>.<node id>":
        // only this node's folders go, another node's transfer stays.
        const std::string suffix = fmt::format(".{}", *shared_node_id);
        // Paths are gathered first and deleted afterwards, so the directory is not changed while
        // it is being iterated. With node id "n2" the suffix is ".n2": "abc.n2" is taken and
        // "abc.n1" stays.
        std::vector<fsys::path> own;
        struct stat st {};
        // lstat does not follow a symbolic link, so a link in place of the staging directory, like
        // a missing directory, yields no folders to remove.
        if (::lstat(plan_staging.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            std::error_code ec;
            for (fsys::directory_iterator it(plan_staging, ec), end; !ec && it != end; it.increment(ec))
                if (it->path().filename().string().ends_with(suffix)) own.push_back(it->path());
        }
        for (const fsys::path& staging : own) {
            auto removed = cache::purge_repo_dir(staging, freed);
            if (!removed) return std::unexpected(std::move(removed.error()));
            result.staging_removed = result.staging_removed || *removed;
        }
    }

    const std::string sibling_prefix = folder + std::string(kStagingDirName);
    std::error_code ec;
    std::vector<fsys::path> siblings;
    // With folder "F" this matches "F.staging-tmp" and "F.staging-tmp-1" but not "F2.staging-tmp".
    // A read error ends the listing without failing the purge, and what was found so far is still
    // removed.
    for (fsys::directory_iterator it(hub, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(sibling_prefix)) siblings.push_back(it->path());
    for (const fsys::path& sibling : siblings) {
        auto removed = cache::purge_repo_dir(sibling, freed);
        if (!removed) return std::unexpected(std::move(removed.error()));
        result.staging_removed = result.staging_removed || *removed;
    }
    // Imports of the repository stage beside it too.
    auto imports = cache::purge_import_stagings(hub / folder, freed);
    if (!imports) return std::unexpected(fmt::format("purge_delete_failed: {}", imports.error().text()));
    result.staging_removed = result.staging_removed || *imports;

    // An incomplete folder is removed only when this worker claimed it: a
    // folder without the lock may be an operator's own copy in progress.
    const fsys::path repo_dir = hub / folder;
    // Both tests must pass: a repository that has a snapshot is kept even when this worker claimed
    // it.
    if (!cache::hf_repo_has_snapshot(repo_dir) && cache::has_ownership_lock(repo_dir)) {
        auto removed = cache::purge_repo_dir(repo_dir, freed);
        if (!removed) return std::unexpected(std::move(removed.error()));
        // The ownership lock and the marker go only after the folder was removed. When the removal
        // fails, this function leaves the claim in place, so a later purge can still pass the test
        // above.
        if (*removed) {
            cache::remove_ownership_lock(repo_dir);
            weights::verification_marker_remove(repo_dir);
        }
        result.repository_removed = *removed;
    }
    result.freed_gb = cache::gib_rounded(freed);
    return result;
}

// Runs one staging from payload to reply. Failures before registration just return; after it, each
// normal exit calls complete() on the guard and clears the activity, while a coroutine destroyed
// midway relies on the guard's destructor.
asio::awaitable<ModuleResult> stage_resources(bj::value payload_value, std::shared_ptr<const ModuleContext> context) {
    auto decoded = decode_stage_resources_payload(json::Input(payload_value));
    if (!decoded) co_return std::unexpected(ModuleError::bad_payload(decoded.error().message()));
    StageResourcesPayload payload = std::move(*decoded);
    // Copied because payload is moved into stage_body, while the id is still needed to clear the
    // activity at the end.
    const std::string operation_id = payload.operation_id;

    // This yields the mutex for the target, not ownership of it; the lock is won later in
    // lock_target.
    auto lock =
        cache::model_target_lock_acquire({payload.model.hf_repo, payload.target_storage == TargetStorage::Shared});
    if (!lock) co_return failed(std::move(lock.error()));

    std::shared_ptr<StageOperation> op = stage_operation_new(payload.model.hf_repo, payload.target_storage,
                                                             payload.max_bytes_per_second, payload.max_connections);
    // Registered before waiting for the lock, so a command still queued behind another staging can
    // be found and cancelled. A duplicate id is refused here, before it joins the queue.
    auto registered = stage_operation_register(stage_operation_registry(), operation_id, op, context->executor);
    if (!registered) co_return failed(std::move(registered.error()));
    StageOperationGuard guard = std::move(*registered);

    {
        auto cancelled = stage_operation_cancelled(*op);
        auto locking = lock_target(std::move(*lock));
        auto racing = rt::race(std::move(cancelled), std::move(locking));
        auto won = co_await std::move(racing);
        // Index 0 is the cancellation. stage_body has not started, so there are no transfers to
        // drain and the operation can be completed at once.
        if (won.index() == 0) {
            std::move(guard).complete();
            activity_clear(*context, operation_id);
            co_return failed(std::string(kTransferCancelled));
        }
        // Into the slot before anything else can suspend this command, so a
        // dropped command still releases it through the operation. A slot
        // poisoned by a panic elsewhere still takes it: dropping the won lock
        // here would let another writer in while this one stages.
        op->held_target_lock.lock_ignoring_poison()->emplace(std::move(std::get<1>(won)));
    }

    std::expected<void, std::string> outcome;
    {
        // Cancellation is a lasting state, not a single signal, so a cancel that arrives between
        // the two races still ends this one.
        auto cancelled = stage_operation_cancelled(*op);
        auto body = stage_body(std::move(payload), op, context);
        auto racing = rt::race(std::move(cancelled), std::move(body));
        auto won = co_await std::move(racing);
        if (won.index() == 0)
            outcome = std::unexpected(std::string(kTransferCancelled));
        else
            outcome = std::move(std::get<1>(won));
    }

    // Tests the flag rather than the outcome, because the body may end, with success or its own
    // error, just as a cancel arrives. Its transfers may still hold permits then, and completing
    // first would release the target lock while they can still write. The outcome is kept, so a
    // staging that won the race still replies as staged.
    if (op->cancelled.load()) {
        auto draining = stage_operation_wait_drained(*op);
        co_await std::move(draining);
    }
    std::move(guard).complete();
    activity_clear(*context, operation_id);
    if (!outcome) co_return failed(std::move(outcome.error()));
    co_return bj::value(bj::object{{"staged", true}});
}

// Stops the operation if it is registered, then purges if asked. An unknown id is not an error:
// found stays false and the purge can still go ahead.
asio::awaitable<ModuleResult> cancel_stage_resources(bj::value payload_value,
                                                     std::shared_ptr<const ModuleContext> context) {
    auto decoded = decode_stage_control_command(json::Input(payload_value));
    if (!decoded) co_return std::unexpected(ModuleError::bad_payload(decoded.error().message()));
    const StageControlCommand command = std::move(*decoded);

    bool found = false;
    if (std::shared_ptr<StageOperation> op = stage_operation_lookup(stage_operation_registry(), command.operation_id)) {
        found = true;
        stage_operation_cancel(*op);
        // Cancelling only signals; the staging command ends on its own. Waiting here means its
        // transfers have drained and its target lock is released before the purge tries that lock.
        auto settling = stage_operation_wait_settled(*op);
        const StageOperationState state = co_await std::move(settling);
        if (state == StageOperationState::Abandoned)
            co_return failed(
                fmt::format("Staging stop not confirmed for {}; the target remains retained", command.operation_id));
    }
    if (!command.purge) co_return bj::value(cancel_reply(found, "not_requested"));
    // Checked after the cancel, so this refusal does not undo a stop that has already happened.
    if (!command.repo_id) co_return std::unexpected(ModuleError::bad_payload(std::string(kPurgeNeedsRepoId)));
    const std::string repo_id = *command.repo_id;
    const bool shared = command.target_storage == TargetStorage::Shared;

    auto lock = cache::model_target_lock_acquire({repo_id, shared});
    if (!lock) co_return failed(std::move(lock.error()));
    // Tries once instead of waiting, so a target in use by another staging answers "blocked". Once
    // won, the lock is held across the purge and the rescan.
    std::optional<rt::AsyncMutex::Guard> held = (*lock)->try_lock();
    if (!held) co_return bj::value(cancel_reply(found, "blocked"));
    {
        // Holding the target lock is not enough: a staging registers before it locks, so one may
        // be listed and still queued for this target. The block ends the registry lock before the
        // next await.
        auto map = stage_operation_registry().map.lock();
        if (!map) co_return failed(std::string(kStageRegistryUnavailable));
        for (const auto& [id, other] : **map)
            if (other->repo_id == repo_id && other->target_storage == command.target_storage)
                co_return bj::value(cancel_reply(found, "blocked"));
    }

    auto resolving = cache_paths(context->manifest_path);
    const cache::ModelCachePaths paths = co_await std::move(resolving);
    fsys::path root;
    if (shared) {
        // Null both when no shared origin is configured and when the origin is of another kind;
        // only one with a host path can be purged from here.
        const auto* origin = paths.shared_origin ? std::get_if<manifest::PathOrigin>(&*paths.shared_origin) : nullptr;
        if (origin == nullptr) co_return failed(std::string(kSharedPurgeNeedsPathOrigin));
        root = origin->host_path;
    } else {
        root = paths.primary.host_path;
    }

    std::optional<std::string> node_id;
    if (shared) node_id = context->worker_id;
    auto purge = [root, repo_id, node_id] { return purge_cached_repository(root, repo_id, node_id); };
    auto purging = rt::spawn_blocking(std::move(purge));
    auto purged = co_await std::move(purging);
    // The outer error means the blocking task did not deliver a result; the purge's own failure
    // text is in the inner one, read below.
    if (!purged) {
        if (purged.error().is_panic()) co_return failed(fmt::format("purge task panicked: {}", purged.error().message));
        co_return failed(purged.error().message);
    }
    if (!*purged) co_return failed(std::move(purged->error()));
    const bool removed = (*purged)->staging_removed || (*purged)->repository_removed;
    // Rescans while the target lock is still held, so a staging waiting for this target cannot
    // start before the inventory reflects the removal.
    if (removed) {
        auto scanning = cache::inventory_scan_serialized(paths);
        co_await std::move(scanning);
    }
    held.reset();
    // "absent" means nothing was removed, not that the repository is missing: one with a complete
    // snapshot and no staging leftovers stays on disk and gets this reply.
    co_return bj::value(cancel_reply(found, removed ? "purged" : "absent"));
}

}  // namespace corvane::staging
