/*
 * Runs one benchmark session from start to end: it prepares the requested runs, launches a single
 * engine for them, measures them one after another and finally stops and removes the engine.
 * Preparation comes first, so a run that is cancelled or lacks its corpus is answered without an
 * engine, and no engine is launched when none are left. Each run is then measured by a harness
 * process while its output, the cancellation state and the engine are watched, and its outcome is
 * sent before the next one starts. After each executed run a health check decides whether the
 * remaining runs are still worth trying or are only reported as not run.
 */
#include "modules/bench/pipeline.h"

#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "modules/bench/harness.h"
#include "modules/bench/job.h"
#include "modules/bench/measure.h"
#include "modules/bench/outcome.h"
#include "modules/bench/progress.h"
#include "modules/bench/records.h"
#include "rt/blocking.h"
#include "rt/queue.h"
#include "rt/task.h"

namespace corvane::bench {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kPipelineCancelledText = "Benchmark cancelled";
// This text and the next become the reason sent for the runs that are skipped once the session
// cannot go on.
constexpr std::string_view kPipelineConnectionLost = "the controller connection was lost";
constexpr std::string_view kPipelineEngineGone = "the engine container is gone";

BenchOutcome pipeline_cancelled_outcome() {
    return BenchFailed{.kind = BenchFailureKind::Cancelled,
                       .classification = std::nullopt,
                       .error = std::string(kPipelineCancelledText),
                       .error_logs = std::nullopt};
}

std::chrono::nanoseconds pipeline_elapsed(rt::Clock& clock, rt::Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now() - since);
}

// What every step of a session reads and nothing changes once the engine runs.
struct PipelineSession {
    // The request and the seams are references to parameters held in run_benchmark_pipeline's
    // coroutine frame, so a session must not outlive that coroutine. Work handed to other threads
    // copies what it needs.
    const RunBenchmarkPayload& request;
    std::shared_ptr<const ModuleContext> context;
    std::shared_ptr<BenchCancelState> cancel;
    std::shared_ptr<BenchProgress> progress;
    const PipelineSeams& seams;
    std::vector<std::int64_t> gpu_ids;
    // Empty until build_environment has finished. Completions carry its telemetry, so it has to be
    // filled before the first one is sent.
    SessionEnvironment environment;
};

// Opened anew for each use instead of being kept in the session. None means the engine cannot be
// controlled, and callers then carry on without the watching, logs, health check or removal they
// wanted it for.
asio::awaitable<std::optional<EngineControl>> pipeline_open_engine(const PipelineSession& session) {
    if (session.seams.open_engine) {
        auto opening = session.seams.open_engine();
        co_return co_await std::move(opening);
    }
    auto opening = EngineControl::open(*session.context);
    co_return co_await std::move(opening);
}

// The outcome is taken by value: a coroutine starts when awaited, after a
// temporary argument would have gone.
asio::awaitable<void> pipeline_send(const PipelineSession& session, const BenchRun& run,
                                    std::chrono::nanoseconds elapsed, BenchOutcome outcome) {
    // A completion that cannot be queued is lost and the session reconnects;
    // nothing is retried.
    auto sending = send_bench_complete(*session.context, run, elapsed, session.environment.telemetry, outcome);
    (void)co_await std::move(sending);
}

// The list is taken by value and moved into the job, so the blocking thread owns its paths.
asio::awaitable<void> pipeline_remove_files(std::vector<std::filesystem::path> files) {
    auto job = [files = std::move(files)] {
        for (const auto& file : files) {
            std::error_code ignored;
            // The overload with an error code does not throw for file system errors, so a file
            // that is already gone or cannot be removed does not keep the rest from being tried.
            std::filesystem::remove(file, ignored);
        }
    };
    auto removing = rt::spawn_blocking(std::move(job));
    (void)co_await std::move(removing);
}

