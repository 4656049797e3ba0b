// The model-cache inventory: the scan of the local hubs and the shared
// origin, and the process-wide snapshot of the last completed scan, shared
// by every session.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "modules/cache/paths.h"
#include "rt/async_mutex.h"
#include "rt/guarded.h"

namespace corvane::cache {

inline constexpr std::size_t kInventoryLimit = 512;

struct CacheInventoryGlobal {
    std::vector<boost::json::object> records;
    std::string models_digest;
    bool truncated = false;
};

// Created empty on first use (no records, empty digest, not truncated).
rt::Guarded<CacheInventoryGlobal>& cache_inventory_global_init_once();
std::expected<rt::Guarded<CacheInventoryGlobal>::Guard, rt::Poisoned> cache_inventory_global_lock();
// A copy; the empty value when the lock is poisoned.
CacheInventoryGlobal cache_inventory_global_snapshot();

struct InventoryScan {
    std::vector<boost::json::object> records;
    bool truncated = false;
};

// Held across every scan, origin I/O included, so two scans never interleave
// their updates of the global snapshot.
rt::AsyncMutex& inventory_lock();

// The records of the local hub directories and of the shared origin the
// paths name; it never fails as a whole and replaces the global snapshot.
// The local walks run on the blocking pool. Callers that do not hold
// `inventory_lock` use `inventory_scan_serialized`.
boost::asio::awaitable<InventoryScan> scan_model_inventory(ModelCachePaths paths);
boost::asio::awaitable<InventoryScan> inventory_scan_serialized(ModelCachePaths paths);

// Forgets the memoised origin listing and the memoised origin probe, so the
// next inventory and status read the origin afresh.
void cache_status_invalidate();

}  // namespace corvane::cache
