// "cmd:evict_stale": the controller's age sweep. Cached models nobody used
// for a number of days go when the controller agrees (one eviction advice
// request listing them); engine images nobody used for a number of days go
// directly. Running engines protect their models and images, and a folder
// the worker is writing (a staging, an import) is never offered.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "framework/module.h"

namespace corvane::staging {

inline constexpr std::string_view kEvictedModelLog = "evicted an unused model";
inline constexpr std::string_view kRemovedImageLog = "removed an unused engine image";
inline constexpr std::string_view kImageRemoveFailedLog = "could not remove image";
inline constexpr std::string_view kContainersUnlistedLog =
    "cannot list containers for the age sweep — removing nothing";
inline constexpr std::string_view kImagesUnlistedLog = "cannot list images for the age sweep";
inline constexpr std::int64_t kSecondsPerDay = 86400;

// A half of the sweep is on for a positive integer number of days; absent,
// zero, negative or not an integer switches it off.
std::optional<std::uint64_t> sweep_days(const boost::json::value& payload, std::string_view key);
// `now_secs` less `days` days, saturating at the smallest 64-bit value.
std::int64_t sweep_cutoff(std::int64_t now_secs, std::uint64_t days);

// {"removed", "freedBytes"}, or the census or Docker connection failure.
boost::asio::awaitable<ModuleResult> evict_stale(boost::json::value payload,
                                                 std::shared_ptr<const ModuleContext> context);

}  // namespace corvane::staging
