// The process-wide engine tables of the container runtime: which host port
// leads to which engine (route table) and which engines the metrics sampler
// scrapes (registry). Both are created empty on first use, shared by every
// session, and never persisted. A poisoned lock means "unavailable": writers
// skip their change.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine_metrics.h"
#include "rt/guarded.h"

namespace corvane::docker {

struct EngineRoute {
    std::string workload_id;
    std::string host;
    friend bool operator==(const EngineRoute&, const EngineRoute&) = default;
};

using EngineRouteTable = std::unordered_map<std::uint16_t, EngineRoute>;

struct EngineRecord {
    std::string workload_id;
    std::string host;
    std::vector<std::uint32_t> gpu_ids;
    std::uint16_t port = 0;
    engine_metrics::Profile metrics_profile = engine_metrics::Profile::VllmV0_26_0;
    friend bool operator==(const EngineRecord&, const EngineRecord&) = default;
};

using EngineRegistry = std::map<std::string, EngineRecord>;

// The route table, created on first use.
rt::RwGuarded<EngineRouteTable>& engine_routes_init_once();
// Write lock of the route table; Poisoned when an earlier holder failed.
std::expected<rt::RwGuarded<EngineRouteTable>::WriteGuard, rt::Poisoned> engine_routes_write();
std::expected<rt::RwGuarded<EngineRouteTable>::ReadGuard, rt::Poisoned> engine_routes_read();
// Stores the route under the port; an earlier route for that port is dropped.
void engine_routes_insert(EngineRouteTable& table, std::uint16_t port, std::string workload_id, std::string host);

// The engine registry, created on first use, and its lock.
rt::Guarded<EngineRegistry>& engine_registry_init_once();
std::expected<rt::Guarded<EngineRegistry>::Guard, rt::Poisoned> engine_registry_lock();

}  // namespace corvane::docker
