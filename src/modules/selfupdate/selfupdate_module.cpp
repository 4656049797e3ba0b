/*
 * Serves the handover commands of a worker: status for either side, drain and abort for a
 * replacement process, and abort finalisation for the old generation. The handover record in the
 * runtime directory is what the two processes share; status and metric reads take no lock, while
 * finalising an abort rewrites the record under the state lock. handle() checks the command and
 * its generation, moves file work to the blocking pool, and builds the JSON reply once that job
 * has returned. A replacement also runs a background task that polls the record for barrier
 * failures until the commit flag is set, then sends a completion message and ends.
 */
#include "modules/selfupdate/selfupdate_module.h"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <utility>

#include <boost/json/object.hpp>

#include "handover/claim.h"
#include "handover/env.h"
#include "handover/record.h"
#include "node_lock_owner.h"
#include "process_identity.h"
#include "release/signing_key.h"
#include "rt/blocking.h"
#include "rt/task.h"

namespace corvane::selfupdate {

namespace asio = boost::asio;
namespace bj = boost::json;
using handover::HandoverError;
using handover::HandoverState;

namespace {

constexpr std::string_view kRequiresGeneration = "handover command requires generation";
constexpr std::string_view kNotReplacement = "this worker is not a handover replacement";
constexpr std::string_view kGenerationMismatch = "handover generation mismatch";
constexpr std::string_view kAlreadyCommitted = "handover already committed and cannot be aborted";
constexpr std::string_view kNotThisOldGeneration = "handover abort does not belong to this old generation";
// Also bounds how long a commit can go unnoticed by metric_task, which looks at the flag once per
// round.
constexpr std::chrono::milliseconds kMetricPeriod{100};

ModuleError handover_error_into_command_error(const HandoverError& e) { return ModuleError::failed(e.to_string()); }

ModuleError refusal(std::string_view text) { return ModuleError::failed(std::string(text)); }

// Members of the wrong type count as absent.
std::optional<std::string> payload_generation(const bj::value& payload) {
    // A payload that is no object ends the same way as a missing member. An empty string still
    // counts as present and fails later, at the generation comparison.
    const auto* object = payload.if_object();
    if (!object) return std::nullopt;
    const auto* member = object->if_contains("generation");
    if (!member || !member->is_string()) return std::nullopt;
    return std::string(member->get_string());
}

// Read without the state lock: the status and the metric only look, and a
// record caught half-way never exists, as the writer renames into place.
// Blocking: file I/O.
std::optional<handover::HandoverRecord> record_peek(const std::filesystem::path& runtime_dir) {
    auto record = handover::handover_record_read_checked_blocking(runtime_dir / handover::kRecordFile);
    // A missing record and an unreadable one look alike to the callers: status shows null and the
    // metric skips the round.
    if (!record) return std::nullopt;
    return std::move(*record);
}

// Turns the record into the status reply's "handover" member, or null without a record. The
// record's token is not copied into the reply.
bj::value record_summary_json(const std::optional<handover::HandoverRecord>& record) {
    if (!record) return nullptr;
    bj::object out;
    out["generation"] = record->generation;
    out["state"] = handover::state_name(record->state);
    out["oldPid"] = record->old_pid;
    // An unset pid becomes an explicit null, so the key is present in every summary.
    out["replacementPid"] = record->replacement_pid ? bj::value(*record->replacement_pid) : bj::value(nullptr);
    out["oldGatewayPort"] = record->old_gateway_port;
    out["gatewayPort"] = record->gateway_port;
    out["activeStreams"] = record->active_streams;
    out["systemdBarrierFailures"] = record->systemd_barrier_failures;
    out["createdAtMs"] = record->created_at_ms;
    return out;
}

// The generation whose abort this process finalised last, with the
// replacement its record named: a repeated finalize command reuses it without
// touching the record, which no longer matches what step two checks.
struct FinalizedAbort {
    std::string generation;
    ReplacementIdentity replacement;
};

// The mutex guards `last` and is also held across the whole record change, so a second command
// waits for the first one's result instead of racing it to the file.
struct AbortSlot {
    std::mutex mutex;
    std::optional<FinalizedAbort> last;
};

AbortSlot& abort_slot() {
    // One slot for the process, initialised once even if two pool threads arrive together.
    static AbortSlot slot;
    return slot;
}

// Moves this old generation's record to "abort_finalized" and remembers it,
// or hands back the identity already remembered for the generation. The slot
// stays locked throughout, so concurrent commands for one generation agree.
// Blocking: flock and file I/O.
std::expected<ReplacementIdentity, HandoverError> abort_finalize_record(const std::filesystem::path& runtime_dir,
                                                                        const std::string& generation) {
    AbortSlot& slot = abort_slot();
    // Taken before the state lock. Other code that needs both must keep this order, or two threads
    // could block each other.
    std::lock_guard slot_lock(slot.mutex);
    // A repeat ends here without touching the disk. A different generation falls through to the
    // full check and, on success, replaces the remembered one.
    if (slot.last && slot.last->generation == generation) return slot.last->replacement;

    // Held until return, so reading, checking and writing the record form one step for everyone
    // who takes this lock.
    auto state_lock = handover::handover_state_lock(runtime_dir);
    if (!state_lock) return std::unexpected(state_lock.error());
    const auto record_path = runtime_dir / handover::kRecordFile;
    auto record = handover::handover_record_read(record_path);
    if (!record) return std::unexpected(record.error());
    const auto own_pid = static_cast<std::uint32_t>(::getpid());
    // The pid alone is not enough: pids are reused, so a record left by an earlier process could
    // carry our number. The start ticks tell the two apart.
    if (record->generation != generation || record->old_pid != own_pid ||
        !process_identity_matches(static_cast<pid_t>(record->old_pid), record->old_start_ticks))
        return std::unexpected(HandoverError::state(std::string(kNotThisOldGeneration)));
    // A refused transition returns before anything on disk has changed.
    if (auto applied = handover::handover_state_apply(*record, HandoverState::AbortFinalized); !applied)
        return std::unexpected(applied.error());
    // The token and expiry are cleared in memory only; they reach the disk with the write below.
    record->token.clear();
    record->expires_at_ms = 0;
    std::error_code ignored;
    // A claim file that is already gone is no error, and a failed removal does not stop the abort.
    std::filesystem::remove(runtime_dir / handover::kClaimFile, ignored);
    if (auto written = handover::handover_record_write(record_path, *record); !written)
        return std::unexpected(written.error());

    ReplacementIdentity identity{record->replacement_pid, record->replacement_start_ticks};
    // Set only after the write succeeded. After a failed write the slot keeps its old content, so
    // a repeated command goes through all the checks again.
    slot.last = FinalizedAbort{generation, identity};
    return identity;
}

// Everything the status reply needs from blocking calls, collected in one pool job.
struct StatusFacts {
    std::optional<handover::HandoverRecord> record;
    handover::SystemdHandoverCheck systemd;
    bool owns_lock = false;
};

class SelfUpdateModule final : public CommandModule {
public:
    // Fills each empty function with the process's own, so the methods below call them without
    // checking. Functions supplied by the caller are kept.
    explicit SelfUpdateModule(SelfUpdateModuleEnv env) : env_(std::move(env)) {
        if (!env_.systemd_readiness) env_.systemd_readiness = [] { return handover::systemd_handover_readiness(); };
        if (!env_.owns_node_lock) env_.owns_node_lock = [] { return node_lock_owned(node_lock_path()); };
        if (!env_.signing_key) env_.signing_key = [] { return release::update_signing_public_key(); };
        if (!env_.start_abort_finalization) {
            // Detached: the finalisation outlives the command task and the
            // session that started it.
            env_.start_abort_finalization = [](asio::any_io_executor executor, AbortFinalizationContext finalization) {
                rt::spawn_detached(executor, handover_abort_finalization(std::move(finalization)));
            };
        }
    }

