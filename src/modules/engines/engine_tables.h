// The process-wide engine tables of the container runtime: which host port
// leads to which engine (route table) and which engines the metrics sampler
// scrapes (registry, with the metrics state map of engine_metrics.h beside
// it). All are created empty on first use, shared by every session, and never
// persisted. A poisoned lock means "unavailable": writers skip their change,
// readers see nothing.
//
// Every lock here is held for in-memory work only, never across an await or
// I/O, and no function holds two of them at once. The functions that take a
// table as an argument exist so tests can use tables of their own; the rest
// act on the process-wide ones.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "modules/engines/engine_metrics.h"
#include "rt/guarded.h"

namespace corvane::engines {

struct EngineRoute {
    std::string workload_id;
    std::string host;
    friend bool operator==(const EngineRoute&, const EngineRoute&) = default;
};

using EngineRouteTable = std::unordered_map<std::uint16_t, EngineRoute>;
using GuardedEngineRouteTable = rt::RwGuarded<EngineRouteTable>;

struct EngineRecord {
    std::string workload_id;
    std::string host;
    std::vector<std::uint32_t> gpu_ids;
    std::uint16_t port = 0;
    metrics::Profile metrics_profile = metrics::Profile::VllmV0_26_0;
    friend bool operator==(const EngineRecord&, const EngineRecord&) = default;
};

// Ordered by workload id.
using EngineRegistry = std::map<std::string, EngineRecord>;
using GuardedEngineRegistry = rt::Guarded<EngineRegistry>;

// The route table, created on first use.
GuardedEngineRouteTable& engine_route_registry();

// The write lock of the process-wide route table. Every change to that table
// goes through one: when released it records the table's size for
// engine_routes_held() and then runs the release hook, so a reader that only
// asks "is any engine routed?" (the transfer gate) never takes the lock and
// still hears of every change.
class EngineRoutesWriteGuard {
public:
    explicit EngineRoutesWriteGuard(GuardedEngineRouteTable::WriteGuard inner) : inner_(std::move(inner)) {}
    EngineRoutesWriteGuard(EngineRoutesWriteGuard&& other) noexcept;
    EngineRoutesWriteGuard& operator=(EngineRoutesWriteGuard&&) = delete;
    ~EngineRoutesWriteGuard();
    EngineRouteTable& operator*() const { return **inner_; }
    EngineRouteTable* operator->() const { return &**inner_; }

private:
    std::optional<GuardedEngineRouteTable::WriteGuard> inner_;
};

// Write lock of the route table; Poisoned when an earlier holder failed.
std::expected<EngineRoutesWriteGuard, rt::Poisoned> engine_routes_write();
std::expected<GuardedEngineRouteTable::ReadGuard, rt::Poisoned> engine_routes_read();
// Whether the process-wide table holds a route, as its last writer left it,
// without taking its lock; a poisoned table counts as holding one.
bool engine_routes_held();
// Installs the function every released write guard calls after the lock is
// free (nullptr: none). It must not take the route table's lock.
void engine_routes_set_release_hook(void (*hook)());
// Stores the route under the port; an earlier route for that port is dropped,
// whichever workload it named.
void engine_routes_insert(EngineRouteTable& table, std::uint16_t port, std::string workload_id, std::string host);
// Removes, under the write lock, every route whose workload id equals
// `workload_id` exactly; nothing when the lock is poisoned.
void engine_routes_forget_workload(std::string_view workload_id);
void engine_routes_forget_workload(GuardedEngineRouteTable& table, std::string_view workload_id);

// The engine registry, created on first use, and its lock.
GuardedEngineRegistry& engine_registry();
std::expected<GuardedEngineRegistry::Guard, rt::Poisoned> engine_registry_lock();

// A launch request's GPU ids as a record holds them: those from 0 to
// 4294967295, in order; the others are dropped.
std::vector<std::uint32_t> engine_record_gpu_ids(std::span<const std::int64_t> gpu_ids);

// Stores the record under its workload id, replacing an older record of that
// id; nothing when the lock is poisoned.
void engine_registry_insert(EngineRecord record);
void engine_registry_insert(GuardedEngineRegistry& registry, EngineRecord record);

// Removes the workload from the registry, then from the metrics state map,
// each under its own lock in turn. Unknown ids are ignored; a poisoned table
// is skipped without keeping the other from its change.
void engine_registry_forget(std::string_view workload_id);
void engine_registry_forget(GuardedEngineRegistry& registry, metrics::GuardedEngineMetricsStateMap& state,
                            std::string_view workload_id);

// A copy of every record, in workload-id order, taken under the lock and
// released before it returns; empty when the lock is poisoned.
std::vector<EngineRecord> engine_registry_snapshot();
std::vector<EngineRecord> engine_registry_snapshot(GuardedEngineRegistry& registry);

}  // namespace corvane::engines
