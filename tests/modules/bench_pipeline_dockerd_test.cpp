// The benchmark pipeline against a real dockerd (tests/fixtures/dockerd.h): the
// launch seam starts a busybox container without a network as the engine, so
// inspection, logs, stop and removal are Docker's own; the stand-in harness
// measures it. Also the process runtime's engine with Docker reachable, and a
// controller disconnect ending the bench module's sessions.
#include <signal.h>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/text.h"
#include "fixtures/dockerd.h"
#include "fixtures/fake_bench.h"
#include "fixtures/scoped_env.h"
#include "modules/bench/bench_module.h"
#include "modules/bench/pipeline_rig.h"
#include "modules/engines/process_workloads.h"

namespace corvane::bench {
namespace {

namespace bj = boost::json;
using test_rig::PipelineRig;
using test_rig::rig_in_order;
using test_rig::rig_phases;
using test_rig::rig_request;
using test_rig::rig_run;
using test_rig::rig_text;

// The nested braces become JSON objects because Boost.JSON reads a list of pairs that each start
// with a string as an object, so a ttft of 41.5 gives columns {"ttft_ms":41.5}. Only the latency
// varies between callers.
bj::object dockerd_result(double ttft) {
    return bj::object{{"status", "ok"}, {"columns", {{"ttft_ms", ttft}}}, {"metrics", {{"rps", 3}}}};
}

class BenchPipelineDockerdTest : public testing::Test {
protected:
    // Without a daemon the test is skipped before anything is installed, which leaves the pointer
    // null. GoogleTest still calls TearDown after such a skip, hence the null check there.
    void SetUp() override {
        std::string why;
        daemon = test::dockerd_instance(&why);
        if (!daemon) GTEST_SKIP() << why;
        env.set("DOCKER_HOST", daemon->address());
        // Installing the lambda starts nothing: the container is created when the pipeline
        // launches its engine, and engine_id stays empty until then.
        rig.launch_with([this](const bj::value&) -> staging::LaunchRecipeOutcome {
            // The engine: prints a line, ends on SIGTERM.
            std::string out;
            // The docker helper reports failure by throwing; turning that into a LaunchError makes
            // a failed start an ordinary launch outcome instead of an exception escaping into the
            // pipeline.
            try {
                // The shell is process 1 in the container, and the kernel does not apply the
                // default SIGTERM action to that process, so without the trap a stop would have to
                // wait for Docker's SIGKILL. The shell runs the trap between commands, so the
                // one-second sleeps bound the delay. The echoed line is what the log checks look
                // for.
                out = daemon->docker({"run", "-d", "--network", "none", "--entrypoint", "/bin/busybox",
                                      std::string(test::kTestBusyboxImage), "sh", "-c",
                                      "trap 'exit 0' TERM; echo engine ready; while true; do sleep 1; done"});
            } catch (const std::exception& e) {
                return std::unexpected(staging::LaunchError{.error = ModuleError::failed(e.what())});
            }
            // With -d, docker prints the full container id and a newline. The newline must go,
            // because the id is later compared for equality and searched for in a listing.
            engine_id = std::string(text::trim(out));
            return bj::value(bj::object{{"dockerContainerId", engine_id}, {"apiPort", 8000}});
        });
    }
    void TearDown() override {
        if (daemon) daemon->remove_all_containers();
    }

    // With -a stopped containers are listed too, so false means removed and not merely exited.
    // --no-trunc is needed because the id searched for is the full one. An empty id is found in
    // any listing and gives true, so call this only after a launch.
    bool container_exists(const std::string& id) const {
        const std::string listed = daemon->docker({"ps", "-a", "-q", "--no-trunc"});
        return listed.find(id) != std::string::npos;
    }