    std::string_view name() const override { return kModuleName; }
    std::span<const std::string_view> commands() const override { return kCommands; }

    asio::awaitable<ModuleResult> handle(std::string command, bj::value payload,
                                         std::shared_ptr<const ModuleContext> context) const override {
        // Status is answered first because it is the one command that needs no generation.
        if (command == kCmdHandoverStatus) {
            auto status = handover_status(std::move(context));
            co_return co_await std::move(status);
        }
        const bool known =
            command == kCmdHandoverAbortFinalize || command == kCmdHandoverDrain || command == kCmdHandoverAbort;
        // An unknown command is refused before its payload is looked at, so it never gets the
        // missing-generation error.
        if (!known) co_return std::unexpected(owns_no_command(kModuleName, command, ModuleError::Kind::Failed));
        auto generation = payload_generation(payload);
        if (!generation) co_return std::unexpected(refusal(kRequiresGeneration));
        if (command == kCmdHandoverAbortFinalize) {
            auto finalizing = abort_finalize(std::move(*generation), std::move(context));
            co_return co_await std::move(finalizing);
        }
        // Only drain and abort get this far, so a false first argument means drain.
        auto changing = replacement_change(command == kCmdHandoverAbort, std::move(*generation), std::move(context));
        co_return co_await std::move(changing);
    }

