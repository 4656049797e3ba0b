// The session engine: the launch payload the staging launch reads back, and
// the engine controls by Docker (a fake daemon for the states a real one will
// not show on demand) and by the process workloads.
#include "modules/bench/engine.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "args_map/launch_recipe.h"
#include "fixtures/fake_docker.h"
#include "fixtures/fake_bench.h"
#include "fixtures/runtime.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "fixtures/wait.h"
#include "modules/engines/process_workloads.h"

namespace corvane::bench {
namespace {

namespace bj = boost::json;

// Boost.JSON objects keep insertion order, so comparing these lists checks the order of the
// members as well as their names.
std::vector<std::string> engine_test_keys(const bj::object& object) {
    std::vector<std::string> keys;
    for (const auto& member : object) keys.emplace_back(member.key());
    return keys;
}

BenchRun engine_test_run(std::int64_t benchmark_id, std::int64_t result_id, std::string profile) {
    BenchRun run;
    run.benchmark_id = benchmark_id;
    run.result_id = result_id;
    run.load_profile = std::move(profile);
    return run;
}

// Sets every member the launch payload can carry, with values that differ enough to expose a
// mix-up. The argument map, process command and health check are JSON strings that hold text,
// whereas the source, recipe parameters and VRAM figures are parsed JSON.
RunBenchmarkPayload full_request() {
    RunBenchmarkPayload request;
    // Two runs share one engine, and the name test relies on this: only the first run's benchmark
    // id may appear in it.
    request.runs = {engine_test_run(41, 7, "steady"),
                    engine_test_run(42, 8, "burst")};
    request.recipe_id = 1234;
    request.engine.name = "vllm";
    request.engine.docker_image = "vllm/vllm-openai:v0.8.5";
    request.engine.args_map = bj::value(R"({"model":{"flag":"--model","source":"model.hfRepo"}})");
    request.engine.process_command = bj::value("vllm serve");
    request.engine.health_check = bj::value(R"({"path":"/health","port_source":"runtime.port"})");
    request.engine.failure_patterns = {
        args_map::FailurePattern{.id = "kv-cache", .failure_class = args_map::FailureClass::Oom,
                                 .pattern = "KV cache"},
        args_map::FailurePattern{.id = "bad-arg", .failure_class = args_map::FailureClass::EngineArg,
                                 .pattern = "unrecognized arguments"}};
    request.engine.source = bj::parse(R"({"host":"10.0.0.2","port":5000,"grant":"g","servingNodeId":"n2"})");
    request.model.hf_repo = "org/model";
    request.model.extra = bj::parse(R"({"source":"origin","downloadable":true,"revision":"main"})").as_object();
    request.recipe_params = bj::parse(R"({"max_model_len":4096,"dtype":"auto"})");
    request.fixed_args = bj::value("--enforce-eager");
    // Deliberately not ascending, so that a payload which sorted the GPUs would fail the
    // comparison.
    request.gpu_ids = std::vector<std::int64_t>{3, 1};
    request.engine_actions = std::vector<args_map::EnginePolicyAction>{args_map::CudaDeviceOrderAction{
        .value = args_map::CudaDeviceOrder::PciBusId,
        .engine_families = {"vllm", "*"},
        .runtimes = {args_map::EngineRuntimeKind::Docker, args_map::EngineRuntimeKind::Process}}};
    request.vram = bj::parse(R"({"physical_per_gpu_gb":80,"reserved_per_gpu_gb":2.5})");
    request.hf_token = bj::value("hf_secret");
    return request;
}

// Sets only a run, a recipe id, an image and a model, and leaves the optional members unset. The
// negative recipe id shows how the sign is carried into the engine's name.
RunBenchmarkPayload minimal_request() {
    RunBenchmarkPayload request;
    request.runs = {engine_test_run(9, 10, "steady")};
    request.recipe_id = -3;
    request.engine.docker_image = "img:1";
    request.model.hf_repo = "org/small";
    request.model.extra = bj::parse(R"({"source":"origin","downloadable":false})").as_object();
    return request;
}

TEST(EngineLaunchPayload, TheStagingLaunchReadsBackWhatTheRequestCarried) {
    const bj::object full = engine_launch_payload(full_request());
    // The payload's own members are spelled in camel case, while the entries inside engineActions
    // and failurePatterns use snake case. The decoder reads both spellings, so neither can be
    // changed on one side alone.
    EXPECT_EQ(engine_test_keys(full),
              (std::vector<std::string>{"name", "gpuIds", "engine", "model", "recipeParams", "fixedArgs",
                                        "engineActions", "vram", "hfToken"}));
    EXPECT_EQ(engine_test_keys(full.at("engine").as_object()),
              (std::vector<std::string>{"name", "dockerImage", "argsMap", "processCommand", "healthCheck",
                                        "failurePatterns", "source"}));
    // The enum values must be written as the lowercase words the decoder knows, not as their C++
    // names.
    EXPECT_EQ(bj::serialize(full.at("engineActions")),
              R"([{"type":"cuda_device_order","value":"pci_bus_id","engine_families":["vllm","*"],)"
              R"("runtimes":["docker","process"]}])");
    EXPECT_EQ(bj::serialize(full.at("engine").at("failurePatterns")),
              R"([{"id":"kv-cache","failure_class":"oom","pattern":"KV cache"},)"
              R"({"id":"bad-arg","failure_class":"engine_arg","pattern":"unrecognized arguments"}])");

    const bj::value full_value(full);
    // Decoding with the launch's own reader is the real check: the key lists above would still
    // pass if a value had a type the reader refuses.
    auto decoded = args_map::decode_launch_recipe_payload(json::Input(full_value));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
    // The name is built from the recipe id and the first run's benchmark id: 1234 and 41 give
    // "bench-infer-1234-41", and the second run's 42 is left out.
    EXPECT_EQ(decoded->name, "bench-infer-1234-41");
    EXPECT_EQ(decoded->gpu_ids, (std::vector<std::int64_t>{3, 1}));
    EXPECT_EQ(decoded->engine.name, "vllm");
    EXPECT_EQ(decoded->engine.docker_image, "vllm/vllm-openai:v0.8.5");
    // The argument map must arrive as the same text, still a string and not a nested object.
    EXPECT_EQ(decoded->engine.args_map, R"({"model":{"flag":"--model","source":"model.hfRepo"}})");
    EXPECT_EQ(decoded->engine.process_command, "vllm serve");
    EXPECT_EQ(decoded->engine.health_check, R"({"path":"/health","port_source":"runtime.port"})");
    EXPECT_EQ(decoded->engine.failure_patterns, full_request().engine.failure_patterns);
    ASSERT_TRUE(decoded->engine.source.has_value());
    EXPECT_EQ(decoded->engine.source->serving_node_id, "n2");
    EXPECT_EQ(decoded->engine.source->port, 5000);
    EXPECT_EQ(decoded->model.hf_repo, "org/model");
    EXPECT_EQ(decoded->model.source, "origin");
    EXPECT_TRUE(decoded->model.downloadable);
    EXPECT_EQ(decoded->model.revision, "main");
    EXPECT_EQ(bj::serialize(decoded->recipe_params), R"({"max_model_len":4096,"dtype":"auto"})");
    EXPECT_EQ(decoded->fixed_args, "--enforce-eager");
    EXPECT_EQ(decoded->engine_actions, *full_request().engine_actions);
    ASSERT_TRUE(decoded->vram.has_value());
    EXPECT_EQ(decoded->vram->reserved_per_gpu_gb, 2.5);
    EXPECT_EQ(decoded->hf_token, "hf_secret");

    // Absent members: the session's GPU 0, no recipe parameters or actions
    // (the launch refuses null for those two), null for the rest.
    const bj::object minimal = engine_launch_payload(minimal_request());
    // recipeParams and engineActions are missing here, while fixedArgs, vram and hfToken stay in
    // the object as null.
    EXPECT_EQ(engine_test_keys(minimal),
              (std::vector<std::string>{"name", "gpuIds", "engine", "model", "fixedArgs", "vram", "hfToken"}));
    const bj::value minimal_value(minimal);
    auto small = args_map::decode_launch_recipe_payload(json::Input(minimal_value));
    ASSERT_TRUE(small.has_value()) << small.error().to_string();
    // The double hyphen is the separator followed by the minus sign of recipe id -3; the 9 is the
    // benchmark id, not the result id 10.
    EXPECT_EQ(small->name, "bench-infer--3-9");
    EXPECT_EQ(small->gpu_ids, (std::vector<std::int64_t>{0}));
    EXPECT_FALSE(small->engine.name.has_value());
    EXPECT_FALSE(small->engine.args_map.has_value());
    EXPECT_TRUE(small->engine.failure_patterns.empty());
    EXPECT_FALSE(small->engine.source.has_value());
    EXPECT_TRUE(small->recipe_params.empty());
    EXPECT_TRUE(small->engine_actions.empty());
    EXPECT_FALSE(small->vram.has_value());
    EXPECT_FALSE(small->hf_token.has_value());

    // An empty GPU list stays empty.
    RunBenchmarkPayload none = minimal_request();
    // A list that is present but empty must not be treated like an absent one, which would turn it
    // into GPU 0.
    none.gpu_ids = std::vector<std::int64_t>{};
    EXPECT_TRUE(engine_launch_payload(none).at("gpuIds").as_array().empty());
}

// The context takes the runtime as a function pointer, so these are plain functions whose
// addresses the tests assign.
std::string_view engine_test_process_runtime() { return "process"; }
std::string_view engine_test_docker_runtime() { return "docker"; }

class EngineControlDockerTest : public testing::Test {
protected:
    // The address has to be in the environment before open() is called, since that is how the
    // Docker client learns of the fake daemon.
    void SetUp() override { env.set("DOCKER_HOST", docker.address()); }
    std::optional<EngineControl> open() {
        // The context lives only for this call, so the control that is returned must not keep a
        // reference to it.
        ModuleContext context;
        context.engine_runtime = &engine_test_docker_runtime;
        return test::run(EngineControl::open(context));
    }

