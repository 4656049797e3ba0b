// Stage operations: the named, shared record of one running stage command
// that the controller lists, re-limits and cancels while the command runs,
// and that the command's transfers consult for their byte rate, their
// connection limit and their cancellation.
//
//   auto op = stage_operation_new(repo, target, max_bps, max_conns);
//   auto guard = stage_operation_register(registry, id, op, executor);   // or "already running"
//   auto permit = stage_operation_try_enter(op);   // per transfer; refused after cancel
//   co_await stage_operation_cancelled(*op);       // races the staging body
//   std::move(*guard).complete();                  // normal end: unregistered, Finished
//
// The record is shared by the registry, the command, its guard and every
// transfer; it lives while any of them holds it. Holders (guard, permit,
// connection slots, the held target lock) are move-only and release on every
// path, so a command dropped at any await leaves nothing behind: its guard
// cancels the operation and a detached clean-up task unregisters it once the
// last permit is gone, keeping the target lock until then. When the guard's
// runtime is already stopped there is nothing to run that clean-up: the
// operation is marked abandoned, keeps its id and lock, and is logged.
//
// Lock order: the registry, then a gate; nothing takes the registry while
// holding another of these locks, and none is held across an await.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "args_map/launch_recipe.h"
#include "modules/bandwidth/bandwidth_limiter.h"
#include "modules/staging/payloads.h"
#include "rt/async_mutex.h"
#include "rt/clock.h"
#include "rt/guarded.h"
#include "rt/notify.h"

namespace corvane::staging {

inline constexpr std::string_view kStageRegistryUnavailable = "stage operation registry is unavailable";
inline constexpr std::string_view kTransferCancelled = "Model transfer cancelled by the operator";
inline constexpr std::string_view kStageLimitsRefused =
    "maxBytesPerSecond must be a positive integer or null, and maxConnections must be positive";
inline constexpr std::string_view kStageDroppedWithoutRuntime =
    "stage command dropped without a cleanup runtime; target retained";
inline constexpr std::uint64_t kDefaultMaxConnections = 8;

enum class StageOperationState : std::uint8_t { Running = 0, Finished = 1, Abandoned = 2 };

// The connections one operation's transfers may hold at once.
struct ConnectionGate {
    struct Slots {
        std::uint64_t max = kDefaultMaxConnections;
        std::uint64_t active = 0;
    };
    explicit ConnectionGate(std::uint64_t max) : slots(Slots{max, 0}) {}
    rt::Notify changed;
    rt::Guarded<Slots> slots;
};

// Connections taken from a gate, given back when dropped.
class ConnectionSlots {
public:
    ConnectionSlots(std::shared_ptr<ConnectionGate> gate, std::uint64_t count)
        : gate_(std::move(gate)), count_(count) {}
    ConnectionSlots(ConnectionSlots&& other) noexcept
        : gate_(std::move(other.gate_)), count_(std::exchange(other.count_, 0)) {}
    ConnectionSlots& operator=(ConnectionSlots&&) = delete;
    ~ConnectionSlots() { release(); }
    std::uint64_t count() const { return count_; }
    // Moves up to n of these connections into a holder of their own, so each
    // user of one gives it back on its own.
    ConnectionSlots split(std::uint64_t n);
    void release();

private:
    std::shared_ptr<ConnectionGate> gate_;
    std::uint64_t count_;
};

// Waits until one connection is free and takes it. Cancellable.
boost::asio::awaitable<ConnectionSlots> connection_gate_acquire_one(std::shared_ptr<ConnectionGate> gate);
// Takes n connections when that many are free, else nothing.
std::optional<ConnectionSlots> connection_gate_try_acquire(const std::shared_ptr<ConnectionGate>& gate,
                                                           std::uint64_t n);
// Takes as many of n connections as are free, possibly none.
ConnectionSlots connection_gate_acquire_up_to(const std::shared_ptr<ConnectionGate>& gate, std::uint64_t n);
// Connections not taken (the limit minus those taken, never below 0); 0 when
// the gate's lock is unusable.
std::uint64_t connection_gate_free(ConnectionGate& gate);
// The limit becomes n (at least 1); queued waiters look again.
void connection_gate_set_max(ConnectionGate& gate, std::uint64_t n);
// The limit, or 1 when the gate's lock is unusable.
std::uint64_t connection_gate_max(ConnectionGate& gate);

using ExtraSources = rt::Guarded<std::vector<args_map::ModelSourceRef>>;

struct StageOperation {
    struct Admission {
        std::uint64_t in_flight = 0;
        bool open = true;
    };

    StageOperation(std::string repo_id, TargetStorage target_storage,
                   std::shared_ptr<bandwidth::BandwidthLimiter> limiter, std::uint64_t max_connections)
        : repo_id(std::move(repo_id)),
          target_storage(target_storage),
          limiter(std::move(limiter)),
          gate(std::make_shared<ConnectionGate>(max_connections)) {}

