/*
 * Launches an engine as a child process and waits until it answers its health probe. The launch
 * clears leftovers, checks the image, spawns, puts the workload in the shared table, saves the
 * state file, and then alternates exit checks with HTTP probes. From the insert on, the table owns
 * the child, so every later failure has to stop or erase the workload there. Success hands the
 * watch over to the exit watcher.
 */
#include "modules/engines/process_engine_runtime.h"

#include <signal.h>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "config.h"
#include "framework/module.h"
#include "http/client.h"
#include "http/url.h"
#include "modules/engines/container_registry.h"
#include "modules/engines/engine_process_env.h"
#include "modules/engines/process_state.h"
#include "modules/engines/process_workloads.h"

namespace corvane::engines {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kHealthResponseLimit = 1024 * 1024;

// An engine's last words may still sit in its pipes when its exit is seen:
// the readers are given a short while to reach the end of both streams (the
// group is dead by then, so only an escaped process can hold them open).
constexpr rt::Clock::duration kLogDrainStep = std::chrono::milliseconds(10);
// 200 steps of 10 ms bound the wait at about 2 s.
constexpr int kLogDrainSteps = 200;

// Returns early once both readers, one for stdout and one for stderr, have reported their end. On
// running out of steps it simply returns, and the caller uses whatever log has arrived.
asio::awaitable<void> await_log_drained(EngineLogBuffer& log, rt::Clock& clock) {
    for (int step = 0; step < kLogDrainSteps && log.readers_ended() < 2; ++step) {
        auto sleeping = clock.sleep_for(kLogDrainStep);
        co_await std::move(sleeping);
    }
}

EngineLaunchResult failed(std::string text) { return std::unexpected(EngineLaunchError::failed(std::move(text))); }
// The child ran and then failed: the text carries its log tail.
// The engine's own failure only when it left output to judge it by, as the
// Docker runtime decides.
EngineLaunchResult process_child_failed(std::string text, std::string_view tail) {
    if (text::trim(tail).empty()) return std::unexpected(EngineLaunchError::failed(std::move(text)));
    return std::unexpected(EngineLaunchError::engine_failed(std::move(text)));
}

}  // namespace

std::optional<std::string> process_engine_image_check(std::string_view image) {
    const std::optional<std::string> digest = env_utf8(kEngineImageDigestVariable.data());
    // A blank digest is refused before the comparison, so it can't match a blank image. The
    // comparison uses the untrimmed value: "abc " does not match "abc".
    if (!digest || text::trim(*digest).empty()) return std::string(kEngineImageDigestRequired);
    if (*digest != image) return fmt::format("engine mismatch: baked={}, requested={}", *digest, image);
    return std::nullopt;
}

ModuleError process_runtime_error_into_command_error(const ProcessRuntimeError& error) {
    std::uint8_t failure_class = 0;
    switch (error.kind()) {
        case ProcessRuntimeError::Kind::Io: failure_class = 10; break;
        case ProcessRuntimeError::Kind::Other: failure_class = 0; break;
        case ProcessRuntimeError::Kind::Spawn: failure_class = 6; break;
    }
    return ModuleError::failed_with_class(error.text(), failure_class);
}

ProcessEngineRuntime::ProcessEngineRuntime(std::string command, ProcessSupervision supervision)
    : command_(std::move(command)), supervision_(std::move(supervision)) {}

