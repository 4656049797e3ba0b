/*
 * Tracks running model stagings in a registry keyed by operation id, so that commands can list
 * them, change their limits and add sources while they run. Transfers draw on two counts in each
 * record: connection slots from its gate, and permits that say who is still in flight. Cancelling
 * closes admission, the clean-up waits until the permits are back, and unregistering then drops
 * the entry, frees the target lock and settles the state. The guard returned by registration
 * drives that sequence when it is destroyed before being completed. Waiters sleep on notifiers and
 * test their condition again after each change.
 */
#include "modules/staging/stage_operation.h"

#include <algorithm>
#include <variant>

#include <boost/asio/io_context.hpp>
#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "log.h"
#include "rt/task.h"

namespace corvane::staging {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

constexpr std::string_view kLogTarget = "corvane_worker::staging::operation";

}  // namespace

// --- connection gate ---------------------------------------------------------

void ConnectionSlots::release() {
    if (!gate_ || count_ == 0) return;
    {
        auto slots = gate_->slots.lock_ignoring_poison();
        // Clamped because the counts are unsigned: giving back 3 with 2 active leaves 0 instead of
        // wrapping round.
        slots->active -= std::min(slots->active, count_);
    }
    count_ = 0;
    // Notified outside the lock's scope, since a woken waiter takes the same lock to test its
    // condition.
    gate_->changed.notify_waiters();
}

ConnectionSlots ConnectionSlots::split(std::uint64_t n) {
    // Moves slots between two holders without touching the gate, as the total stays the same.
    // Holding 4, split(6) hands over 4 and leaves 0 here.
    const std::uint64_t moved = std::min(n, count_);
    count_ -= moved;
    return ConnectionSlots(gate_, moved);
}

// The gate is taken by value so that the coroutine's own reference keeps it alive while suspended.
asio::awaitable<ConnectionSlots> connection_gate_acquire_one(std::shared_ptr<ConnectionGate> gate) {
    for (;;) {
        // The wait's condition only looks; taking the slot happens after it,
        // so a wait cancelled at any point has taken nothing.
        auto free = [&gate] {
            auto slots = gate->slots.lock_ignoring_poison();
            return slots->active < slots->max;
        };
        auto waiting = gate->changed.wait_until(free);
        co_await std::move(waiting);
        // Another caller may take the free slot between the wait and this attempt; the loop then
        // waits again.
        if (auto taken = connection_gate_try_acquire(gate, 1)) co_return std::move(*taken);
    }
}

std::optional<ConnectionSlots> connection_gate_try_acquire(const std::shared_ptr<ConnectionGate>& gate,
                                                           std::uint64_t n) {
    auto slots = gate->slots.lock_ignoring_poison();
    // All or nothing. The first test protects the subtraction: after the maximum was lowered from
    // 8 to 4 with 6 active, 4 - 6 would wrap to a huge number of free slots.
    if (slots->active > slots->max || n > slots->max - slots->active) return std::nullopt;
    slots->active += n;
    return ConnectionSlots(gate, n);
}

ConnectionSlots connection_gate_acquire_up_to(const std::shared_ptr<ConnectionGate>& gate, std::uint64_t n) {
    auto slots = gate->slots.lock_ignoring_poison();
    // Takes what there is without waiting: with a maximum of 8, 6 active and n = 4 the caller gets
    // 2. The result may hold no slots at all, so callers must look at its count.
    const std::uint64_t free = slots->active < slots->max ? slots->max - slots->active : 0;
    const std::uint64_t taken = std::min(n, free);
    slots->active += taken;
    return ConnectionSlots(gate, taken);
}

std::uint64_t connection_gate_free(ConnectionGate& gate) {
    auto slots = gate.slots.lock();
    if (!slots) return 0;
    return (*slots)->active < (*slots)->max ? (*slots)->max - (*slots)->active : 0;
}

void connection_gate_set_max(ConnectionGate& gate, std::uint64_t n) {
    // At least 1, because with a maximum of 0 connection_gate_acquire_one would wait until the
    // maximum was raised. Slots already out are not recalled; a lowered maximum takes effect as
    // they are released.
    gate.slots.lock_ignoring_poison()->max = std::max<std::uint64_t>(n, 1);
    gate.changed.notify_waiters();
}

