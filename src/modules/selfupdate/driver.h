// The old generation's side of a handover once its replacement runs: waiting
// for the controller to authorise the drain, draining the data gateway,
// committing and handing systemd's main process over, and turning any abort
// or failure into a restore of the old executable and a return to service.
// Also the abort finalisation that cleans up an aborted handover, and the
// "worker:handover_complete" event.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "framework/outbound.h"
#include "gateway/stream_state.h"
#include "handover/flags.h"
#include "handover/handover_error.h"
#include "handover/record.h"
#include "modules/selfupdate/replacement_process.h"
#include "rt/clock.h"

namespace corvane::selfupdate {

inline constexpr std::string_view kHandoverCompleteType = "worker:handover_complete";
inline constexpr std::string_view kHandoverMetricType = "worker:handover_metric";

// What the driver works with; the seams default to the process's own.
struct HandoverDriverContext {
    handover::HeldRecord held;
    std::filesystem::path runtime_dir;  // the record's, the state lock's and the claim marker's folder
    std::shared_ptr<ReplacementProcess> replacement;
    std::filesystem::path executable;
    std::filesystem::path marker_path;
    rt::Clock* clock = &rt::system_clock();
    handover::HandoverFlags* flags = &handover::handover_state();
    gateway::GatewayStreamState* streams = &gateway::gateway_stream_state();
    // systemd_main_pid_handover when empty. Blocking: runs on the pool.
    std::function<std::expected<void, handover::HandoverError>(pid_t)> main_pid_handover{};
    // Flushes the logs and _exit()s when empty.
    std::function<void(int)> exit{};
};

// Runs until the process exits (success) or the old generation serves again
// (abort or failure).
boost::asio::awaitable<void> handover_driver(HandoverDriverContext context);

// Blocking: under the state lock.
std::expected<handover::HandoverRecord, handover::HandoverError> handover_mark_draining(
    const handover::HeldRecord& held, std::uint64_t active_streams);

// Restores the rollback copy, marks the update marker rolled back with
// `reason` and removes this generation's record. Blocking: file I/O.
void handover_failure_restore(const std::filesystem::path& executable, const std::filesystem::path& marker_path,
                              const handover::HeldRecord& held, std::string_view reason,
                              handover::HandoverFlags& flags = handover::handover_state());

// Restores the rollback copy, marks the marker rolled back and moves the record
// to "old_resumed"; on success clears the yield flags. Blocking: file I/O.
void handover_abort_restore(const std::filesystem::path& executable, const std::filesystem::path& marker_path,
                            const handover::HeldRecord& held,
                            handover::HandoverFlags& flags = handover::handover_state());

// The old generation's removal of its own record (and the claim marker); the
// yield flags are cleared whatever the outcome. Blocking: under the state lock.
std::expected<void, handover::HandoverError> handover_record_remove_own(
    const handover::HeldRecord& held, handover::HandoverFlags& flags = handover::handover_state());

// The replacement an abort finalisation waits for.
struct ReplacementIdentity {
    std::optional<std::uint32_t> pid;
    std::optional<std::uint64_t> start_ticks;
    friend bool operator==(const ReplacementIdentity&, const ReplacementIdentity&) = default;
};

struct AbortFinalizationContext {
    std::string generation;
    ReplacementIdentity replacement;
    std::filesystem::path runtime_dir;
    std::string node_id;
    OutboundSender outbound;
    rt::Clock* clock = &rt::system_clock();
    std::filesystem::path proc_root{"/proc"};
    // The finalize command's reply: the finalisation starts once the writer
    // has taken it (at most 2 s on), so its event never goes first.
    ReplyReceipt reply{};
};

boost::asio::awaitable<void> handover_abort_finalization(AbortFinalizationContext context);

// Queues "worker:handover_complete" {"nodeId","generation","aborted"?,"systemdBarrierFailures"}
// without waiting; a full queue drops it with a warning.
void handover_complete_send(const OutboundSender& outbound, std::string_view node_id, std::string_view generation,
                            std::optional<bool> aborted, std::uint64_t systemd_barrier_failures);

}  // namespace corvane::selfupdate
