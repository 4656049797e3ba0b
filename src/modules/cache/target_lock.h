// One lock per model target (a repository in the primary cache or in the
// shared origin), so that two writers of one repository never interleave.
//
// The registry maps the target's key to a weak reference: a lock lives while
// some caller holds it, and dead entries are pruned on the next acquire. Two
// callers of one target share one lock while either keeps its reference;
// locks of different targets are independent. The registry's mutex is held
// for the map update only; the caller awaits the lock itself afterwards.
//
// The registry is generic over the lock so that it does not depend on which
// asynchronous mutex backs it; the process-wide instance fixes that type.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "rt/guarded.h"

namespace corvane::cache {

inline constexpr std::string_view kTargetLockRegistryUnavailable = "model target lock registry is unavailable";

struct ModelTarget {
    std::string repo_id;
    bool shared = false;
};

// "primary" or "shared", one NUL, the repository id.
std::string model_target_key(const ModelTarget& target);

template <class Lock>
class TargetLockRegistry {
public:
    using Map = std::map<std::string, std::weak_ptr<Lock>>;

    std::expected<std::shared_ptr<Lock>, std::string> acquire(const ModelTarget& target) {
        auto map = map_.lock();
        if (!map) return std::unexpected(std::string(kTargetLockRegistryUnavailable));
        std::erase_if(**map, [](const auto& entry) { return entry.second.expired(); });
        const std::string key = model_target_key(target);
        if (auto it = (*map)->find(key); it != (*map)->end())
            if (auto existing = it->second.lock()) return existing;
        auto created = std::make_shared<Lock>();
        (*map)->insert_or_assign(key, created);
        return created;
    }

    // The guarded map, for inspection.
    rt::Guarded<Map>& map() { return map_; }

private:
    rt::Guarded<Map> map_;
};

}  // namespace corvane::cache
