// The bench module's wire forms: the controller's three command payloads with
// their decoders, and the payloads of the progress and completion events.
// Decoders skip keys they do not name and read null as absent; the cancel
// payloads are also accepted as arrays of their fields in table order. A
// decoder fault is the reader's text, answered as a bad payload.
//
// Nothing here blocks or does I/O.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "args_map/launch_recipe.h"
#include "json/decode.h"
#include "json/error.h"
#include "modules/bench/records.h"

namespace corvane::bench {

inline constexpr std::string_view kModuleName = "bench";
inline constexpr std::string_view kCmdRunBenchmark = "cmd:run_benchmark";
inline constexpr std::string_view kCmdCancelBenchmark = "cmd:cancel_benchmark";
inline constexpr std::string_view kCmdCancelBenchmarkSession = "cmd:cancel_benchmark_session";
inline constexpr std::array<std::string_view, 3> kCommands{kCmdRunBenchmark, kCmdCancelBenchmark,
                                                           kCmdCancelBenchmarkSession};
inline constexpr std::string_view kProgressEventType = "worker:benchmark_progress";
inline constexpr std::string_view kCompleteEventType = "worker:benchmark_complete";

struct CorpusSpec {
    std::optional<std::string> sha256;
    std::optional<std::uint64_t> size;
    friend bool operator==(const CorpusSpec&, const CorpusSpec&) = default;
};

// One measured run of a session.
struct BenchRun {
    std::int64_t benchmark_id = 0;
    std::int64_t result_id = 0;
    std::string load_profile;
    // Handed to the harness as received.
    std::optional<boost::json::value> pruning;
    std::optional<CorpusSpec> corpus;
    friend bool operator==(const BenchRun&, const BenchRun&) = default;
};

struct ModelPayload {
    std::string hf_repo;
    // Every other key with its value, in document order, for the launch.
    boost::json::object extra;
    friend bool operator==(const ModelPayload&, const ModelPayload&) = default;
};

struct EnginePayload {
    std::optional<std::string> name;
    std::string docker_image;
    // Handed to the launch as received.
    std::optional<boost::json::value> args_map;
    std::optional<boost::json::value> process_command;
    std::optional<boost::json::value> health_check;
    std::vector<args_map::FailurePattern> failure_patterns;
    std::optional<boost::json::value> source;
    friend bool operator==(const EnginePayload&, const EnginePayload&) = default;
};

// "cmd:run_benchmark".
struct RunBenchmarkPayload {
    std::vector<BenchRun> runs;
    std::int64_t recipe_id = 0;
    EnginePayload engine;
    ModelPayload model;
    std::optional<boost::json::value> recipe_params;
    std::optional<boost::json::value> fixed_args;
    std::optional<std::uint32_t> max_parallel_requests;
    // Absent and empty differ: absent means GPU 0.
    std::optional<std::vector<std::int64_t>> gpu_ids;
    std::optional<std::vector<args_map::EnginePolicyAction>> engine_actions;
    std::optional<boost::json::value> objective;
    std::optional<boost::json::value> vram;
    std::optional<boost::json::value> hf_token;
    friend bool operator==(const RunBenchmarkPayload&, const RunBenchmarkPayload&) = default;
};

// "cmd:cancel_benchmark".
struct CancelBenchmarkPayload {
    std::int64_t benchmark_id = 0;
    std::int64_t result_id = 0;
    friend bool operator==(const CancelBenchmarkPayload&, const CancelBenchmarkPayload&) = default;
};

// "cmd:cancel_benchmark_session".
struct CancelBenchmarkSessionPayload {
    std::int64_t benchmark_id = 0;
    friend bool operator==(const CancelBenchmarkSessionPayload&, const CancelBenchmarkSessionPayload&) = default;
};

std::expected<CorpusSpec, json::Error> decode_corpus_spec(json::Input in);
std::expected<BenchRun, json::Error> decode_bench_run(json::Input in);
std::expected<ModelPayload, json::Error> decode_model_payload(json::Input in);
std::expected<EnginePayload, json::Error> decode_engine_payload(json::Input in);
std::expected<RunBenchmarkPayload, json::Error> decode_run_benchmark_payload(json::Input in);
std::expected<CancelBenchmarkPayload, json::Error> decode_cancel_benchmark_payload(json::Input in);
std::expected<CancelBenchmarkSessionPayload, json::Error> decode_cancel_benchmark_session_payload(json::Input in);

// The session's GPU indices: gpuIds as given (also when empty), else {0}.
std::vector<std::int64_t> session_gpu_ids(const RunBenchmarkPayload& request);

// Harness column to payload key, in payload order.
extern const std::array<std::pair<std::string_view, std::string_view>, 24> bench_metric_keys;

// The mapped columns appended to `out` in table order: numbers copied (text
// for the two text columns), anything else null; nothing when `columns` is
// not an object.
void append_mapped_columns(boost::json::object& out, const boost::json::value& columns);

// Milliseconds (whole, truncated) as seconds rounded to 2 decimals, halves
// away from zero.
double duration_seconds(std::chrono::nanoseconds elapsed);

// The progress payload of the whole state.
boost::json::object bench_progress_payload(std::string_view node_id, const BenchProgressState& state);

// The completion payload: the head, then the outcome's keys.
boost::json::object bench_complete_payload(std::string_view node_id, const BenchRun& run,
                                           std::chrono::nanoseconds elapsed,
                                           const std::optional<GpuTelemetrySnapshot>& telemetry,
                                           const BenchOutcome& outcome);

// The completion of a run that never executed because the engine session
// ended for `reason`.
boost::json::object bench_not_run_payload(std::string_view node_id, const BenchRun& run, std::string_view reason);

}  // namespace corvane::bench
