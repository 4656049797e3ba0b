// One lock per model target (a repository in the primary cache or in the
// shared origin), so that two writers of one repository never interleave.
//
// A registry maps a key to a weak reference: a lock lives while some caller
// holds it, and dead entries are pruned on the next acquire. Two callers of
// one key share one lock while either keeps its reference; locks of different
// keys are independent. The registry's mutex is held for the map update only;
// the caller awaits the lock itself afterwards.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "rt/async_mutex.h"
#include "rt/guarded.h"

namespace corvane::cache {

inline constexpr std::string_view kTargetLockRegistryUnavailable = "model target lock registry is unavailable";

struct ModelTarget {
    std::string repo_id;
    bool shared = false;
};

// "primary" or "shared", one NUL, the repository id.
std::string model_target_key(const ModelTarget& target);

class KeyedLockRegistry {
public:
    using Map = std::map<std::string, std::weak_ptr<rt::AsyncMutex>>;

    // Fails with kTargetLockRegistryUnavailable once the map is poisoned.
    std::expected<std::shared_ptr<rt::AsyncMutex>, std::string> acquire(const std::string& key);

    // The guarded map, for inspection.
    rt::Guarded<Map>& map() { return map_; }

private:
    rt::Guarded<Map> map_;
};

// The process-wide registry of model target locks.
KeyedLockRegistry& model_target_lock_registry();

// Hands out the shared lock of the target; the caller then awaits it and
// keeps its guard until its write into the target is finished.
std::expected<std::shared_ptr<rt::AsyncMutex>, std::string> model_target_lock_acquire(const ModelTarget& target);

}  // namespace corvane::cache
