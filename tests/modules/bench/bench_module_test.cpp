/*
 * Drives the bench module through its command handler with a pipeline that measures nothing and
 * merely stays open, so a test decides when each session ends. A command goes in as JSON text and
 * comes back as one string, while the registry and the reserved GPUs are read directly to see what
 * the command left behind. A started session is registered and holds its GPUs before its pipeline
 * has necessarily begun, so tests wait for the pipeline count before they look at a session.
 * Ending a session takes a flag and then a wake, and its GPUs and registry entry go afterwards on
 * the executor. The GPU reservations belong to the process, so each test has to give them back
 * before the next one starts.
 */
#include "modules/bench/bench_module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fixtures/log_capture.h"
#include "fixtures/runtime.h"
#include "fixtures/wait.h"
#include "json/parse.h"
#include "json/write.h"
#include "rt/clock.h"
#include "rt/task.h"

namespace corvane::bench {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

// Throws on text that is not JSON, so a typing slip in a test fails loudly instead of passing as a
// refused payload.
bj::value module_js(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) throw std::runtime_error("bad test JSON: " + std::string(text));
    return std::move(*parsed);
}

// A session request: runs as (benchmarkId, resultId) pairs; gpus as the
// "gpuIds" member's JSON text, none to leave it out.
std::string session_request(std::vector<std::pair<std::int64_t, std::int64_t>> runs, std::optional<std::string> gpus,
                            std::string extra_engine = "") {
    // With runs {1,10} and {1,11} this becomes two objects joined by a comma; with no runs it
    // stays empty and the request carries "runs":[].
    std::string list;
    for (const auto& [benchmark, result] : runs) {
        if (!list.empty()) list += ",";
        list += fmt::format(R"({{"benchmarkId":{},"resultId":{},"loadProfile":"chat"}})", benchmark, result);
    }
    // Doubled braces are literal ones for fmt. extra_engine lands inside the engine object right
    // after dockerImage, so it must bring its own leading comma.
    return fmt::format(
        R"({{"runs":[{}],"recipeId":5,"engine":{{"dockerImage":"vllm:1"{}}},"model":{{"hfRepo":"m/x"}}{}}})", list,
        extra_engine, gpus ? R"(,"gpuIds":)" + *gpus : "");
}

// The pipeline stand-in: every session it runs stays open until the test
// releases it, its session is cancelled, or (when it honours it) the
// controller connection is lost.
struct HeldSessions {
    // What one pipeline call was given, plus the test's own switch. Copies share the flags through
    // the pointers, so a copy taken early still sees later cancellations.
    struct Session {
        RunBenchmarkPayload request;
        std::shared_ptr<BenchCancelState> cancel;
        std::shared_ptr<const std::atomic<bool>> connection_lost;
        std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
    };
    std::mutex lock;
    // Entries are never erased, so the count is of sessions ever started and a test can inspect
    // one that has ended.
    std::map<std::int64_t, Session> started;  // by the first run's resultId
    std::atomic<bool> honour_connection_lost = true;

    std::size_t count() {
        std::lock_guard guard(lock);
        return started.size();
    }
    // Returns a copy, so the caller can use it without holding the lock.
    std::optional<Session> session(std::int64_t key) {
        std::lock_guard guard(lock);
        auto it = started.find(key);
        if (it == started.end()) return std::nullopt;
        return it->second;
    }
    // The flag is set before the wake; the other way round, the pipeline could check its
    // condition, find nothing changed and sleep on.
    void release(std::int64_t key) {
        auto s = session(key);
        if (!s) throw std::logic_error("no such session");
        s->released->store(true);
        s->cancel->notify_change();
    }