    // The declaration order matters: the socket lies inside the directory, so the directory is
    // created before the daemon and removed after it.
    test::TempDir dir;
    test::FakeDocker docker{dir.path() / "docker.sock"};
    test::ScopedEnv env;
};

// Inspection has three kinds of answer: an error when the container cannot be read, an empty
// optional when the daemon gives no state for it, and otherwise the state. Callers have to unwrap
// two layers.
TEST_F(EngineControlDockerTest, InspectionReadsStateExitCodeAndTheOomKiller) {
    docker.add_container({.id = "running1", .names = {"/a"}, .running = true});
    docker.add_container({.id = "exited1", .names = {"/b"}, .running = false, .exit_code = 137, .oom_killed = true});
    docker.add_container({.id = "stateless1", .names = {"/c"}, .running = false, .has_state = false});
    auto control = open();
    ASSERT_TRUE(control.has_value());
    EXPECT_EQ(control->runtime(), EngineControl::Runtime::Docker);

    auto running = test::run(control->inspect("running1"));
    ASSERT_TRUE(running.has_value()) << running.error();
    ASSERT_TRUE(running->has_value());
    EXPECT_TRUE((*running)->running);

    auto exited = test::run(control->inspect("exited1"));
    ASSERT_TRUE(exited.has_value()) << exited.error();
    ASSERT_TRUE(exited->has_value());
    EXPECT_FALSE((*exited)->running);
    // 137 is 128 plus signal 9, the usual exit code of a killed process. The code alone does not
    // say who sent the signal, which is why the OOM flag is read separately.
    EXPECT_EQ((*exited)->exit_code, 137);
    EXPECT_TRUE((*exited)->oom_killed);

    auto stateless = test::run(control->inspect("stateless1"));
    ASSERT_TRUE(stateless.has_value()) << stateless.error();
    // The call itself succeeded, so the outer check above passes; only the inner value is empty.
    EXPECT_FALSE(stateless->has_value());

    auto missing = test::run(control->inspect("nosuch"));
    // An unknown container is an error, unlike the container without a state.
    EXPECT_FALSE(missing.has_value());
}

TEST_F(EngineControlDockerTest, LogTailAsksForTheLast200LinesOfBothStreamsAndStopsThenForceRemoves) {
    docker.add_container({.id = "engine1",
                          .names = {"/bench"},
                          .running = true,
                          .log_frames = {{1, "loading weights\n"}, {2, "CUDA out of memory\n"}}});
    auto control = open();
    ASSERT_TRUE(control.has_value());
    auto logs = test::run(control->log_tail("engine1"));
    ASSERT_TRUE(logs.has_value());
    // The first frame is marked as stream 1, standard output, and the second as stream 2, standard
    // error. The tail joins them in arrival order and drops the frame headers.
    EXPECT_EQ(*logs, "loading weights\nCUDA out of memory\n");
    EXPECT_FALSE(test::run(control->log_tail("nosuch")).has_value());
    // A read that breaks partway keeps the lines it brought.
    docker.add_container({.id = "engine2",
                          .names = {"/cut"},
                          .running = true,
                          .log_frames = {{2, "CUDA out of memory\n"}},
                          .log_trailer = std::string("\x01\0\0\0\0\0\0\x40partial", 15)});
    // The trailer is an eight-byte frame header that announces 0x40, or 64, bytes, followed by
    // only the seven of "partial". Its length of 15 is given explicitly because the header
    // contains zero bytes that would end a C string.
    auto cut = test::run(control->log_tail("engine2"));
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(*cut, "CUDA out of memory\npartial");

    test::run(control->stop_and_remove("engine1"));
    EXPECT_FALSE(docker.container("engine1").has_value());
    std::vector<std::string> asked;
    // Requests for engine2 and for the unknown container are left out, so they cannot satisfy the
    // checks on engine1.
    for (const auto& request : docker.requests())
        if (request.path.starts_with("/containers/engine1")) asked.push_back(request.method + " " + request.path);
    // Looks for one request that has both the given start and the given query part, so a parameter
    // sent with a different call does not count.
    const auto has = [&](std::string_view prefix, std::string_view part) {
        return std::any_of(asked.begin(), asked.end(), [&](const std::string& line) {
            return line.starts_with(prefix) && line.find(part) != std::string::npos;
        });
    };
    EXPECT_TRUE(has("GET /containers/engine1/logs", "tail=200")) << testing::PrintToString(asked);
    // Docker accepts a boolean parameter as 1 or as true, so either spelling passes, here and for
    // the forced removal.
    EXPECT_TRUE(has("GET /containers/engine1/logs", "stdout=1") || has("GET /containers/engine1/logs", "stdout=true"))
        << testing::PrintToString(asked);
    // The t parameter is the number of seconds Docker waits after the stop signal before it kills
    // the container.
    EXPECT_TRUE(has("POST /containers/engine1/stop", "t=30")) << testing::PrintToString(asked);
    EXPECT_TRUE(has("DELETE /containers/engine1", "force=1") || has("DELETE /containers/engine1", "force=true"))
        << testing::PrintToString(asked);
}

TEST(EngineControlOpen, ADockerClientThatCannotBeOpenedGivesNoneTheProcessRuntimeNeedsNoDocker) {
    test::TempDir dir;
    test::ScopedEnv env;
    // The directory exists but no daemon ever creates this socket, so the client has nothing to
    // connect to.
    env.set("DOCKER_HOST", "unix://" + (dir.path() / "absent.sock").string());
    ModuleContext context;
    context.engine_runtime = &engine_test_docker_runtime;
    EXPECT_FALSE(test::run(EngineControl::open(context)).has_value());
    // DOCKER_HOST still names the absent socket, so success here shows that the process runtime
    // does not go through Docker.
    context.engine_runtime = &engine_test_process_runtime;
    auto control = test::run(EngineControl::open(context));
    ASSERT_TRUE(control.has_value());
    EXPECT_EQ(control->runtime(), EngineControl::Runtime::Process);
}

TEST(EngineControlProcess, AProcessEngineIsInspectedReadAndStoppedThroughTheWorkloadTable) {
    const std::string id = "process-bench-engine-test";
    engines::ProcessSpawnSpec spec;
    spec.program = "/bin/busybox";
    // The echo gives the log something to find. The exec makes sleep take over the shell's
    // process, so the pid recorded below stays that of the whole engine, and 300 seconds outlasts
    // the test.
    spec.args = {"sh", "-c", "echo engine up; exec sleep 300"};
    spec.env = {{"PATH", "/bin:/usr/bin"}};
    auto spawned = test::run(engines::spawn_engine_process(spec, test::test_runtime().executor()));
    ASSERT_TRUE(spawned.has_value()) << spawned.error().text();
    // The pid is read before the child is moved into the workload, since the moved-from child can
    // no longer be relied on for it.
    const pid_t pid = spawned->child.pid();
    engines::ProcessWorkload workload;
    workload.log = spawned->log;
    workload.child = std::move(spawned->child);
    workload.spec = spec;
    // Using the pid as the group id is right only when the child leads a process group of its own.
    workload.process_group = pid;
    // The control knows the engine only by its id in the table, so the workload must be inserted
    // before the first inspection.
    test::run(engines::process_workload_insert(id, std::move(workload)));

    const EngineControl control = EngineControl::process();
    auto running = test::run(control.inspect(id));
    ASSERT_TRUE(running.has_value() && running->has_value());
    EXPECT_TRUE((*running)->running);
    // The process writes its line in its own time, so the log is polled; a single read straight
    // after the spawn could come too early.
    EXPECT_TRUE(test::wait_until([&] {
        auto logs = test::run(control.log_tail(id));
        return logs && logs->find("engine up") != std::string::npos;
    }, "the engine's log line"));

    test::run(control.stop_and_remove(id));
    EXPECT_TRUE(test::process_gone(pid));
    {
        // The block ends the guard's life before the control is called again, because those calls
        // go through the same table and could otherwise wait on a lock this test still holds.
        auto& table = engines::process_workload_registry();
        auto guard = test::run(table.mutex.lock());
        EXPECT_FALSE(table.records.contains(id));
    }
    // An id that is no longer in the table reads as an engine that is not running, not as an
    // error. This differs from the Docker runtime, where an unknown container fails the
    // inspection.
    auto gone = test::run(control.inspect(id));
    ASSERT_TRUE(gone.has_value() && gone->has_value());
    EXPECT_FALSE((*gone)->running);
    // The log goes with the record, so it has to be read before the engine is removed.
    EXPECT_FALSE(test::run(control.log_tail(id)).has_value());
}

}  // namespace
}  // namespace corvane::bench