    test::Dockerd* daemon = nullptr;
    // Declared before the rig and therefore destroyed after it.
    test::ScopedEnv env;
    PipelineRig rig;
    // Set by the launch lambda. Tests read it only once a phase with the engine has been seen or
    // the run has ended.
    std::string engine_id;
};

TEST_F(BenchPipelineDockerdTest, TwoRunsMeasureTheEngineThenItIsStoppedAndRemoved) {
    test::FakeBenchProfile first;
    first.phase("warmup").point("sweep", 8).result(dockerd_result(41.5));
    test::FakeBenchProfile second;
    second.phase("warmup").result(dockerd_result(20.0));
    // Both runs belong to benchmark 11 and differ in their result id. They share one engine, so
    // the expected phases go from settling straight to the second warmup, with no second launch.
    rig.start(rig_request({rig_run(11, 111, first.text()), rig_run(11, 112, second.text())}));
    ASSERT_TRUE(rig.run_to_end(std::chrono::seconds(180)));

    const auto completions = rig.completions();
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(rig_text(completions[0], "resultId"), "111");
    EXPECT_EQ(rig_text(completions[1], "resultId"), "112");
    for (const auto& completion : completions)
        EXPECT_EQ(rig_text(completion, "status"), "success") << rig_text(completion, "error");
    const auto phases = rig_phases(rig.progress());
    EXPECT_TRUE(rig_in_order(phases, {"launching", "launching+engine", "warmup+engine", "sweep@8+engine",
                                      "settling+engine", "warmup+engine", "cleanup+engine"}))
        << testing::PrintToString(phases);
    ASSERT_FALSE(engine_id.empty());
    EXPECT_EQ(rig.progress().back().at("engine").at("dockerContainerId"), bj::value(engine_id));
    EXPECT_FALSE(container_exists(engine_id));
}

TEST_F(BenchPipelineDockerdTest, AnEngineKilledUnderARunEndsItAndTheLaterRunsAreNotRun) {
    test::FakeBenchProfile hanging;
    // The hang keeps the run in its sweep, so the engine's death is what ends it.
    hanging.phase("sweep").hang();
    rig.start(rig_request({rig_run(12, 121, hanging.text()), rig_run(12, 122, "{}")}));
    // Killing earlier could hit the launch instead of the run, and engine_id might still be empty.
    ASSERT_TRUE(rig.wait_until([&] {
        const auto phases = rig_phases(rig.progress());
        return !phases.empty() && phases.back() == "sweep+engine";
    }));
    // docker kill sends SIGKILL, which the shell's trap cannot catch, so the exit code is 128 + 9
    // = 137 and not the trap's 0.
    daemon->docker({"kill", engine_id});
    ASSERT_TRUE(rig.run_to_end(std::chrono::seconds(180)));

    const auto completions = rig.completions();
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(rig_text(completions[0], "status"), "failed");
    EXPECT_EQ(rig_text(completions[0], "failureKind"), "recipe");
    EXPECT_EQ(rig_text(completions[0], "error"), "Inference container exited during benchmark (exit code 137)");
    EXPECT_NE(rig_text(completions[0], "errorLogs").find("engine ready"), std::string::npos);
    EXPECT_EQ(rig_text(completions[1], "notRun"), "true");
    EXPECT_EQ(rig_text(completions[1], "error"),
              "engine session ended before this profile ran: the engine container is gone");
    // The kill only stops the container, which ps -a would still list; the pipeline has to remove
    // it as well.
    EXPECT_FALSE(container_exists(engine_id));
}

TEST_F(BenchPipelineDockerdTest, AProcessEngineIsWatchedAndStoppedThroughTheProcessWorkloadsWhileDockerIsUp) {
    rig.context().engine_runtime = &test_rig::rig_process_runtime;
    // Shared with the launch lambda, which fills it in later; -1 means nothing was spawned.
    auto pid = std::make_shared<std::atomic<pid_t>>(-1);
    const std::string workload_id = "process-bench-infer-dockerd-test";
    rig.launch_with([pid, workload_id](const bj::value&) -> staging::LaunchRecipeOutcome {
        engines::ProcessSpawnSpec spec;
        spec.program = "/bin/busybox";
        // exec replaces the shell with sleep, so the recorded pid is the engine itself. Its 300
        // seconds outlast the 180-second limit on the run, so it does not end on its own first.
        spec.args = {"sh", "-c", "echo engine ready; exec sleep 300"};
        spec.env = {{"PATH", "/bin:/usr/bin"}};
        auto spawned = test::run(engines::spawn_engine_process(spec, test::test_runtime().executor()));
        if (!spawned)
            return std::unexpected(staging::LaunchError{.error = ModuleError::failed(spawned.error().text())});
        // The pid has to be read before the child is moved into the workload below.
        pid->store(spawned->child.pid());
        engines::ProcessWorkload workload;
        workload.log = spawned->log;
        workload.child = std::move(spawned->child);
        workload.spec = spec;
        workload.process_group = pid->load();
        // The workload is registered before the launch returns its id, so a lookup by that id can
        // already find it.
        test::run(engines::process_workload_insert(workload_id, std::move(workload)));
        return bj::value(bj::object{{"dockerContainerId", workload_id}, {"apiPort", 8000}});
    });
    test::FakeBenchProfile profile;
    profile.phase("warmup").result(dockerd_result(5.0));
    rig.start(rig_request({rig_run(13, 131, profile.text()), rig_run(13, 132, profile.text())}));
    ASSERT_TRUE(rig.run_to_end(std::chrono::seconds(180)));

    // Docker knows no such container; the process workload says the engine
    // runs, so the second run is measured, and the cleanup ends the process.
    const auto completions = rig.completions();
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(rig_text(completions[0], "status"), "success");
    EXPECT_EQ(rig_text(completions[1], "status"), "success");
    ASSERT_GT(pid->load(), 0);
    EXPECT_TRUE(test::process_gone(pid->load()));
    auto& table = engines::process_workload_registry();
    // The guard holds the registry's mutex until the test ends, covering the read of the records.
    auto guard = test::run(table.mutex.lock());
    EXPECT_FALSE(table.records.contains(workload_id));
}

TEST_F(BenchPipelineDockerdTest, AControllerDisconnectEndsTheSessionAndTheHookWaitsAtMost35Seconds) {
    BenchModuleEnv module_env;
    module_env.pipeline = rig.seams;
    module_env.registry = std::make_shared<BenchSessionRegistry>();
    const auto module = make_bench_module(module_env);
    // The harness leaves its pid in this file, which lets the test kill it later.
    const auto record = rig.dir.path() / "harness.record";
    test::FakeBenchProfile hanging;
    hanging.record(record).phase("sweep").hang();
    bj::object payload{{"runs", bj::array{bj::object{{"benchmarkId", 14}, {"resultId", 141},
                                                     {"loadProfile", hanging.text()}},
                                          bj::object{{"benchmarkId", 14}, {"resultId", 142}, {"loadProfile", "{}"}}}},
                       {"recipeId", 5},
                       {"engine", {{"dockerImage", "img:1"}}},
                       {"model", {{"hfRepo", "org/model"}}},
                       {"gpuIds", bj::array{}}};
    // The reply only confirms the start; the session carries on by itself, so the test then waits
    // for the sweep phase.
    auto reply = test::run(module->handle("cmd:run_benchmark", bj::value(payload), rig.shared_context()));
    ASSERT_TRUE(reply.has_value()) << reply.error().text();
    EXPECT_EQ(bj::serialize(*reply), R"({"started":true})");
    ASSERT_TRUE(rig.wait_until([&] {
        const auto phases = rig_phases(rig.progress());
        return !phases.empty() && phases.back() == "sweep+engine";
    }));

    // The harness never ends: the hook gives up after 35 s of the clock.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // The module and the flag are parameters, not captures: a coroutine copies its by-value
    // parameters into its frame, while captures would die with the lambda object.
    auto hook = [](std::shared_ptr<const CommandModule> m,
                   std::shared_ptr<std::atomic<bool>> flag) -> boost::asio::awaitable<void> {
        auto ending = m->on_session_end();
        co_await std::move(ending);
        flag->store(true);
    };
    auto hook_task = rt::spawn(test::test_runtime().executor(), hook(module, ended));
    // The clock moves only once sleepers are waiting on it, since a wait begun after the jump
    // would count its time from the later moment.
    ASSERT_TRUE(rig.wait_until([&] { return rig.clock.sleepers() >= 3; }));
    // 34 seconds is just short of the 35-second limit, so the hook must still be waiting.
    rig.clock.advance(std::chrono::seconds(34));
    EXPECT_FALSE(ended->load());
    ASSERT_TRUE(rig.drive_until([&] { return ended->load(); }, std::chrono::seconds(60)));
    // The hook returned while the harness was still hanging, so neither run has been reported yet.
    EXPECT_TRUE(rig.completions().empty());

    // Once the run ends (its harness killed from outside) the session stops:
    // the rest is not run.
    const auto started = test::read_fake_bench_record(record);
    ASSERT_TRUE(started.has_value());
    ::kill(started->pid, SIGKILL);
    // A killed harness counts as an infrastructure failure, whereas a killed engine is reported as
    // a recipe failure.
    ASSERT_TRUE(rig.drive_until([&] { return rig.completions().size() == 2; }, std::chrono::seconds(120)));
    const auto completions = rig.completions();
    EXPECT_EQ(rig_text(completions[0], "failureKind"), "infrastructure");
    EXPECT_EQ(rig_text(completions[1], "error"),
              "engine session ended before this profile ran: the controller connection was lost");
    // Both completions can arrive before the engine's cleanup is done, so the removal is polled
    // for instead of checked once.
    ASSERT_TRUE(rig.drive_until([&] { return !container_exists(engine_id); }, std::chrono::seconds(120)));
}

}  // namespace
}  // namespace corvane::bench
