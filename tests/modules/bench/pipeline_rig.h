// A benchmark session as the pipeline tests run it: a module context on a
// manual clock with a temporary runtime directory and an outbound queue the
// test reads, the stand-in harness signed for this build, the PCIe probe off,
// and a launch seam of the test's choosing. The pipeline runs as a task on the
// test runtime; the test drives the clock and reads the events it sent.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "fixtures/fake_bench.h"
#include "fixtures/runtime.h"
#include "fixtures/temp_dir.h"
#include "framework/module.h"
#include "framework/outbound.h"
#include "gpu/gpu_backend.h"
#include "modules/bench/pipeline.h"
#include "modules/bench/wire.h"
#include "rt/blocking.h"
#include "rt/clock.h"
#include "rt/task.h"

namespace corvane::bench::test_rig {

inline std::string_view rig_docker_runtime() { return "docker"; }
inline std::string_view rig_process_runtime() { return "process"; }

inline BenchRun rig_run(std::int64_t benchmark_id, std::int64_t result_id, std::string profile) {
    BenchRun run;
    run.benchmark_id = benchmark_id;
    run.result_id = result_id;
    run.load_profile = std::move(profile);
    return run;
}

inline RunBenchmarkPayload rig_request(std::vector<BenchRun> runs) {
    RunBenchmarkPayload request;
    request.runs = std::move(runs);
    request.recipe_id = 5;
    request.engine.name = "vllm";
    request.engine.docker_image = "vllm/vllm-openai:v0.8.5";
    request.model.hf_repo = "org/model";
    request.gpu_ids = std::vector<std::int64_t>{};
    return request;
}

// What the launch seam answers: the reply, or the error.
using RigLauncher = std::function<staging::LaunchRecipeOutcome(const boost::json::value& payload)>;

inline boost::asio::awaitable<staging::LaunchRecipeOutcome> rig_launch_body(std::shared_ptr<RigLauncher> launcher,
                                                                           boost::json::value payload) {
    // The seam may run the docker command line: off the async threads.
    auto job = [launcher, payload = std::move(payload)] { return (*launcher)(payload); };
    auto launching = rt::spawn_blocking(std::move(job));
    auto launched = co_await std::move(launching);
    if (!launched)
        co_return std::unexpected(staging::LaunchError{.kind = staging::LaunchError::Kind::Plain,
                                                       .category = ErrorCategory::Unhandled,
                                                       .error = ModuleError::failed("launch seam failed")});
    co_return std::move(*launched);
}

class PipelineRig {
public:
    PipelineRig() : queue_(make_outbound_queue(4096)) {
        std::filesystem::create_directories(runtime_dir());
        auto context = std::make_shared<ModuleContext>();
        context->worker_id = "node-1";
        context->runtime_dir = runtime_dir();
        context->gpu = std::make_shared<gpu::GpuBackendWithoutGpus>();
        context->outbound = queue_.first;
        context->executor = test::test_runtime().executor();
        context->clock = &clock;
        context->engine_runtime = &rig_docker_runtime;
        context_ = std::move(context);

        bench = test::signed_fake_bench(dir.path() / "bin");
        seams.harness.bin = std::optional<std::string>(bench.program.string());
        seams.harness.signature_file = std::optional<std::string>();
        seams.harness.stage_dirs = std::vector<std::filesystem::path>{dir.path() / "stage"};
        seams.harness.release_endpoint = std::optional<std::string>();
        seams.environment.probe_switch = std::optional<std::string>("0");
        seams.environment.logical_cpus = 4;
        seams.corpus.release_endpoint = std::optional<std::string>();
        seams.corpus.candidates = {dir.path() / "corpus"};
        seams.sysfs_root = dir.path() / "sysfs";
    }
    ~PipelineRig() {
        // A pipeline still running at the end of a failed test is aborted, and
        // its harness with it.
        task_.reset();
    }

    std::filesystem::path runtime_dir() const { return dir.path() / "run"; }
    ModuleContext& context() { return *context_; }
    std::shared_ptr<const ModuleContext> shared_context() const { return context_; }

    void launch_with(RigLauncher launcher) {
        auto shared = std::make_shared<RigLauncher>(std::move(launcher));
        launches_ = std::make_shared<std::atomic<int>>(0);
        seams.launch = [shared, launches = launches_](boost::json::value payload,
                                                      std::shared_ptr<const ModuleContext>) {
            launches->fetch_add(1);
            return rig_launch_body(shared, std::move(payload));
        };
    }
    int launches() const { return launches_ ? launches_->load() : 0; }

