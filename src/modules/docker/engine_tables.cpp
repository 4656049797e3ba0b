/*
 * Holds both tables as function-local statics, which C++ constructs once even when threads race
 * for the first call, and hands out access through lock guards.
 */
#include "modules/docker/engine_tables.h"

namespace corvane::docker {

rt::RwGuarded<EngineRouteTable>& engine_routes_init_once() {
    static rt::RwGuarded<EngineRouteTable> table;
    return table;
}

std::expected<rt::RwGuarded<EngineRouteTable>::WriteGuard, rt::Poisoned> engine_routes_write() {
    return engine_routes_init_once().write();
}

std::expected<rt::RwGuarded<EngineRouteTable>::ReadGuard, rt::Poisoned> engine_routes_read() {
    return engine_routes_init_once().read();
}

// Takes no lock itself: the caller passes the table from a write guard it still holds.
void engine_routes_insert(EngineRouteTable& table, std::uint16_t port, std::string workload_id, std::string host) {
    table.insert_or_assign(port, EngineRoute{std::move(workload_id), std::move(host)});
}

rt::Guarded<EngineRegistry>& engine_registry_init_once() {
    static rt::Guarded<EngineRegistry> registry;
    return registry;
}

std::expected<rt::Guarded<EngineRegistry>::Guard, rt::Poisoned> engine_registry_lock() {
    return engine_registry_init_once().lock();
}

}  // namespace corvane::docker
