/*
 * Refreshes the model inventory in two steps: the cache paths are resolved on the blocking pool,
 * then scanned under the inventory lock.
 */
#include "modules/staging/models_event.h"

#include <utility>

#include "modules/cache/inventory.h"
#include "modules/cache/paths.h"
#include "rt/blocking.h"

namespace corvane::staging {

boost::asio::awaitable<void> models_event_publish(std::string reason, std::shared_ptr<const ModuleContext> context) {
    (void)reason;
    auto job = [manifest_path = context->manifest_path] { return cache::model_cache_paths_current(manifest_path); };
    auto paths_op = rt::spawn_blocking(std::move(job));
    auto paths = co_await std::move(paths_op);
    if (!paths) co_return;
    auto lock_op = cache::inventory_lock().lock();
    // `held` lives until the coroutine ends, so the lock covers the whole scan.
    auto held = co_await std::move(lock_op);
    auto scan_op = cache::scan_model_inventory(std::move(*paths));
    (void)co_await std::move(scan_op);
}

}  // namespace corvane::staging