    // The pipeline keeps a pointer to this object, which therefore has to outlive each session it
    // runs. The fixture's teardown sees to that.
    PipelineRunner runner() {
        return [this](RunBenchmarkPayload request, std::string, std::shared_ptr<const ModuleContext>,
                      std::shared_ptr<BenchCancelState> cancel,
                      std::shared_ptr<const std::atomic<bool>> connection_lost) -> asio::awaitable<void> {
            Session s{std::move(request), cancel, connection_lost};
            // Shares the flag with the copy stored in the map, which is the one release() sets.
            const auto released = s.released;
            {
                // The guard's scope closes before the wait begins; held across it, the lock would
                // block count() and release() for as long as the session is open.
                std::lock_guard guard(lock);
                // emplace keeps an existing entry, so sessions that start within one test need
                // different first resultIds. front() relies on the module refusing a request
                // without runs.
                started.emplace(s.request.runs.front().result_id, s);
            }
            // The condition owns its copies of the pointers, so it stays valid for as long as the
            // wait does. The lost connection counts only while honour_connection_lost is set.
            auto ended = cancel->wake.wait_until([this, cancel, connection_lost, released] {
                return released->load() || cancel->session_cancelled.load() ||
                       (honour_connection_lost.load() && connection_lost->load());
            });
            co_await std::move(ended);
        };
    }
};

// The module is declared last and so destroyed first, while the clock that the context points to
// is declared before the context and outlives the fixture's hold on it.
class BenchModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        context->worker_id = "node-7";
        context->executor = test::test_runtime().executor();
        // Time stands still unless a test advances it, so no timeout can fire by itself on a slow
        // machine.
        context->clock = &clock;
        BenchModuleEnv env;
        env.signing_key = [] { return std::optional<std::string>("RWtestkey"); };
        // The test keeps the same registry, which lets it look at registrations without going
        // through a command.
        env.registry = registry;
        env.run_pipeline = sessions.runner();
        module = make_bench_module(std::move(env));
    }
    void TearDown() override {
        // Sessions a test left open end here, so none outlives its fixture.
        std::vector<std::int64_t> keys;
        {
            // Keys are copied out first because release() takes this same lock, which is not
            // recursive. Sessions that already ended are released again, which just sets their
            // flag once more.
            std::lock_guard guard(sessions.lock);
            for (const auto& [key, s] : sessions.started) keys.push_back(key);
        }
        for (auto key : keys) sessions.release(key);
        // Release only asks a session to end, so teardown waits for the registry and then for the
        // GPUs. A GPU still reserved would make the next test's session busy.
        EXPECT_TRUE(test::wait_until(
            [&] {
                std::lock_guard guard(registry->lock);
                return registry->sessions.empty();
            },
            "every session ended"));
        EXPECT_TRUE(test::wait_until([&] { return reserved_gpus().empty(); }, "every GPU freed"));
    }

    // Success and failure both become one string, so a table can compare either: compact JSON, or
    // "error: " and the module's text.
    std::string answer(std::string_view command, std::string_view payload) {
        auto result = test::run(module->handle(std::string(command), module_js(payload), context));
        return result ? json::to_compact(*result) : "error: " + result.error().text();
    }
    // The tests ask with the resultId of a session's first run, the same key HeldSessions uses.
    bool registered(std::int64_t key) {
        std::lock_guard guard(registry->lock);
        return registry->sessions.contains(key);
    }

    rt::ManualClock clock;
    std::shared_ptr<ModuleContext> context = std::make_shared<ModuleContext>();
    std::shared_ptr<BenchSessionRegistry> registry = std::make_shared<BenchSessionRegistry>();
    HeldSessions sessions;
    std::shared_ptr<const CommandModule> module;
};