    std::vector<rt::JoinHandle<void>> background_tasks(std::shared_ptr<const ModuleContext> context) const override {
        std::vector<rt::JoinHandle<void>> tasks;
        // Without a current handover environment, or once the commit flag is set, there is nothing
        // to report and no task is started.
        if (!env_current()) return tasks;
        const auto env = handover::handover_env_read();
        if (!env) return tasks;
        // Copied out first, because the spawn call below moves `context` into the task.
        auto executor = context->executor;
        tasks.push_back(rt::spawn(executor, metric_task(env->generation, std::move(context), env_.committed)));
        return tasks;
    }

    // Runs on the blocking pool (the router's capability job): reads the marker.
    ModuleCapability capability(const ModuleContext& context) const override {
        // The order decides which reason is shown: the runtime, then the key, then the marker. A
        // rolled-back or fresh marker changes only the text; the capability stays true.
        if (context.engine_runtime() == "process")
            return {kModuleName, false, "self-update unavailable in immutable process runtime"};
        if (!env_.signing_key()) return {kModuleName, false, "not configured (no CRVN_UPDATE_PUBKEY embedded)"};
        const auto marker = handover::update_marker_read(handover::update_marker_path(env_.state_dir));
        if (marker && marker->state == handover::kMarkerRolledBack)
            return {kModuleName, true, "rolled back after crash loop: " + marker->rollback_reason.value_or("")};
        if (marker && marker->state == handover::kMarkerFresh)
            return {kModuleName, true, "signing key present; update pending confirmation"};
        return {kModuleName, true, "signing key present"};
    }

private:
    // The process's handover environment, with the commit flag this module
    // was given in place of the process-wide one.
    bool env_current() const {
        // The process-wide check applies only when this module uses the process-wide flag. With a
        // flag of its own, the same question is answered from that flag and the environment.
        if (env_.committed == &handover::handover_committed()) return handover::handover_env_current();
        return !env_.committed->load(std::memory_order_acquire) && handover::handover_env_read().has_value();
    }

    asio::awaitable<ModuleResult> handover_status(std::shared_ptr<const ModuleContext> context) const {
        // Captures copies, so the job does not depend on the module or the context while it runs
        // on the pool.
        auto gather = [runtime_dir = context->runtime_dir, readiness = env_.systemd_readiness,
                       owns = env_.owns_node_lock] {
            return StatusFacts{record_peek(runtime_dir), readiness(), owns()};
        };
        auto gathering = rt::spawn_blocking(std::move(gather));
        auto gathered = co_await std::move(gathering);
        if (!gathered) co_return std::unexpected(module_error_from_join(gathered.error()));
        bj::object reply;
        reply["handover"] = record_summary_json(gathered->record);
        reply["systemdHandover"] = handover::systemd_handover_check_json(gathered->systemd);
        // This process's own count, read after the job has finished; it can differ from
        // "activeStreams", which comes from the record.
        reply["localActiveStreams"] = gateway::gateway_active_streams(*env_.streams);
        reply["ownsKernelLock"] = gathered->owns_lock;
        co_return bj::value(std::move(reply));
    }

