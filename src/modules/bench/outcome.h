// A run's outcome: the rules that turn what a harness execution left behind
// into one outcome, the failure classification of engine output, the outcome
// of a failed or incomplete engine launch, and the engine's log tail that a
// failed run carries.
//
// Nothing here blocks or does I/O.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "args_map/launch_recipe.h"
#include "modules/bench/records.h"
#include "modules/staging/recipe_launch.h"

namespace corvane::bench {

// Byte bounds of the texts a completion quotes.
inline constexpr std::size_t kStderrQuoteBytes = 4096;
inline constexpr std::size_t kEngineLogBytes = 4096;

// The first usable pattern (valid id, 1..512 bytes, compiles) among the
// first 32 that finds the text gives its class and id; else the built-in
// out-of-memory test gives oom without an id; else none.
std::optional<FailureClassification> classify_failure_text(std::string_view text,
                                                           std::span<const args_map::FailurePattern> patterns);

// The last `max_bytes` bytes of `text`, the cut moved forward to a character
// boundary.
std::string utf8_tail(std::string_view text, std::size_t max_bytes);

// The outcome of one executed run, by the first rule that applies: engine
// exit, cancellation, no result, the result's status, a failed exit. A
// harness failure is a BenchHarnessError, reported through `error`.
struct RunVerdict {
    BenchOutcome outcome;
    std::optional<BenchError> error;
};
RunVerdict decide_run_outcome(HarnessRun run);

// True for Failed (any kind) and Oom: the outcomes that carry engine logs.
bool wants_engine_logs(const BenchOutcome& outcome);
// Keeps the last kEngineLogBytes of `logs` as the outcome's error logs and,
// for Failed of kind recipe without a classification, classifies them.
void attach_engine_logs(BenchOutcome& outcome, std::string_view logs,
                        std::span<const args_map::FailurePattern> patterns);

// The launch reply's engine: a text "dockerContainerId" and a number
// "apiPort" in 0..65535, "engineHost" defaulted; none when either is missing.
std::optional<EngineSession> engine_session_from_reply(const boost::json::value& reply);

// The outcome every prepared run gets when the launch reply lacks the engine.
BenchError launch_incomplete_error();

// The outcome every prepared run gets when the launch failed, and the error
// each of them reports (none for an engine failure, which is the recipe's).
RunVerdict launch_error_outcome(const staging::LaunchError& error,
                                std::span<const args_map::FailurePattern> patterns);

}  // namespace corvane::bench
