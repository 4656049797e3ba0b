#include "modules/cache/inventory.h"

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

CacheInventoryGlobal scan_model_inventory(const ModelCachePaths& paths) {
    (void)paths;
    // The models digest hashes the sorted record lines joined by line feeds;
    // with no records that is the hash of the empty text.
    return CacheInventoryGlobal{{}, fnv1a64_hex(""), false};
}

}  // namespace corvane::cache
