#include "modules/cache/watcher.h"

#include <functional>
#include <set>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "base/utf8.h"
#include "log.h"
#include "modules/cache/hub.h"
#include "modules/cache/inventory.h"
#include "modules/cache/models_event.h"
#include "modules/cache/paths.h"
#include "modules/engines/process_state.h"
#include "rt/blocking.h"
#include "rt/select.h"

namespace corvane::cache {

namespace fsys = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "corvane_worker::cache::watch";
constexpr std::string_view kRepoFolderPrefix = "models--";
// Checked in this order; one is stripped at most.
constexpr std::string_view kFolderSuffixes[] = {".crvn.lock", ".crvn.manifest.ok", ".crvn.manifest.ok.tmp"};

// The first component of `path` below `hub`, compared component by
// component; none for paths outside the hub and for the hub itself.
std::optional<std::string> first_component_below(const fsys::path& path, const fsys::path& hub) {
    auto p = path.begin();
    const auto skip_empty = [&] {
        while (p != path.end() && p->empty()) ++p;
    };
    for (const auto& part : hub) {
        if (part.empty()) continue;
        skip_empty();
        if (p == path.end() || *p != part) return std::nullopt;
        ++p;
    }
    skip_empty();
    if (p == path.end()) return std::nullopt;
    return p->string();
}

std::string_view without_known_suffix(std::string_view name) {
    for (std::string_view suffix : kFolderSuffixes)
        if (name.ends_with(suffix)) return name.substr(0, name.size() - suffix.size());
    return name;
}

bool item_counts(const FileWatchItem& item, const fsys::path& hub) {
    // An error from the facility may hide any change.
    if (!item) return true;
    return cache_watch_event_filter(*item, hub);
}

// Owns the watch and hands it to the blocking pool when dropped: its
// destructor joins the reading thread, and the drop happens wherever the
// task's frame goes, on a runtime thread as often as not.
class PoolDroppedWatch {
public:
    PoolDroppedWatch(std::unique_ptr<RecursiveFileWatch> watch, std::function<void()> on_dropped)
        : watch_(std::move(watch)), on_dropped_(std::move(on_dropped)) {}
    ~PoolDroppedWatch() {
        if (!watch_) return;
        auto drop = [watch = std::move(watch_),
                     on_dropped = std::move(on_dropped_)]() mutable {
            watch.reset();
            if (on_dropped) on_dropped();
        };
        try {
            rt::spawn_blocking_detached(std::move(drop));
        } catch (const std::system_error&) {
            // No pool thread could be started and the job never runs; what it
            // held goes with it, here.
        }
    }
    // The moved-from side holds no watch and drops nothing.
    PoolDroppedWatch(PoolDroppedWatch&&) noexcept = default;
    PoolDroppedWatch(const PoolDroppedWatch&) = delete;
    PoolDroppedWatch& operator=(const PoolDroppedWatch&) = delete;
    // A watch held before goes to the pool like any other.
    PoolDroppedWatch& operator=(PoolDroppedWatch&& other) noexcept {
        if (this != &other) {
            const PoolDroppedWatch previous(std::move(*this));
            watch_ = std::move(other.watch_);
            on_dropped_ = std::move(other.on_dropped_);
        }
        return *this;
    }

private:
    std::unique_ptr<RecursiveFileWatch> watch_;
    std::function<void()> on_dropped_;
};

struct HubSetUp {
    PoolDroppedWatch watch;
    std::shared_ptr<FileWatchChannel> channel;
};

// Creates the hub, the watch and its recursive watches, logging which step
// failed. The watch leaves this job already wrapped: wherever the set-up is
// dropped, even unclaimed after its awaiter was aborted, the watch goes to
// the pool.
// Blocking: directory creation and the tree walk.
std::optional<HubSetUp> watch_hub_blocking(const fsys::path& hub, std::function<void()> on_dropped) {
    std::error_code ec;
    fsys::create_directories(hub, ec);
    if (ec) {
        CRVN_WARN(kLogTarget, kHubCreateFailed, {"path", hub.string()}, {"error", ec.message()});
        return std::nullopt;
    }
    auto channel = std::make_shared<FileWatchChannel>(kFileWatchChannelCapacity);
    auto created = RecursiveFileWatch::create_blocking(channel);
    if (!created) {
        CRVN_WARN(kLogTarget, kWatcherCreateFailed, {"path", hub.string()}, {"error", created.error()});
        return std::nullopt;
    }
    std::unique_ptr<RecursiveFileWatch> watch = std::move(*created);
    if (auto watched = watch->watch_recursive_blocking(hub); !watched) {
        CRVN_WARN(kLogTarget, kHubWatchFailed, {"path", hub.string()}, {"error", watched.error()});
        return std::nullopt;
    }
    CRVN_INFO(kLogTarget, kHubWatching, {"path", hub.string()});
    return HubSetUp{PoolDroppedWatch(std::move(watch), std::move(on_dropped)), std::move(channel)};
}

boost::asio::awaitable<void> reap_previous_workloads(const ModuleContext& context) {
    auto reap_op = engines::process_workloads_reap(engines::process_state_file_path(context.runtime_dir));
    auto reaped = co_await std::move(reap_op);
    if (!reaped) CRVN_WARN(kLogTarget, kReapFailed, {"error", reaped.error().text()});
}

}  // namespace

