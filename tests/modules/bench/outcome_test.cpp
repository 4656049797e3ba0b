// A run's outcome from what its harness left behind, the classification of
// engine output against the recipe's failure patterns, the engine logs a
// failed run carries, and the outcome of a failed or incomplete launch.
#include "modules/bench/outcome.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace corvane::bench {
namespace {

namespace bj = boost::json;
using args_map::FailurePattern;

// Order matters here: a text that matches several entries takes the first one, so bad-arg beats
// quant when both occur. The weights-oom text holds none of the usual out-of-memory wording, so a
// match on it shows that a recipe pattern can yield class Oom by itself, with its own id.
std::vector<FailurePattern> recipe_patterns() {
    return {
        {"bad-arg", FailureClass::EngineArg, R"(unrecognized arguments?: \S+)"},
        {"quant", FailureClass::UnsupportedQuant, "quantization method .* is not supported"},
        {"weights-oom", FailureClass::Oom, "not enough memory to load weights"},
    };
}

// The switch has no default, so a compiler that warns about unhandled enumerators will point here
// when a kind is added. Until it gets a case, such a kind prints as "?".
std::string kind_shown(BenchFailureKind kind) {
    switch (kind) {
        case BenchFailureKind::Recipe: return "recipe";
        case BenchFailureKind::Infrastructure: return "infrastructure";
        case BenchFailureKind::Cancelled: return "cancelled";
    }
    return "?";
}

// One line per outcome, for tables and failure messages.
std::string shown(const BenchOutcome& outcome) {
    // std::visit needs a callable overload for each alternative of BenchOutcome, so adding an
    // alternative without extending this struct stops the build.
    struct {
        std::string operator()(const BenchSuccess& o) const {
            // Only the number of warnings is printed. Tests that care about their text must
            // compare the outcome itself.
            return "success columns=" + bj::serialize(o.columns) + " metrics=" + bj::serialize(o.metrics) +
                   " warnings=" + std::to_string(o.env_warnings.size());
        }
        std::string operator()(const BenchDisqualified& o) const {
            // The placeholder keeps a missing reason distinct from an empty one, which would print
            // nothing after the equals sign.
            return "disqualified reason=" + o.reason.value_or("<none>");
        }
        std::string operator()(const BenchDominated&) const { return "dominated"; }
        // Classification and attached logs are left out of this line, as they are for BenchOom.
        // Two failures that differ only there print alike, so the tests for those fields compare
        // whole outcomes with ==.
        std::string operator()(const BenchFailed& o) const {
            return "failed " + kind_shown(o.kind) + " " + o.error;
        }
        std::string operator()(const BenchOom& o) const { return "oom " + o.error; }
    } visitor;
    return std::visit(visitor, outcome);
}

// Each row expects a class, a pattern id and the full line holding the match, without its newline.
// The id is nullopt when the built-in out-of-memory test decided, which is how a row tells that
// test from a recipe pattern of class Oom.
TEST(ClassifyFailureText, RecipePatternsThenTheBuiltInOutOfMemoryTest) {
    // The first 32 entries are valid but match nothing in the text, and the 33rd would match.
    // Expecting nullopt therefore pins the cap at 32 patterns tried; a higher cap would return
    // ModelLoad with id "late".
    std::vector<FailurePattern> thirty_three(32, FailurePattern{"miss", FailureClass::ModelLoad, "never-here"});
    thirty_three.push_back({"late", FailureClass::ModelLoad, "weights missing"});
    // The five entries to be skipped have class EngineArg and the usable one has ModelLoad, so
    // accepting a bad entry changes the result. The long one is 15 + 3 + 493 + 2 = 513 bytes, and
    // its tail is an optional group, so it would match the text if its length were allowed. The
    // last entry is in capitals while the text is not, so it matches only if case is ignored.
    std::vector<FailurePattern> skipped = {
        {"Upper", FailureClass::EngineArg, "weights missing"},           // id fails the id check
        {"", FailureClass::EngineArg, "weights missing"},                // no id
        {"long", FailureClass::EngineArg, "weights missing(?:" + std::string(493, 'x') + ")?"},  // 513 bytes
        {"broken", FailureClass::EngineArg, "weights (missing"},         // does not compile
        {"empty", FailureClass::EngineArg, ""},                          // empty
        {"load", FailureClass::ModelLoad, "WEIGHTS MISSING"},            // the first usable one
    };
    struct Case {
        const char* name;
        std::string text;
        std::vector<FailurePattern> patterns;
        std::optional<FailureClassification> want;
    };
    const std::vector<Case> cases = {
        {"a recipe pattern gives its class, id and line",
         "INFO start\nerror: unrecognized arguments: --fast-mode\nbye",
         recipe_patterns(),
         FailureClassification{FailureClass::EngineArg, "bad-arg", "error: unrecognized arguments: --fast-mode"}},
        {"the first pattern in order wins",
         "Quantization method fp3 is not supported; unrecognized argument: x",
         recipe_patterns(),
         FailureClassification{FailureClass::EngineArg, "bad-arg",
                               "Quantization method fp3 is not supported; unrecognized argument: x"}},
        {"a recipe pattern of class oom keeps its id",
         "not enough memory to load weights",
         recipe_patterns(),
         FailureClassification{FailureClass::Oom, "weights-oom", "not enough memory to load weights"}},
        {"out of memory in any case matches no recipe pattern",
         "step 3\ntorch.OutOfMemoryError: CUDA Out Of Memory. Tried to allocate 2 GiB\n",
         recipe_patterns(),
         FailureClassification{FailureClass::Oom, std::nullopt,
                               "torch.OutOfMemoryError: CUDA Out Of Memory. Tried to allocate 2 GiB"}},
        {"unusable patterns are skipped, not fatal", "weights missing", skipped,
         FailureClassification{FailureClass::ModelLoad, "load", "weights missing"}},
        {"the 33rd pattern is never tried", "weights missing", thirty_three, std::nullopt},
        {"no pattern and no out-of-memory words", "segmentation fault", recipe_patterns(), std::nullopt},
        {"no patterns at all", "Killed: OOM", {},
         FailureClassification{FailureClass::Oom, std::nullopt, "Killed: OOM"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classify_failure_text(c.text, c.patterns), c.want);
    }
}

// The result may be shorter than the bound but not longer. When the cut lands inside a character,
// its remaining bytes are dropped; the cut does not move back to include the whole character.
TEST(OutcomeUtf8Tail, TheLastBytesCutForwardToACharacterBoundary) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t max;
        std::string want;
    };
    // The text with the three-byte character is 6 bytes long. A bound of 4 puts the cut at offset
    // 2, inside the character at offsets 1 to 3, so it moves on to offset 4 and leaves "bc". A
    // bound of 5 cuts at offset 1, where the character starts, and keeps it. The literals are
    // split before "bc" because b and c are hex digits and would otherwise be read as part of the
    // escape.
    const std::vector<Case> cases = {
        {"shorter than the bound", "abc", 8, "abc"},
        {"exactly the bound", "abcd", 4, "abcd"},
        {"ASCII cut", "abcdef", 3, "def"},
        {"a cut inside a character skips its rest", "a\xE2\x82\xAC" "bc", 4, "bc"},
        {"a cut before a character keeps it", "a\xE2\x82\xAC" "bc", 5, "\xE2\x82\xAC" "bc"},
        {"nothing wanted", "abc", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8_tail(c.text, c.max), c.want);
    }
}

