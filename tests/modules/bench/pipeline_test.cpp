// The benchmark pipeline end to end with the stand-in harness and a fake
// Docker daemon playing the engine container: the session's progress, one
// completion per run in run order, the launch failures, an engine that dies
// or cannot be inspected, harness failures, silence, cancellation (also of a
// harness that ended its output and runs on) and a harness that is
// provisioned only for a later run.
#include "modules/bench/pipeline.h"

#include <thread>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "fixtures/fake_bench.h"
#include "fixtures/fake_docker.h"
#include "fixtures/fake_gpu_backend.h"
#include "fixtures/scoped_env.h"
#include "modules/bench/bench_module.h"
#include "modules/bench/pipeline_rig.h"
#include "modules/bench/session.h"

namespace corvane::bench {
namespace {

namespace bj = boost::json;
using test_rig::PipelineRig;
using test_rig::rig_in_order;
using test_rig::rig_phases;
using test_rig::rig_request;
using test_rig::rig_run;
using test_rig::rig_text;

// The launch reply and the fake daemon's container share this id. The out-of-memory test spells it
// out again in its inspect path, so a change here must be made there too.
constexpr std::string_view kEngineId = "engine-under-test";

// Joins one rig and one fake Docker daemon for a test: the launch seam puts the engine container
// into the daemon, the pipeline stops and deletes it there, and the test compares the rig's events
// with the daemon's request list. Tests that loop over cases build a rig of their own per case, so
// that events of one case can't be counted in the next.
class PipelineTest : public testing::Test {
protected:
    // The daemon's address reaches the pipeline through the environment, so it has to be set
    // before a test body starts a session. Rigs made inside a test use this daemon as well, unless
    // the test sets DOCKER_HOST to another one.
    void SetUp() override { env.set("DOCKER_HOST", docker.address()); }

    // A launch that starts the fake engine container and answers with it.
    void launch_fake_engine(std::vector<std::pair<int, std::string>> log_frames = {{1, "engine ready\n"}}) {
        // The container is added when the pipeline calls the seam, not when the test calls this
        // helper, so a session that never launches leaves the daemon empty. The frames are
        // captured by value because the seam runs after this method has returned.
        rig.launch_with([this, log_frames](const bj::value&) -> staging::LaunchRecipeOutcome {
            docker.add_container({.id = std::string(kEngineId),
                                  .names = {"/bench-infer"},
                                  .running = true,
                                  .log_frames = log_frames});
            // Both fields are needed: a reply with the id alone fails every run, as the first case
            // of the launch failure table shows.
            return bj::value(bj::object{{"dockerContainerId", kEngineId}, {"apiPort", 8000}});
        });
    }

    // Reduces the daemon's request list to the teardown: each POST with "/stop" in its path and
    // each DELETE, in the order received, as "METHOD path". Inspections and log reads are left
    // out, so an ordinary cleanup of one engine gives two entries, the stop and the removal.
    std::vector<std::string> engine_requests() const {
        std::vector<std::string> out;
        for (const auto& request : docker.requests())
            if ((request.method == "POST" && request.path.find("/stop") != std::string::npos) ||
                request.method == "DELETE")
                out.push_back(request.method + " " + request.path);
        return out;
    }