// None when there is no GPU backend or the blocking job itself fails. A run is measured all the
// same, only without these totals.
asio::awaitable<std::optional<AerTotals>> pipeline_aer_totals(const PipelineSession& session) {
    std::shared_ptr<const gpu::GpuBackend> gpu = session.context->gpu;
    if (!gpu) co_return std::nullopt;
    // The captured shared pointer keeps the backend alive for as long as the blocking thread uses
    // it.
    auto job = [gpu, gpus = session.gpu_ids, root = session.seams.sysfs_root] {
        return aer_totals_for_gpus(*gpu, gpus, root);
    };
    auto reading = rt::spawn_blocking(std::move(job));
    auto read = co_await std::move(reading);
    if (!read) co_return std::nullopt;
    co_return std::move(*read);
}

// An infrastructure failure of one run: reported, and the run's outcome.
BenchOutcome pipeline_bench_error(const BenchError& error) {
    // For failures before the harness runs. Later ones come from decide_run_outcome, whose error
    // pipeline_measure reports itself, so a failure is reported once.
    report_bench_error(error);
    return bench_error_outcome(error);
}

// Steps 1 to 7 of one run; the engine logs are the caller's.
asio::awaitable<BenchOutcome> pipeline_measure(const PipelineSession& session, const PreparedRun& prepared,
                                               const EngineSession& engine) {
    const BenchRun& run = prepared.run;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;

    const boost::json::object job =
        harness_job_object(run, engine, session.request, session.environment.environment, prepared.corpus_dir);
    // The time becomes part of the job file's name, next to the result id, so it is taken once
    // here and passed in.
    const std::int64_t unix_millis = session.context->clock->unix_millis();
    auto write_job = [job, result_id = run.result_id, unix_millis, dir = session.context->runtime_dir] {
        return write_job_file_blocking(job, result_id, unix_millis, dir);
    };
    auto writing = rt::spawn_blocking(std::move(write_job));
    auto written = co_await std::move(writing);
    // There are two layers of failure: the outer one says the blocking job did not complete, the
    // inner one that writing the file failed. Only the inner one brings a finished message; the
    // outer one gets the same prefix here.
    if (!written || !*written) {
        std::string text = written ? written->error() : std::string("cannot write job file: ") + written.error().message;
        co_return pipeline_bench_error(make_bench_error(BenchErrorKind::JobFile, std::move(text)));
    }
    const std::filesystem::path job_file = **written;

    // The job file exists from here on, so every early return below has to remove it, and the
    // staged binary as well once there is one.
    auto staging = stage_verified_harness(session.context, session.seams.harness);
    auto staged = co_await std::move(staging);
    if (!staged) {
        auto removing = pipeline_remove_files({job_file});
        co_await std::move(removing);
        co_return pipeline_bench_error(make_bench_error(BenchErrorKind::Artifact, std::move(staged.error())));
    }
    const std::filesystem::path binary = *staged;

    // Read right before the harness starts, and again once it has ended, so that the two readings
    // enclose the run and leave out the staging.
    auto reading_before = pipeline_aer_totals(session);
    const std::optional<AerTotals> aer_before = co_await std::move(reading_before);

    auto spawning = spawn_harness(binary, job_file);
    auto spawned = co_await std::move(spawning);
    if (!spawned) {
        auto removing = pipeline_remove_files({binary, job_file});
        co_await std::move(removing);
        co_return pipeline_bench_error(make_bench_error(BenchErrorKind::Artifact, std::move(spawned.error())));
    }
    // A reference into `spawned`, which therefore has to stay in place until the harness has been
    // waited for.
    HarnessProcess& harness = *spawned;

    // Standard error is drained on its own task from the start. If it were read only after
    // standard output, a harness that filled the error pipe would block on writing and the reading
    // of its output would never end.
    rt::JoinHandle<std::string> stderr_task =
        rt::spawn(executor, stderr_tail_collector(std::move(harness.stderr_pipe)));
    // One place is enough, since the watcher pushes a single event and then ends. The queue is
    // shared by both waiting steps below, so an exit that the first did not take is still there
    // for the second.
    auto engine_exits = std::make_shared<rt::BoundedQueue<EngineExitEvent>>(1);
    std::optional<rt::JoinHandle<void>> watcher;
    auto opening = pipeline_open_engine(session);
    std::optional<EngineControl> control = co_await std::move(opening);
    if (control)
        watcher.emplace(rt::spawn(executor, engine_exit_watcher(std::move(*control), engine.docker_container_id,
                                                          engine_exits, *session.context->clock)));
    else
        // Measured without engine watching: a closed queue is no event.
        engine_exits->close();

    // Takes the harness's standard output and returns when it ends, or earlier on a cancellation
    // or an engine exit.
    auto measuring = measure_run(harness, run.result_id, session.cancel, engine_exits, session.progress);
    MeasureResult measured = co_await std::move(measuring);

    // Has to follow measure_run and gets the same `measured`: a harness can close its output and
    // keep running, and a cancellation or engine exit seen during this wait is recorded there as
    // well. If the reading already ended for one of these, this only waits for the exit.
    auto waiting = wait_harness_end(harness, run.result_id, session.cancel, engine_exits, measured);
    const std::optional<int> exit_code = co_await std::move(waiting);
    // The collector finishes when the error pipe reaches its end, so it is joined after the
    // harness has ended. A collector that failed leaves an empty tail, which affects only the text
    // quoted for a failed harness.
    auto joining = stderr_task.join();
    auto joined = co_await std::move(joining);
    std::string stderr_text = joined ? std::move(*joined) : std::string();
    // The watcher has nothing left to watch for.
    watcher.reset();
    engine_exits->close();

    auto reading_after = pipeline_aer_totals(session);
    const std::optional<AerTotals> aer_after = co_await std::move(reading_after);
    // The harness runs from one of these files and is given the other, so both stay until it has
    // been waited for.
    auto removing = pipeline_remove_files({job_file, binary});
    co_await std::move(removing);

    HarnessRun ran;
    ran.engine_exit = measured.engine_exit;
    ran.cancelled = measured.cancelled;
    ran.exit_code = exit_code;
    ran.result = std::move(measured.result);
    ran.stderr_tail = std::move(stderr_text);
    ran.aer_before = aer_before;
    ran.aer_after = aer_after;
    // The outcome is still without engine logs here; pipeline_execute_run adds them where they are
    // wanted.
    RunVerdict verdict = decide_run_outcome(std::move(ran));
    if (verdict.error) report_bench_error(*verdict.error);
    co_return std::move(verdict.outcome);
}

