// The process-wide snapshot of the model-cache inventory: the records of the
// last completed scan, shared by every session.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "modules/cache/paths.h"
#include "rt/guarded.h"

namespace corvane::cache {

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

// The records of the local hub directories and of the shared origin the
// paths name. It never fails as a whole. This build does not list models
// yet, so the scan is empty (digest of no records, not truncated).
// Blocking: it reads the disk and the origin.
CacheInventoryGlobal scan_model_inventory(const ModelCachePaths& paths);

}  // namespace corvane::cache
