/*
 * Turns what a benchmark run or an engine launch left behind into a verdict: an outcome to send
 * and, where the benchmark machinery itself failed, an error to report. decide_run_outcome covers
 * a run whose harness was started, launch_error_outcome covers a launch that failed, and
 * engine_session_from_reply reads the engine out of a launch that succeeded. Engine logs come
 * later and separately: wants_engine_logs says whether an outcome carries them, and
 * attach_engine_logs adds them and may classify the failure from them. The functions share no
 * state, so the order of calls is up to the pipeline.
 */
#include "modules/bench/outcome.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>

#include "failure_classifier.h"
#include "modules/bench/environment.h"

namespace corvane::bench {

namespace bj = boost::json;

namespace {

constexpr std::string_view kEngineOomKilled = "Inference container killed by OOM during benchmark";
constexpr std::string_view kEngineExited = "Inference container exited during benchmark";
constexpr std::string_view kRunCancelled = "Benchmark cancelled";
constexpr std::string_view kNoResultEvent = "bench exited 0 but emitted no result event";
// Ends in a line feed because the quoted standard error follows directly.
constexpr std::string_view kHarnessFailedHeading = "bench harness failed\n--- bench stderr ---\n";
constexpr std::string_view kLaunchIncomplete = "engine launch returned no container id / port";

// A member of the harness result as it is; null when absent.
bj::value outcome_result_member(const bj::object& result, std::string_view key) {
    // An absent member and an explicit JSON null look the same from here on.
    const bj::value* member = result.if_contains(key);
    return member == nullptr ? bj::value(nullptr) : *member;
}

// A member of another type counts as absent, so a numeric "status" is treated like a missing one.
std::optional<std::string> outcome_result_text(const bj::object& result, std::string_view key) {
    const bj::value* member = result.if_contains(key);
    if (member == nullptr || !member->is_string()) return std::nullopt;
    return std::string(member->as_string());
}

// The outcome is derived from the error first, since the error is then moved into the verdict.
RunVerdict outcome_harness_failure(std::string message) {
    BenchError error = make_bench_error(BenchErrorKind::Harness, std::move(message));
    BenchOutcome outcome = bench_error_outcome(error);
    return RunVerdict{std::move(outcome), std::move(error)};
}

// A missing status reads as "ok", and a status other than the two tested below also ends as a
// success. Only a success has its metrics combined with the AER totals from before and after the
// run; the other two keep the harness's metrics untouched.
RunVerdict outcome_of_result(const bj::object& result, const HarnessRun& run) {
    bj::value columns = outcome_result_member(result, "columns");
    bj::value metrics = outcome_result_member(result, "metrics");
    const std::string status = outcome_result_text(result, "status").value_or("ok");
    if (status == "disqualified")
        return RunVerdict{
            BenchDisqualified{std::move(columns), std::move(metrics), outcome_result_text(result, "disqualified_reason")},
            std::nullopt};
    if (status == "dominated") return RunVerdict{BenchDominated{std::move(columns), std::move(metrics)}, std::nullopt};
    EnvironmentApplied applied = apply_environment_to_result(std::move(metrics), run.aer_before, run.aer_after);
    return RunVerdict{BenchSuccess{std::move(columns), std::move(applied.metrics), std::move(applied.warnings)},
                      std::nullopt};
}

}  // namespace

// With 40 patterns only the first 32 are tried. If pattern 0 has an invalid id and pattern 1
// matches, the expressions are an empty one and pattern 1's, the match reports index 1, and
// patterns[1] supplies the class and id. Dropping the invalid entry instead of blanking it would
// shift that index onto the wrong pattern.
std::optional<FailureClassification> classify_failure_text(std::string_view text,
                                                           std::span<const args_map::FailurePattern> patterns) {
    // A pattern whose id would not pass the launch validation is never
    // tried; an empty expression keeps its place so the indices stay ours.
    const std::size_t tried = std::min(patterns.size(), kMaxClassifierExpressions);
    std::vector<std::string_view> expressions;
    expressions.reserve(tried);
    for (std::size_t i = 0; i < tried; ++i) {
        const args_map::FailurePattern& pattern = patterns[i];
        expressions.push_back(args_map::is_valid_failure_pattern_id(pattern.id) ? std::string_view(pattern.pattern)
                                                                                : std::string_view());
    }
    std::optional<FailureTextMatch> match = match_failure_text(text, expressions);
    if (!match) return std::nullopt;
    // A match without an expression index comes from the built-in out-of-memory test, so there is
    // no pattern id to give.
    if (!match->expression) return FailureClassification{FailureClass::Oom, std::nullopt, std::move(match->evidence_line)};
    const args_map::FailurePattern& pattern = patterns[*match->expression];
    return FailureClassification{pattern.failure_class, pattern.id, std::move(match->evidence_line)};
}

// Bytes of the form 10xxxxxx continue a character, so the start moves past them and the result can
// be shorter than max_bytes. For the bytes 61 C3 A9, a limit of 2 starts at C3 and keeps the whole
// character, while a limit of 1 starts at A9, skips it and gives an empty string.
std::string utf8_tail(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    std::size_t start = text.size() - max_bytes;
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    return std::string(text.substr(start));
}

// Engine exit and cancellation are tested before the exit code because both make the measuring
// step kill the harness, whose status then says nothing about the run itself.
RunVerdict decide_run_outcome(HarnessRun run) {
    if (run.engine_exit) {
        if (run.engine_exit->oom_killed)
            return RunVerdict{BenchOom{std::nullopt, std::string(kEngineOomKilled), std::nullopt}, std::nullopt};
        // The code is quoted whenever one is known, zero included: an engine that ends by itself
        // mid-run has failed the run even with exit code 0.
        std::string error = run.engine_exit->exit_code
                                ? fmt::format("{} (exit code {})", kEngineExited, *run.engine_exit->exit_code)
                                : std::string(kEngineExited);
        return RunVerdict{BenchFailed{BenchFailureKind::Recipe, std::nullopt, std::move(error), std::nullopt},
                          std::nullopt};
    }
    if (run.cancelled)
        return RunVerdict{
            BenchFailed{BenchFailureKind::Cancelled, std::nullopt, std::string(kRunCancelled), std::nullopt},
            std::nullopt};
    // An exit code that is not known compares unequal to 0 and so falls through to the harness
    // failure below.
    if (run.exit_code == 0) {
        if (!run.result) return outcome_harness_failure(std::string(kNoResultEvent));
        return outcome_of_result(*run.result, run);
    }
    return outcome_harness_failure(fmt::format("{}{}", kHarnessFailedHeading, utf8_tail(run.stderr_tail, kStderrQuoteBytes)));
}

bool wants_engine_logs(const BenchOutcome& outcome) {
    return std::holds_alternative<BenchFailed>(outcome) || std::holds_alternative<BenchOom>(outcome);
}

// An engine exit arrives here as a recipe failure without a classification and gets it from the
// logs; one already classified from the launch text keeps it. Outcomes that are neither Oom nor
// Failed are left alone.
void attach_engine_logs(BenchOutcome& outcome, std::string_view logs,
                        std::span<const args_map::FailurePattern> patterns) {
    if (auto* oom = std::get_if<BenchOom>(&outcome)) {
        oom->error_logs = utf8_tail(logs, kEngineLogBytes);
        return;
    }
    auto* failed = std::get_if<BenchFailed>(&outcome);
    if (failed == nullptr) return;
    failed->error_logs = utf8_tail(logs, kEngineLogBytes);
    // The logs the completion carries are the ones classified, so the
    // evidence line is always among them.
    if (failed->kind == BenchFailureKind::Recipe && !failed->classification)
        failed->classification = classify_failure_text(*failed->error_logs, patterns);
}

// Boost.JSON holds integers as signed or unsigned, so both forms are accepted. The range is
// checked before the narrowing cast: 70000 gives none instead of wrapping to 4464, and a
// floating-point 8000.0 gives none as well.
std::optional<EngineSession> engine_session_from_reply(const bj::value& reply) {
    const bj::object* object = reply.if_object();
    if (object == nullptr) return std::nullopt;
    const bj::value* id = object->if_contains("dockerContainerId");
    const bj::value* port = object->if_contains("apiPort");
    if (id == nullptr || !id->is_string() || port == nullptr) return std::nullopt;
    std::uint16_t api_port = 0;
    if (port->is_int64() && port->get_int64() >= 0 && port->get_int64() <= 65535)
        api_port = static_cast<std::uint16_t>(port->get_int64());
    else if (port->is_uint64() && port->get_uint64() <= 65535)
        api_port = static_cast<std::uint16_t>(port->get_uint64());
    else
        return std::nullopt;
    EngineSession session;
    session.docker_container_id = std::string(id->get_string());
    session.api_port = api_port;
    const bj::value* host = object->if_contains("engineHost");
    // An empty host counts as absent and leaves the session's default in place.
    if (host != nullptr && host->is_string() && !host->get_string().empty())
        session.engine_host = std::string(host->get_string());
    return session;
}

BenchError launch_incomplete_error() {
    return make_bench_error(BenchErrorKind::EngineLaunch, std::string(kLaunchIncomplete));
}

// The error's kind decides who is at fault. Engine output is classified and blamed on the recipe,
// with no error to report; the other two kinds yield an error along with the outcome made from it,
// and only an infrastructure error passes its category on.
RunVerdict launch_error_outcome(const staging::LaunchError& error,
                                std::span<const args_map::FailurePattern> patterns) {
    std::string text = error.error.text();
    switch (error.kind) {
        case staging::LaunchError::Kind::EngineOutput: {
            // The engine's own failure: the recipe's, reported by no error.
            std::optional<FailureClassification> classification = classify_failure_text(text, patterns);
            // The class is looked at before the classification is moved into either outcome.
            if (classification && classification->failure_class == FailureClass::Oom)
                return RunVerdict{BenchOom{std::move(classification), std::move(text), std::nullopt}, std::nullopt};
            return RunVerdict{
                BenchFailed{BenchFailureKind::Recipe, std::move(classification), std::move(text), std::nullopt},
                std::nullopt};
        }
        case staging::LaunchError::Kind::Infrastructure: {
            BenchError infrastructure = make_bench_error(BenchErrorKind::Infrastructure, std::move(text), error.category);
            BenchOutcome outcome = bench_error_outcome(infrastructure);
            return RunVerdict{std::move(outcome), std::move(infrastructure)};
        }
        case staging::LaunchError::Kind::Plain:
            break;
    }
    BenchError plain = make_bench_error(BenchErrorKind::EngineLaunch, std::move(text));
    BenchOutcome outcome = bench_error_outcome(plain);
    return RunVerdict{std::move(outcome), std::move(plain)};
}

}  // namespace corvane::bench
