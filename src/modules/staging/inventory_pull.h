// "cmd:pull_inventory": the full lists behind the heartbeat's digests, read
// from the records the last scans left. It never scans itself, so a model
// removed behind the worker's back stays listed until the next scan.
//
//   {"kinds": ["models", "containers", "cache"]}  ->
//   {"models": {"models", "digest", "truncated"},
//    "containers": {"containers": [{"dockerContainerId", "name"}], "digest"},
//    "cache": {"cacheStatus", "cacheReady", "cacheCritical", "digest"}}
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "modules/cache/inventory.h"
#include "modules/cache/storage_status.h"
#include "modules/engines/container_digest.h"

namespace corvane::staging {

inline constexpr std::string_view kKindsRequired = "kinds must be a non-empty array";
inline constexpr std::string_view kUnknownInventoryKind = "unknown inventory kind: {}";

// The records the reply is built from.
struct InventorySources {
    cache::CacheInventoryGlobal models;
    engines::ContainerDigest containers;
    cache::StorageStatusSnapshot storage;
};

// The records as they stand now, each copied under its own lock (a poisoned
// lock gives that record's empty value).
InventorySources inventory_sources_now();

// One member per requested kind: the text items of `kinds` in order (other
// items skipped), a kind named twice kept at its first position with the
// value of its last. No text item fails with kKindsRequired, a kind other
// than "models", "containers" and "cache" fails the whole reply with
// kUnknownInventoryKind.
std::expected<boost::json::object, std::string> pull_inventory_reply(const boost::json::value& payload,
                                                                     const InventorySources& sources);

}  // namespace corvane::staging
