// The records one benchmark session carries from step to step: the progress
// the progress events report, the launched engine, each run's outcome with
// its failure classification, the infrastructure errors with their reports,
// and the host facts taken once per session and around every harness run.
//
// Nothing here blocks or does I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "args_map/launch_recipe.h"
#include "framework/error_report.h"

namespace corvane::bench {

using args_map::FailureClass;

inline constexpr std::string_view kDefaultEngineHost = "127.0.0.1";

// The engine as the progress events show it.
struct ProgressEngine {
    std::string docker_container_id;
    std::uint16_t api_port = 0;
    friend bool operator==(const ProgressEngine&, const ProgressEngine&) = default;
};

// One per session, shared under a lock by the pipeline and the reporter.
struct BenchProgressState {
    std::int64_t benchmark_id = 0;
    std::int64_t result_id = 0;
    std::string phase;
    std::optional<std::uint64_t> concurrency;
    std::optional<ProgressEngine> engine;
    friend bool operator==(const BenchProgressState&, const BenchProgressState&) = default;
};

// The engine that serves every run of a session.
struct EngineSession {
    std::string docker_container_id;
    std::uint16_t api_port = 0;
    std::string engine_host{kDefaultEngineHost};
    friend bool operator==(const EngineSession&, const EngineSession&) = default;
};

struct FailureClassification {
    FailureClass failure_class = FailureClass::Unknown;
    std::optional<std::string> pattern_id;
    // At most 300 characters.
    std::string evidence_line;
    friend bool operator==(const FailureClassification&, const FailureClassification&) = default;
};

enum class BenchFailureKind : std::uint8_t { Recipe, Infrastructure, Cancelled };
// "recipe", "infrastructure", "cancelled".
std::string_view bench_failure_kind_name(BenchFailureKind kind);

// "columns" and "metrics" are the harness result's values as they are (null
// when absent).
struct BenchSuccess {
    boost::json::value columns;
    boost::json::value metrics;
    std::vector<std::string> env_warnings;
    friend bool operator==(const BenchSuccess&, const BenchSuccess&) = default;
};
struct BenchDisqualified {
    boost::json::value columns;
    boost::json::value metrics;
    std::optional<std::string> reason;
    friend bool operator==(const BenchDisqualified&, const BenchDisqualified&) = default;
};
struct BenchDominated {
    boost::json::value columns;
    boost::json::value metrics;
    friend bool operator==(const BenchDominated&, const BenchDominated&) = default;
};
struct BenchFailed {
    BenchFailureKind kind = BenchFailureKind::Infrastructure;
    std::optional<FailureClassification> classification;
    std::string error;
    std::optional<std::string> error_logs;
    friend bool operator==(const BenchFailed&, const BenchFailed&) = default;
};
struct BenchOom {
    std::optional<FailureClassification> classification;
    std::string error;
    std::optional<std::string> error_logs;
    friend bool operator==(const BenchOom&, const BenchOom&) = default;
};
using BenchOutcome = std::variant<BenchSuccess, BenchDisqualified, BenchDominated, BenchFailed, BenchOom>;

// The kinds of infrastructure failure of a run; each names its error report.
enum class BenchErrorKind : std::uint8_t { EngineLaunch, Infrastructure, Artifact, Harness, JobFile, Corpus };
// "BenchEngineLaunchError", "BenchInfrastructureError", ...
std::string_view bench_error_kind_name(BenchErrorKind kind);

struct BenchError {
    ErrorCategory category = ErrorCategory::Unhandled;
    BenchErrorKind kind = BenchErrorKind::EngineLaunch;
    std::string message;
    friend bool operator==(const BenchError&, const BenchError&) = default;
};
// The error with its kind's own category; BenchErrorKind::Infrastructure has
// none of its own and takes `category`.
BenchError make_bench_error(BenchErrorKind kind, std::string message,
                            ErrorCategory category = ErrorCategory::Unhandled);
// What the error report tells the operator: the category's text, or the
// message itself for a harness artifact.
std::string bench_error_operator_text(const BenchError& error);
// Failed {kind infrastructure, error = the message}.
BenchOutcome bench_error_outcome(const BenchError& error);
// Queues the error report (category, tag = kind name, operator text); the
// queue counts equal reports instead of repeating them.
void report_bench_error(const BenchError& error);

// One GPU's telemetry, taken once per session.
struct GpuTelemetrySnapshot {
    std::string driver_version;
    double power_limit_w = 0.0;
    double power_max_limit_w = 0.0;
    std::optional<std::uint32_t> sm_clock_locked_mhz;
    std::uint32_t sm_clock_max_mhz = 0;
    std::optional<std::uint32_t> mem_clock_locked_mhz;
    bool nvlink_present = false;
    friend bool operator==(const GpuTelemetrySnapshot&, const GpuTelemetrySnapshot&) = default;
};

// The host facts the harness judges its numbers by.
struct BenchEnvironment {
    std::optional<std::uint32_t> locked_clock_mhz;
    std::uint32_t cpu_physical_cores = 1;
    std::optional<std::uint32_t> pcie_min_gen;
    std::optional<std::uint32_t> pcie_min_width;
    std::optional<double> pcie_bandwidth_gbps;
    friend bool operator==(const BenchEnvironment&, const BenchEnvironment&) = default;
};

// Sums over the session's GPUs, saturating at the 32-bit maximum; a counter
// no GPU contributed to is absent.
struct AerTotals {
    std::optional<std::uint32_t> correctable;
    std::optional<std::uint32_t> nonfatal;
    std::optional<std::uint32_t> fatal;
    friend bool operator==(const AerTotals&, const AerTotals&) = default;
};

// The engine stopped under a run.
struct EngineExitEvent {
    std::optional<std::int64_t> exit_code;
    bool oom_killed = false;
    friend bool operator==(const EngineExitEvent&, const EngineExitEvent&) = default;
};

// What one harness execution left behind, for the outcome rules.
struct HarnessRun {
    std::optional<EngineExitEvent> engine_exit;
    bool cancelled = false;
    // The exit status of a normal exit; none when a signal ended it.
    std::optional<int> exit_code;
    // The last "result" line's object.
    std::optional<boost::json::object> result;
    std::string stderr_tail;
    std::optional<AerTotals> aer_before;
    std::optional<AerTotals> aer_after;
};

}  // namespace corvane::bench