asio::awaitable<EngineLaunchResult> ProcessEngineRuntime::launch(EngineLaunchRequest request,
                                                                 std::shared_ptr<const ModuleContext> context) {
    const ProcessSupervision supervision = supervision_;
    rt::Clock& clock = *supervision.clock;
    const std::filesystem::path state_file = process_state_file_path(context->runtime_dir);
    // The reap is given the same state file that the saves below write, so it has to come before
    // them. The member command_ is read after this wait, so the runtime object must still exist
    // when the launch resumes.
    auto reaping = process_workloads_reap(state_file, supervision);
    auto reaped = co_await std::move(reaping);
    if (!reaped) co_return failed(reaped.error().text());

    if (auto refused = process_engine_image_check(request.image)) co_return failed(std::move(*refused));

    std::vector<std::string> words = text::split_whitespace(command_);
    // A command of white space yields no words, and words.front() needs at least one.
    if (words.empty()) co_return failed(std::string(kProcessEngineCommandEmpty));
    ProcessSpawnSpec spec;
    spec.program = words.front();
    spec.args.assign(words.begin() + 1, words.end());
    // Request arguments are appended whole after the command's own words, so one may contain
    // spaces. The command "serve -v" with the argument "a b" gives the program "serve" and the
    // arguments "-v" and "a b".
    spec.args.insert(spec.args.end(), request.args.begin(), request.args.end());
    std::vector<EnvPair> pairs;
    for (const std::string& entry : request.env) {
        // Only the first "=" separates, so "A=b=c" becomes A with the value "b=c". An entry
        // without "=" is skipped.
        const auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        pairs.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    spec.gpu_list = process_gpu_list(request.gpu_ids);
    spec.env = engine_process_env(pairs, spec.gpu_list);

    auto executor = co_await asio::this_coro::executor;
    // The spawn consumes spec; this copy supplies the GPU list and the workload record afterwards.
    ProcessSpawnSpec kept = spec;
    auto spawning = spawn_engine_process(std::move(spec), executor, supervision.proc_root);
    auto spawned = co_await std::move(spawning);
    // A program that can't be found or executed already fails here, before anything is registered,
    // so there is nothing to undo.
    if (!spawned) co_return failed(spawned.error().text());
    const std::string workload_id = fmt::format("process-{}", spawned->pid.value_or(0));
    process_workload_register(workload_id, kept.gpu_list);

    // Shared with the record and the log readers, so the tail stays readable after the record has
    // been erased.
    std::shared_ptr<EngineLogBuffer> log = spawned->log;
    ProcessWorkload record;
    record.child.emplace(std::move(spawned->child));
    record.log = log;
    record.spec = std::move(kept);
    record.name = request.name;
    record.engine = request.engine;
    record.engine_image = request.engine_image;
    record.state_file = state_file;
    // The child leads its own process group, so its pid is also the group id.
    record.process_group = spawned->pid;
    record.leader_start_ticks = spawned->start_ticks;
    record.context = context;
    record.port = request.port;
    auto inserting = process_workload_insert(workload_id, std::move(record));
    co_await std::move(inserting);

    auto saving = process_state_save(state_file);
    auto saved = co_await std::move(saving);
    // The state file is what a later worker's reap is given, so an engine that could not be saved
    // is not left running.
    if (!saved) {
        auto stopping = process_workload_stop(workload_id, false, supervision);
        co_await std::move(stopping);
        co_return failed(saved.error().text());
    }

    auto location = http::parse_url(fmt::format("http://127.0.0.1:{}{}", request.port, request.health_path));
    if (!location) {
        auto stopping = process_workload_stop(workload_id, false, supervision);
        co_await std::move(stopping);
        co_return failed(fmt::format("http client: {}", location.error().message));
    }
    // The time allowed starts here, after the spawn and the save, so neither uses up
    // ready_timeout.
    const auto deadline = rt::deadline_after(clock.now(), request.ready_timeout);
    auto& table = process_workload_registry();
    // Each round looks for an exit, probes, and only then tests the deadline, so at least one
    // probe goes out however short the timeout, unless the engine has already ended.
    for (;;) {
        // Declared outside the locked block so that the table's mutex is free during the draining,
        // saving and probing below.
        std::optional<ProcessExit> exited;
        {
            auto locking = table.mutex.lock();
            auto guard = co_await std::move(locking);
            auto it = table.records.find(workload_id);
            // The record or its child may be gone by now; then exited stays empty and the round
            // goes on to the probe.
            if (it != table.records.end() && it->second.child) {
                ProcessWorkload& w = it->second;
                exited = w.child->try_exit();
                if (exited) {
                    // Ends what is left of the group while the unreaped leader
                    // still holds its id, then collects the leader.
                    signal_process_group(w.process_group, SIGKILL);
                    w.child->reap();
                    table.records.erase(it);
                }
            }
        }
        if (exited) {
            auto draining = await_log_drained(*log, clock);
            co_await std::move(draining);
            // Read after the drain, so that the engine's last output is in the error text.
            const std::string tail = process_workload_log_tail(*log);
            container_registry_mark_ended(workload_id, clock);
            auto resaving = process_state_save(state_file);
            auto resaved = co_await std::move(resaving);
            (void)resaved;  // the launch already fails; the next save retries
            co_return process_child_failed(
                fmt::format("engine process exited ({}); logs (tail): {}", process_exit_text(*exited), tail), tail);
        }

        http::Request probe{.method = "GET", .address = location->address, .target = location->target};
        http::Options options{.deadline = kProcessHealthRequestTimeout, .max_response_bytes = kHealthResponseLimit};
        auto probing = http::send(std::move(probe), std::move(options));
        auto answer = co_await std::move(probing);
        // A failed request and a status such as 302 or 503 both mean "not ready yet"; neither ends
        // the launch.
        if (answer && answer->status >= 200 && answer->status <= 299) {
            // Started only on success. Until then this loop looks for the exit itself and collects
            // the child.
            process_workload_watch_exit(workload_id, executor, supervision);
            co_return EngineLaunchOutcome{.workload_id = workload_id, .host = std::string(kProcessHost)};
        }

        if (clock.now() >= deadline) {
            // Taken before the stop, so the text shows what the engine wrote while it failed to
            // become ready.
            const std::string tail = process_workload_log_tail(*log);
            auto stopping = process_workload_stop(workload_id, false, supervision);
            co_await std::move(stopping);
            co_return process_child_failed(fmt::format("engine health check timed out; logs (tail): {}", tail), tail);
        }
        auto sleeping = clock.sleep_for(kProcessReadyPollInterval);
        co_await std::move(sleeping);
    }
}

}  // namespace corvane::engines
