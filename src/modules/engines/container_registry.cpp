/*
 * Tracks which GPUs belong to launched workloads, through a map from name to entry behind one
 * lock. A launch inserts an entry, an observed end stamps it, and a later GPU query drops entries
 * whose grace has run out before merging the rest. Overloads without a registry argument forward
 * to the process-wide one; the others work on whichever registry they are given.
 */
#include "modules/engines/container_registry.h"

#include <array>
#include <utility>

namespace corvane::engines {

namespace {

// Matching is from the first character, so "infer-" does not cover "bench-infer-x" and both need
// an entry.
constexpr std::array<std::string_view, 4> kManagedPrefixes{"recipe-", "bench-infer-", "engine-test-", "infer-"};

}  // namespace

GuardedContainerRegistry& container_registry() {
    static GuardedContainerRegistry registry;
    return registry;
}

std::expected<GuardedContainerRegistry::Guard, rt::Poisoned> container_registry_lock() {
    return container_registry().lock();
}

std::vector<std::uint32_t> container_registry_gpu_indices(std::span<const std::int64_t> gpu_ids) {
    std::vector<std::uint32_t> out;
    out.reserve(gpu_ids.size());
    // The conversion wraps instead of failing: -1 becomes 4294967295.
    for (const std::int64_t id : gpu_ids) out.push_back(static_cast<std::uint32_t>(id));
    return out;
}

void container_registry_insert(ContainerRegistry& registry, std::string name, std::span<const std::int64_t> gpu_ids,
                               bool process_workload) {
    if (gpu_ids.empty()) return;
    registry.insert_or_assign(std::move(name), ContainerRegistryEntry{container_registry_gpu_indices(gpu_ids),
                                                                      std::nullopt, process_workload});
}

void container_registry_register(std::string name, std::span<const std::int64_t> gpu_ids, bool process_workload) {
    container_registry_register(container_registry(), std::move(name), gpu_ids, process_workload);
}

void container_registry_register(GuardedContainerRegistry& registry, std::string name,
                                 std::span<const std::int64_t> gpu_ids, bool process_workload) {
    // Checked before locking, so a launch without GPUs never contends for the registry.
    if (gpu_ids.empty()) return;
    auto locked = registry.lock();
    if (!locked) return;
    container_registry_insert(**locked, std::move(name), gpu_ids, process_workload);
}

void container_registry_mark_ended(std::string_view name, rt::Clock& clock) {
    container_registry_mark_ended(container_registry(), name, clock);
}

void container_registry_mark_ended(GuardedContainerRegistry& registry, std::string_view name, rt::Clock& clock) {
    auto locked = registry.lock();
    if (!locked || (*locked)->empty()) return;
    const auto found = (*locked)->find(std::string(name));
    // Keeping the first stamp means a repeated end report cannot prolong the grace period.
    if (found == (*locked)->end() || found->second.end_time) return;
    found->second.end_time = clock.now();
}

std::set<std::uint32_t> container_registry_prune_and_collect(ContainerRegistry& registry, rt::Clock::time_point now) {
    // With a 60 s grace, an entry that ended at 100 s is kept at 160 s and dropped just after. One
    // without an end time stays however old it is.
    std::erase_if(registry, [&](const auto& entry) {
        const auto& ended = entry.second.end_time;
        return ended && now - *ended > kContainerRegistryEndedGrace;
    });
    std::set<std::uint32_t> in_use;
    for (const auto& [name, entry] : registry) in_use.insert(entry.gpu_indices.begin(), entry.gpu_indices.end());
    return in_use;
}

std::set<std::uint32_t> container_registry_in_use_gpus(rt::Clock::time_point now) {
    return container_registry_in_use_gpus(container_registry(), now);
}

// This query also modifies the registry, so it needs the lock for pruning as well as reading.
std::set<std::uint32_t> container_registry_in_use_gpus(GuardedContainerRegistry& registry, rt::Clock::time_point now) {
    auto locked = registry.lock();
    if (!locked) return {};
    return container_registry_prune_and_collect(**locked, now);
}

bool is_managed_engine_name(std::string_view name) {
    for (const std::string_view prefix : kManagedPrefixes)
        if (name.starts_with(prefix)) return true;
    return false;
}

bool is_managed_engine_container_name(std::string_view name) {
    // Only one slash goes: "/recipe-a" matches, "//recipe-a" does not.
    if (name.starts_with('/')) name.remove_prefix(1);
    return is_managed_engine_name(name);
}

}  // namespace corvane::engines
