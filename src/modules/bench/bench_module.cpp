/*
 * Accepts, starts and cancels benchmark sessions for the controller. A run command is decoded and
 * checked, reserves its GPUs, spawns the session task behind a closed gate, enters the session in
 * the registry and only then opens the gate, so a session at work can be found by a cancel. The
 * cancel commands and the session-end hook find sessions through the registry and signal them
 * through shared state; all but the single-run cancel then wait for the sessions' finished marks.
 * The registry's mutex is released before these waits.
 */
#include "modules/bench/bench_module.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "args_map/launch_recipe.h"
#include "log.h"
#include "release/signing_key.h"
#include "rt/select.h"
#include "rt/task.h"

namespace corvane::bench {

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

constexpr std::string_view kTarget = "corvane_worker::bench";
constexpr std::string_view kKeyPresent = "signing key present; bench binary verified before every exec";
constexpr std::string_view kNoKey = "unavailable: no CRVN_UPDATE_PUBKEY embedded — cannot verify the bench binary";
constexpr std::string_view kNoRuns = "cmd:run_benchmark carries no run to measure";
constexpr std::string_view kCancelIdsOutOfRange = "benchmarkId must be non-negative and resultId must be positive";
constexpr std::string_view kSessionIdOutOfRange = "benchmarkId must identify a managed benchmark session";

bj::value bench_started_reply() { return bj::object{{"started", true}}; }
bj::value bench_busy_reply() { return bj::object{{"started", false}, {"reason", "gpu_busy"}}; }
bj::value bench_cancelled_reply(bool cancelled) { return bj::object{{"cancelled", cancelled}}; }

// Takes the shared pointer by value, so the mark and its notifier outlive the registry entry while
// the wait is suspended. The flag is the condition, so a session that has already finished needs
// no further wake.
asio::awaitable<void> bench_wait_finished(std::shared_ptr<SessionFinished> finished) {
    auto done = finished->notify.wait_until([finished] { return finished->finished.load(); });
    co_await std::move(done);
}

// One after the other: each session ends on its own, so the order only
// decides who is waited for first.
asio::awaitable<void> bench_wait_all_finished(std::vector<std::shared_ptr<SessionFinished>> sessions) {
    for (auto& finished : sessions) {
        auto waiting = bench_wait_finished(finished);
        co_await std::move(waiting);
    }
}

class BenchModule final : public CommandModule {
public:
    explicit BenchModule(BenchModuleEnv env) : env_(std::move(env)) {
        // From here on the registry pointer is not null, which the handlers rely on without
        // checking.
        if (!env_.registry) env_.registry = std::make_shared<BenchSessionRegistry>();
    }

    std::string_view name() const override { return kModuleName; }
    std::span<const std::string_view> commands() const override { return kCommands; }

    asio::awaitable<ModuleResult> handle(std::string command, bj::value payload,
                                         std::shared_ptr<const ModuleContext> context) const override {
        if (!lists_command(*this, command))
            co_return std::unexpected(owns_no_command(kModuleName, command, ModuleError::Kind::CapabilityUnavailable));
        // on_session_end has no context of its own: it waits on the clock of
        // the session's commands.
        if (context && context->clock) clock_.store(context->clock);
        if (command == kCmdRunBenchmark) {
            auto running = run_benchmark(std::move(payload), std::move(context));
            co_return co_await std::move(running);
        }
        if (command == kCmdCancelBenchmark) co_return cancel_benchmark(payload);
        // A listed command that is neither of the two above lands here, so a name added to
        // kCommands needs its own branch before this line.
        auto cancelling = cancel_benchmark_session(std::move(payload));
        co_return co_await std::move(cancelling);
    }

    ModuleCapability capability(const ModuleContext&) const override {
        // Only the presence of a key is looked at, not whether a harness can be found or fetched.
        const auto key = env_.signing_key ? env_.signing_key() : release::update_signing_public_key();
        if (key) return ModuleCapability{kModuleName, true, std::string(kKeyPresent)};
        return ModuleCapability{kModuleName, false, std::string(kNoKey)};
    }