std::uint64_t connection_gate_max(ConnectionGate& gate) {
    auto slots = gate.slots.lock();
    // Without the lock the answer is 1, the smallest maximum connection_gate_set_max stores.
    return slots ? (*slots)->max : 1;
}

// --- record and registry -----------------------------------------------------

std::shared_ptr<StageOperation> stage_operation_new(std::string repo_id, TargetStorage target_storage,
                                                    std::optional<std::uint64_t> max_bytes_per_second,
                                                    std::optional<std::uint64_t> max_connections, rt::Clock& clock,
                                                    bandwidth::InferencePressureState& pressure) {
    // An absent limit and a limit of 0 both mean the default.
    const std::uint64_t connections =
        max_connections && *max_connections > 0 ? *max_connections : kDefaultMaxConnections;
    return std::make_shared<StageOperation>(std::move(repo_id), target_storage,
                                            bandwidth::bandwidth_limiter_new(max_bytes_per_second, clock, pressure),
                                            connections);
}

StageOperationRegistry& stage_operation_registry() {
    static StageOperationRegistry registry;
    return registry;
}

std::shared_ptr<StageOperation> stage_operation_lookup(StageOperationRegistry& registry, std::string_view id) {
    auto map = registry.map.lock();
    if (!map) return nullptr;
    auto found = (*map)->find(id);
    // The caller gets its own reference, so the record stays valid after the lock is released and
    // even after the entry is erased.
    return found == (*map)->end() ? nullptr : found->second;
}

void TransferPermit::release() {
    if (!op_) return;
    // Emptying op_ first makes a second release do nothing, while the local reference keeps the
    // record alive until the notification is sent.
    auto op = std::move(op_);
    {
        auto admission = op->admission.lock_ignoring_poison();
        if (admission->in_flight > 0) --admission->in_flight;
    }
    op->drained_notify.notify_waiters();
}

void stage_operation_cancel(StageOperation& op) {
    {
        auto admission = op.admission.lock_ignoring_poison();
        // Closed under the lock that stage_operation_try_enter takes, so a transfer is either
        // counted before this point or refused after it. That is what lets a drain after
        // cancelling be final.
        admission->open = false;
        op.cancelled.store(true, std::memory_order_release);
    }
    op.cancel_notify.notify_waiters();
}

// Takes a plain reference: the caller must keep the record alive until the wait ends. The same
// holds for the two other waits below.
asio::awaitable<void> stage_operation_cancelled(StageOperation& op) {
    auto cancelled = [&op] { return op.cancelled.load(std::memory_order_acquire); };
    auto waiting = op.cancel_notify.wait_until(cancelled);
    co_await std::move(waiting);
}

std::expected<TransferPermit, std::string> stage_operation_try_enter(const std::shared_ptr<StageOperation>& op) {
    auto admission = op->admission.lock_ignoring_poison();
    if (!admission->open) return std::unexpected(std::string(kTransferCancelled));
    ++admission->in_flight;
    return TransferPermit(op);
}

asio::awaitable<void> stage_operation_wait_drained(StageOperation& op) {
    // Also true before the first transfer has entered, so it marks the end of the work only once
    // admission is closed.
    auto drained = [&op] { return op.admission.lock_ignoring_poison()->in_flight == 0; };
    auto waiting = op.drained_notify.wait_until(drained);
    co_await std::move(waiting);
}

asio::awaitable<StageOperationState> stage_operation_wait_settled(StageOperation& op) {
    auto settled = [&op] { return op.state.load(std::memory_order_acquire) != StageOperationState::Running; };
    auto waiting = op.state_notify.wait_until(settled);
    co_await std::move(waiting);
    co_return op.state.load(std::memory_order_acquire);
}

