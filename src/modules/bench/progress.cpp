#include "modules/bench/progress.h"

#include <utility>

namespace corvane::bench {

void send_bench_progress(const OutboundSender&, std::string_view, const BenchProgressState&) {}

BenchProgress::BenchProgress(std::string node_id, OutboundSender outbound, BenchProgressState initial)
    : node_id_(std::move(node_id)), outbound_(std::move(outbound)), state_(std::move(initial)) {}

void BenchProgress::set_bench_progress(std::string, std::optional<std::uint64_t>) {}

void BenchProgress::set_engine(ProgressEngine) {}

void BenchProgress::begin_run(std::int64_t, std::int64_t) {}

void BenchProgress::resend() {}

BenchProgressState BenchProgress::snapshot() const {
    std::lock_guard guard(lock_);
    return state_;
}

boost::asio::awaitable<void> bench_progress_reporter(std::shared_ptr<BenchProgress>, rt::Clock&) { co_return; }

boost::asio::awaitable<bool> send_bench_complete(const ModuleContext&, const BenchRun&, std::chrono::nanoseconds,
                                                 const std::optional<GpuTelemetrySnapshot>&, const BenchOutcome&) {
    co_return false;
}

boost::asio::awaitable<bool> send_bench_not_run(const ModuleContext&, const BenchRun&, std::string_view) {
    co_return false;
}

}  // namespace corvane::bench