// The capability turns on whether a signing key is there. The bench binary is not looked for here,
// since its check belongs to each exec.
TEST_F(BenchModuleTest, CapabilityFollowsTheBuiltInSigningKeyAndForeignCommandsAreRefused) {
    EXPECT_EQ(module->name(), "bench");
    EXPECT_EQ(
        std::vector<std::string_view>(module->commands().begin(), module->commands().end()),
        (std::vector<std::string_view>{"cmd:run_benchmark", "cmd:cancel_benchmark", "cmd:cancel_benchmark_session"}));
    const auto available = module->capability(*context);
    EXPECT_TRUE(available.available);
    EXPECT_EQ(available.detail, "signing key present; bench binary verified before every exec");

    // Just the key source is set, so a module that can't run sessions still has to explain why.
    BenchModuleEnv keyless;
    keyless.signing_key = [] { return std::optional<std::string>(); };
    const auto unavailable = make_bench_module(std::move(keyless))->capability(*context);
    EXPECT_FALSE(unavailable.available);
    EXPECT_EQ(unavailable.detail, "unavailable: no CRVN_UPDATE_PUBKEY embedded — cannot verify the bench binary");

    // The null payload would be bad for any bench command, so the error shows that the command's
    // name is judged before its payload.
    auto foreign = test::run(module->handle("cmd:host_browse", nullptr, context));
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().kind(), ModuleError::Kind::CapabilityUnavailable);
    EXPECT_EQ(foreign.error().text(), "capability unavailable: bench owns no command cmd:host_browse");
    EXPECT_FALSE(module->status(*context));
}

