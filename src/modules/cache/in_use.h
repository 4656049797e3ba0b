// Which repository folders the worker itself is writing or reading right now,
// so the cache watcher can tell the worker's own file events from outside
// changes. A folder is busy while it is held and for a quiet period of 2 s
// after its last holder let go (the tail of a write still produces events).
//
// Keys are repository folder names ("models--org--name"). The mutex is held
// for map updates only. When it is poisoned, acquire and release do nothing
// and every batch is not busy, so the watcher never skips a change.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "rt/clock.h"
#include "rt/guarded.h"

namespace corvane::cache {

inline constexpr std::chrono::seconds kCacheInUseQuietPeriod{2};

class CacheInUseRegistry;

// Holds one folder busy; dropping it (or cache_in_use_release) lets go.
class CacheInUseGuard {
public:
    CacheInUseGuard(CacheInUseGuard&& other) noexcept;
    CacheInUseGuard& operator=(CacheInUseGuard&& other) noexcept;
    CacheInUseGuard(const CacheInUseGuard&) = delete;
    CacheInUseGuard& operator=(const CacheInUseGuard&) = delete;
    ~CacheInUseGuard();

    const std::string& folder_name() const { return folder_; }

private:
    friend class CacheInUseRegistry;
    CacheInUseGuard(CacheInUseRegistry* registry, std::string folder)
        : registry_(registry), folder_(std::move(folder)) {}
    void release();

    CacheInUseRegistry* registry_;
    std::string folder_;
};

class CacheInUseRegistry {
public:
    struct State {
        std::map<std::string, std::uint64_t, std::less<>> counts;
        std::map<std::string, rt::Clock::time_point, std::less<>> quiet_until;
    };

    // The clock reads the monotonic time of the quiet period; it must outlive
    // the registry.
    explicit CacheInUseRegistry(const rt::Clock& clock) : clock_(clock) {}

    CacheInUseGuard acquire(std::string_view repo_id);
    // Whether every folder of the batch is held or quiet. An empty batch is
    // not busy and does not take the lock.
    bool all_busy(std::span<const std::string> folder_names);

    // The guarded maps, for inspection.
    rt::Guarded<State>& state() { return state_; }

private:
    friend class CacheInUseGuard;
    void release(std::string_view folder);

    const rt::Clock& clock_;
    rt::Guarded<State> state_;
};

// The process-wide registry on the system clock, created on first use.
CacheInUseRegistry& cache_in_use_registry();
CacheInUseGuard cache_in_use_acquire(std::string_view repo_id);
void cache_in_use_release(CacheInUseGuard guard);
// The cache watcher's test for one batch of event folders.
bool cache_in_use_all_busy(std::span<const std::string> folder_names);

}  // namespace corvane::cache
