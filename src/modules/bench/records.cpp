/*
 * Turns a benchmark failure into the forms its consumers need: fixed names, a categorised error,
 * operator text and a run outcome. An error's category is settled once, when it is built, and
 * later picks the operator text, while its kind supplies the report tag. The full message goes
 * into the run's outcome, but reaches the report only for harness artifacts.
 */
#include "modules/bench/records.h"

#include <utility>

namespace corvane::bench {

std::string_view bench_failure_kind_name(BenchFailureKind kind) {
    switch (kind) {
        case BenchFailureKind::Recipe: return "recipe";
        case BenchFailureKind::Infrastructure: return "infrastructure";
        case BenchFailureKind::Cancelled: return "cancelled";
    }
    // Reached only by a value outside the enumerators; without a default label, compilers can warn
    // when a new kind is left unhandled.
    return "infrastructure";
}

std::string_view bench_error_kind_name(BenchErrorKind kind) {
    switch (kind) {
        case BenchErrorKind::EngineLaunch: return "BenchEngineLaunchError";
        case BenchErrorKind::Infrastructure: return "BenchInfrastructureError";
        case BenchErrorKind::Artifact: return "BenchArtifactError";
        case BenchErrorKind::Harness: return "BenchHarnessError";
        case BenchErrorKind::JobFile: return "BenchJobFileError";
        case BenchErrorKind::Corpus: return "BenchCorpusError";
    }
    return "BenchInfrastructureError";
}

// The kind overrides the caller's category: Corpus passed with Docker still yields ModelTransfer.
BenchError make_bench_error(BenchErrorKind kind, std::string message, ErrorCategory category) {
    switch (kind) {
        case BenchErrorKind::EngineLaunch: category = ErrorCategory::EngineLaunch; break;
        case BenchErrorKind::Artifact:
        case BenchErrorKind::Harness: category = ErrorCategory::BenchArtifact; break;
        case BenchErrorKind::JobFile: category = ErrorCategory::StorageDisk; break;
        case BenchErrorKind::Corpus: category = ErrorCategory::ModelTransfer; break;
        // Keeps the caller's category, so Infrastructure with Docker later gets the Docker text,
        // and with the default Unhandled the generic one.
        case BenchErrorKind::Infrastructure: break;
    }
    return BenchError{category, kind, std::move(message)};
}

std::string bench_error_operator_text(const BenchError& error) {
    switch (error.category) {
        case ErrorCategory::Docker: return "Corvane could not access Docker for a benchmark";
        case ErrorCategory::EngineLaunch: return "Corvane could not launch the benchmark workload";
        // The harness texts already say what the operator has to fix.
        case ErrorCategory::BenchArtifact: return error.message;
        case ErrorCategory::ModelTransfer: return "Corvane could not stage the benchmark model";
        case ErrorCategory::StorageDisk: return "Corvane could not prepare local benchmark storage";
        default: return "Corvane could not prepare benchmark infrastructure";
    }
}

// Even an EngineLaunch error becomes an Infrastructure failure here, with neither classification
// nor logs.
BenchOutcome bench_error_outcome(const BenchError& error) {
    return BenchFailed{BenchFailureKind::Infrastructure, std::nullopt, error.message, std::nullopt};
}

// Two Corpus errors with different messages give identical reports, since their text depends on
// the category alone.
void report_bench_error(const BenchError& error) {
    error_report_capture_plain(error.category, bench_error_kind_name(error.kind), bench_error_operator_text(error));
}

}  // namespace corvane::bench
