// The process-wide record of the workloads this worker launched and the GPUs
// each was given, so the GPU telemetry can tell which GPUs are the worker's
// own (still running, or ended a short while ago). Keyed by Docker container
// id or name, or by process workload id.
//
// Writers: the docker module's launch, the engine runtimes and the Docker
// watchers. Readers: the GPU statistics and GPU event tasks, which prune what
// ended long ago (container_registry_prune_and_collect); nothing else removes
// entries. The lock is held only for in-memory work; a poisoned lock makes
// writers skip their update and readers see an empty registry.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rt/clock.h"
#include "rt/guarded.h"

namespace corvane::engines {

struct ContainerRegistryEntry {
    // Never empty.
    std::vector<std::uint32_t> gpu_indices;
    // Unset while the workload runs; stamped once, when it is seen to end.
    std::optional<rt::Clock::time_point> end_time;
    // Set by the process runtime's registration, clear for Docker paths.
    bool process_workload = false;
    friend bool operator==(const ContainerRegistryEntry&, const ContainerRegistryEntry&) = default;
};

using ContainerRegistry = std::unordered_map<std::string, ContainerRegistryEntry>;
using GuardedContainerRegistry = rt::Guarded<ContainerRegistry>;

// Entries that ended longer ago than this no longer count as the worker's.
inline constexpr rt::Clock::duration kContainerRegistryEndedGrace = std::chrono::seconds(60);

// The registry, created on first use, and its lock.
GuardedContainerRegistry& container_registry();
std::expected<GuardedContainerRegistry::Guard, rt::Poisoned> container_registry_lock();

// The low 32 bits of each index, in order.
std::vector<std::uint32_t> container_registry_gpu_indices(std::span<const std::int64_t> gpu_ids);

// The entry a registration stores: replaces whatever the name held, end time
// included. Nothing is recorded for an empty GPU list. For writers that
// already hold the lock (the docker module's launch inserts this way).
void container_registry_insert(ContainerRegistry& registry, std::string name, std::span<const std::int64_t> gpu_ids,
                               bool process_workload);

// Records a launch under `name`; nothing when the GPU list is empty or the
// lock is poisoned.
void container_registry_register(std::string name, std::span<const std::int64_t> gpu_ids, bool process_workload);
void container_registry_register(GuardedContainerRegistry& registry, std::string name,
                                 std::span<const std::int64_t> gpu_ids, bool process_workload);

// Stamps the end time of `name` (exact comparison) with clock.now() unless it
// already has one; an unknown name or a poisoned lock changes nothing.
void container_registry_mark_ended(std::string_view name, rt::Clock& clock = rt::system_clock());
void container_registry_mark_ended(GuardedContainerRegistry& registry, std::string_view name, rt::Clock& clock);

// What the GPU telemetry counts as the worker's own GPUs at `now`: removes
// every entry that ended more than kContainerRegistryEndedGrace before `now`
// (exactly that long ago is kept) and returns the GPU indices of the rest.
std::set<std::uint32_t> container_registry_prune_and_collect(ContainerRegistry& registry, rt::Clock::time_point now);
// The same under the lock; a poisoned lock gives the empty set.
std::set<std::uint32_t> container_registry_in_use_gpus(rt::Clock::time_point now);
std::set<std::uint32_t> container_registry_in_use_gpus(GuardedContainerRegistry& registry, rt::Clock::time_point now);

// Whether a bare container name is one the worker's own engine launches
// create: it starts with "recipe-", "bench-infer-", "engine-test-" or
// "infer-" (case-sensitive).
bool is_managed_engine_name(std::string_view name);

// The same for a name as Docker reports it: one leading "/" is removed first.
bool is_managed_engine_container_name(std::string_view name);

}  // namespace corvane::engines
