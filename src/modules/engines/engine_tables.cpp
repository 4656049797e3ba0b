/*
 * Holds the port-to-route table and the workload-to-record registry, each behind its own lock.
 * Route writers go through a guard that publishes the table's size on release, which lets
 * engine_routes_held() answer from an atomic. The registry functions come in pairs: the short form
 * passes the process-wide table to the overload that does the work. Inserting under an existing
 * key replaces the entry.
 */
#include "modules/engines/engine_tables.h"

#include <atomic>
#include <limits>
#include <utility>

namespace corvane::engines {

GuardedEngineRouteTable& engine_route_registry() {
    static GuardedEngineRouteTable table;
    return table;
}

namespace {

// Written only by the write guard's destructor, so a change made around the guard would leave this
// count stale.
std::atomic<std::size_t> routes_count{0};
std::atomic<void (*)()> release_hook{nullptr};

// The table is keyed by port, so finding a workload means scanning all entries; one workload may
// own several ports and loses them all.
void forget_in(EngineRouteTable& table, std::string_view workload_id) {
    std::erase_if(table, [&](const auto& entry) { return entry.second.workload_id == workload_id; });
}

}  // namespace

EngineRoutesWriteGuard::EngineRoutesWriteGuard(EngineRoutesWriteGuard&& other) noexcept
    : inner_(std::move(other.inner_)) {
    // A moved-from optional still holds a value. Without this reset the source's destructor would
    // publish a size and run the hook through a guard it no longer owns.
    other.inner_.reset();
}

EngineRoutesWriteGuard::~EngineRoutesWriteGuard() {
    if (!inner_) return;
    // The size is taken while the lock is still held, so it is the table as
    // this writer left it; a writer unwinding poisons the table instead,
    // which engine_routes_held() reads as holding a route.
    routes_count.store((*inner_)->size(), std::memory_order_release);
    inner_.reset();
    // The size was stored before this call, so a hook that asks engine_routes_held() sees this
    // change or a later one.
    if (auto hook = release_hook.load(std::memory_order_acquire)) hook();
}

std::expected<EngineRoutesWriteGuard, rt::Poisoned> engine_routes_write() {
    auto inner = engine_route_registry().write();
    if (!inner) return std::unexpected(inner.error());
    return EngineRoutesWriteGuard(std::move(*inner));
}

bool engine_routes_held() {
    return routes_count.load(std::memory_order_acquire) > 0 || engine_route_registry().is_poisoned();
}

void engine_routes_set_release_hook(void (*hook)()) { release_hook.store(hook, std::memory_order_release); }

std::expected<GuardedEngineRouteTable::ReadGuard, rt::Poisoned> engine_routes_read() {
    return engine_route_registry().read();
}

void engine_routes_insert(EngineRouteTable& table, std::uint16_t port, std::string workload_id, std::string host) {
    table.insert_or_assign(port, EngineRoute{std::move(workload_id), std::move(host)});
}

void engine_routes_forget_workload(std::string_view workload_id) {
    if (auto locked = engine_routes_write()) forget_in(**locked, workload_id);
}

void engine_routes_forget_workload(GuardedEngineRouteTable& table, std::string_view workload_id) {
    // Takes the table's own lock, not the publishing guard: neither the count nor the release hook
    // is touched.
    if (auto locked = table.write()) forget_in(**locked, workload_id);
}

GuardedEngineRegistry& engine_registry() {
    static GuardedEngineRegistry registry;
    return registry;
}

std::expected<GuardedEngineRegistry::Guard, rt::Poisoned> engine_registry_lock() { return engine_registry().lock(); }

std::vector<std::uint32_t> engine_record_gpu_ids(std::span<const std::int64_t> gpu_ids) {
    std::vector<std::uint32_t> out;
    // The range test comes before the cast, which would otherwise wrap 4294967296 to 0 and name a
    // real GPU. For example, {0, -1, 4294967296, 3} becomes {0, 3}.
    for (const std::int64_t id : gpu_ids)
        if (id >= 0 && id <= std::numeric_limits<std::uint32_t>::max()) out.push_back(static_cast<std::uint32_t>(id));
    return out;
}

void engine_registry_insert(EngineRecord record) { engine_registry_insert(engine_registry(), std::move(record)); }

void engine_registry_insert(GuardedEngineRegistry& registry, EngineRecord record) {
    auto locked = registry.lock();
    if (!locked) return;
    // The id is copied, not moved out, so the stored record keeps its own workload_id beside the
    // map key.
    std::string key = record.workload_id;
    (*locked)->insert_or_assign(std::move(key), std::move(record));
}

void engine_registry_forget(std::string_view workload_id) {
    engine_registry_forget(engine_registry(), metrics::engine_metrics_state(), workload_id);
}

void engine_registry_forget(GuardedEngineRegistry& registry, metrics::GuardedEngineMetricsStateMap& state,
                            std::string_view workload_id) {
    const std::string key(workload_id);
    // One lock at a time: the registry's guard ends with its block.
    if (auto locked = registry.lock()) (*locked)->erase(key);
    if (auto locked = state.lock()) (*locked)->erase(key);
}

std::vector<EngineRecord> engine_registry_snapshot() { return engine_registry_snapshot(engine_registry()); }

std::vector<EngineRecord> engine_registry_snapshot(GuardedEngineRegistry& registry) {
    auto locked = registry.lock();
    if (!locked) return {};
    std::vector<EngineRecord> out;
    out.reserve((*locked)->size());
    for (const auto& [id, record] : **locked) out.push_back(record);
    return out;
}

}  // namespace corvane::engines
