#include "modules/bench/outcome.h"

namespace corvane::bench {

namespace {

RunVerdict not_built_verdict() {
    auto error = make_bench_error(BenchErrorKind::Harness, "not built yet");
    return RunVerdict{bench_error_outcome(error), error};
}

}  // namespace

std::optional<FailureClassification> classify_failure_text(std::string_view, std::span<const args_map::FailurePattern>) {
    return std::nullopt;
}

std::string utf8_tail(std::string_view, std::size_t) { return {}; }

RunVerdict decide_run_outcome(HarnessRun) { return not_built_verdict(); }

bool wants_engine_logs(const BenchOutcome&) { return false; }

void attach_engine_logs(BenchOutcome&, std::string_view, std::span<const args_map::FailurePattern>) {}

std::optional<EngineSession> engine_session_from_reply(const boost::json::value&) { return std::nullopt; }

BenchError launch_incomplete_error() { return make_bench_error(BenchErrorKind::EngineLaunch, "not built yet"); }

RunVerdict launch_error_outcome(const staging::LaunchError&, std::span<const args_map::FailurePattern>) {
    return not_built_verdict();
}

}  // namespace corvane::bench
