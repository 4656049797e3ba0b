// One accepted benchmark session, start to end: environment, corpora, one
// engine launch for all runs, each run's harness execution, one completion
// per run in run order, cleanup. Nothing escapes: every problem becomes the
// outcome of the runs it concerns.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "framework/module.h"
#include "modules/bench/binary.h"
#include "modules/bench/corpus.h"
#include "modules/bench/engine.h"
#include "modules/bench/environment.h"
#include "modules/bench/session.h"
#include "modules/bench/wire.h"
#include "modules/pcie/aer.h"
#include "rt/clock.h"

namespace corvane::bench {

inline constexpr rt::Clock::duration kSettleTime = std::chrono::seconds(5);

// A run that will be measured, in request order.
struct PreparedRun {
    BenchRun run;
    rt::Clock::time_point start{};
    std::optional<std::filesystem::path> corpus_dir;
};

// The pipeline's outside world; every member defaults to the real one.
struct PipelineSeams {
    EngineLauncher launch = default_engine_launcher();
    // EngineControl::open(context) when empty.
    std::function<boost::asio::awaitable<std::optional<EngineControl>>()> open_engine{};
    EnvironmentSeams environment{};
    CorpusSeams corpus{};
    HarnessSeams harness{};
    std::filesystem::path sysfs_root{pcie::kSysfsPciDevices};
};

// Runs the session to its end; the context's clock times the settle, the
// watcher and the reporter.
boost::asio::awaitable<void> run_benchmark_pipeline(RunBenchmarkPayload request, std::string node_id,
                                                    std::shared_ptr<const ModuleContext> context,
                                                    std::shared_ptr<BenchCancelState> cancel,
                                                    std::shared_ptr<const std::atomic<bool>> connection_lost,
                                                    PipelineSeams seams = {});

// The pipeline a session task runs; run_benchmark_pipeline with the seams
// unless a test holds sessions open with its own.
using PipelineRunner = std::function<boost::asio::awaitable<void>(
    RunBenchmarkPayload request, std::string node_id, std::shared_ptr<const ModuleContext> context,
    std::shared_ptr<BenchCancelState> cancel, std::shared_ptr<const std::atomic<bool>> connection_lost)>;

// Everything a session's task owns.
struct SessionTaskInputs {
    RunBenchmarkPayload request;
    std::string node_id;
    std::shared_ptr<const ModuleContext> context;
    std::shared_ptr<BenchCancelState> cancel;
    std::shared_ptr<std::atomic<bool>> connection_lost;
    std::shared_ptr<SessionFinished> finished;
    std::shared_ptr<StartGate> gate;
    std::shared_ptr<BenchSessionRegistry> registry;
    // The first run's resultId.
    std::int64_t registry_key = 0;
    GpuReservation reservation;
    PipelineSeams seams;
    // Empty: run_benchmark_pipeline with `seams`.
    PipelineRunner run_pipeline{};
};

// Waits behind the gate (an abandoned gate ends it at once), runs the
// pipeline, then removes its registry entry, sets the finished flag and
// wakes its waiters; the reservation goes with the task.
boost::asio::awaitable<void> benchmark_session_task(SessionTaskInputs inputs);

}  // namespace corvane::bench
