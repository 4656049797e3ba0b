// Keeping the storage status record fresh: the session's storage status
// task and "cmd:refresh_cache_status".
//
// One pass resolves the cache paths from the manifest (read anew every
// time), computes the status of every cache disk and of the origin (their
// file-system work runs on the blocking pool) and publishes both into the
// storage status record.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "framework/module.h"
#include "modules/cache/paths.h"
#include "rt/clock.h"

namespace corvane::staging {

inline constexpr std::chrono::seconds kStorageStatusPeriod{1800};

// One pass; returns the disk statuses it computed. When they cannot be
// computed nothing is published and the last recorded ones are returned. Its
// ticket is taken before it looks at anything, so what it computed is dropped
// when a pass that began later published first.
boost::asio::awaitable<boost::json::array> storage_status_pass(std::shared_ptr<const ModuleContext> context);

// The origin status probe of a pass (cache_origin_status_json), for tests
// that hold a pass while it probes.
using OriginStatusProbe = std::function<boost::asio::awaitable<boost::json::object>(
    std::vector<cache::CacheRoot>, std::optional<manifest::SharedOrigin>, rt::Clock&)>;
boost::asio::awaitable<boost::json::array> storage_status_pass(std::shared_ptr<const ModuleContext> context,
                                                               OriginStatusProbe origin_status);

// A pass at once, then each next pass kStorageStatusPeriod after the previous
// one ended, on the context's clock; runs until the session aborts it.
boost::asio::awaitable<void> storage_status_task(std::shared_ptr<const ModuleContext> context);

// Forgets the memoised origin probe and origin listing, runs one pass, then
// one inventory scan under the inventory lock (no models event: the next
// event diffs against this scan). Replies with the disk statuses.
boost::asio::awaitable<ModuleResult> refresh_cache_status(boost::json::value payload,
                                                          std::shared_ptr<const ModuleContext> context);

// Answers from the current records; never scans.
boost::asio::awaitable<ModuleResult> pull_inventory(boost::json::value payload,
                                                    std::shared_ptr<const ModuleContext> context);

}  // namespace corvane::staging
