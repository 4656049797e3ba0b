// The `selfupdate` command module: the controller's handle on a running
// handover (drain, abort, abort finalisation, status), whether this worker can
// update itself, and, in a replacement, the task that reports systemd barrier
// failures and the completed handover.
#pragma once

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/module.h"
#include "gateway/stream_state.h"
#include "handover/flags.h"
#include "handover/systemd.h"
#include "handover/update_marker.h"
#include "modules/selfupdate/driver.h"

namespace corvane::selfupdate {

inline constexpr std::string_view kModuleName = "selfupdate";
inline constexpr std::string_view kCmdHandoverDrain = "cmd:handover_drain";
inline constexpr std::string_view kCmdHandoverStatus = "cmd:handover_status";
inline constexpr std::string_view kCmdHandoverAbort = "cmd:handover_abort";
inline constexpr std::string_view kCmdHandoverAbortFinalize = "cmd:handover_abort_finalize";
inline constexpr std::array<std::string_view, 4> kCommands{kCmdHandoverDrain, kCmdHandoverStatus, kCmdHandoverAbort,
                                                           kCmdHandoverAbortFinalize};

// Seams; empty functions mean the process's own.
struct SelfUpdateModuleEnv {
    std::filesystem::path state_dir{handover::kStateDir};
    // systemd_handover_readiness(). Blocking: runs on the pool.
    std::function<handover::SystemdHandoverCheck()> systemd_readiness{};
    // node_lock_owned(node_lock_path()). Blocking: runs on the pool.
    std::function<bool()> owns_node_lock{};
    handover::HandoverFlags* flags = &handover::handover_state();
    // Set once this replacement has committed; the process's own by default.
    std::atomic<bool>* committed = &handover::handover_committed();
    gateway::GatewayStreamState* streams = &gateway::gateway_stream_state();
    // update_signing_public_key() when empty.
    std::function<std::optional<std::string>()> signing_key{};
    // Starts the abort finalisation detached on the executor (the session
    // context's) when empty.
    std::function<void(boost::asio::any_io_executor, AbortFinalizationContext)> start_abort_finalization{};
};

std::shared_ptr<const CommandModule> make_selfupdate_module(SelfUpdateModuleEnv env = {});

}  // namespace corvane::selfupdate
