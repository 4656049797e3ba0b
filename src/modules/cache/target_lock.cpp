/*
 * Turns a target into a key and the key into a mutex shared by its current callers, making a new
 * one once the previous mutex has lost its last owner.
 */
#include "modules/cache/target_lock.h"

namespace corvane::cache {

std::string model_target_key(const ModelTarget& target) {
    std::string key = target.shared ? "shared" : "primary";
    key.push_back('\0');
    key += target.repo_id;
    return key;
}

std::expected<std::shared_ptr<rt::AsyncMutex>, std::string> KeyedLockRegistry::acquire(const std::string& key) {
    auto map = map_.lock();
    if (!map) return std::unexpected(std::string(kTargetLockRegistryUnavailable));
    std::erase_if(**map, [](const auto& entry) { return entry.second.expired(); });
    // Owners drop their references without taking the registry's mutex, so an entry that survived
    // the pruning can still expire before this point; it is then overwritten below.
    if (auto it = (*map)->find(key); it != (*map)->end())
        if (auto existing = it->second.lock()) return existing;
    auto created = std::make_shared<rt::AsyncMutex>();
    (*map)->insert_or_assign(key, created);
    return created;
}

KeyedLockRegistry& model_target_lock_registry() {
    static KeyedLockRegistry registry;
    return registry;
}

std::expected<std::shared_ptr<rt::AsyncMutex>, std::string> model_target_lock_acquire(const ModelTarget& target) {
    return model_target_lock_registry().acquire(model_target_key(target));
}

}  // namespace corvane::cache