    asio::awaitable<void> on_session_end() const override {
        std::map<std::int64_t, BenchSession> taken;
        {
            // The swap empties the registry in one step, so later commands no longer see these
            // sessions, while the shared pointers in `taken` keep their state usable once the lock
            // is released.
            std::lock_guard guard(env_.registry->lock);
            taken.swap(env_.registry->sessions);
        }
        if (taken.empty()) co_return;
        std::vector<std::shared_ptr<SessionFinished>> waiting;
        for (auto& [key, session] : taken) {
            // The flag is set before the wake, so a session roused by the change finds the lost
            // connection already recorded.
            session.connection_lost->store(true);
            session.cancel->notify_change();
            waiting.push_back(session.finished);
        }
        auto all = bench_wait_all_finished(std::move(waiting));
        // Bounds the wait to kSessionEndWait, 35 seconds, on the clock of the last command that
        // brought one. Index 1 of the race is this deadline; passing it logs a warning and the
        // hook returns all the same.
        auto deadline = clock_.load()->sleep_for(kSessionEndWait);
        auto raced = rt::race(std::move(all), std::move(deadline));
        const auto ended = co_await std::move(raced);
        if (ended.index() == 1)
            CRVN_WARN(kTarget, "benchmark sessions still running after the controller session ended",
                      {"sessions", taken.size()});
    }

private:
    // Replies before any result exists. The checks that need no GPU come first. The reservation
    // then moves into the task's inputs, so the GPUs are tied to the task and not to this command,
    // and a refusal after the spawn has to see the task end.
    asio::awaitable<ModuleResult> run_benchmark(bj::value payload, std::shared_ptr<const ModuleContext> context) const {
        auto decoded = decode_run_benchmark_payload(payload);
        if (!decoded) co_return std::unexpected(ModuleError::bad_payload(decoded.error().to_string()));
        RunBenchmarkPayload request = std::move(*decoded);
        if (request.runs.empty()) co_return std::unexpected(ModuleError::bad_payload(std::string(kNoRuns)));
        if (auto valid = args_map::validate_failure_patterns(request.engine.failure_patterns); !valid)
            co_return std::unexpected(ModuleError::bad_payload(std::move(valid.error())));

        auto reservation = reserve_gpus(session_gpu_ids(request));
        // Busy GPUs are an ordinary reply and not a module error: the controller reads started
        // false with the reason gpu_busy.
        if (!reservation) co_return bench_busy_reply();

        auto cancel = std::make_shared<BenchCancelState>();
        auto connection_lost = std::make_shared<std::atomic<bool>>(false);
        auto finished = std::make_shared<SessionFinished>();
        auto gate = std::make_shared<StartGate>();
        // The first run's result id is the registry key: a session with the runs (7, 41) and (7,
        // 42) is stored under 41. Key and id pairs are copied out here because `request` is moved
        // into the inputs below.
        const std::int64_t key = request.runs.front().result_id;
        std::vector<std::pair<std::int64_t, std::int64_t>> runs;
        runs.reserve(request.runs.size());
        for (const auto& run : request.runs) runs.emplace_back(run.benchmark_id, run.result_id);

        SessionTaskInputs inputs{
            .request = std::move(request),
            .node_id = context->worker_id,
            .context = std::make_shared<const ModuleContext>(*context),
            .cancel = cancel,
            .connection_lost = connection_lost,
            .finished = finished,
            .gate = gate,
            .registry = env_.registry,
            .registry_key = key,
            .reservation = std::move(*reservation),
            .seams = env_.pipeline,
            .run_pipeline = env_.run_pipeline,
        };
        auto executor = context->executor;
        if (!executor) executor = co_await asio::this_coro::executor;
        auto body = benchmark_session_task(std::move(inputs));
        // The task may begin on another thread before it is registered; the gate holds it back
        // until this command has either entered it or refused it.
        auto task = rt::spawn(executor, std::move(body));

        std::optional<std::int64_t> duplicate;
        {
            // Check and insert happen under one hold of the lock, so two commands carrying the
            // same result can't both pass.
            std::lock_guard guard(env_.registry->lock);
            std::set<std::int64_t> running;
            for (const auto& [registered_key, session] : env_.registry->sessions)
                for (const auto& [benchmark_id, result_id] : session.runs) running.insert(result_id);
            // Result ids alone decide, whatever the benchmark: with 41 and 42 running, a request
            // for 42 and 43 is refused as a whole and the error names 42. Since a session's key is
            // one of its own result ids, passing this check also means that the key is free and
            // the emplace below inserts.
            for (const auto& [benchmark_id, result_id] : runs)
                if (running.contains(result_id)) {
                    duplicate = result_id;
                    break;
                }
            if (!duplicate) env_.registry->sessions.emplace(key, BenchSession{cancel, connection_lost, finished, runs});
        }
        if (duplicate) {
            // The refused task ends at its gate; waiting for it means the
            // GPUs are free again when the refusal is answered.
            gate->abandon();
            auto ending = task.finished();
            co_await std::move(ending);
            co_return std::unexpected(ModuleError::failed(fmt::format("result {} is already running", *duplicate)));
        }
        // Nothing but a fault ends the task before its gate opens.
        if (task.is_finished()) {
            // Erases the entry only if it still holds this session's mark: the session-end hook
            // may have emptied the registry meanwhile, and another command may have taken the key.
            std::lock_guard guard(env_.registry->lock);
            auto it = env_.registry->sessions.find(key);
            if (it != env_.registry->sessions.end() && it->second.finished == finished)
                env_.registry->sessions.erase(it);
            co_return std::unexpected(ModuleError::failed(fmt::format("result {} task stopped before launch", key)));
        }
        gate->open();
        // The session runs on past this command; its end is marked by the
        // task itself (a dropped handle would abort it).
        task.detach();
        co_return bench_started_reply();
    }

