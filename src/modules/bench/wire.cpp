#include "modules/bench/wire.h"

namespace corvane::bench {

namespace {

json::Error not_built_error() { return json::Error("not built yet"); }

}  // namespace

const std::array<std::pair<std::string_view, std::string_view>, 24> bench_metric_keys{};

std::expected<CorpusSpec, json::Error> decode_corpus_spec(json::Input) { return std::unexpected(not_built_error()); }
std::expected<BenchRun, json::Error> decode_bench_run(json::Input) { return std::unexpected(not_built_error()); }
std::expected<ModelPayload, json::Error> decode_model_payload(json::Input) { return std::unexpected(not_built_error()); }
std::expected<EnginePayload, json::Error> decode_engine_payload(json::Input) { return std::unexpected(not_built_error()); }
std::expected<RunBenchmarkPayload, json::Error> decode_run_benchmark_payload(json::Input) {
    return std::unexpected(not_built_error());
}
std::expected<CancelBenchmarkPayload, json::Error> decode_cancel_benchmark_payload(json::Input) {
    return std::unexpected(not_built_error());
}
std::expected<CancelBenchmarkSessionPayload, json::Error> decode_cancel_benchmark_session_payload(json::Input) {
    return std::unexpected(not_built_error());
}

std::vector<std::int64_t> session_gpu_ids(const RunBenchmarkPayload&) { return {}; }

void append_mapped_columns(boost::json::object&, const boost::json::value&) {}

double duration_seconds(std::chrono::nanoseconds) { return 0.0; }

boost::json::object bench_progress_payload(std::string_view, const BenchProgressState&) { return {}; }

boost::json::object bench_complete_payload(std::string_view, const BenchRun&, std::chrono::nanoseconds,
                                           const std::optional<GpuTelemetrySnapshot>&, const BenchOutcome&) {
    return {};
}

boost::json::object bench_not_run_payload(std::string_view, const BenchRun&, std::string_view) { return {}; }

}  // namespace corvane::bench