// Validation has to finish before anything is reserved, or a refused request would leave its GPUs
// taken with no session to free them.
TEST_F(BenchModuleTest, RefusedSessionsReserveNothingAndStartNothing) {
    std::string many_patterns;
    // Ids p0 to p32 make 33 entries, one over the limit of 32. Each entry is valid in itself, so
    // the count is what gets refused.
    for (int i = 0; i < 33; ++i)
        many_patterns += fmt::format(R"({}{{"id":"p{}","failure_class":"oom","pattern":"x"}})", i == 0 ? "" : ",", i);
    struct Case {
        const char* name;
        std::string payload;
        std::string error;
    };
    const Case cases[] = {
        {"not an object", "null", "error: bad payload: invalid type: null"},
        {"no runs", R"({"recipeId":5,"engine":{"dockerImage":"i"},"model":{"hfRepo":"m"}})",
         "error: bad payload: missing field `runs`"},
        {"empty runs", session_request({}, "[0]"), "error: bad payload: cmd:run_benchmark carries no run to measure"},
        {"a run without its resultId",
         R"({"runs":[{"benchmarkId":1,"loadProfile":"p"}],"recipeId":5,"engine":{"dockerImage":"i"},"model":{"hfRepo":"m"}})",
         "error: bad payload: missing field `resultId`"},
        {"too many failure patterns", session_request({{1, 2}}, "[0]", R"(,"failurePatterns":[)" + many_patterns + "]"),
         "error: bad payload: failurePatterns exceeds 32 entries"},
        {"a failure pattern with an invalid id",
         session_request({{1, 2}}, "[0]",
                         R"(,"failurePatterns":[{"id":"Bad Id","failure_class":"oom","pattern":"x"}])"),
         "error: bad payload: failurePatterns[0] has an invalid id"},
        {"a failure pattern that does not compile",
         session_request({{1, 2}}, "[0]", R"(,"failurePatterns":[{"id":"p","failure_class":"oom","pattern":"("}])"),
         "error: bad payload: failurePatterns[0] is invalid"},
    };
    for (const auto& c : cases) {
        // Compared by prefix, because a parse or pattern error may add detail after the part that
        // matters.
        const auto got = answer("cmd:run_benchmark", c.payload);
        EXPECT_TRUE(got.starts_with(c.error)) << c.name << ": " << got;
        EXPECT_TRUE(reserved_gpus().empty()) << c.name;
    }
    // Pipelines start on the executor after the answer, so this count is taken once at the end,
    // with the empty reservations after each row as the immediate check.
    EXPECT_EQ(sessions.count(), 0u);
}

// Reservation is all or nothing: a session gets its whole list of GPUs or none of them.
TEST_F(BenchModuleTest, SessionsOnDisjointGpusRunSideBySideAndAnOverlapIsBusy) {
    EXPECT_EQ(answer("cmd:run_benchmark", session_request({{1, 10}, {1, 11}}, "[0,1]")), R"({"started":true})");
    EXPECT_EQ(answer("cmd:run_benchmark", session_request({{2, 20}}, "[2]")), R"({"started":true})");
    ASSERT_TRUE(test::wait_until([&] { return sessions.count() == 2; }, "both sessions running"));
    EXPECT_EQ(reserved_gpus(), (std::set<std::int64_t>{0, 1, 2}));

    // Not an error: the controller tries again later.
    EXPECT_EQ(answer("cmd:run_benchmark", session_request({{3, 30}}, "[3,1]")),
              R"({"started":false,"reason":"gpu_busy"})");
    // Without gpuIds the session uses GPU 0.
    EXPECT_EQ(answer("cmd:run_benchmark", session_request({{4, 40}}, std::nullopt)),
              R"({"started":false,"reason":"gpu_busy"})");
    // The busy request asked for 3 and 1. GPU 1 was taken, and the free GPU 3 must not stay behind
    // as half a reservation.
    EXPECT_FALSE(reserved_gpus().contains(3));
    EXPECT_FALSE(registered(30));

    // The session holds what it was asked for, in the request's order.
    auto first = sessions.session(10);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->request.gpu_ids, (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(first->request.runs.size(), 2u);

    sessions.release(10);
    // The release is handled on the executor, so the GPUs are waited for. The registry entry is
    // then checked without a wait, since it has to be gone by the time they are free.
    ASSERT_TRUE(
        test::wait_until([&] { return reserved_gpus() == std::set<std::int64_t>{2}; }, "first session's GPUs freed"));
    EXPECT_FALSE(registered(10));
    // The same request that was busy above, with the same resultId: a busy answer leaves nothing
    // behind that blocks a retry.
    EXPECT_EQ(answer("cmd:run_benchmark", session_request({{4, 40}}, std::nullopt)), R"({"started":true})");
    // An empty list reserves no GPU and is never busy.
    EXPECT_EQ(answer("cmd:run_benchmark", session_request({{5, 50}}, "[]")), R"({"started":true})");
    // Four counts the ended session too: 10, 20, 40 and 50. The busy sessions 30 and 40 had
    // started no pipeline on their first try.
    ASSERT_TRUE(test::wait_until([&] { return sessions.count() == 4; }, "later sessions running"));
    EXPECT_EQ(reserved_gpus(), (std::set<std::int64_t>{0, 2}));
}

// A resultId may belong to one running session at a time, wherever it stands in the list of runs,
// and the refusal has to undo the GPUs of the new request.
TEST_F(BenchModuleTest, ARunningResultIdIsRefusedAndTheRefusedSessionsGpusAreFreeAtOnce) {
    EXPECT_EQ(answer("cmd:run_benchmark", session_request({{1, 10}, {1, 11}}, "[0]")), R"({"started":true})");
    // Its second run's resultId, under another first run and other GPUs.
    EXPECT_EQ(answer("cmd:run_benchmark", session_request({{2, 20}, {2, 11}}, "[4,5]")),
              "error: result 11 is already running");
    // GPUs 4 and 5 were free, so the request got past the busy check and failed on result 11; both
    // must be free again as soon as the answer is out.
    EXPECT_EQ(reserved_gpus(), (std::set<std::int64_t>{0}));
    EXPECT_FALSE(registered(20));
    EXPECT_EQ(answer("cmd:run_benchmark", session_request({{3, 10}}, "[6]")), "error: result 10 is already running");
    EXPECT_EQ(reserved_gpus(), (std::set<std::int64_t>{0}));
    ASSERT_TRUE(test::wait_until([&] { return sessions.count() == 1; }, "first session running"));
    EXPECT_FALSE(sessions.session(20)) << "a refused session's pipeline ran";
}

// A run is named by both ids together, and cancelling it leaves its session and the session's
// other runs alone.
TEST_F(BenchModuleTest, CancellingARunFlagsOnlyTheSessionsHoldingThePair) {
    ASSERT_EQ(answer("cmd:run_benchmark", session_request({{1, 10}, {1, 11}}, "[0]")), R"({"started":true})");
    ASSERT_EQ(answer("cmd:run_benchmark", session_request({{2, 20}}, "[1]")), R"({"started":true})");
    ASSERT_TRUE(test::wait_until([&] { return sessions.count() == 2; }, "sessions running"));
    // Copies taken before the cancellations still show them, because the cancel state is shared.
    const auto first = *sessions.session(10);
    const auto second = *sessions.session(20);

    struct Case {
        const char* payload;
        const char* reply;
    };
    // Result 11 exists but belongs to benchmark 1, so asking for it under benchmark 2 matches
    // nothing. The array form gives benchmarkId and then resultId by position.
    const Case cases[] = {
        {R"({"benchmarkId":1,"resultId":12})", R"({"cancelled":false})"},  // not registered
        {R"({"benchmarkId":2,"resultId":11})", R"({"cancelled":false})"},  // another benchmark's run
        {R"({"benchmarkId":1,"resultId":11})", R"({"cancelled":true})"},
        {"[2,20]", R"({"cancelled":true})"},
    };
    for (const auto& c : cases) EXPECT_EQ(answer("cmd:cancel_benchmark", c.payload), c.reply) << c.payload;
    EXPECT_TRUE(first.cancel->run_is_cancelled(11));
    EXPECT_FALSE(first.cancel->run_is_cancelled(10));
    EXPECT_FALSE(first.cancel->session_cancelled);
    EXPECT_TRUE(second.cancel->run_is_cancelled(20));
    // Cancelling a run moves nothing in the module: the session runs on.
    EXPECT_TRUE(registered(10) && registered(20));
}

// A refused cancellation is answered as an error and also logged, with the ids when they could be
// read and with the command and parse error when they could not.
TEST_F(BenchModuleTest, CancellationIdsOutOfRangeAreBadPayloadsWithAWarning) {
    struct Case {
        const char* command;
        const char* payload;
        const char* error;
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        {"cmd:cancel_benchmark",
         R"({"benchmarkId":-1,"resultId":3})",
         "error: bad payload: benchmarkId must be non-negative and resultId must be positive",
         {"rejected benchmark cancellation", "benchmark_id", "-1", "result_id"}},
        {"cmd:cancel_benchmark",
         R"({"benchmarkId":0,"resultId":0})",
         "error: bad payload: benchmarkId must be non-negative and resultId must be positive",
         {"rejected benchmark cancellation", "result_id"}},
        {"cmd:cancel_benchmark",
         R"({"benchmarkId":1})",
         "error: bad payload: missing field `resultId`",
         {"rejected benchmark cancellation", "cmd:cancel_benchmark", "missing field"}},
        {"cmd:cancel_benchmark_session",
         R"({"benchmarkId":0})",
         "error: bad payload: benchmarkId must identify a managed benchmark session",
         {"rejected benchmark session cancellation", "benchmark_id"}},
        {"cmd:cancel_benchmark_session",
         R"({"benchmarkId":"7"})",
         "error: bad payload: invalid type",
         {"rejected benchmark session cancellation", "cmd:cancel_benchmark_session", "invalid type"}},
    };
    for (const auto& c : cases) {
        // A fresh capture for each row, so a warning logged by one row can't satisfy the next.
        test::LogCapture capture;
        const auto got = answer(c.command, c.payload);
        const auto log = capture.take();
        EXPECT_TRUE(got.starts_with(c.error)) << c.payload << ": " << got;
        for (const auto& text : c.logged) EXPECT_NE(log.find(text), std::string::npos) << c.payload << ": " << log;
    }
    // Zero is a valid benchmark for a single run, and ids nobody holds just match nothing.
    EXPECT_EQ(answer("cmd:cancel_benchmark", R"({"benchmarkId":0,"resultId":1})"), R"({"cancelled":false})");
    // Cancelling a session answers true even when nobody holds the benchmark, since nothing of it
    // is running afterwards; cancelling a single run answers false.
    EXPECT_EQ(answer("cmd:cancel_benchmark_session", "[99]"), R"({"cancelled":true})");
}

// One matching run is enough to cancel the whole session: session 10 also has a run of benchmark 1
// and ends with it.
TEST_F(BenchModuleTest, CancellingASessionAnswersOnceItsSessionsHaveEnded) {
    ASSERT_EQ(answer("cmd:run_benchmark", session_request({{1, 10}, {2, 11}}, "[0]")), R"({"started":true})");
    ASSERT_EQ(answer("cmd:run_benchmark", session_request({{2, 20}}, "[1]")), R"({"started":true})");
    ASSERT_EQ(answer("cmd:run_benchmark", session_request({{3, 30}}, "[2]")), R"({"started":true})");
    ASSERT_TRUE(test::wait_until([&] { return sessions.count() == 3; }, "sessions running"));

    // Benchmark 2 has runs in the first two sessions.
    EXPECT_EQ(answer("cmd:cancel_benchmark_session", R"({"benchmarkId":2})"), R"({"cancelled":true})");
    // Checked without waiting on purpose: the reply itself promises that the sessions are gone and
    // their GPUs free.
    EXPECT_FALSE(registered(10));
    EXPECT_FALSE(registered(20));
    EXPECT_EQ(reserved_gpus(), (std::set<std::int64_t>{2})) << "the answer came before the GPUs were free";
    EXPECT_TRUE(registered(30));
    EXPECT_FALSE(sessions.session(30)->cancel->session_cancelled);
}

// Losing the controller ends sessions by another flag than cancelling does, so a pipeline can tell
// the two apart.
TEST_F(BenchModuleTest, SessionEndMarksTheConnectionLostAndWaitsForTheSessions) {
    test::run(module->on_session_end());  // nothing running: at once

    ASSERT_EQ(answer("cmd:run_benchmark", session_request({{1, 10}}, "[0]")), R"({"started":true})");
    ASSERT_EQ(answer("cmd:run_benchmark", session_request({{2, 20}}, "[1]")), R"({"started":true})");
    ASSERT_TRUE(test::wait_until([&] { return sessions.count() == 2; }, "sessions running"));
    // Nothing releases the sessions here, so the hook can return promptly only if its flag reaches
    // the pipelines and wakes them.
    test::run(module->on_session_end());
    for (auto key : {10, 20}) {
        const auto s = sessions.session(key);
        EXPECT_TRUE(s->connection_lost->load()) << key;
        EXPECT_FALSE(s->cancel->session_cancelled) << "no run is cancelled";
        EXPECT_FALSE(registered(key));
    }
    EXPECT_TRUE(reserved_gpus().empty());
    // The session is no longer registered, so a late cancellation finds nothing to flag.
    EXPECT_EQ(answer("cmd:cancel_benchmark", R"({"benchmarkId":1,"resultId":10})"), R"({"cancelled":false})");
}

TEST_F(BenchModuleTest, SessionEndGivesUpOnASessionThatDoesNotEndWithin35Seconds) {
    // The pipeline now ignores the lost connection, so the hook has to run into its time limit.
    sessions.honour_connection_lost = false;
    ASSERT_EQ(answer("cmd:run_benchmark", session_request({{1, 10}}, "[0]")), R"({"started":true})");
    ASSERT_TRUE(test::wait_until([&] { return sessions.count() == 1; }, "session running"));

    // Spawned and not run to its end, because the hook waits on the manual clock that this thread
    // still has to advance.
    auto ending = rt::spawn(test::test_runtime().executor(), module->on_session_end());
    // The hook must be asleep before the clock moves; an advance made earlier would not count
    // towards its limit.
    ASSERT_TRUE(test::wait_until([&] { return clock.sleepers() == 1; }, "hook waiting on the clock"));
    // 34 seconds leave the hook waiting, and one more reaches 35 exactly, which is already enough
    // to end it.
    clock.advance(std::chrono::seconds(34));
    EXPECT_FALSE(ending.is_finished());
    clock.advance(std::chrono::seconds(1));
    test::run(ending.finished());
    EXPECT_TRUE(sessions.session(10)->connection_lost->load());
    // Giving up on the wait frees nothing: the GPU stays with the session that still uses it,
    // until teardown releases that session.
    EXPECT_TRUE(reserved_gpus().contains(0)) << "the session runs on past the hook";
}

}  // namespace
}  // namespace corvane::bench