    // Drain and abort, both answered by the replacement.
    asio::awaitable<ModuleResult> replacement_change(bool abort, std::string generation,
                                                     std::shared_ptr<const ModuleContext> context) const {
        // Checked before the environment and generation, so a late abort reports the commit even
        // if its generation is wrong as well. A drain is not stopped by the commit flag.
        if (abort && env_.committed->load(std::memory_order_acquire))
            co_return std::unexpected(refusal(kAlreadyCommitted));
        const auto env = handover::handover_env_read();
        if (!env) co_return std::unexpected(refusal(kNotReplacement));
        if (env->generation != generation) co_return std::unexpected(refusal(kGenerationMismatch));
        const HandoverState next = abort ? HandoverState::AbortRequested : HandoverState::DrainAuthorized;
        auto change = [runtime_dir = context->runtime_dir, env = *env, next] {
            return handover::handover_record_lock_load(runtime_dir, env, next);
        };
        // The mapper turns a failed pool job into a HandoverError, so the single check below
        // covers both the job and the record change.
        auto changing = rt::blocking(std::move(change), handover::handover_error_from_join);
        auto changed = co_await std::move(changing);
        if (!changed) co_return std::unexpected(handover_error_into_command_error(changed.error()));
        bj::object reply;
        reply["ok"] = true;
        reply["generation"] = generation;
        // Reached only after the record change succeeded; a refused abort leaves the flag alone
        // and the session running.
        if (abort) {
            // The session notices this flag and ends once this reply is out.
            handover::handover_flag_store(*env_.flags, &handover::HandoverFlags::abort_pending, true);
            reply["oldResuming"] = true;
        }
        co_return bj::value(std::move(reply));
    }

    asio::awaitable<ModuleResult> abort_finalize(std::string generation,
                                                 std::shared_ptr<const ModuleContext> context) const {
        // Copies the generation, which is needed again for the finalisation and the reply.
        auto finalize = [runtime_dir = context->runtime_dir, generation] {
            return abort_finalize_record(runtime_dir, generation);
        };
        auto finalizing = rt::blocking(std::move(finalize), handover::handover_error_from_join);
        auto identity = co_await std::move(finalizing);
        if (!identity) co_return std::unexpected(handover_error_into_command_error(identity.error()));
        AbortFinalizationContext finalization{
            .generation = generation,
            .replacement = *identity,
            .runtime_dir = context->runtime_dir,
            .node_id = context->worker_id,
            .outbound = context->outbound,
            .clock = context->clock,
            .reply = context->reply,
        };
        // Started only once the record is finalised, and not awaited: the reply says the
        // finalisation has begun, not that it is done. A repeated command starts it again with the
        // remembered identity.
        env_.start_abort_finalization(context->executor, std::move(finalization));
        bj::object reply;
        reply["ok"] = true;
        reply["generation"] = generation;
        co_return bj::value(std::move(reply));
    }

    // Static, so the task holds no pointer to the module; the flag behind `committed` must outlive
    // it.
    static asio::awaitable<void> metric_task(std::string generation, std::shared_ptr<const ModuleContext> context,
                                             std::atomic<bool>* committed) {
        // The highest count sent so far. Readings of 0, 2, 2, 3 send two events, with 2 and then
        // 3: totals, not differences.
        std::uint64_t reported = 0;
        for (;;) {
            auto peek = [runtime_dir = context->runtime_dir] { return record_peek(runtime_dir); };
            // Passed as a copy, since the same callable is used again for the last read after the
            // commit.
            auto peeking = rt::spawn_blocking(peek);
            auto peeked = co_await std::move(peeking);
            if (peeked && *peeked && (**peeked).systemd_barrier_failures > reported) {
                reported = (**peeked).systemd_barrier_failures;
                bj::object payload;
                payload["nodeId"] = context->worker_id;
                payload["generation"] = generation;
                payload["systemdBarrierFailures"] = reported;
                try_queue_event(context->outbound,
                                WsMessage::event(std::string(kHandoverMetricType), std::move(payload)));
            }
            if (committed->load(std::memory_order_acquire)) {
                // Read afresh, because failures may have been recorded between the peek above and
                // the commit. Without a readable record the count is 0.
                auto peeking_last = rt::spawn_blocking(peek);
                auto last = co_await std::move(peeking_last);
                const std::uint64_t count = last && *last ? (**last).systemd_barrier_failures : 0;
                handover_complete_send(context->outbound, context->worker_id, generation, std::nullopt, count);
                co_return;
            }
            auto waiting = context->clock->sleep_for(kMetricPeriod);
            co_await std::move(waiting);
        }
    }

    SelfUpdateModuleEnv env_;
};

}  // namespace

std::shared_ptr<const CommandModule> make_selfupdate_module(SelfUpdateModuleEnv env) {
    return std::make_shared<const SelfUpdateModule>(std::move(env));
}

}  // namespace corvane::selfupdate
