// One controller session: the mutually authenticated WebSocket from the TLS
// handshake to the moment it is given up. It refreshes the process-wide
// engine and cache records, registers, builds the session's modules, starts
// the writer, reads and dispatches frames until something ends it, and then
// stops what it started in a fixed order: writer, command tasks, the modules'
// on_session_end, background tasks. A session ended by a handover first lets
// the running commands answer and the writer send what is queued.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/worker_error.h"
#include "config.h"
#include "connection/session_outcome.h"
#include "framework/module.h"
#include "framework/outbound.h"
#include "handover/flags.h"
#include "identity/identity.h"
#include "rt/clock.h"
#include "rt/notify.h"
#include "rt/task.h"

namespace corvane {

namespace gpu {
class GpuBackend;
}

inline constexpr std::string_view kConnectedMtls = "connected (mTLS)";
inline constexpr std::string_view kControllerSilent = "controller WebSocket silent for three keepalives; reconnecting";
inline constexpr std::string_view kConnectTimedOut = "controller connection timed out";
inline constexpr std::string_view kRefusedWithoutReason = "client certificate refused";
inline constexpr std::string_view kCaWithoutSpki = "persisted CA has no SPKI";
inline constexpr std::string_view kKeyNotPkcs8 = "persisted key not PKCS#8";
inline constexpr std::uint16_t kCloseRefused = 4401;
inline constexpr std::uint16_t kCloseProtocolMismatch = 4412;
inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr std::chrono::seconds kKeepalivePeriod{10};
// How long a session handing over to another generation waits for the
// commands it is still running.
inline constexpr std::chrono::seconds kHandoverCommandWait{10};

struct SessionInputs {
    // "wss://{host}:{port}/ws/worker".
    std::string controller_url;
    std::shared_ptr<const WorkerIdentity> identity;
    std::shared_ptr<const DaemonConfig> config;
    std::shared_ptr<const gpu::GpuBackend> gpu;
    rt::Clock::duration connect_timeout = kConnectTimeout;
    rt::Clock::duration keepalive = kKeepalivePeriod;
    // Every wait of the session and its writer; must outlive the session.
    rt::Clock* clock = &rt::system_clock();
    // The session's modules in their order; none: the daemon's sixteen.
    std::optional<std::vector<ModuleFactory>> module_factories;
    // Raising `yield_requested` or `abort_pending` ends the session: no more
    // frames are taken, the commands running then may finish (for at most
    // kHandoverCommandWait), the writer sends what is queued, and the session
    // ends as if the controller had closed it. Must outlive the session.
    handover::HandoverFlags* handover_flags = &handover::handover_state();
};

// What a text frame leads to: keep reading (none) or end with an outcome.
using TextHandler = std::function<boost::asio::awaitable<std::optional<SessionOutcome>>(std::string text)>;

// The session's reading loop, on its own so it can run without a socket. It
// ends on the reconnect signal, on three keepalive periods without a frame, on
// a frame whose handling decides the outcome, or on the writer's end (after at
// most one more frame, waited for one period). The read in progress belongs to
// the loop and outlives every pass, so a frame read while another wait won is
// still handled. Takes a share of `frames` until it returns; the writer is
// only watched, never aborted or joined.
boost::asio::awaitable<SessionOutcome> run_reading_loop(std::shared_ptr<FrameSource> frames,
                                                        rt::JoinHandle<void>& writer, rt::Notify& reconnect,
                                                        rt::Clock& clock, rt::Clock::duration keepalive,
                                                        TextHandler on_text);

// A WorkerError when set-up or registration fails (nothing was sent to the
// controller then); otherwise how the session ended.
boost::asio::awaitable<std::expected<SessionOutcome, WorkerError>> controller_session(SessionInputs inputs);

}  // namespace corvane
