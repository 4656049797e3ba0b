#include "modules/bench/progress.h"

#include <utility>

#include <boost/json/value.hpp>

#include "framework/ws_message.h"
#include "rt/interval.h"

namespace corvane::bench {

void send_bench_progress(const OutboundSender& outbound, std::string_view node_id, const BenchProgressState& state) {
    // Full or closed both drop the event: the next change or tick sends the
    // whole state again.
    try_queue_event(outbound, WsMessage::event(std::string(kProgressEventType),
                                               boost::json::value(bench_progress_payload(node_id, state))));
}

BenchProgress::BenchProgress(std::string node_id, OutboundSender outbound, BenchProgressState initial)
    : node_id_(std::move(node_id)), outbound_(std::move(outbound)), state_(std::move(initial)) {}

void BenchProgress::set_bench_progress(std::string phase, std::optional<std::uint64_t> concurrency) {
    std::lock_guard guard(lock_);
    state_.phase = std::move(phase);
    state_.concurrency = concurrency;
    send_bench_progress(outbound_, node_id_, state_);
}

void BenchProgress::set_engine(ProgressEngine engine) {
    std::lock_guard guard(lock_);
    state_.engine = std::move(engine);
    send_bench_progress(outbound_, node_id_, state_);
}

void BenchProgress::begin_run(std::int64_t benchmark_id, std::int64_t result_id) {
    std::lock_guard guard(lock_);
    state_.benchmark_id = benchmark_id;
    state_.result_id = result_id;
    state_.phase = std::string(kPhaseLaunching);
    state_.concurrency.reset();
}

void BenchProgress::resend() {
    std::lock_guard guard(lock_);
    send_bench_progress(outbound_, node_id_, state_);
}

BenchProgressState BenchProgress::snapshot() const {
    std::lock_guard guard(lock_);
    return state_;
}

boost::asio::awaitable<void> bench_progress_reporter(std::shared_ptr<BenchProgress> progress, rt::Clock& clock) {
    // Skip, not Burst: after a stall, one copy of the current state says all
    // that a burst of identical ones would.
    rt::Interval every(kProgressRepeat, rt::MissedTicks::Skip, clock);
    // The first tick is immediate and belongs to the session start, which
    // sends its own progress.
    co_await every.tick();
    for (;;) {
        co_await every.tick();
        progress->resend();
    }
}

namespace {

boost::asio::awaitable<bool> progress_send_completion(const ModuleContext& context, boost::json::value payload) {
    auto sending = send_terminal_event(context, kCompleteEventType, payload);
    co_return co_await std::move(sending);
}

}  // namespace

// Not coroutines: the payload is built before the awaitable exists, so it
// holds no reference to the run, the telemetry, the outcome or the reason,
// which callers often pass as temporaries that end before the first resume.
boost::asio::awaitable<bool> send_bench_complete(const ModuleContext& context, const BenchRun& run,
                                                 std::chrono::nanoseconds elapsed,
                                                 const std::optional<GpuTelemetrySnapshot>& telemetry,
                                                 const BenchOutcome& outcome) {
    return progress_send_completion(
        context, boost::json::value(bench_complete_payload(context.worker_id, run, elapsed, telemetry, outcome)));
}

boost::asio::awaitable<bool> send_bench_not_run(const ModuleContext& context, const BenchRun& run,
                                                std::string_view reason) {
    return progress_send_completion(context, boost::json::value(bench_not_run_payload(context.worker_id, run, reason)));
}

}  // namespace corvane::bench
