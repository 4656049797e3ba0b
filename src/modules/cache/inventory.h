// The process-wide snapshot of the model-cache inventory: the records of the
// last completed scan, shared by every session.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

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

// The result of scanning the cache: this build has no cache directories to
// scan yet, so the scan is empty (digest of no records, not truncated).
CacheInventoryGlobal scan_model_inventory();

}  // namespace corvane::cache