    // The order of these members matters: the daemon's socket lies in the rig's temporary
    // directory, so the rig has to be constructed before the daemon.
    PipelineRig rig;
    test::FakeDocker docker{rig.dir.path() / "docker.sock"};
    test::ScopedEnv env;
};

// The harness's result event. The pipeline turns the column "ttft_ms" into the completion's
// top-level "ttftMs", while "metrics" stays an object of its own: result_line(41.5) gives ttftMs
// 41.5 and metrics.rps 3.
bj::object result_line(double ttft) {
    return bj::object{{"status", "ok"}, {"columns", {{"ttft_ms", ttft}}}, {"metrics", {{"rps", 3}}}};
}

TEST_F(PipelineTest, TwoRunsShowTheirProgressInOrderAndEachGetsOneCompletion) {
    // The launch takes 1000 s of the session's clock: the first run's
    // duration includes it.
    rig.launch_with([this](const bj::value& payload) -> staging::LaunchRecipeOutcome {
        // The engine's name is built from the recipe id and the benchmark id: rig_request sets
        // recipe 5 and the runs carry benchmark 71. An ASSERT can't be used in this lambda, since
        // it returns a value.
        EXPECT_EQ(rig_text(payload.as_object(), "name"), "bench-infer-5-71");
        docker.add_container({.id = std::string(kEngineId), .names = {"/bench-infer"}, .running = true});
        rig.clock.advance(std::chrono::seconds(1000));
        return bj::value(bj::object{{"dockerContainerId", kEngineId}, {"apiPort", 8000}});
    });
    test::FakeBenchProfile first;
    first.phase("warmup").point("sweep", 8).result(result_line(41.5)).exit_status(0);
    test::FakeBenchProfile second;
    second.phase("warmup").result(result_line(12.0)).exit_status(0);
    rig.start(rig_request({rig_run(71, 701, first.text()), rig_run(71, 702, second.text())}));
    ASSERT_TRUE(rig.run_to_end());

    const auto completions = rig.completions();
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(rig_text(completions[0], "resultId"), "701");
    EXPECT_EQ(rig_text(completions[1], "resultId"), "702");
    for (const auto& completion : completions) EXPECT_EQ(rig_text(completion, "status"), "success");
    EXPECT_EQ(completions[0].at("ttftMs").as_double(), 41.5);
    EXPECT_EQ(rig_text(completions[1], "loadProfile"), second.text());
    // Only a lower bound holds here, because run_to_end goes on advancing the clock a second at a
    // time while the harness works.
    EXPECT_GE(completions[0].at("durationSeconds").as_double(), 1000.0);

    const auto phases = rig_phases(rig.progress());
    EXPECT_EQ(phases.front(), "launching");
    // rig_phases merges equal neighbours and rig_in_order allows other entries between, so
    // repeated progress does no harm. The two "warmup+engine" entries on either side of
    // "settling+engine" stand for the two runs, and "launching" gains "+engine" once the launch
    // has answered.
    EXPECT_TRUE(rig_in_order(phases, {"launching", "launching+engine", "warmup+engine", "sweep@8+engine",
                                      "settling+engine", "warmup+engine", "cleanup+engine"}))
        << testing::PrintToString(phases);
    EXPECT_EQ(phases.back(), "cleanup+engine");
    // The second run's ids reach the progress before its harness lines.
    const auto progress = rig.progress();
    bool second_ids = false;
    for (const auto& event : progress)
        if (rig_text(event, "resultId") == "702") second_ids = true;
    EXPECT_TRUE(second_ids);

    const auto stopped = engine_requests();
    // The t=30 in the stop request gives the engine up to 30 seconds to exit by itself before
    // Docker kills it. The check after this one wants the container removed as well, not just
    // stopped.
    EXPECT_TRUE(std::any_of(stopped.begin(), stopped.end(),
                            [](const std::string& r) { return r.find("/stop?t=30") != std::string::npos; }))
        << testing::PrintToString(stopped);
    EXPECT_FALSE(docker.container(std::string(kEngineId)).has_value());
    // The job files and the staged harness lived for their run only.
    for (const auto& entry : std::filesystem::directory_iterator(rig.runtime_dir()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("bench-job-")) << entry.path();
    // The guard is needed because is_empty throws for a path that doesn't exist. A stage directory
    // that was never made or was removed passes too.
    if (std::filesystem::exists(rig.dir.path() / "stage")) {
        EXPECT_TRUE(std::filesystem::is_empty(rig.dir.path() / "stage"));
    }
}

// The pause between two runs is 5 s of the session's clock: the second
// harness does not start a millisecond before, and starts right then.
TEST_F(PipelineTest, TheSecondRunStartsFiveSecondsAfterTheSettleBegins) {
    launch_fake_engine();
    test::FakeBenchProfile first;
    first.result(result_line(1.0));
    const auto record = rig.dir.path() / "second.record";
    test::FakeBenchProfile second;
    second.record(record).result(result_line(2.0));
    rig.start(rig_request({rig_run(72, 721, first.text()), rig_run(72, 722, second.text())}));
    // The reporter and the settle both sleep on the clock, nothing else.
    ASSERT_TRUE(rig.wait_until([&] {
        // wait_until is used because it leaves the clock alone; drive_until would step it by whole
        // seconds and could run through the pause that is being measured.
        const auto phases = rig_phases(rig.progress());
        return !phases.empty() && phases.back() == "settling+engine" && rig.clock.sleepers() >= 2;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Nothing has advanced the manual clock in this test yet, so this is still the time at which
    // the settle began, although 50 real milliseconds have gone by.
    const std::int64_t settle_start = rig.clock.unix_millis();

    rig.clock.advance(std::chrono::milliseconds(4999));
    // Real time for a harness that started too early to write its record. Without this wait the
    // check below could pass simply because the process had not got that far.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(std::filesystem::exists(record));
    rig.clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(rig.wait_until([&] { return test::read_fake_bench_record(record).has_value(); }));

    // The job file is named by the session's clock when the run starts.
    const auto started = *test::read_fake_bench_record(record);
    ASSERT_EQ(started.argv.size(), 3u);
    const std::string job = std::filesystem::path(started.argv[2]).filename().string();
    // The name holds the result id and the start time in milliseconds. The clock moved 4999 + 1 ms
    // after settle_start, so a run that starts exactly on time is stamped settle_start + 5000.
    EXPECT_EQ(job, fmt::format("bench-job-722-{}.json", settle_start + 5000));
    // The session still needs clock time for what follows the second run, so the clock has to be
    // driven again from here.
    ASSERT_TRUE(rig.run_to_end());
    EXPECT_EQ(rig.completions().size(), 2u);
}

// The kernel's PCIe error counters of the session's GPUs, read before the
// harness starts and after it exits: the errors it caused reach the
// completion's metrics as a warning and a quality record.
TEST_F(PipelineTest, PcieErrorsDuringTheRunReachTheCompletion) {
    auto gpu = std::make_shared<test::FakeGpuBackend>();
    gpu::GpuInventoryEntry entry;
    entry.index = 0;
    // The inventory gives the PCI domain with eight digits, while the sysfs directory below has
    // four: "00000000:65:00.0" has to be found under "0000:65:00.0". If that mapping broke, no
    // counters would be read for this GPU.
    entry.pci_bus_id = "00000000:65:00.0";
    gpu->script_inventory(std::vector<gpu::GpuInventoryEntry>{entry});
    // The rig's default backend has no GPUs, so it is replaced before the start. The request's
    // gpu_ids stay empty, and the counters of this inventoried GPU are expected all the same.
    rig.context().gpu = gpu;
    const auto counters = rig.seams.sysfs_root / "0000:65:00.0" / "aer_dev_correctable";
    test::write_text(counters, "RxErr 1\nTOTAL_ERR_COR 1\n");
    test::write_text(rig.seams.sysfs_root / "0000:65:00.0" / "aer_dev_fatal", "TOTAL_ERR_FATAL 0\n");
    launch_fake_engine();
    const auto record = rig.dir.path() / "run.record";
    const auto go = rig.dir.path() / "go";
    test::FakeBenchProfile profile;
    // The harness records its start, then holds until the go file appears. That gives the test a
    // moment that surely lies after the first reading of the counters and before the second.
    profile.record(record).await_file(go).result(result_line(1.0));
    rig.start(rig_request({rig_run(73, 731, profile.text())}));
    ASSERT_TRUE(rig.wait_until([&] { return test::read_fake_bench_record(record).has_value(); }));
    // The counters must be raised before the go file is written. The other way round, the harness
    // could exit and the second reading could still find the old values.
    test::write_text(counters, "RxErr 4\nTOTAL_ERR_COR 4\n");
    test::write_text(go, "");
    ASSERT_TRUE(rig.run_to_end());

    const auto completions = rig.completions();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(rig_text(completions[0], "status"), "success");
    const auto& metrics = completions[0].at("metrics").as_object();
    EXPECT_EQ(bj::serialize(metrics.at("env_warnings")), R"(["pcie_errors"])");
    const auto& quality = metrics.at("env_quality").as_object();
    // pcie_new_errors is the growth during the run, 4 - 1 = 3, whereas pcie_errors holds the
    // totals of the last reading, 4 correctable and 0 fatal.
    EXPECT_EQ(quality.at("pcie_new_errors"), bj::value(3));
    EXPECT_EQ(quality.at("pcie_errors").as_object().at("correctable"), bj::value(4));
    EXPECT_EQ(quality.at("pcie_errors").as_object().at("fatal"), bj::value(0));
    // The environment's entries are added beside the harness's own metrics and don't replace them.
    EXPECT_EQ(metrics.at("rps"), bj::value(3));
}

// With every run cancelled in advance, the session answers each one without calling the launch
// seam. As no engine exists there is nothing to clean up, and "launching" stays the only phase.
TEST_F(PipelineTest, RunsCancelledBeforeTheStartAreReportedAndNoEngineIsLaunched) {
    launch_fake_engine();
    rig.cancel->cancel_result(801);
    rig.cancel->cancel_result(802);
    rig.start(rig_request({rig_run(80, 801, "{}"), rig_run(80, 802, "{}")}));
    ASSERT_TRUE(rig.run_to_end()) << rig.messages.size() << " messages";
    const auto completions = rig.completions();
    ASSERT_EQ(completions.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(rig_text(completions[i], "resultId"), std::to_string(801 + i));
        EXPECT_EQ(rig_text(completions[i], "status"), "failed");
        EXPECT_EQ(rig_text(completions[i], "failureKind"), "cancelled");
        EXPECT_EQ(rig_text(completions[i], "error"), "Benchmark cancelled");
    }
    EXPECT_EQ(rig.launches(), 0);
    EXPECT_EQ(rig_phases(rig.progress()), std::vector<std::string>{"launching"});
}

// One failing launch answer and the fields that both runs' completions must show. The value
// "<absent>" is what rig_text returns for a missing key, so the same equality check covers fields
// that must not be sent.
struct LaunchFailureCase {
    std::string name;
    staging::LaunchRecipeOutcome answer;
    std::string status;
    std::string failure_kind;
    std::string failure_class;    // "<absent>" when unclassified
    std::string pattern_id;       // "<absent>" when none
    std::string error;
};

TEST_F(PipelineTest, ALaunchThatFailsGivesEveryRunTheSameOutcomeAndNoCleanup) {
    using Kind = staging::LaunchError::Kind;
    // Both texts look like engine output with a log tail. The first is recognised as out of memory
    // without a pattern from the recipe; the second contains the phrase of the pattern that the
    // request carries.
    const std::string cuda = "engine exited\n--- engine logs (tail) ---\nRuntimeError: CUDA out of memory. Tried";
    const std::string bad_arg = "engine exited\n--- engine logs (tail) ---\nerror: unrecognized arguments: --foo";
    const std::vector<LaunchFailureCase> cases = {
        {"reply without a port", bj::value(bj::object{{"dockerContainerId", "abc"}}), "failed", "infrastructure",
         "<absent>", "<absent>", "engine launch returned no container id / port"},
        {"engine out of memory",
         std::unexpected(staging::LaunchError{.kind = Kind::EngineOutput, .error = ModuleError::failed(cuda)}), "oom",
         "recipe", "oom", "<absent>", cuda},
        {"recipe pattern",
         std::unexpected(staging::LaunchError{.kind = Kind::EngineOutput, .error = ModuleError::failed(bad_arg)}),
         "failed", "recipe", "engine_arg", "bad-arg", bad_arg},
        {"docker unreachable",
         std::unexpected(staging::LaunchError{.kind = Kind::Infrastructure,
                                              .category = ErrorCategory::Docker,
                                              .error = ModuleError::failed("docker socket unavailable: gone")}),
         "failed", "infrastructure", "<absent>", "<absent>", "docker socket unavailable: gone"},
        {"plain failure",
         std::unexpected(staging::LaunchError{.kind = Kind::Plain, .error = ModuleError::failed("no such engine")}),
         "failed", "infrastructure", "<absent>", "<absent>", "no such engine"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PipelineRig local;
        local.launch_with([answer = c.answer](const bj::value&) { return answer; });
        RunBenchmarkPayload request = rig_request({rig_run(90, 901, "{}"), rig_run(90, 902, "{}")});
        // Each case sends this pattern, but only bad_arg contains its text. The remaining cases
        // show that a pattern without a match leaves failurePatternId out, even when the failure
        // gets a class by other means, as out of memory does.
        request.engine.failure_patterns = {args_map::FailurePattern{
            .id = "bad-arg", .failure_class = args_map::FailureClass::EngineArg, .pattern = "unrecognized arguments"}};
        local.start(std::move(request));
        ASSERT_TRUE(local.run_to_end());
        const auto completions = local.completions();
        ASSERT_EQ(completions.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(rig_text(completions[i], "resultId"), std::to_string(901 + i));
            EXPECT_EQ(rig_text(completions[i], "status"), c.status);
            EXPECT_EQ(rig_text(completions[i], "failureKind"), c.failure_kind);
            EXPECT_EQ(rig_text(completions[i], "failureClass"), c.failure_class);
            EXPECT_EQ(rig_text(completions[i], "failurePatternId"), c.pattern_id);
            EXPECT_EQ(rig_text(completions[i], "error"), c.error);
        }
        const auto phases = rig_phases(local.progress());
        EXPECT_EQ(std::count(phases.begin(), phases.end(), "cleanup"), 0) << testing::PrintToString(phases);
    }
    // The local rigs set no DOCKER_HOST of their own, so this one request list covers all the
    // cases.
    EXPECT_TRUE(engine_requests().empty());
}

TEST_F(PipelineTest, AnEngineKilledByTheOomKillerEndsItsRunWithItsLogsAndTheRestAreNotRun) {
    launch_fake_engine({{1, "loading\n"}, {2, "torch.OutOfMemoryError: CUDA out of memory\n"}});
    test::FakeBenchProfile hanging;
    hanging.phase("sweep").hang();
    rig.start(rig_request({rig_run(60, 601, hanging.text()), rig_run(60, 602, "{}"), rig_run(60, 603, "{}")}));
    ASSERT_TRUE(rig.wait_until([&] {
        const auto phases = rig_phases(rig.progress());
        return !phases.empty() && phases.back() == "sweep+engine";
    }));
    // Only the inspect answer is replaced, and only once the sweep is running. The logs still come
    // from the container added at launch, which is how the out-of-memory line gets into errorLogs.
    docker.set_reply("/containers/engine-under-test/json",
                     {.body = R"({"Id":"engine-under-test","Name":"/bench-infer",)"
                              R"("State":{"Running":false,"OOMKilled":true,"ExitCode":137,"Status":"exited"},)"
                              R"("Config":{"Tty":false}})"});
    ASSERT_TRUE(rig.run_to_end());

    const auto completions = rig.completions();
    ASSERT_EQ(completions.size(), 3u);
    EXPECT_EQ(rig_text(completions[0], "status"), "oom");
    EXPECT_EQ(rig_text(completions[0], "error"), "Inference container killed by OOM during benchmark");
    EXPECT_NE(rig_text(completions[0], "errorLogs").find("CUDA out of memory"), std::string::npos);
    // The first run ends with the engine's failure; 602 and 603 are answered without starting a
    // harness, which is why their "{}" profiles are never played.
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(rig_text(completions[i], "resultId"), std::to_string(601 + i));
        EXPECT_EQ(rig_text(completions[i], "notRun"), "true");
        EXPECT_EQ(rig_text(completions[i], "error"),
                  "engine session ended before this profile ran: the engine container is gone");
    }
    EXPECT_EQ(rig_phases(rig.progress()).back(), "cleanup+engine");
}

TEST_F(PipelineTest, InspectionFaultsDoNotEndARunButAFailedHealthCheckEndsTheSession) {
    struct Case {
        std::string name;
        std::optional<test::FakeDockerReply> inspect;
        bool has_state;
        std::vector<std::string> statuses;
    };
    // In the first case every inspection gets a 500. The watcher tolerates that during the first
    // run, but the health check before the second run does not, so the statuses differ. In the
    // second case the daemon answers without a state, and neither check takes that for a dead
    // engine.
    const std::vector<Case> cases = {
        {"inspection refused", test::FakeDockerReply{.status = 500, .body = R"({"message":"boom"})"}, true,
         {"success", "failed"}},
        {"no state in the answer", std::nullopt, false, {"success", "success"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PipelineRig local;
        test::FakeDocker fake{local.dir.path() / "docker.sock"};
        test::ScopedEnv local_env;
        local_env.set("DOCKER_HOST", fake.address());
        local.launch_with([&fake, &c](const bj::value&) -> staging::LaunchRecipeOutcome {
            fake.add_container({.id = "engine-x", .names = {"/e"}, .running = true, .has_state = c.has_state});
            if (c.inspect) fake.set_reply("/containers/engine-x/json", *c.inspect);
            return bj::value(bj::object{{"dockerContainerId", "engine-x"}, {"apiPort", 8000}});
        });
        // The silence is real time, since the harness is a separate process. drive_until adds one
        // second per step of about 3 ms, so 100 ms of silence is at most some 33 seconds on the
        // session's clock.
        test::FakeBenchProfile profile;
        // Long enough on the session's clock for the watcher to inspect.
        profile.phase("measure").silence(std::chrono::milliseconds(100)).result(result_line(1.0));
        local.start(rig_request({rig_run(50, 501, profile.text()), rig_run(50, 502, profile.text())}));
        ASSERT_TRUE(local.run_to_end());
        const auto completions = local.completions();
        ASSERT_EQ(completions.size(), 2u);
        EXPECT_EQ(rig_text(completions[0], "status"), c.statuses[0]);
        EXPECT_EQ(rig_text(completions[1], "status"), c.statuses[1]);
        if (c.statuses[1] == "failed") {
            EXPECT_EQ(rig_text(completions[1], "error"),
                      "engine session ended before this profile ran: the engine container is gone");
        }
    }
}

TEST_F(PipelineTest, HarnessFailuresAreInfrastructureFailuresWithTheEngineLogs) {
    launch_fake_engine({{1, "engine log line\n"}});
    test::FakeBenchProfile silent_ok;
    // An exit status of 0 is not enough for success; without a result event the run still fails.
    // The session goes on after it, as the second run's own error shows.
    silent_ok.phase("warmup").exit_status(0);
    test::FakeBenchProfile failing;
    failing.to_stderr("Traceback: oops").exit_status(3);
    rig.start(rig_request({rig_run(40, 401, silent_ok.text()), rig_run(40, 402, failing.text())}));
    ASSERT_TRUE(rig.run_to_end());
    const auto completions = rig.completions();
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(rig_text(completions[0], "failureKind"), "infrastructure");
    EXPECT_EQ(rig_text(completions[0], "error"), "bench exited 0 but emitted no result event");
    EXPECT_EQ(rig_text(completions[1], "failureKind"), "infrastructure");
    EXPECT_EQ(rig_text(completions[1], "error"), "bench harness failed\n--- bench stderr ---\nTraceback: oops\n");
    for (const auto& completion : completions)
        EXPECT_EQ(rig_text(completion, "errorLogs"), "engine log line\n");
}

TEST_F(PipelineTest, SilenceRepeatsTheLastProgressAndCancellingTheRunKillsTheHarnessGroup) {
    launch_fake_engine();
    const auto pid_file = rig.dir.path() / "grandchild.pid";
    test::FakeBenchProfile profile;
    // The grandchild would live for 300000 ms, five minutes, which is longer than the bounds of
    // the waits here. If it is gone at the end, it was killed and did not run out.
    profile.phase("sweep").grandchild(pid_file, std::chrono::milliseconds(300000)).hang();
    test::FakeBenchProfile quick;
    quick.result(result_line(2.0));
    rig.start(rig_request({rig_run(30, 301, profile.text()), rig_run(30, 302, quick.text())}));
    ASSERT_TRUE(rig.wait_until([&] {
        const auto phases = rig_phases(rig.progress());
        return !phases.empty() && phases.back() == "sweep+engine" && test::read_pid_file(pid_file).has_value();
    }));
    const pid_t grandchild = *test::read_pid_file(pid_file);
    // The reporter and the engine watcher sleep on the session's clock.
    ASSERT_TRUE(rig.wait_until([&] { return rig.clock.sleepers() >= 2; }));
    const std::size_t before = rig.progress().size();
    // One step of 30 s with a hanging harness: any progress event that arrives now must be the
    // repeated one. wait_until is used afterwards so that no further time passes.
    rig.clock.advance(std::chrono::seconds(30));
    ASSERT_TRUE(rig.wait_until([&] { return rig.progress().size() > before; }));
    EXPECT_EQ(rig_text(rig.progress().back(), "phase"), "sweep");
    EXPECT_TRUE(rig.completions().empty());

    // Only result 301 is cancelled, so the same engine must go on to serve 302.
    rig.cancel->cancel_result(301);
    ASSERT_TRUE(rig.run_to_end());
    const auto completions = rig.completions();
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(rig_text(completions[0], "failureKind"), "cancelled");
    EXPECT_EQ(rig_text(completions[0], "error"), "Benchmark cancelled");
    EXPECT_EQ(rig_text(completions[1], "status"), "success");
    EXPECT_TRUE(test::process_gone(grandchild));
}

// A harness that ends its output (a line not UTF-8, or its standard output
// closed) and runs on still has its run ended by a cancellation or by the
// engine's exit: the session goes on or stops as it would during the
// reading, the group is killed and the session's GPUs are freed.
TEST_F(PipelineTest, AHarnessThatEndsItsOutputAndRunsOnIsStillEndedByCancellationOrTheEngine) {
    enum class Ending { NotUtf8, OutputClosed };
    enum class Stop { Cancel, EngineExit };
    // The reservation set belongs to no rig, so the four combinations share it. Each one has to
    // see this GPU freed before the next begins.
    constexpr std::int64_t kGpu = 6;
    for (const Ending ending : {Ending::NotUtf8, Ending::OutputClosed}) {
        for (const Stop stop : {Stop::Cancel, Stop::EngineExit}) {
            SCOPED_TRACE(testing::Message() << "ending " << static_cast<int>(ending) << ", stop "
                                            << static_cast<int>(stop));
            PipelineRig local;
            test::FakeDocker fake{local.dir.path() / "docker.sock"};
            test::ScopedEnv local_env;
            local_env.set("DOCKER_HOST", fake.address());
            local.launch_with([&fake](const bj::value&) -> staging::LaunchRecipeOutcome {
                fake.add_container({.id = "engine-y", .names = {"/e"}, .running = true});
                return bj::value(bj::object{{"dockerContainerId", "engine-y"}, {"apiPort", 8000}});
            });
            BenchModuleEnv module_env;
            // The seams are taken over as they are at this point, so launch_with has to be called
            // first. The session runs through the module's commands and not through rig.start, so
            // done() never turns true here, and the end is recognised by the completions and the
            // freed GPU.
            module_env.pipeline = local.seams;
            module_env.registry = std::make_shared<BenchSessionRegistry>();
            const auto module = make_bench_module(module_env);

            const auto pid_file = local.dir.path() / "grandchild.pid";
            test::FakeBenchProfile profile;
            profile.phase("sweep").grandchild(pid_file, std::chrono::milliseconds(600000));
            if (ending == Ending::NotUtf8)
                profile.non_utf8_line();
            else
                profile.close_stdout();
            profile.hang();
            test::FakeBenchProfile quick;
            quick.result(result_line(2.0));
            bj::object payload{{"runs", bj::array{bj::object{{"benchmarkId", 9}, {"resultId", 91},
                                                             {"loadProfile", profile.text()}},
                                                  bj::object{{"benchmarkId", 9}, {"resultId", 92},
                                                             {"loadProfile", quick.text()}}}},
                               {"recipeId", 5},
                               {"engine", {{"dockerImage", "img:1"}}},
                               {"model", {{"hfRepo", "org/model"}}},
                               {"gpuIds", bj::array{kGpu}}};
            // The command answers as soon as the session has begun; the runs go on in the
            // background, so everything after this is observed through events and the reservation
            // set.
            auto reply = test::run(module->handle("cmd:run_benchmark", bj::value(payload), local.shared_context()));
            ASSERT_TRUE(reply.has_value()) << reply.error().text();
            ASSERT_EQ(bj::serialize(*reply), R"({"started":true})");
            ASSERT_TRUE(local.wait_until([&] { return test::read_pid_file(pid_file).has_value(); }));
            const pid_t grandchild = *test::read_pid_file(pid_file);
            // The output's end follows the pid file at once; the reading is
            // over well within this, and the harness still runs.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // The end of the output alone must not finish the run: the GPU is still held and no
            // completion has been sent.
            EXPECT_TRUE(reserved_gpus().contains(kGpu));
            EXPECT_TRUE(local.completions().empty());

            if (stop == Stop::Cancel) {
                auto cancelled = test::run(module->handle(
                    "cmd:cancel_benchmark", bj::value(bj::object{{"benchmarkId", 9}, {"resultId", 91}}),
                    local.shared_context()));
                ASSERT_TRUE(cancelled.has_value()) << cancelled.error().text();
                EXPECT_EQ(bj::serialize(*cancelled), R"({"cancelled":true})");
            } else {
                // OOMKilled is false here, so the run reports a plain exit. The exit code is 137
                // as in the out-of-memory test, which shows that the flag and not the code decides
                // between the two errors.
                fake.set_reply("/containers/engine-y/json",
                               {.body = R"({"Id":"engine-y","Name":"/e",)"
                                        R"("State":{"Running":false,"OOMKilled":false,"ExitCode":137,)"
                                        R"("Status":"exited"},"Config":{"Tty":false}})"});
            }
            // The session's end frees its GPUs.
            ASSERT_TRUE(local.drive_until(
                [&] { return local.completions().size() >= 2 && !reserved_gpus().contains(kGpu); },
                std::chrono::seconds(60)));
            const auto completions = local.completions();
            ASSERT_EQ(completions.size(), 2u);
            if (stop == Stop::Cancel) {
                EXPECT_EQ(rig_text(completions[0], "failureKind"), "cancelled");
                EXPECT_EQ(rig_text(completions[0], "error"), "Benchmark cancelled");
                EXPECT_EQ(rig_text(completions[1], "status"), "success");
            } else {
                EXPECT_EQ(rig_text(completions[0], "error"),
                          "Inference container exited during benchmark (exit code 137)");
                EXPECT_EQ(rig_text(completions[1], "notRun"), "true");
                EXPECT_EQ(rig_text(completions[1], "error"),
                          "engine session ended before this profile ran: the engine container is gone");
            }
            EXPECT_TRUE(local.wait_until([&] { return test::process_gone(grandchild); }));
        }
    }
}

TEST_F(PipelineTest, AHarnessMissingForOneRunFailsThatRunAloneAndTheNextProvisionsAfresh) {
    launch_fake_engine();
    const auto late = rig.dir.path() / "late" / "corvane-bench";
    // The path points to a file that doesn't exist yet. It must be set before the start, which
    // hands the seams to the pipeline.
    rig.seams.harness.bin = std::optional<std::string>(late.string());
    test::FakeBenchProfile profile;
    profile.result(result_line(3.0));
    rig.start(rig_request({rig_run(20, 201, profile.text()), rig_run(20, 202, profile.text())}));
    // The first completion is read before the clock moves on through the
    // settle, so the harness is in place before the second run looks for it.
    ASSERT_TRUE(rig.drive_until([&] {
        // drive_until checks this condition after reading the events and before it advances the
        // clock, so the copy is finished while the settle of 5 s is still pending. The exists
        // check makes the copy happen once, as copy_file fails on an existing target.
        if (rig.completions().size() == 1 && !std::filesystem::exists(late)) {
            std::filesystem::create_directories(late.parent_path());
            std::filesystem::copy_file(rig.bench.program, late);
            std::filesystem::copy_file(rig.bench.signature, late.string() + ".minisig");
        }
        return rig.done();
    }));
    const auto completions = rig.completions();
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(rig_text(completions[0], "status"), "failed");
    EXPECT_EQ(rig_text(completions[0], "failureKind"), "infrastructure");
    EXPECT_EQ(rig_text(completions[1], "status"), "success");
    // One stop and one removal: the engine was launched once, outlived the failed first run and
    // was cleaned up after the second.
    EXPECT_EQ(engine_requests().size(), 2u) << testing::PrintToString(engine_requests());
}

}  // namespace
}  // namespace corvane::bench
