// The model cache watcher: watches the primary cache root's hub and, once a
// burst of changes made by others (an operator copying a model folder in,
// another tool deleting one) has been quiet for 2 s, has the inventory
// reported again through the models event. Changes of folders the worker
// itself holds in use (or released less than 2 s ago) do not count.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "framework/module.h"
#include "modules/cache/file_watch.h"
#include "modules/cache/in_use.h"

namespace corvane::cache {

inline constexpr std::chrono::seconds kCacheWatchQuietPeriod{2};
inline constexpr std::string_view kReapFailed = "could not reap process-runtime workloads from a previous worker";
inline constexpr std::string_view kHubCreateFailed = "cannot create primary hub for model watch";
inline constexpr std::string_view kWatcherCreateFailed = "cannot create primary model watcher";
inline constexpr std::string_view kHubWatchFailed = "cannot watch primary model hub";
inline constexpr std::string_view kHubWatching = "watching primary model hub";

// Whether one event's paths count as a change from outside the worker:
// repository folders ("models--…", with the lock and verification-marker
// suffixes stripped from names at the hub's level) that are not all busy in
// `registry`, or a path in the hub naming no repository folder. Paths outside
// the hub, the hub itself and first components that are not UTF-8 are
// skipped. Does no I/O.
bool cache_watch_event_filter(std::span<const std::filesystem::path> paths, const std::filesystem::path& hub,
                              CacheInUseRegistry& registry);
// With the process-wide in-use registry.
bool cache_watch_event_filter(std::span<const std::filesystem::path> paths, const std::filesystem::path& hub);

using ModelsEventPublish =
    std::function<boost::asio::awaitable<void>(std::string reason, std::shared_ptr<const ModuleContext> context)>;

struct CacheWatchSeams {
    // Awaited once per burst with outside changes; the staging module's
    // models event when empty.
    ModelsEventPublish publish;
    // Observers for tests: the hub being watched, each channel item once the
    // loop has weighed it, and the end of each burst with whether it
    // published.
    std::function<void()> on_watching;
    std::function<void(const FileWatchItem&)> on_item;
    std::function<void(bool published)> on_burst_end;
    // Called on the thread that dropped the watch, once it is gone.
    std::function<void()> on_watch_dropped;
};

// Reaps a previous worker's engine processes under the process runtime,
// rescans the inventory, creates and watches the primary hub, then turns
// quiet bursts of outside changes into models events. Ends when set-up
// fails, when the watch's channel closes, or when the task is dropped (which
// drops the watch and joins its thread on the blocking pool, never on the
// runtime thread the frame ends on). Every wait runs on the context's clock.
boost::asio::awaitable<void> cache_watch_task(std::shared_ptr<const ModuleContext> context);
boost::asio::awaitable<void> cache_watch_task(std::shared_ptr<const ModuleContext> context, CacheWatchSeams seams);

}  // namespace corvane::cache