void stage_operation_unregister(StageOperationRegistry& registry, std::string_view id,
                                const std::shared_ptr<StageOperation>& op) {
    if (auto map = registry.map.lock()) {
        auto found = (*map)->find(id);
        // The pointer is compared as well as the id, so that a different operation registered
        // under the same id keeps its entry.
        if (found != (*map)->end() && found->second == op) (*map)->erase(found);
    }
    std::optional<rt::AsyncMutex::Guard> target_lock;
    {
        auto held = op->held_target_lock.lock_ignoring_poison();
        // The target lock is swapped out here and released after the inner lock is gone, so
        // whatever its release sets off does not run under held_target_lock's lock.
        target_lock.swap(*held);
    }
    target_lock.reset();
    auto running = StageOperationState::Running;
    // Only Running becomes Finished; an Abandoned state is kept. This comes after the target
    // lock's release, so whoever waits for a settled state no longer finds the lock held by this
    // operation.
    op->state.compare_exchange_strong(running, StageOperationState::Finished, std::memory_order_acq_rel);
    op->state_notify.notify_waiters();
}

// Id and record are held by value because the task outlives the guard that starts it.
// Unregistering before the drain would free the target lock while transfers were still writing.
asio::awaitable<void> stage_operation_cleanup(StageOperationRegistry& registry, std::string id,
                                              std::shared_ptr<StageOperation> op) {
    auto draining = stage_operation_wait_drained(*op);
    co_await std::move(draining);
    stage_operation_unregister(registry, id, op);
}

namespace {

// Why no clean-up can run on the executor's runtime, or none when it can.
std::optional<std::string> cleanup_runtime_missing(const asio::any_io_executor& executor) {
    if (!executor) return "the stage command holds no executor";
    // Yields null for any other kind of executor, which then counts as usable; a stopped runtime
    // is recognised only on a plain io_context executor.
    const auto* pool = executor.target<asio::io_context::executor_type>();
    if (pool != nullptr && pool->context().stopped()) return "the runtime's io_context is stopped";
    return std::nullopt;
}

}  // namespace

StageOperationGuard::~StageOperationGuard() {
    if (disarmed_ || !op_) return;
    stage_operation_cancel(*op_);
    if (auto missing = cleanup_runtime_missing(executor_)) {
        // With nothing to run the clean-up, the record stays registered together with its target
        // lock. It is then listed as "abandoned", and its id is refused to new registrations.
        op_->state.store(StageOperationState::Abandoned, std::memory_order_release);
        op_->state_notify.notify_waiters();
        CRVN_ERROR(kLogTarget, kStageDroppedWithoutRuntime, {"operation_id", id_}, {"repo_id", op_->repo_id},
                   {"target_storage", target_storage_log_name(op_->target_storage)}, {"error", *missing});
        return;
    }
    // The target lock stays with the record until the last transfer permit
    // is gone; the detached task releases it then.
    rt::spawn_detached(executor_, stage_operation_cleanup(*registry_, id_, op_));
}

// The normal end: unregisters at once, with neither a cancel nor a drain, so the caller's
// transfers must be over. The guard is disarmed last, which leaves the destructor in charge if
// unregistering throws.
void StageOperationGuard::complete() && {
    if (disarmed_ || !op_) return;
    stage_operation_unregister(*registry_, id_, op_);
    disarmed_ = true;
}

std::expected<StageOperationGuard, std::string> stage_operation_register(StageOperationRegistry& registry,
                                                                         std::string id,
                                                                         std::shared_ptr<StageOperation> op,
                                                                         const asio::any_io_executor& executor) {
    auto map = registry.map.lock();
    if (!map) return std::unexpected(std::string(kStageRegistryUnavailable));
    // Checked and inserted under one lock, so two commands with the same id cannot both register.
    if ((*map)->contains(id)) return std::unexpected(fmt::format("stage operation {} is already running", id));
    (*map)->emplace(id, op);
    return StageOperationGuard(registry, std::move(id), std::move(op), rt::pool_executor(executor));
}

// --- commands ----------------------------------------------------------------

namespace {

// The limiter stores "no limit" as 0; the reply shows it as null.
bj::value optional_rate(std::uint64_t limit) {
    if (limit == 0) return nullptr;
    return limit;
}

struct ListEntry {
    std::string id;
    std::uint64_t max_bytes_per_second;
    std::uint64_t max_connections;
    bool abandoned;
};

bool same_source(const args_map::ModelSourceRef& a, const args_map::ModelSourceRef& b) {
    // Equal indexes are needed first: std::get on b would throw if it held another alternative.
    if (a.index() != b.index()) return false;
    if (const auto* peer = std::get_if<args_map::PeerSource>(&a))
        return peer->base_url == std::get<args_map::PeerSource>(b).base_url;
    if (const auto* upstream = std::get_if<args_map::UpstreamSource>(&a))
        return upstream->url == std::get<args_map::UpstreamSource>(b).url;
    return true;  // the origin is one source
}

}  // namespace