// Measures the run and then, for a failed or out-of-memory outcome, fetches the engine's log tail.
// An engine that exited can still be asked for it, because the container is removed only after the
// last run. When no control or no logs can be had, the outcome is returned as it was measured.
asio::awaitable<BenchOutcome> pipeline_execute_run(const PipelineSession& session, const PreparedRun& prepared,
                                                   const EngineSession& engine) {
    auto measuring = pipeline_measure(session, prepared, engine);
    BenchOutcome outcome = co_await std::move(measuring);
    if (!wants_engine_logs(outcome)) co_return outcome;
    auto opening = pipeline_open_engine(session);
    std::optional<EngineControl> control = co_await std::move(opening);
    if (!control) co_return outcome;
    auto reading = control->log_tail(engine.docker_container_id);
    std::optional<std::string> logs = co_await std::move(reading);
    // The request's failure patterns are passed along so that an unclassified recipe failure can
    // be classified from these logs.
    if (logs) attach_engine_logs(outcome, *logs, session.request.engine.failure_patterns);
    co_return outcome;
}

// After a run that executed: why the rest of the session cannot run, if so.
asio::awaitable<std::optional<std::string>> pipeline_health(const PipelineSession& session,
                                                             bool connection_lost, const EngineSession& engine) {
    // Looked at first, as a lost connection ends the session whatever state the engine is in.
    if (connection_lost) co_return std::string(kPipelineConnectionLost);
    auto opening = pipeline_open_engine(session);
    std::optional<EngineControl> control = co_await std::move(opening);
    // Without a client nothing says the engine is gone.
    if (!control) co_return std::nullopt;
    auto inspecting = control->inspect(engine.docker_container_id);
    auto inspected = co_await std::move(inspecting);
    // A failed inspection counts as a lost engine, just like one that reports it as not running. A
    // reply without a state does not, and the session goes on. This is stricter than the watcher
    // during a run, which ignores failed inspections and tries again.
    if (!inspected || (*inspected && !(*inspected)->running)) co_return std::string(kPipelineEngineGone);
    co_return std::nullopt;
}

