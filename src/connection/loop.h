// The connection loop: keeps an enrolled worker connected to its controller
// for as long as the daemon runs, one controller session at a time.
//
// Before each session it reloads the identity and chooses the URL (a pending
// leader redirect, the configured addresses in turn, the identity's own
// controller, or a LAN search); after it, the way the session ended decides
// the wait before the next one, or starts an identity recovery (a refused
// certificate, a controller CA that no longer matches the pin) or a handover
// procedure (yield to a replacement, finalise an aborted handover).
//
// It also starts the services that outlive sessions: the certificate renewal
// watchdog, the data gateway and the model-transfer listener.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/worker_error.h"
#include "config.h"
#include "connection/session.h"
#include "identity/discovery.h"
#include "rt/clock.h"

namespace corvane::handover {
struct HandoverFlags;
}
namespace corvane::gpu {
class GpuBackend;
}
namespace corvane::health {
class HealthState;
}

namespace corvane {

inline constexpr auto kLoopInitialDelay = std::chrono::seconds(1);
inline constexpr auto kLoopMaxDelay = std::chrono::seconds(30);
inline constexpr auto kRedirectPause = std::chrono::milliseconds(250);
inline constexpr auto kProtocolMismatchDelay = std::chrono::seconds(900);
inline constexpr auto kIdentityFailureDelay = std::chrono::seconds(30);
inline constexpr auto kLoopLanSearch = std::chrono::seconds(10);
inline constexpr auto kCaRecoveryLanSearch = std::chrono::seconds(5);
inline constexpr auto kReplacementReadinessDeadline = std::chrono::seconds(30);
inline constexpr auto kAbortFinalizationWindow = std::chrono::seconds(120);
inline constexpr auto kAbortRecordPoll = std::chrono::milliseconds(250);

using SessionRunner = std::function<boost::asio::awaitable<std::expected<SessionOutcome, WorkerError>>(SessionInputs)>;
using LoopTask = std::function<boost::asio::awaitable<void>()>;

// What the loop reaches outside itself. The defaults are the real process;
// tests replace the clock, the session, the services and the process exit so
// that waits of 30 s, 120 s and 900 s pass without sleeping.
struct ConnectionLoopEnv {
    // Every wait of the loop (and of the sessions it runs).
    rt::Clock* clock = &rt::system_clock();
    // Empty: identity_dir().
    std::filesystem::path identity_dir;
    // Empty: controller_session.
    SessionRunner session;
    // Empty: the real tasks (renewal_watchdog, data_gateway_task,
    // run_model_transfer_listener).
    LoopTask renewal_watchdog;
    LoopTask data_gateway;
    LoopTask model_transfer_listener;
    // Added to a doubled back-off delay, 0 to 999 ms. Empty: per-process
    // random, so workers restarted together do not reconnect in step.
    std::function<std::chrono::milliseconds()> jitter;
    // LAN searches of the loop and of CA recovery.
    DiscoveryNetwork discovery;
    // Null: the process-wide instances.
    handover::HandoverFlags* flags = nullptr;
    health::HealthState* health = nullptr;
    // Ends the process; a hook that returns (as tests' hooks do) makes the
    // loop return success instead.
    std::function<void(int status)> exit;
    // Told once the loop has parked for good (a LAN re-enrollment refused for
    // want of an explicit token): no session follows. Empty: nobody is told.
    std::function<void()> parked;
};

// Runs until the daemon drops it. Returns only a WorkerError: the identity
// cannot be loaded (at start or before a session), or a handover procedure
// failed. It never returns after a finalised handover abort (the process
// exits with status 0) nor after a LAN re-enrollment refused for want of an
// explicit token (it stays pending).
boost::asio::awaitable<std::expected<void, WorkerError>> connection_loop(std::shared_ptr<const DaemonConfig> config,
                                                                         std::shared_ptr<const gpu::GpuBackend> gpu,
                                                                         ConnectionLoopEnv env = {});

}  // namespace corvane