    const std::string repo_id;
    const TargetStorage target_storage;
    const std::shared_ptr<bandwidth::BandwidthLimiter> limiter;
    const std::shared_ptr<ConnectionGate> gate;
    const std::shared_ptr<ExtraSources> extra_sources = std::make_shared<ExtraSources>();
    // The per-target lock, held from the moment the command wins it until
    // the operation is unregistered.
    rt::Guarded<std::optional<rt::AsyncMutex::Guard>> held_target_lock;
    rt::Notify cancel_notify;
    rt::Guarded<Admission> admission;
    rt::Notify drained_notify;
    rt::Notify state_notify;
    // Written after admission closed, under the admission lock.
    std::atomic<bool> cancelled{false};
    std::atomic<StageOperationState> state{StageOperationState::Running};
};

// A record as "cmd:stage_resources" creates it: no byte limit when absent
// (or 0), 8 connections when absent or 0.
std::shared_ptr<StageOperation> stage_operation_new(
    std::string repo_id, TargetStorage target_storage, std::optional<std::uint64_t> max_bytes_per_second,
    std::optional<std::uint64_t> max_connections, rt::Clock& clock = rt::system_clock(),
    bandwidth::InferencePressureState& pressure = bandwidth::inference_pressure_state());

// Operation ids, compared byte for byte, to records; poisoned = unavailable.
struct StageOperationRegistry {
    using Map = std::map<std::string, std::shared_ptr<StageOperation>, std::less<>>;
    rt::Guarded<Map> map;
};

// The process-wide registry, created on first use.
StageOperationRegistry& stage_operation_registry();

class StageOperationGuard;

// The record under the id, or none (also when the registry is unavailable).
std::shared_ptr<StageOperation> stage_operation_lookup(StageOperationRegistry& registry, std::string_view id);

// Admission to move data for an operation; counted until dropped.
class TransferPermit {
public:
    explicit TransferPermit(std::shared_ptr<StageOperation> op) : op_(std::move(op)) {}
    TransferPermit(TransferPermit&&) noexcept = default;
    TransferPermit& operator=(TransferPermit&&) = delete;
    ~TransferPermit() { release(); }
    void release();

private:
    std::shared_ptr<StageOperation> op_;
};

// Closes admission and stores cancelled under the admission lock, then wakes
// the cancellation waiters. Nothing re-opens it.
void stage_operation_cancel(StageOperation& op);
// Returns once the operation is cancelled. Cancellable.
boost::asio::awaitable<void> stage_operation_cancelled(StageOperation& op);
// A permit while admission is open; kTransferCancelled once cancelled.
std::expected<TransferPermit, std::string> stage_operation_try_enter(const std::shared_ptr<StageOperation>& op);
// Returns once no permit of the operation is alive. Cancellable.
boost::asio::awaitable<void> stage_operation_wait_drained(StageOperation& op);
// Returns once the operation has left Running (Finished or Abandoned).
boost::asio::awaitable<StageOperationState> stage_operation_wait_settled(StageOperation& op);
// Removes the entry under the id only when it is this very record, releases
// the held target lock and publishes Finished.
void stage_operation_unregister(StageOperationRegistry& registry, std::string_view id,
                                const std::shared_ptr<StageOperation>& op);
// The detached end of a dropped command: waits for the last permit, then
// unregisters.
boost::asio::awaitable<void> stage_operation_cleanup(StageOperationRegistry& registry, std::string id,
                                                     std::shared_ptr<StageOperation> op);

// Held by the stage command from registration to its end. complete() is the
// normal end; dropping an armed guard cancels the operation and leaves its
// clean-up to a detached task on `executor`'s runtime.
class StageOperationGuard {
public:
    StageOperationGuard(StageOperationRegistry& registry, std::string id, std::shared_ptr<StageOperation> op,
                        boost::asio::any_io_executor executor)
        : registry_(&registry), id_(std::move(id)), op_(std::move(op)), executor_(std::move(executor)) {}
    StageOperationGuard(StageOperationGuard&& other) noexcept
        : registry_(other.registry_),
          id_(std::move(other.id_)),
          op_(std::move(other.op_)),
          executor_(std::move(other.executor_)),
          disarmed_(std::exchange(other.disarmed_, true)) {}
    StageOperationGuard& operator=(StageOperationGuard&&) = delete;
    ~StageOperationGuard();

    const std::string& id() const { return id_; }
    const std::shared_ptr<StageOperation>& operation() const { return op_; }
    // Unregisters the record (Finished) and disarms the guard.
    void complete() &&;

private:
    StageOperationRegistry* registry_;
    std::string id_;
    std::shared_ptr<StageOperation> op_;
    boost::asio::any_io_executor executor_;
    bool disarmed_ = false;
};

// Inserts the record under the id. Fails with kStageRegistryUnavailable or
// "stage operation {} is already running" (also for an abandoned holder of
// the id). The guard's clean-up runs on the runtime beneath `executor`.
std::expected<StageOperationGuard, std::string> stage_operation_register(StageOperationRegistry& registry,
                                                                         std::string id,
                                                                         std::shared_ptr<StageOperation> op,
                                                                         const boost::asio::any_io_executor& executor);

// "cmd:list_stage_operations": {"operations": [...]} sorted by id bytewise.
boost::json::object stage_operations_list(StageOperationRegistry& registry);

// "cmd:update_stage_limits": the reply, or kStageLimitsRefused for a 0 in
// either limit (nothing changed).
boost::asio::awaitable<std::expected<boost::json::object, std::string>> stage_operation_update_limits(
    StageOperationRegistry& registry, StageOperationLimits limits);

// "cmd:extend_stage_sources": appends each source the operation does not
// list yet; {"operationId", "added"}, 0 when the operation is unknown.
boost::json::object stage_operation_extend_sources(StageOperationRegistry& registry,
                                                   const ExtendStageSourcesPayload& payload);

}  // namespace corvane::staging
