// The docker module's container commands and a log stream against a real
// dockerd (tests/fixtures/dockerd.h) with the busybox test image.
#include "modules/docker/docker_module.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "fixtures/dockerd.h"
#include "fixtures/runtime.h"
#include "fixtures/scoped_env.h"
#include "framework/outbound.h"
#include "modules/engines/container_registry.h"
#include "modules/engines/docker_engine_runtime.h"

namespace corvane::docker {
namespace {

namespace bj = boost::json;

// `daemon` is borrowed from dockerd_instance() and not owned here. Containers are removed after
// each test, so fixed names such as dm-sleeper can be used again.
class DockerdModuleTest : public testing::Test {
protected:
    void SetUp() override {
        std::string why;
        daemon = test::dockerd_instance(&why);
        // A skip leaves SetUp early, yet googletest still calls TearDown, which is why that one
        // checks `daemon` for null.
        if (!daemon) GTEST_SKIP() << why;
        // A network named in the developer's environment would otherwise take part in how
        // containers are launched.
        env.unset(std::string(engines::kEngineNetworkVariable));
        auto opened = docker_api::DockerEngineClient::open_blocking(daemon->address());
        ASSERT_TRUE(opened.has_value()) << opened.error().text;
        docker_api::DockerModuleData data;
        data.client = *opened;
        data.availability = "docker socket reachable";
        module = make_docker_module(std::move(data));
        auto [sender, receiver] = make_outbound_queue(16);
        // The receiver is kept for the whole test because log chunks arrive through it.
        outbound.emplace(std::move(receiver));
        auto ctx = std::make_shared<ModuleContext>();
        ctx->worker_id = "node-d";
        ctx->outbound = sender;
        ctx->executor = test::test_runtime().executor();
        context = ctx;
    }
    void TearDown() override {
        if (daemon) daemon->remove_all_containers();
    }

    ModuleResult run(std::string command, bj::value payload) {
        return test::run(module->handle(std::move(command), std::move(payload), context));
    }
    // The "<success>" text lets an unexpected success show up as a plain mismatch instead of
    // reading an error that is not there.
    static std::string error_of(const ModuleResult& r) { return r ? std::string("<success>") : r.error().text(); }

    // A failure is recorded without ending the test and gives a null value, so callers assert
    // is_string() before they use the id.
    bj::value launch(std::string name, std::string command) {
        auto launched = run("cmd:docker_launch", bj::object{{"image", std::string(test::kTestBusyboxImage)},
                                                            {"name", std::move(name)},
                                                            {"command", std::move(command)},
                                                            {"networkMode", "host"}});
        EXPECT_TRUE(launched.has_value()) << error_of(launched) << "\n" << daemon->log_tail();
        return launched ? *launched : bj::value();
    }

    test::Dockerd* daemon = nullptr;
    test::ScopedEnv env;
    std::shared_ptr<const CommandModule> module;
    std::optional<OutboundReceiver> outbound;
    std::shared_ptr<const ModuleContext> context;
};

// The steps depend on their order: each one checks an answer that the state left by the step
// before makes possible.
TEST_F(DockerdModuleTest, TheContainerLifecycle) {
    const bj::value launched = launch("dm-sleeper", "/bin/busybox sleep 300");
    ASSERT_TRUE(launched.is_string());
    const std::string id(launched.as_string());
    EXPECT_EQ(id.size(), 64u);
    const bj::object ref{{"containerId", id}};

    auto inspected = run("cmd:docker_inspect", ref);
    ASSERT_TRUE(inspected.has_value()) << error_of(inspected);
    EXPECT_EQ(bj::serialize(*inspected),
              R"({"state":{"running":true,"exitCode":0,"oomKilled":false,"status":"running"}})");
    // With a limit of 0 the state is still looked at once: a running container times out here,
    // while the same call further down returns the code of the stopped one.
    EXPECT_EQ(error_of(run("cmd:docker_wait_exit", bj::object{{"containerId", id}, {"timeoutMs", 0}})),
              "container " + id + " did not exit within 0ms");
    EXPECT_TRUE(error_of(run("cmd:docker_start", ref)).starts_with("start_container: "));
    // The name serves as a reference just as the id does, and the container keeps its id across
    // the restart.
    EXPECT_EQ(run("cmd:docker_restart", bj::object{{"containerId", "dm-sleeper"}}).value(), nullptr);

    // `force` kills the container instead of asking it to stop, which explains the exit code
    // below: 128 + 9 (SIGKILL) = 137.
    EXPECT_EQ(run("cmd:docker_stop", bj::object{{"containerId", id}, {"force", true}}).value(), nullptr);
    // The engine answers 304 for a container that is already stopped, and the module passes that
    // on as an error.
    EXPECT_EQ(error_of(run("cmd:docker_stop", ref)), "stop_container: Docker responded with status code 304");
    auto waited = run("cmd:docker_wait_exit", bj::object{{"containerId", id}, {"timeoutMs", 0}});
    ASSERT_TRUE(waited.has_value()) << error_of(waited);
    EXPECT_EQ(waited->at("exitCode"), 137);
    EXPECT_EQ(run("cmd:docker_start", ref).value(), nullptr);
    EXPECT_EQ(run("cmd:docker_remove", bj::object{{"containerId", id}, {"force", true}}).value(), nullptr);
    // The container is already gone, and removing it again still succeeds, so a caller can repeat
    // the command.
    EXPECT_EQ(run("cmd:docker_remove", ref).value(), nullptr);

    auto missing = run("cmd:docker_launch",
                       bj::object{{"image", "corvane-test/absent:1"}, {"name", "dm-absent"}, {"gpuIds", bj::array{7}}});
    EXPECT_TRUE(error_of(missing).starts_with("create_container: ")) << error_of(missing);
    auto registry = engines::container_registry_lock();
    ASSERT_TRUE(registry.has_value());
    EXPECT_FALSE((*registry)->contains("dm-absent"));
}

TEST_F(DockerdModuleTest, LogsAndAStreamOfAnExitedContainer) {
    const bj::value launched = launch("dm-echo", "/bin/busybox echo hello");
    ASSERT_TRUE(launched.is_string());
    const std::string id(launched.as_string());
    // The container has to end first: then its log is complete, and the stream below meets its end
    // at once.
    auto waited = run("cmd:docker_wait_exit", bj::object{{"containerId", id}, {"timeoutMs", 30000}});
    ASSERT_TRUE(waited.has_value()) << error_of(waited);
    EXPECT_EQ(waited->at("exitCode"), 0);
    EXPECT_EQ(run("cmd:docker_logs", bj::object{{"containerId", id}, {"tail", 1}}).value(), "hello\n");

    EXPECT_EQ(
        bj::serialize(
            run("cmd:log_stream_start", bj::object{{"containerId", id}, {"streamId", "d1"}, {"tail", 10}}).value()),
        R"({"started":true})");
    // The whole log and its end fit in one chunk, so the first one has seq 0, the data and `eof`
    // together.
    auto chunk = test::run(outbound->recv());
    ASSERT_TRUE(chunk.has_value());
    EXPECT_EQ(bj::serialize(chunk->payload),
              R"({"nodeId":"node-d","streamId":"d1","seq":0,"data":"hello\n","eof":true})");
}

}  // namespace
}  // namespace corvane::docker