// The same outcome for every prepared run, each reporting its own error.
asio::awaitable<void> pipeline_fail_remaining_runs(const PipelineSession& session,
                                                   const std::vector<PreparedRun>& prepared,
                                                   const RunVerdict& verdict, rt::Clock::time_point session_start) {
    // Durations count from the start of the launch, so each run reports the time spent on the
    // launch that failed.
    rt::Clock& clock = *session.context->clock;
    for (const PreparedRun& run : prepared) {
        if (verdict.error) report_bench_error(*verdict.error);
        // The outcome is copied for each run, which leaves the verdict intact for the next one.
        auto sending = pipeline_send(session, run.run, pipeline_elapsed(clock, session_start), verdict.outcome);
        co_await std::move(sending);
    }
}

}  // namespace

asio::awaitable<void> run_benchmark_pipeline(RunBenchmarkPayload request, std::string node_id,
                                             std::shared_ptr<const ModuleContext> context,
                                             std::shared_ptr<BenchCancelState> cancel,
                                             std::shared_ptr<const std::atomic<bool>> connection_lost,
                                             PipelineSeams seams) {
    // The first run is read through front() below, which needs at least one.
    if (request.runs.empty()) co_return;
    rt::Clock& clock = *context->clock;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;

    // Progress names the first requested run until begin_run switches it, even if that run is
    // dropped during preparation.
    BenchProgressState initial;
    initial.benchmark_id = request.runs.front().benchmark_id;
    initial.result_id = request.runs.front().result_id;
    initial.phase = std::string(kPhaseLaunching);
    auto progress = std::make_shared<BenchProgress>(node_id, context->outbound, initial);
    // Ends with the pipeline: the handle aborts it when dropped.
    rt::JoinHandle<void> reporter = rt::spawn(executor, bench_progress_reporter(progress, clock));
    progress->resend();

    PipelineSession session{.request = request,
                            .context = context,
                            .cancel = cancel,
                            .progress = progress,
                            .seams = seams,
                            .gpu_ids = session_gpu_ids(request),
                            .environment = {}};
    auto building = build_environment(session.gpu_ids, context->gpu, seams.environment);
    session.environment = co_await std::move(building);

    // Goes through every run before the engine is launched. A run leaves this loop either
    // answered, by a cancellation or a corpus failure, or listed in `prepared` to be measured.
    std::vector<PreparedRun> prepared;
    for (const BenchRun& run : request.runs) {
        // For a run answered in this loop the duration counts from here, so it covers its own
        // corpus staging but not that of the runs before it.
        const rt::Clock::time_point reached = clock.now();
        if (cancel->run_is_cancelled(run.result_id)) {
            auto sending = pipeline_send(session, run, pipeline_elapsed(clock, reached), pipeline_cancelled_outcome());
            co_await std::move(sending);
            continue;
        }
        std::optional<std::filesystem::path> corpus_dir;
        if (run.corpus) {
            auto preparing = prepare_corpus(run, *run.corpus, context, seams.corpus);
            auto corpus = co_await std::move(preparing);
            if (!corpus) {
                const BenchOutcome outcome = pipeline_bench_error(
                    make_bench_error(BenchErrorKind::Corpus, "corpus staging: " + corpus.error()));
                auto sending = pipeline_send(session, run, pipeline_elapsed(clock, reached), outcome);
                co_await std::move(sending);
                continue;
            }
            corpus_dir = std::move(*corpus);
            // Asked again because a cancellation can arrive while the corpus is being staged.
            if (cancel->run_is_cancelled(run.result_id)) {
                auto sending =
                    pipeline_send(session, run, pipeline_elapsed(clock, reached), pipeline_cancelled_outcome());
                co_await std::move(sending);
                continue;
            }
        }
        // The start time stays unset until the run's turn comes in the measuring loop.
        prepared.push_back(PreparedRun{.run = run, .start = {}, .corpus_dir = std::move(corpus_dir)});
    }
    // Each run has been answered by now, so there is nothing to launch an engine for.
    if (prepared.empty()) co_return;

    // Taken before the launch, as both the failure durations and the first run's duration include
    // it.
    const rt::Clock::time_point session_start = clock.now();
    boost::json::value launch_payload(engine_launch_payload(request));
    const EngineLauncher launcher = seams.launch ? seams.launch : default_engine_launcher();
    auto launching = launcher(std::move(launch_payload), context);
    auto launched = co_await std::move(launching);
    if (!launched) {
        const RunVerdict verdict = launch_error_outcome(launched.error(), request.engine.failure_patterns);
        auto failing = pipeline_fail_remaining_runs(session, prepared, verdict, session_start);
        co_await std::move(failing);
        co_return;
    }
    const std::optional<EngineSession> engine = engine_session_from_reply(*launched);
    if (!engine) {
        // Built once and shared by the prepared runs; pipeline_fail_remaining_runs reports it for
        // each of them.
        const BenchError error = launch_incomplete_error();
        const RunVerdict verdict{.outcome = bench_error_outcome(error), .error = error};
        auto failing = pipeline_fail_remaining_runs(session, prepared, verdict, session_start);
        co_await std::move(failing);
        co_return;
    }
    progress->set_engine(ProgressEngine{.docker_container_id = engine->docker_container_id,
                                        .api_port = engine->api_port});

    // Once set it stays set, because the runs after it skip the health check that assigns it. With
    // three prepared runs and the engine gone after the first, the second and third are both sent
    // as not run with the same reason.
    std::optional<std::string> stop_reason;
    for (std::size_t index = 0; index < prepared.size(); ++index) {
        PreparedRun& run = prepared[index];
        if (stop_reason) {
            auto sending = send_bench_not_run(*context, run.run, *stop_reason);
            (void)co_await std::move(sending);
            continue;
        }
        // Asked once more, since earlier runs may have taken long. A run cancelled here never
        // started, so its duration is zero, and neither settling nor a health check follows.
        if (cancel->run_is_cancelled(run.run.result_id)) {
            auto sending = pipeline_send(session, run.run, std::chrono::nanoseconds(0), pipeline_cancelled_outcome());
            co_await std::move(sending);
            continue;
        }
        // The index counts prepared runs, not executed ones. If the first was cancelled just
        // above, the second still settles and its duration still starts from its own clock
        // reading, without the launch. The settling time comes before the start and belongs to no
        // run's duration.
        if (index > 0) {
            progress->set_bench_progress(std::string(kPhaseSettling), std::nullopt);
            auto settling = clock.sleep_for(kSettleTime);
            co_await std::move(settling);
        }
        progress->begin_run(run.run.benchmark_id, run.run.result_id);
        // The first run's duration includes the engine launch.
        run.start = index == 0 ? session_start : clock.now();

        auto executing = pipeline_execute_run(session, run, *engine);
        const BenchOutcome outcome = co_await std::move(executing);
        // Sent before the health check, so the result does not wait for an engine inspection.
        auto sending = pipeline_send(session, run.run, pipeline_elapsed(clock, run.start), outcome);
        co_await std::move(sending);

        // The flag is read after the run, so a connection lost while measuring stops the next one.
        // Without a flag the connection counts as up.
        auto checking = pipeline_health(session, connection_lost ? connection_lost->load() : false, *engine);
        stop_reason = co_await std::move(checking);
    }

    // Reached after a stop reason too, so an engine that was reported as gone is still stopped and
    // removed when a control can be opened.
    progress->set_bench_progress(std::string(kPhaseCleanup), std::nullopt);
    auto opening = pipeline_open_engine(session);
    std::optional<EngineControl> control = co_await std::move(opening);
    if (control) {
        auto stopping = control->stop_and_remove(engine->docker_container_id);
        co_await std::move(stopping);
    }
}

}  // namespace corvane::bench