    // Signals and answers at once, without waiting for the run to stop. The reply tells whether a
    // registered session carries this exact pair: with (7, 41) running, a request for (8, 41) gets
    // cancelled false.
    ModuleResult cancel_benchmark(const bj::value& payload) const {
        auto decoded = decode_cancel_benchmark_payload(payload);
        if (!decoded) {
            const auto error = decoded.error().to_string();
            CRVN_WARN(kTarget, "rejected benchmark cancellation", {"command", kCmdCancelBenchmark}, {"error", error});
            return std::unexpected(ModuleError::bad_payload(error));
        }
        const auto [benchmark_id, result_id] = *decoded;
        if (benchmark_id < 0 || result_id < 1) {
            CRVN_WARN(kTarget, "rejected benchmark cancellation", {"command", kCmdCancelBenchmark},
                      {"benchmark_id", benchmark_id}, {"result_id", result_id});
            return std::unexpected(ModuleError::bad_payload(std::string(kCancelIdsOutOfRange)));
        }
        bool matched = false;
        std::lock_guard guard(env_.registry->lock);
        for (auto& [key, session] : env_.registry->sessions) {
            const auto pair = std::pair{benchmark_id, result_id};
            if (std::find(session.runs.begin(), session.runs.end(), pair) == session.runs.end()) continue;
            session.cancel->cancel_result(result_id);
            matched = true;
        }
        return bench_cancelled_reply(matched);
    }

    // Answers only after the sessions it cancelled have finished, with no time limit of its own.
    // One run with the benchmark id is enough to cancel its whole session. When nothing matches
    // there is nothing to wait for, and the reply is still cancelled true.
    asio::awaitable<ModuleResult> cancel_benchmark_session(bj::value payload) const {
        auto decoded = decode_cancel_benchmark_session_payload(payload);
        if (!decoded) {
            const auto error = decoded.error().to_string();
            CRVN_WARN(kTarget, "rejected benchmark session cancellation", {"command", kCmdCancelBenchmarkSession},
                      {"error", error});
            co_return std::unexpected(ModuleError::bad_payload(error));
        }
        const auto benchmark_id = decoded->benchmark_id;
        // Stricter than the single-run cancel, which lets benchmark 0 pass: 0 names no managed
        // session.
        if (benchmark_id < 1) {
            CRVN_WARN(kTarget, "rejected benchmark session cancellation", {"command", kCmdCancelBenchmarkSession},
                      {"benchmark_id", benchmark_id});
            co_return std::unexpected(ModuleError::bad_payload(std::string(kSessionIdOutOfRange)));
        }
        std::vector<std::shared_ptr<SessionFinished>> waiting;
        {
            std::lock_guard guard(env_.registry->lock);
            for (auto& [key, session] : env_.registry->sessions) {
                const bool carries = std::any_of(session.runs.begin(), session.runs.end(),
                                                 [&](const auto& run) { return run.first == benchmark_id; });
                if (!carries) continue;
                session.cancel->cancel_session();
                waiting.push_back(session.finished);
            }
        }
        // Waits outside the lock, because a std::mutex must be unlocked by the thread that locked
        // it and a suspended coroutine may resume on another.
        auto all = bench_wait_all_finished(std::move(waiting));
        co_await std::move(all);
        co_return bench_cancelled_reply(true);
    }

    BenchModuleEnv env_;
    // Mutable and atomic because the const handlers replace it, possibly from several threads. It
    // doesn't own the clock, which must stay alive until the session-end wait is over; the system
    // clock serves until a command brings one.
    mutable std::atomic<rt::Clock*> clock_{&rt::system_clock()};
};

}  // namespace

std::shared_ptr<const CommandModule> make_bench_module(BenchModuleEnv env) {
    return std::make_shared<BenchModule>(std::move(env));
}

}  // namespace corvane::bench
