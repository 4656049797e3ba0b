// The session's progress as the controller sees it, and each run's one
// completion. Progress goes out without waiting (a full queue drops it with
// the queue's own warning); a completion goes on the terminal path, which
// waits up to 2 s and otherwise makes the session reconnect; nothing is
// retried.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "framework/module.h"
#include "framework/outbound.h"
#include "modules/bench/records.h"
#include "modules/bench/wire.h"
#include "rt/clock.h"

namespace corvane::bench {

inline constexpr rt::Clock::duration kProgressRepeat = std::chrono::seconds(30);
inline constexpr std::string_view kPhaseLaunching = "launching";
inline constexpr std::string_view kPhaseSettling = "settling";
inline constexpr std::string_view kPhaseCleanup = "cleanup";

// Queues the progress event of `state` without waiting.
void send_bench_progress(const OutboundSender& outbound, std::string_view node_id, const BenchProgressState& state);

// The shared progress state of one session. Each change that is sent builds
// and queues its event under the lock, so two events never mix contents.
class BenchProgress {
public:
    BenchProgress(std::string node_id, OutboundSender outbound, BenchProgressState initial);

    // Replaces phase and concurrency and sends the whole state.
    void set_bench_progress(std::string phase, std::optional<std::uint64_t> concurrency);
    // The engine is known: stored and sent with the current phase.
    void set_engine(ProgressEngine engine);
    // A new run: its ids, "launching", no concurrency; stored, not sent.
    void begin_run(std::int64_t benchmark_id, std::int64_t result_id);
    // Sends the current state (the reporter's tick).
    void resend();
    BenchProgressState snapshot() const;

private:
    std::string node_id_;
    OutboundSender outbound_;
    mutable std::mutex lock_;
    BenchProgressState state_;
};

// Repeats the current progress every kProgressRepeat on `clock`, the first
// tick consumed at once without sending; runs until cancelled.
boost::asio::awaitable<void> bench_progress_reporter(std::shared_ptr<BenchProgress> progress, rt::Clock& clock);

// The run's completion on the terminal path; false when it could not be
// queued (the session then reconnects). The payload is built at the call, so
// only `context` must outlive the returned awaitable.
boost::asio::awaitable<bool> send_bench_complete(const ModuleContext& context, const BenchRun& run,
                                                 std::chrono::nanoseconds elapsed,
                                                 const std::optional<GpuTelemetrySnapshot>& telemetry,
                                                 const BenchOutcome& outcome);
// The "notRun" completion of a run the ended engine session never executed.
boost::asio::awaitable<bool> send_bench_not_run(const ModuleContext& context, const BenchRun& run,
                                                std::string_view reason);

}  // namespace corvane::bench