    void start(RunBenchmarkPayload request) {
        done_ = std::make_shared<std::atomic<bool>>(false);
        auto body = [](RunBenchmarkPayload r, std::shared_ptr<const ModuleContext> c, std::shared_ptr<BenchCancelState> k,
                       std::shared_ptr<std::atomic<bool>> lost, PipelineSeams s,
                       std::shared_ptr<std::atomic<bool>> done) -> boost::asio::awaitable<void> {
            auto running = run_benchmark_pipeline(std::move(r), "node-1", std::move(c), std::move(k), std::move(lost),
                                                  std::move(s));
            co_await std::move(running);
            done->store(true);
        };
        task_.emplace(rt::spawn(context_->executor, body(std::move(request), context_, cancel, connection_lost, seams,
                                                         done_)));
    }
    bool done() const { return done_ && done_->load(); }

    // Lets the manual clock run (a second at a time, a few real milliseconds
    // apart) until the pipeline has ended; false after a generous bound.
    bool run_to_end(std::chrono::seconds bound = std::chrono::seconds(120)) {
        return drive_until([this] { return done(); }, bound);
    }
    // The same until `condition` holds (checked on the events read so far).
    bool drive_until(const std::function<bool()>& condition, std::chrono::seconds bound = std::chrono::seconds(120)) {
        const auto end = std::chrono::steady_clock::now() + bound;
        for (;;) {
            drain();
            if (condition()) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            if (clock.sleepers() > 0) clock.advance(std::chrono::seconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    }
    // Waits without moving the clock.
    bool wait_until(const std::function<bool()>& condition, std::chrono::seconds bound = std::chrono::seconds(60)) {
        const auto end = std::chrono::steady_clock::now() + bound;
        for (;;) {
            drain();
            if (condition()) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    void drain() {
        while (queue_.second.size() > 0) {
            auto message = test::run(queue_.second.recv());
            if (!message) break;
            messages.push_back(std::move(*message));
        }
    }

    std::vector<boost::json::object> events(std::string_view type) const {
        std::vector<boost::json::object> out;
        for (const auto& message : messages)
            if (message.type == type && message.payload.is_object()) out.push_back(message.payload.as_object());
        return out;
    }
    std::vector<boost::json::object> completions() const { return events(kCompleteEventType); }
    std::vector<boost::json::object> progress() const { return events(kProgressEventType); }

    test::TempDir dir;
    rt::ManualClock clock;
    std::shared_ptr<BenchCancelState> cancel = std::make_shared<BenchCancelState>();
    std::shared_ptr<std::atomic<bool>> connection_lost = std::make_shared<std::atomic<bool>>(false);
    PipelineSeams seams;
    test::SignedFakeBench bench;
    std::vector<WsMessage> messages;

private:
    std::pair<OutboundSender, OutboundReceiver> queue_;
    std::shared_ptr<ModuleContext> context_;
    std::shared_ptr<std::atomic<int>> launches_;
    std::shared_ptr<std::atomic<bool>> done_;
    std::optional<rt::JoinHandle<void>> task_;
};

inline std::string rig_text(const boost::json::object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    if (value == nullptr) return "<absent>";
    if (const auto* s = value->if_string()) return std::string(*s);
    return boost::json::serialize(*value);
}

// Phase, with "+engine" once the engine is known and "@N" for a concurrency.
inline std::vector<std::string> rig_phases(const std::vector<boost::json::object>& progress) {
    std::vector<std::string> out;
    for (const auto& event : progress) {
        std::string phase = rig_text(event, "phase");
        if (const auto* c = event.if_contains("concurrency"); c && !c->is_null()) phase += "@" + boost::json::serialize(*c);
        if (event.contains("engine")) phase += "+engine";
        if (out.empty() || out.back() != phase) out.push_back(std::move(phase));
    }
    return out;
}

// Whether `wanted` appears in `seen` in order, other entries between.
inline bool rig_in_order(const std::vector<std::string>& seen, const std::vector<std::string>& wanted) {
    std::size_t next = 0;
    for (const auto& entry : seen)
        if (next < wanted.size() && entry == wanted[next]) ++next;
    return next == wanted.size();
}

}  // namespace corvane::bench::test_rig