// Builds a run whose harness ended with the given code. Leaving out the result stands for a
// harness that emitted no result event, which is not the same as one that emitted an empty object.
HarnessRun exited(int code, std::optional<std::string> result = std::nullopt) {
    HarnessRun run;
    run.exit_code = code;
    // Parsing throws on malformed JSON and as_object throws on anything but an object, so a
    // mistyped table row fails the test instead of passing as a run without a result.
    if (result) run.result = bj::parse(*result).as_object();
    return run;
}

// The rows pin the precedence: an OOM-killed engine, then any other engine exit, then
// cancellation, and only then the harness's exit code and result. Several rows satisfy more than
// one rule at once, so reordering the checks in decide_run_outcome shows up here.
TEST(DecideRunOutcome, TheFirstRuleThatAppliesDecides) {
    const std::string good = R"({"event":"result","status":"ok","columns":{"requests":12},"metrics":null})";
    // Takes the run by value and returns the changed copy, as the next helper does, so the two can
    // be nested around exited() to build a run that meets several rules.
    auto with_exit = [](HarnessRun run, std::optional<std::int64_t> code, bool oom) {
        run.engine_exit = EngineExitEvent{code, oom};
        return run;
    };
    auto cancelled = [](HarnessRun run) {
        run.cancelled = true;
        return run;
    };
    // exit_code is left at its default, which must not be taken for 0: the expected text is the
    // harness failure with its stderr, not the complaint about a missing result event.
    HarnessRun signalled;
    signalled.stderr_tail = "Traceback\nKeyError: 'x'\n";

    // harness_error is set only where the harness itself is at fault. Where it is nullopt the
    // verdict must carry no error at all, as with engine exits, cancellation and success.
    struct Case {
        const char* name;
        HarnessRun run;
        std::string want;
        std::optional<std::string> harness_error;
    };
    // The first two rows share exit code 137 and differ only in the OOM flag, so the flag decides
    // and not the code. An engine exit with code 0 is still a failure, since the engine ended
    // during the run. After a harness exit of 2 even a good result is ignored.
    const std::vector<Case> cases = {
        {"engine OOM-killed, over a good result", with_exit(exited(0, good), 137, true),
         "oom Inference container killed by OOM during benchmark", std::nullopt},
        {"engine exited with a code", with_exit(exited(0, good), 137, false),
         "failed recipe Inference container exited during benchmark (exit code 137)", std::nullopt},
        {"engine exited without a code", with_exit(exited(-1), std::nullopt, false),
         "failed recipe Inference container exited during benchmark", std::nullopt},
        {"engine exit before cancellation", cancelled(with_exit(exited(0), 0, false)),
         "failed recipe Inference container exited during benchmark (exit code 0)", std::nullopt},
        {"cancelled, over a good result", cancelled(exited(0, good)), "failed cancelled Benchmark cancelled",
         std::nullopt},
        {"exit 0 without a result", exited(0), "failed infrastructure bench exited 0 but emitted no result event",
         "bench exited 0 but emitted no result event"},
        {"exit 0 with a result", exited(0, good), R"(success columns={"requests":12} metrics=null warnings=0)",
         std::nullopt},
        {"a failed exit with a result", exited(2, good),
         "failed infrastructure bench harness failed\n--- bench stderr ---\n",
         "bench harness failed\n--- bench stderr ---\n"},
        {"a signal ended the harness", signalled,
         "failed infrastructure bench harness failed\n--- bench stderr ---\nTraceback\nKeyError: 'x'\n",
         "bench harness failed\n--- bench stderr ---\nTraceback\nKeyError: 'x'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunVerdict verdict = decide_run_outcome(c.run);
        // Comparing the one-line form gives readable failure messages, but covers only what
        // shown() prints.
        EXPECT_EQ(shown(verdict.outcome), c.want);
        // The message of the Harness error is the same text as the one in the failed outcome,
        // stderr quote included.
        if (c.harness_error)
            EXPECT_EQ(verdict.error, make_bench_error(BenchErrorKind::Harness, *c.harness_error));
        else
            EXPECT_EQ(verdict.error, std::nullopt);
    }
}

// Only the exact strings "disqualified" and "dominated" select those outcomes. A status that is
// missing, not a string, differently capitalised or unknown counts as success, so a misspelt
// status is not reported as a failure.
TEST(DecideRunOutcome, TheResultStatusChoosesTheOutcome) {
    struct Case {
        std::string result;
        std::string want;
    };
    // A disqualified_reason that is not a string, such as 7, is treated as absent. Missing columns
    // and metrics become JSON null rather than empty objects.
    const std::vector<Case> cases = {
        {R"({"status":"disqualified","disqualified_reason":"slo missed"})", "disqualified reason=slo missed"},
        {R"({"status":"disqualified","disqualified_reason":7})", "disqualified reason=<none>"},
        {R"({"status":"disqualified"})", "disqualified reason=<none>"},
        {R"({"status":"dominated"})", "dominated"},
        {R"({"status":"ok"})", "success columns=null metrics=null warnings=0"},
        {R"({})", "success columns=null metrics=null warnings=0"},
        {R"({"status":3})", "success columns=null metrics=null warnings=0"},
        {R"({"status":null})", "success columns=null metrics=null warnings=0"},
        {R"({"status":"Dominated"})", "success columns=null metrics=null warnings=0"},
        {R"({"status":"pruned"})", "success columns=null metrics=null warnings=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        // Exit code 0 is needed for the status to matter; with any other code the result is not
        // consulted.
        EXPECT_EQ(shown(decide_run_outcome(exited(0, c.result)).outcome), c.want);
    }

    // Columns and metrics are the result's own values, whatever they hold.
    const RunVerdict disqualified =
        decide_run_outcome(exited(0, R"({"status":"disqualified","columns":[1,"a"],"metrics":{"tps":3}})"));
    // The whole outcome is compared because shown() prints neither columns nor metrics for a
    // disqualified or dominated run. An array and a string serve as columns to show that no object
    // is required.
    EXPECT_EQ(disqualified.outcome,
              BenchOutcome(BenchDisqualified{bj::parse(R"([1,"a"])"), bj::parse(R"({"tps":3})"), std::nullopt}));
    const RunVerdict dominated = decide_run_outcome(exited(0, R"({"status":"dominated","columns":"x","metrics":2})"));
    EXPECT_EQ(dominated.outcome, BenchOutcome(BenchDominated{bj::value("x"), bj::value(2)}));
}

// Without AER snapshots the environment step adds no warning and leaves
// metrics that already list theirs as they are.
TEST(DecideRunOutcome, ASuccessCarriesItsColumnsMetricsAndWarnings) {
    const RunVerdict verdict = decide_run_outcome(
        exited(0, R"({"status":"ok","columns":{"ttft_ms":41.5,"slo_version":"v2"},)"
                  R"("metrics":{"tokens_per_s":812.25,"env_warnings":[]}})"));
    // Equality covers the full metrics object, so a key added to it or dropped from it would fail
    // here, as would any entry in the outcome's own warning list, expected empty.
    EXPECT_EQ(verdict.outcome,
              BenchOutcome(BenchSuccess{bj::parse(R"({"ttft_ms":41.5,"slo_version":"v2"})"),
                                        bj::parse(R"({"tokens_per_s":812.25,"env_warnings":[]})"), {}}));
    EXPECT_EQ(verdict.error, std::nullopt);
}

TEST(DecideRunOutcome, TheStderrQuoteIsItsLast4096BytesOnACharacterBoundary) {
    // 2,000 three-byte characters: a cut at 4,096 bytes from the end falls
    // one byte into a character.
    std::string stderr_text;
    // This makes 6,000 bytes. 4,096 is 1,365 times 3 plus 1, so the raw cut leaves a single stray
    // byte in front of 1,365 whole characters; skipping it gives the 4,095 bytes expected below.
    for (int i = 0; i < 2000; ++i) stderr_text += "\xE2\x82\xAC";
    HarnessRun run = exited(1);
    // The extra line sits at the front, so it shows up in the quote if the start of stderr is kept
    // instead of its end.
    run.stderr_tail = "head that goes\n" + stderr_text;
    const RunVerdict verdict = decide_run_outcome(run);
    const auto* failed = std::get_if<BenchFailed>(&verdict.outcome);
    ASSERT_NE(failed, nullptr);
    const std::string heading = "bench harness failed\n--- bench stderr ---\n";
    // This must stop the test on failure, because substr below throws when the error is shorter
    // than the heading.
    ASSERT_TRUE(failed->error.starts_with(heading));
    const std::string quoted = failed->error.substr(heading.size());
    EXPECT_EQ(quoted.size(), 4095u);
    EXPECT_EQ(quoted, stderr_text.substr(stderr_text.size() - 4095));
}

// Cancelled runs want logs too, although attach_engine_logs never classifies them. A new failure
// kind has to be added to the loop by hand.
TEST(RunEngineLogs, OnlyFailedAndOomOutcomesWantThem) {
    EXPECT_FALSE(wants_engine_logs(BenchSuccess{}));
    EXPECT_FALSE(wants_engine_logs(BenchDisqualified{}));
    EXPECT_FALSE(wants_engine_logs(BenchDominated{}));
    for (const BenchFailureKind kind :
         {BenchFailureKind::Recipe, BenchFailureKind::Infrastructure, BenchFailureKind::Cancelled})
        EXPECT_TRUE(wants_engine_logs(BenchFailed{kind, std::nullopt, "x", std::nullopt}));
    EXPECT_TRUE(wants_engine_logs(BenchOom{}));
}

// Attaching logs and classifying are separate steps: failed and OOM outcomes both receive the
// logs, but only a recipe failure with no classification yet has one derived from them.
TEST(RunEngineLogs, TheTailIsKeptAndAnUnclassifiedRecipeFailureClassified) {
    const std::string logs = "loading\nValueError: quantization method fp3 is not supported\n";
    const FailureClassification quant{FailureClass::UnsupportedQuant, "quant",
                                      "ValueError: quantization method fp3 is not supported"};
    // Differs from quant in class, id and line, so overwriting an existing classification would be
    // noticed.
    const FailureClassification earlier{FailureClass::BootTimeout, "boot", "boot line"};
    // Matches no recipe pattern and has no out-of-memory wording, so the expected quant
    // classification can come only from the logs.
    const std::string exit_text = "Inference container exited during benchmark (exit code 1)";
    struct Case {
        const char* name;
        BenchOutcome outcome;
        BenchOutcome want;
    };
    // The same logs, which match the quant pattern, are used for all rows. The infrastructure,
    // cancelled and OOM rows still expect nullopt, so a classification there means the kind was
    // not checked.
    const std::vector<Case> cases = {
        {"a recipe failure is classified from its logs",
         BenchFailed{BenchFailureKind::Recipe, std::nullopt, exit_text, std::nullopt},
         BenchFailed{BenchFailureKind::Recipe, quant, exit_text, logs}},
        {"a recipe failure keeps the classification it has",
         BenchFailed{BenchFailureKind::Recipe, earlier, exit_text, std::nullopt},
         BenchFailed{BenchFailureKind::Recipe, earlier, exit_text, logs}},
        {"an infrastructure failure is not classified",
         BenchFailed{BenchFailureKind::Infrastructure, std::nullopt, "cannot write job file: x", std::nullopt},
         BenchFailed{BenchFailureKind::Infrastructure, std::nullopt, "cannot write job file: x", logs}},
        {"a cancelled run is not classified",
         BenchFailed{BenchFailureKind::Cancelled, std::nullopt, "Benchmark cancelled", std::nullopt},
         BenchFailed{BenchFailureKind::Cancelled, std::nullopt, "Benchmark cancelled", logs}},
        {"an OOM keeps its own classification",
         BenchOom{std::nullopt, "Inference container killed by OOM during benchmark", std::nullopt},
         BenchOom{std::nullopt, "Inference container killed by OOM during benchmark", logs}},
        {"a success carries no logs", BenchSuccess{bj::value(1), bj::value(2), {"w"}},
         BenchSuccess{bj::value(1), bj::value(2), {"w"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // attach_engine_logs edits the outcome in place, so it works on a copy of the const row.
        BenchOutcome outcome = c.outcome;
        attach_engine_logs(outcome, logs, recipe_patterns());
        EXPECT_EQ(outcome, c.want);
    }
}

TEST(RunEngineLogs, OnlyTheLast4096BytesAreKeptAndClassified) {
    // The only match lies in the part that is cut away: the evidence line
    // must be one the completion shows.
    std::string logs = "unrecognized arguments: --early\n";
    // Each line is 24 bytes, 300 of them 7,200, which pushes the 32-byte first line well outside
    // the last 4,096.
    for (int i = 0; i < 300; ++i) logs += "\xC3\xA9" "line of engine output\n";
    BenchOutcome outcome = BenchFailed{BenchFailureKind::Recipe, std::nullopt, "exited", std::nullopt};
    attach_engine_logs(outcome, logs, recipe_patterns());
    const auto& failed = std::get<BenchFailed>(outcome);
    ASSERT_TRUE(failed.error_logs);
    // At most, not exactly: moving the cut to a character boundary can make the tail a little
    // shorter than the bound.
    EXPECT_LE(failed.error_logs->size(), kEngineLogBytes);
    EXPECT_EQ(*failed.error_logs, utf8_tail(logs, kEngineLogBytes));
    EXPECT_TRUE(logs.ends_with(*failed.error_logs));
    // Classifying the full logs instead of the kept tail would give bad-arg here, with an evidence
    // line missing from error_logs.
    EXPECT_EQ(failed.classification, std::nullopt);
}

// The id must be a string and the port an integer from 0 to 65535; anything else, including a
// reply that is not an object, gives nullopt rather than an exception. The host is optional and
// falls back to loopback when missing, null or empty.
TEST(EngineSessionFromReply, AContainerIdAndAPortMakeTheEngine) {
    struct Case {
        const char* reply;
        std::optional<EngineSession> want;
    };
    // The port has to be checked before it is narrowed. Cut to 16 bits, 65536 would become 0 and
    // both -1 and 18446744073709551615 would become 65535, all of which look acceptable.
    // Boost.JSON stores that largest value as an unsigned integer, so a check of signed integers
    // alone does not cover it.
    const std::vector<Case> cases = {
        {R"({"dockerContainerId":"c1","apiPort":8001,"engineHost":"10.0.0.5"})", EngineSession{"c1", 8001, "10.0.0.5"}},
        {R"({"dockerContainerId":"c1","apiPort":8001})", EngineSession{"c1", 8001, "127.0.0.1"}},
        {R"({"dockerContainerId":"c1","apiPort":8001,"engineHost":""})", EngineSession{"c1", 8001, "127.0.0.1"}},
        {R"({"dockerContainerId":"c1","apiPort":8001,"engineHost":null})", EngineSession{"c1", 8001, "127.0.0.1"}},
        {R"({"dockerContainerId":"c1","apiPort":0})", EngineSession{"c1", 0, "127.0.0.1"}},
        {R"({"dockerContainerId":"c1","apiPort":65535})", EngineSession{"c1", 65535, "127.0.0.1"}},
        {R"({"dockerContainerId":"c1","apiPort":18446744073709551615})", std::nullopt},
        {R"({"dockerContainerId":"c1","apiPort":65536})", std::nullopt},
        {R"({"dockerContainerId":"c1","apiPort":-1})", std::nullopt},
        {R"({"dockerContainerId":"c1","apiPort":8001.5})", std::nullopt},
        {R"({"dockerContainerId":"c1","apiPort":"8001"})", std::nullopt},
        {R"({"dockerContainerId":"c1"})", std::nullopt},
        {R"({"apiPort":8001})", std::nullopt},
        {R"({"dockerContainerId":7,"apiPort":8001})", std::nullopt},
        {R"({"dockerContainerId":null,"apiPort":8001})", std::nullopt},
        {R"(["c1",8001])", std::nullopt},
        {R"(null)", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(engine_session_from_reply(bj::parse(c.reply)), c.want);
    }
}

TEST(LaunchFailureOutcome, AReplyWithoutTheEngineIsALaunchError) {
    EXPECT_EQ(launch_incomplete_error(),
              make_bench_error(BenchErrorKind::EngineLaunch, "engine launch returned no container id / port"));
}

// Only engine output is run through the classifier: an Oom result gives BenchOom, anything else a
// recipe failure, and neither carries a bench error. Infrastructure and plain errors both become
// infrastructure failures and do carry one. The logs field stays empty in every row.
TEST(LaunchFailureOutcome, EachKindOfLaunchErrorHasItsOutcome) {
    using staging::LaunchError;
    // The match is on the last of four lines, so the row checks that the classification holds that
    // line alone while the outcome's error keeps the whole text.
    const std::string oom_text =
        "engine exited (code 1)\n--- engine logs (tail) ---\nINFO loading\ntorch.cuda.OutOfMemoryError: CUDA out of memory";
    // A single line, so here the evidence line and the error text are the same string.
    const std::string arg_text = "engine process exited (exit code 2); logs (tail): error: unrecognized arguments: --x";
    const std::string plain_text = "engine exited (code 1)";
    struct Case {
        const char* name;
        LaunchError error;
        RunVerdict want;
    };
    // An Infrastructure error passes its category on to the bench error, while a Plain one becomes
    // an EngineLaunch error with no category given. The plain row says "out of memory" and must
    // still not turn into BenchOom, since that text did not come from the engine. For a bad
    // payload the "bad payload: " prefix appears in both the outcome and the error.
    const std::vector<Case> cases = {
        {"engine output saying out of memory",
         LaunchError{LaunchError::Kind::EngineOutput, ErrorCategory::Unhandled, ModuleError::failed(oom_text)},
         RunVerdict{BenchOom{FailureClassification{FailureClass::Oom, std::nullopt,
                                                   "torch.cuda.OutOfMemoryError: CUDA out of memory"},
                             oom_text, std::nullopt},
                    std::nullopt}},
        {"engine output matching a recipe pattern",
         LaunchError{LaunchError::Kind::EngineOutput, ErrorCategory::Unhandled, ModuleError::failed(arg_text)},
         RunVerdict{BenchFailed{BenchFailureKind::Recipe,
                                FailureClassification{FailureClass::EngineArg, "bad-arg", arg_text}, arg_text,
                                std::nullopt},
                    std::nullopt}},
        {"engine output matching nothing",
         LaunchError{LaunchError::Kind::EngineOutput, ErrorCategory::Unhandled, ModuleError::failed(plain_text)},
         RunVerdict{BenchFailed{BenchFailureKind::Recipe, std::nullopt, plain_text, std::nullopt}, std::nullopt}},
        {"the worker's storage",
         LaunchError{LaunchError::Kind::Infrastructure, ErrorCategory::StorageDisk, ModuleError::failed("no space")},
         RunVerdict{BenchFailed{BenchFailureKind::Infrastructure, std::nullopt, "no space", std::nullopt},
                    make_bench_error(BenchErrorKind::Infrastructure, "no space", ErrorCategory::StorageDisk)}},
        {"Docker",
         LaunchError{LaunchError::Kind::Infrastructure, ErrorCategory::Docker, ModuleError::failed("no socket")},
         RunVerdict{BenchFailed{BenchFailureKind::Infrastructure, std::nullopt, "no socket", std::nullopt},
                    make_bench_error(BenchErrorKind::Infrastructure, "no socket", ErrorCategory::Docker)}},
        {"a plain failure, even one that says out of memory",
         LaunchError{LaunchError::Kind::Plain, ErrorCategory::Unhandled, ModuleError::failed("out of memory")},
         RunVerdict{BenchFailed{BenchFailureKind::Infrastructure, std::nullopt, "out of memory", std::nullopt},
                    make_bench_error(BenchErrorKind::EngineLaunch, "out of memory")}},
        {"a bad payload keeps the text the controller would see",
         LaunchError{LaunchError::Kind::Plain, ErrorCategory::Unhandled, ModuleError::bad_payload("missing field `x`")},
         RunVerdict{BenchFailed{BenchFailureKind::Infrastructure, std::nullopt, "bad payload: missing field `x`",
                                std::nullopt},
                    make_bench_error(BenchErrorKind::EngineLaunch, "bad payload: missing field `x`")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunVerdict got = launch_error_outcome(c.error, recipe_patterns());
        // The streamed line makes a mismatch readable, but a difference in classification or logs
        // alone will not be visible in it.
        EXPECT_EQ(got.outcome, c.want.outcome) << shown(got.outcome);
        EXPECT_EQ(got.error, c.want.error);
    }
}

}  // namespace
}  // namespace corvane::bench