bj::object stage_operations_list(StageOperationRegistry& registry) {
    std::vector<ListEntry> entries;
    if (auto map = registry.map.lock()) {
        entries.reserve((*map)->size());
        // The gate's lock is taken inside the registry's. Code holding a gate's lock must
        // therefore not ask for the registry's, or the two could deadlock.
        for (const auto& [id, op] : **map)
            entries.push_back({id, op->limiter->limit.load(std::memory_order_acquire), connection_gate_max(*op->gate),
                               op->state.load(std::memory_order_acquire) == StageOperationState::Abandoned});
    }
    // The map is ordered bytewise already; the sort keeps the reply's order
    // independent of the container.
    std::sort(entries.begin(), entries.end(), [](const ListEntry& a, const ListEntry& b) { return a.id < b.id; });
    bj::array operations;
    operations.reserve(entries.size());
    for (auto& e : entries) {
        bj::object entry;
        entry["operationId"] = std::move(e.id);
        entry["maxBytesPerSecond"] = optional_rate(e.max_bytes_per_second);
        entry["maxConnections"] = e.max_connections;
        // Finished needs no word of its own, since unregistering erases the entry before it sets
        // that state.
        entry["state"] = e.abandoned ? "abandoned" : "running";
        operations.push_back(std::move(entry));
    }
    bj::object reply;
    reply["operations"] = std::move(operations);
    return reply;
}

asio::awaitable<std::expected<bj::object, std::string>> stage_operation_update_limits(StageOperationRegistry& registry,
                                                                                      StageOperationLimits limits) {
    // Unlimited is asked for by leaving the rate out. An explicit 0 is refused, as it would
    // otherwise reach the limiter as "no limit".
    if ((limits.max_bytes_per_second && *limits.max_bytes_per_second == 0) || limits.max_connections == 0)
        co_return std::unexpected(std::string(kStageLimitsRefused));
    bool updated = false;
    // The lookup's reference, not the registry lock, is held across the co_await below, so other
    // commands can go on and the record cannot vanish.
    if (auto op = stage_operation_lookup(registry, limits.operation_id)) {
        bandwidth::bandwidth_limiter_set_limit(*op->limiter, limits.max_bytes_per_second.value_or(0));
        auto resetting = bandwidth::bandwidth_limiter_reset(*op->limiter, op->limiter->clock->now());
        co_await std::move(resetting);
        connection_gate_set_max(*op->gate, limits.max_connections);
        updated = true;
    }
    bj::object reply;
    reply["operationId"] = std::move(limits.operation_id);
    reply["maxBytesPerSecond"] =
        limits.max_bytes_per_second ? bj::value(*limits.max_bytes_per_second) : bj::value(nullptr);
    reply["maxConnections"] = limits.max_connections;
    // An unknown id is no error: the reply repeats the requested limits with "updated" false.
    reply["updated"] = updated;
    co_return reply;
}

bj::object stage_operation_extend_sources(StageOperationRegistry& registry, const ExtendStageSourcesPayload& payload) {
    std::uint64_t added = 0;
    if (auto op = stage_operation_lookup(registry, payload.operation_id)) {
        // Held over the whole loop, so check and insertion are one step for concurrent callers.
        // Each source is compared with those just added too: with A listed, a payload of A, B, B
        // adds B once and reports 1.
        auto sources = op->extra_sources->lock_ignoring_poison();
        for (const auto& source : payload.sources) {
            const bool listed = std::any_of(sources->begin(), sources->end(),
                                            [&](const args_map::ModelSourceRef& s) { return same_source(s, source); });
            if (listed) continue;
            sources->push_back(source);
            ++added;
        }
    }
    bj::object reply;
    reply["operationId"] = payload.operation_id;
    reply["added"] = added;
    return reply;
}

}  // namespace corvane::staging
