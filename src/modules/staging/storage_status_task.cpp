/*
 * Computes the status of the cache disks and of the origin and publishes both into the cache
 * module's record, periodically and on command. Either way a ticket is taken first, then the paths
 * are resolved, the disks computed, the origin probed and the result published under that ticket.
 * The refresh command also drops memoised answers beforehand and scans the inventory afterwards.
 * Inventory pulls are answered separately, without a pass.
 */
#include "modules/staging/storage_status_task.h"

#include <utility>

#include "modules/cache/inventory.h"
#include "modules/cache/paths.h"
#include "modules/cache/status.h"
#include "modules/cache/storage_status.h"
#include "modules/staging/inventory_pull.h"
#include "rt/blocking.h"

namespace corvane::staging {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// None only when the job could not run; the resolution itself never fails.
asio::awaitable<std::optional<cache::ModelCachePaths>> current_paths(const ModuleContext& context) {
    // The manifest path is copied into the job, so the job on the blocking pool holds no reference
    // to the context.
    auto job = [manifest_path = context.manifest_path] { return cache::model_cache_paths_current(manifest_path); };
    auto resolving = rt::spawn_blocking(std::move(job));
    auto paths = co_await std::move(resolving);
    if (!paths) co_return std::nullopt;
    co_return std::move(*paths);
}

asio::awaitable<bj::object> probe_origin(std::vector<cache::CacheRoot> roots,
                                         std::optional<manifest::SharedOrigin> origin, rt::Clock& clock) {
    auto origin_op = cache::cache_origin_status_json(std::move(roots), std::move(origin), clock);
    co_return co_await std::move(origin_op);
}

// The ticket is taken by the caller before anything is looked at, so a pass
// overtaken by a later one (a deletion's) while it computes publishes nothing.
asio::awaitable<bj::array> publish_for(std::uint64_t ticket, const cache::ModelCachePaths& paths, rt::Clock& clock,
                                       const OriginStatusProbe& origin_status) {
    auto disks_op = cache::cache_disk_status_json(paths.roots, paths.shared_origin);
    auto computed = co_await std::move(disks_op);
    // A status that could not be computed leaves the last one in place.
    if (!computed) co_return cache::storage_status_copy().disks;
    bj::array disks = std::move(*computed);
    auto origin_op = origin_status(paths.roots, paths.shared_origin, clock);
    bj::object origin = co_await std::move(origin_op);
    // The disks are not moved in because they are also the return value: the caller gets them even
    // when a later ticket has already published and this result is dropped.
    cache::storage_status_publish(ticket, disks, bj::value(std::move(origin)));
    co_return disks;
}

}  // namespace

asio::awaitable<bj::array> storage_status_pass(std::shared_ptr<const ModuleContext> context,
                                               OriginStatusProbe origin_status) {
    const std::uint64_t ticket = cache::storage_status_ticket();
    auto resolving = current_paths(*context);
    auto paths = co_await std::move(resolving);
    if (!paths) co_return bj::array{};
    // publish_for works on references to the paths, the clock and the probe; awaiting it to its
    // end here keeps them in place.
    auto publishing = publish_for(ticket, *paths, *context->clock, origin_status);
    co_return co_await std::move(publishing);
}

asio::awaitable<bj::array> storage_status_pass(std::shared_ptr<const ModuleContext> context) {
    auto passing = storage_status_pass(std::move(context), OriginStatusProbe(&probe_origin));
    co_return co_await std::move(passing);
}

asio::awaitable<void> storage_status_task(std::shared_ptr<const ModuleContext> context) {
    for (;;) {
        // The context is copied, not moved, since the loop needs it again for the clock and the
        // next pass.
        auto pass = storage_status_pass(context);
        (void)co_await std::move(pass);
        auto sleeping = context->clock->sleep_for(kStorageStatusPeriod);
        co_await std::move(sleeping);
    }
}

asio::awaitable<ModuleResult> refresh_cache_status(bj::value, std::shared_ptr<const ModuleContext> context) {
    // Has to come before the pass, whose origin probe could otherwise be answered from memory.
    cache::cache_status_invalidate();
    const std::uint64_t ticket = cache::storage_status_ticket();
    // These are the steps of storage_status_pass, done here so that the resolved paths remain at
    // hand for the scan.
    auto resolving = current_paths(*context);
    auto paths = co_await std::move(resolving);
    if (!paths) co_return bj::value(bj::array{});
    const OriginStatusProbe origin_status(&probe_origin);
    auto publishing = publish_for(ticket, *paths, *context->clock, origin_status);
    bj::array disks = co_await std::move(publishing);
    // The paths may be moved only now that publish_for, which refers to them, has ended. The
    // scan's result is discarded; the reply is the disk statuses from before it.
    auto scanning = cache::inventory_scan_serialized(std::move(*paths), cache::InventoryScanOptions{context->clock});
    (void)co_await std::move(scanning);
    co_return bj::value(std::move(disks));
}

asio::awaitable<ModuleResult> pull_inventory(bj::value payload, std::shared_ptr<const ModuleContext>) {
    auto reply = pull_inventory_reply(payload, inventory_sources_now());
    if (!reply) co_return std::unexpected(ModuleError::failed(std::move(reply.error())));
    co_return bj::value(std::move(*reply));
}

}  // namespace corvane::staging
