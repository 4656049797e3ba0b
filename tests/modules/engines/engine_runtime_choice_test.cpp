/*
 * Checks how the environment decides which runtime is created, and what a launch leaves behind in
 * the shared tables. The choice tests set variables through a scoped environment and then create a
 * runtime, with or without a factory of their own. The recording tests work on the process-wide
 * routes, registry and metrics cache, so their fixture empties all three around each test.
 */
#include "modules/engines/engine_runtime_choice.h"

#include <gtest/gtest.h>

#include "fixtures/fake_docker.h"
#include "fixtures/runtime.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "modules/engines/engine_metrics.h"
#include "modules/engines/engine_tables.h"

namespace corvane::engines {
namespace {

// Lets the factory below return a runtime without starting a process. No test here launches it;
// the error only completes the interface.
class NamedRuntime final : public EngineRuntime {
public:
    explicit NamedRuntime(std::string command) : command(std::move(command)) {}
    std::string_view name() const override { return "process"; }
    boost::asio::awaitable<EngineLaunchResult> launch(EngineLaunchRequest,
                                                      std::shared_ptr<const ModuleContext>) override {
        co_return std::unexpected(EngineLaunchError::failed("unused"));
    }
    std::string command;
};

// Runs the creating coroutine to its end. A seam left out falls back to the real implementation,
// so create({}) builds a real runtime.
std::expected<std::unique_ptr<EngineRuntime>, std::string> create(EngineRuntimeSeams seams) {
    return test::run(engine_runtime_create(std::move(seams)));
}

TEST(EngineRuntimeChoice, ProcessNeedsAnEngineCommand) {
    test::ScopedEnv env;
    // The capital letter is deliberate: the runtime's name is matched without regard to case.
    env.set("CRVN_ENGINE_RUNTIME", "Process");
    std::vector<std::string> made;
    const ProcessRuntimeFactory factory = [&](std::string command) {
        // Records a copy first, because the next line moves the string away.
        made.push_back(command);
        return std::make_unique<NamedRuntime>(std::move(command));
    };
    for (const std::optional<std::string>& blank :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>(" \t\n")}) {
        env.apply(std::string(kProcessEngineCommandVariable), blank);
        auto runtime = create({.make_process = factory});
        ASSERT_FALSE(runtime.has_value());
        EXPECT_EQ(runtime.error(), "CRVN_PROCESS_ENGINE_COMMAND is required for process runtime");
    }
    // The command is checked before the factory is called, so none of the three blank values
    // reached it.
    EXPECT_TRUE(made.empty());
    env.set(std::string(kProcessEngineCommandVariable), " vllm serve ");
    auto runtime = create({.make_process = factory});
    ASSERT_TRUE(runtime.has_value()) << runtime.error();
    EXPECT_EQ((*runtime)->name(), "process");
    // Blanks count only when deciding whether a command is present; the command itself is passed
    // on untrimmed.
    EXPECT_EQ(made, std::vector<std::string>{" vllm serve "});
    auto real = create({});
    ASSERT_TRUE(real.has_value()) << real.error();
    EXPECT_EQ((*real)->name(), "process");
}

TEST(EngineRuntimeChoice, DockerNeedsTheLocalClient) {
    test::ScopedEnv env;
    // With no runtime named, Docker is the choice.
    env.unset("CRVN_ENGINE_RUNTIME");
    env.set("DOCKER_HOST", "ssh://me@host");
    auto refused = create({});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "docker socket unavailable: unsupported Docker address ssh://me@host");

    test::TempDir dir;
    // The socket lies inside the temporary directory, which is declared first and therefore
    // outlives it.
    test::FakeDocker fake(dir.path() / "docker.sock");
    env.set("DOCKER_HOST", fake.address());
    auto runtime = create({});
    ASSERT_TRUE(runtime.has_value()) << runtime.error();
    EXPECT_EQ((*runtime)->name(), "docker");
    EXPECT_TRUE(fake.requests().empty());  // creating the client contacts nothing
}

class LaunchRecording : public testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    // Each guard ends with its own if statement, so no two tables are locked at once. A table
    // whose lock is not obtained is skipped.
    static void clear() {
        if (auto routes = engine_routes_write()) (*routes)->clear();
        if (auto registry = engine_registry_lock()) (*registry)->clear();
        if (auto state = metrics::engine_metrics_cache_lock()) (*state)->clear();
    }
    static EngineLaunchRequest request(std::string engine, std::string image) {
        EngineLaunchRequest r;
        r.name = "recipe-x";
        r.engine = std::move(engine);
        r.engine_image = std::move(image);
        // Only ids that fit 32 unsigned bits are recorded: -1 is below the range and 4294967296 is
        // 2^32, one past its end, which leaves {0, 3}.
        r.gpu_ids = {0, -1, 4294967296, 3};
        r.port = 8000;
        return r;
    }
};

TEST_F(LaunchRecording, AKnownProfileGetsARouteAndARecord) {
    engine_launch_record(request("vllm", "vllm/vllm-openai:v0.8.5"), {"c1", "172.18.0.4"});
    {
        auto routes = engine_routes_read();
        ASSERT_TRUE(routes.has_value());
        EXPECT_EQ((*routes)->at(8000), (EngineRoute{"c1", "172.18.0.4"}));
    }
    auto records = engine_registry_snapshot();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], (EngineRecord{"c1", "172.18.0.4", {0, 3}, 8000, metrics::Profile::VllmV0_8_5}));
}

TEST_F(LaunchRecording, AnUnknownProfileForgetsAnOlderRecord) {
    // Shares only the id c1 with the coming launch; address, GPUs and port differ. Its removal
    // therefore shows that the old record is found by id.
    engine_registry_insert(EngineRecord{"c1", "10.0.0.1", {1}, 7000, metrics::Profile::VllmV0_8_5});
    if (auto state = metrics::engine_metrics_cache_lock()) (**state)["c1"].workload_id = "c1";
    engine_launch_record(request("vllm", "vllm/vllm-openai:v0.9.9"), {"c1", "127.0.0.1"});
    EXPECT_TRUE(engine_registry_snapshot().empty());
    {
        auto state = metrics::engine_metrics_cache_lock();
        ASSERT_TRUE(state.has_value());
        EXPECT_FALSE((*state)->contains("c1"));
    }
    // A route does not depend on the profile, so the engine stays reachable under port 8000 even
    // though its metrics are not scraped.
    auto routes = engine_routes_read();
    ASSERT_TRUE(routes.has_value());
    EXPECT_EQ((*routes)->at(8000), (EngineRoute{"c1", "127.0.0.1"}));
}

}  // namespace
}  // namespace corvane::engines
