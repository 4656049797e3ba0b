#include "modules/bench/records.h"

namespace corvane::bench {

std::string_view bench_failure_kind_name(BenchFailureKind) { return {}; }

std::string_view bench_error_kind_name(BenchErrorKind) { return {}; }

BenchError make_bench_error(BenchErrorKind kind, std::string message, ErrorCategory category) {
    return BenchError{category, kind, std::move(message)};
}

std::string bench_error_operator_text(const BenchError&) { return {}; }

BenchOutcome bench_error_outcome(const BenchError& error) {
    return BenchFailed{BenchFailureKind::Infrastructure, std::nullopt, error.message, std::nullopt};
}

void report_bench_error(const BenchError&) {}

}  // namespace corvane::bench
