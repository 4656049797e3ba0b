/*
 * Counts the holders of each repository folder and remembers for a while the folders whose last
 * holder has let go. acquire raises a folder's count and hands out a guard; the guard's end leads
 * back to the registry's release, which lowers the count and, at zero, starts the quiet period.
 * all_busy reads both maps under the same lock.
 */
#include "modules/cache/in_use.h"

#include <utility>

#include "modules/cache/hub.h"

namespace corvane::cache {

CacheInUseGuard::CacheInUseGuard(CacheInUseGuard&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), folder_(std::move(other.folder_)) {}

CacheInUseGuard& CacheInUseGuard::operator=(CacheInUseGuard&& other) noexcept {
    // A self-move must not reach release, which would let go of the folder the guard still holds.
    if (this != &other) {
        release();
        registry_ = std::exchange(other.registry_, nullptr);
        folder_ = std::move(other.folder_);
    }
    return *this;
}

CacheInUseGuard::~CacheInUseGuard() { release(); }

void CacheInUseGuard::release() {
    // Clearing the pointer first makes a second call, or the end of a moved-from guard, do
    // nothing, so one acquire is undone at most once.
    if (auto* registry = std::exchange(registry_, nullptr)) registry->release(folder_);
}

CacheInUseGuard CacheInUseRegistry::acquire(std::string_view repo_id) {
    std::string folder = hf_repo_folder_name(repo_id);
    if (auto state = state_.lock()) {
        auto& s = **state;
        auto [it, inserted] = s.counts.try_emplace(folder, 0);
        it->second += 1;
        // A new hold replaces the quiet period; the last release sets a fresh one.
        if (auto quiet = s.quiet_until.find(folder); quiet != s.quiet_until.end()) s.quiet_until.erase(quiet);
    }
    // A guard is handed out even when the lock is poisoned: its release then
    // does nothing either.
    return CacheInUseGuard(this, std::move(folder));
}

void CacheInUseRegistry::release(std::string_view folder) {
    auto state = state_.lock();
    if (!state) return;
    auto& s = **state;
    auto it = s.counts.find(folder);
    if (it == s.counts.end()) return;
    // With two holders the first release goes from 2 to 1 and stops here.
    if (--it->second > 0) return;
    s.counts.erase(it);
    s.quiet_until.insert_or_assign(std::string(folder), rt::deadline_after(clock_.now(), kCacheInUseQuietPeriod));
}

bool CacheInUseRegistry::all_busy(std::span<const std::string> folder_names) {
    if (folder_names.empty()) return false;
    auto state = state_.lock();
    if (!state) return false;
    auto& s = **state;
    const auto now = clock_.now();
    std::erase_if(s.quiet_until, [&](const auto& entry) { return entry.second <= now; });
    for (const auto& name : folder_names)
        if (!s.counts.contains(name) && !s.quiet_until.contains(name)) return false;
    return true;
}

CacheInUseRegistry& cache_in_use_registry() {
    static CacheInUseRegistry registry(rt::system_clock());
    return registry;
}

CacheInUseGuard cache_in_use_acquire(std::string_view repo_id) { return cache_in_use_registry().acquire(repo_id); }

void cache_in_use_release(CacheInUseGuard guard) { CacheInUseGuard released = std::move(guard); }

bool cache_in_use_all_busy(std::span<const std::string> folder_names) {
    return cache_in_use_registry().all_busy(folder_names);
}

}  // namespace corvane::cache
