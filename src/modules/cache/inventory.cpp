#include "modules/cache/inventory.h"

#include "modules/cache/status.h"
#include "rt/blocking.h"
#include "shared_settings.h"

namespace corvane::cache {

rt::Guarded<CacheInventoryGlobal>& cache_inventory_global_init_once() {
    static rt::Guarded<CacheInventoryGlobal> snapshot;
    return snapshot;
}

std::expected<rt::Guarded<CacheInventoryGlobal>::Guard, rt::Poisoned> cache_inventory_global_lock() {
    return cache_inventory_global_init_once().lock();
}

CacheInventoryGlobal cache_inventory_global_snapshot() {
    if (auto guard = cache_inventory_global_lock()) return **guard;
    return {};
}

rt::AsyncMutex& inventory_lock() {
    static rt::AsyncMutex lock;
    return lock;
}

boost::asio::awaitable<InventoryScan> scan_model_inventory(ModelCachePaths paths) {
    (void)paths;
    // This build lists no models yet. The models digest hashes the sorted
    // record lines joined by line feeds; with no records that is the hash of
    // the empty text.
    if (auto guard = cache_inventory_global_lock()) **guard = CacheInventoryGlobal{{}, fnv1a64_hex(""), false};
    co_return InventoryScan{};
}

boost::asio::awaitable<InventoryScan> inventory_scan_serialized(ModelCachePaths paths) {
    auto guard = co_await inventory_lock().lock();
    co_return co_await scan_model_inventory(std::move(paths));
}

void cache_status_invalidate() { shared_probe_memo_clear(); }

}  // namespace corvane::cache