bool cache_watch_event_filter(std::span<const fsys::path> paths, const fsys::path& hub, CacheInUseRegistry& registry) {
    std::set<std::string> names;
    for (const auto& path : paths) {
        auto first = first_component_below(path, hub);
        if (!first || !text::is_valid_utf8(*first)) continue;
        const std::string_view name = without_known_suffix(*first);
        if (name.starts_with(kRepoFolderPrefix)) names.emplace(name);
    }
    // A change at the hub's own level that names no repository folder is
    // still a change nobody in the worker announced.
    if (names.empty()) return true;
    const std::vector<std::string> batch(names.begin(), names.end());
    return !registry.all_busy(batch);
}

bool cache_watch_event_filter(std::span<const fsys::path> paths, const fsys::path& hub) {
    return cache_watch_event_filter(paths, hub, cache_in_use_registry());
}

boost::asio::awaitable<void> cache_watch_task(std::shared_ptr<const ModuleContext> context) {
    return cache_watch_task(std::move(context), CacheWatchSeams{});
}

boost::asio::awaitable<void> cache_watch_task(std::shared_ptr<const ModuleContext> context, CacheWatchSeams seams) {
    if (!seams.publish) seams.publish = &cache::models_event_publish;
    rt::Clock& clock = *context->clock;

    if (context->engine_runtime() == "process") {
        auto reap_op = reap_previous_workloads(*context);
        co_await std::move(reap_op);
    }

    auto paths_job = [manifest_path = context->manifest_path] { return model_cache_paths_current(manifest_path); };
    auto paths_op = rt::spawn_blocking(std::move(paths_job));
    auto paths = co_await std::move(paths_op);
    if (!paths) co_return;
    const fsys::path hub = hf_hub_dir(paths->primary.host_path);
    // Leaves the process-wide inventory current before watching begins; its
    // outcome does not matter here.
    auto scan_op = inventory_scan_serialized(std::move(*paths));
    (void)co_await std::move(scan_op);

    auto set_up_job = [hub, on_dropped = std::move(seams.on_watch_dropped)]() mutable {
        return watch_hub_blocking(hub, std::move(on_dropped));
    };
    auto set_up_op = rt::spawn_blocking(std::move(set_up_job));
    auto set_up = co_await std::move(set_up_op);
    if (!set_up || !*set_up) co_return;
    // Dropping the watch (task end or abort) hands it to the pool, which ends
    // its reading thread there; the channel stays readable in this frame.
    const PoolDroppedWatch watch = std::move((*set_up)->watch);
    std::shared_ptr<FileWatchChannel> channel = std::move((*set_up)->channel);
    if (seams.on_watching) seams.on_watching();

    for (;;) {
        auto first_op = channel->pop();
        auto first = co_await std::move(first_op);
        if (!first) co_return;
        bool dirty = item_counts(*first, hub);
        if (seams.on_item) seams.on_item(*first);
        for (;;) {
            const auto deadline = rt::deadline_after(clock.now(), kCacheWatchQuietPeriod);
            auto next_op = channel->pop();
            auto timer_op = clock.sleep_until(deadline);
            auto raced_op = rt::race_biased(std::move(next_op), std::move(timer_op));
            auto raced = co_await std::move(raced_op);
            if (raced.index() == 1) break;
            auto& next = std::get<0>(raced);
            if (!next) co_return;
            dirty = item_counts(*next, hub) || dirty;
            if (seams.on_item) seams.on_item(*next);
        }
        if (dirty) {
            auto published_op = seams.publish(std::string(cache::kModelsEventExternal), context);
            co_await std::move(published_op);
        }
        if (seams.on_burst_end) seams.on_burst_end(dirty);
    }
}

}  // namespace corvane::cache
