// The Docker engine runtime against a real dockerd (tests/fixtures/dockerd.h):
// busybox httpd plays the engine, on the host network.
#include "modules/engines/docker_engine_runtime.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "fixtures/dockerd.h"
#include "fixtures/reserved_port.h"
#include "fixtures/runtime.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "modules/engines/engine_metrics.h"
#include "modules/engines/engine_runtime_choice.h"
#include "modules/engines/engine_tables.h"

namespace corvane::engines {
namespace {

// Gives each test a client for a real daemon and a directory that busybox httpd serves as the
// engine's health endpoint. Launches go through the runtime under test, while checks read the
// result back from the daemon.
class DockerdRuntimeTest : public testing::Test {
protected:
    void SetUp() override {
        std::string why;
        daemon = test::dockerd_instance(&why);
        // Skipping leaves SetUp at once and the test body does not run, but googletest still calls
        // TearDown; hence the null check there.
        if (!daemon) GTEST_SKIP() << why;
        env.set(std::string(kEngineNetworkVariable), "host");
        env.unset(std::string(kEngineBindIpVariable));
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a container mounts the directory.
        std::ofstream(served.path() / "health") << "ok\n";
        auto opened = docker_api::DockerEngineClient::open_blocking(daemon->address());
        ASSERT_TRUE(opened.has_value()) << opened.error().text;
        client = *opened;
    }
    void TearDown() override {
        if (daemon) daemon->remove_all_containers();
    }

    // `image` is what really runs, whereas `engine_image` is what the labels and the metrics
    // profile go by. The port appears twice, in the httpd arguments and in `port`, and both must
    // agree or the health probe finds nothing.
    EngineLaunchRequest httpd(std::string name, std::uint16_t port) const {
        return EngineLaunchRequest{.name = std::move(name),
                                   .engine = "vllm",
                                   .engine_image = "vllm/vllm-openai:v0.8.5",
                                   .image = std::string(test::kTestBusyboxImage),
                                   .gpu_ids = {},
                                   .env = {"HF_HUB_OFFLINE=1"},
                                   .args = {"httpd", "-f", "-p", fmt::format("127.0.0.1:{}", port), "-h", "/w"},
                                   .entrypoint = {"/bin/busybox"},
                                   .bind = served.path().string() + ":/w",
                                   .health_path = "/health",
                                   .ready_timeout = std::chrono::seconds(60),
                                   .port = port};
    }

    EngineLaunchResult launch(EngineLaunchRequest request) {
        DockerEngineRuntime docker(client);
        return test::run(docker.launch(std::move(request), nullptr));
    }

    // A failed request is reported and gives a null value, on which a later `at` throws and so
    // ends the test.
    boost::json::value inspect(const std::string& id) {
        auto body = test::run(client->docker_api_request("GET", "/containers/" + id + "/json"));
        EXPECT_TRUE(body.has_value()) << body.error().text;
        return body ? boost::json::parse(*body) : boost::json::value();
    }

    test::Dockerd* daemon = nullptr;
    test::ScopedEnv env;
    test::TempDir served;
    docker_api::SharedDockerClient client;
    // The engine in its container binds it on the host network.
    test::ReservedPort reserved;
};

TEST_F(DockerdRuntimeTest, LaunchesAReadyEngineOfTheFixedShapeAndRecordsIt) {
    const std::uint16_t port = reserved.port();
    auto request = httpd("recipe-dockerd", port);
    // Passed as a copy, because the same request is needed again for the recording further down.
    auto launched = launch(request);
    ASSERT_TRUE(launched.has_value()) << launched.error().text() << "\n" << daemon->log_tail();
    EXPECT_EQ(launched->host, "127.0.0.1");
    // 64 characters is Docker's full container id, not the short form of 12.
    EXPECT_EQ(launched->workload_id.size(), 64u);

    const auto inspected = inspect(launched->workload_id);
    const auto& labels = inspected.at("Config").at("Labels");
    EXPECT_EQ(labels.at("com.corvane.engine-metrics.engine"), "vllm");
    EXPECT_EQ(labels.at("com.corvane.engine-metrics.image"), "vllm/vllm-openai:v0.8.5");
    // Without GPUs the label is still there, with an empty value.
    EXPECT_EQ(labels.at("com.corvane.engine-metrics.gpu-ids"), "");
    EXPECT_EQ(labels.at("com.corvane.engine-metrics.port"), boost::json::value(std::to_string(port)));
    const auto& log_config = inspected.at("HostConfig").at("LogConfig");
    EXPECT_EQ(log_config.at("Type"), "json-file");
    EXPECT_EQ(log_config.at("Config").at("max-size"), "10m");
    EXPECT_EQ(log_config.at("Config").at("max-file"), "3");
    EXPECT_EQ(inspected.at("HostConfig").at("IpcMode"), "host");
    EXPECT_EQ(inspected.at("HostConfig").at("NetworkMode"), "host");
    // NONE turns off any health check the image brings; the runtime does its own probing.
    EXPECT_EQ(inspected.at("Config").at("Healthcheck").at("Test"), boost::json::parse(R"(["NONE"])"));

    // The census sees its command line.
    auto census = test::run(docker_workload_census(client));
    ASSERT_TRUE(census.has_value()) << census.error();
    // The entry point and the arguments, joined by blanks. Comparing the whole list also shows
    // that no other managed container is running.
    EXPECT_EQ(*census, std::vector<std::string>{fmt::format("/bin/busybox httpd -f -p 127.0.0.1:{} -h /w", port)});

    // Recording: the route and, for vllm v0.8.5, the record; an unknown
    // profile removes the older record of that id.
    engine_launch_record(request, *launched);
    {
        auto routes = engine_routes_read();
        ASSERT_TRUE(routes.has_value());
        EXPECT_EQ((*routes)->at(port), (EngineRoute{launched->workload_id, "127.0.0.1"}));
    }
    auto records = engine_registry_snapshot();
    ASSERT_EQ(records.size(), 1u);
    // The profile comes from `engine_image`, v0.8.5, although the container runs busybox.
    EXPECT_EQ(records[0], (EngineRecord{launched->workload_id, "127.0.0.1", {}, port, metrics::Profile::VllmV0_8_5}));
    // The workload id stays the same and just the version changes, to one without a profile, so
    // the record made above has to go.
    request.engine_image = "vllm/vllm-openai:v0.0.1";
    engine_launch_record(request, *launched);
    EXPECT_TRUE(engine_registry_snapshot().empty());
}

TEST_F(DockerdRuntimeTest, AnEngineThatExitsIsReportedWithItsOutputAndRemoved) {
    auto request = httpd("recipe-dockerd-exit", reserved.port());
    // The entry point is still /bin/busybox, so "sh" picks its shell in place of httpd. It writes
    // to both streams and ends with code 3 before it could ever be ready.
    request.args = {"sh", "-c", "echo loading; echo 'no such model'; echo oops >&2; exit 3"};
    auto launched = launch(std::move(request));
    ASSERT_FALSE(launched.has_value());
    // Docker keeps no order between the two streams, only within each.
    const std::string text = launched.error().text();
    EXPECT_TRUE(text.starts_with("engine exited (code 3)\n--- engine logs (tail) ---\n")) << text;
    const auto loading = text.find("loading\n");
    // Looked for without a newline, since this may be the last line of the tail.
    const auto model = text.find("no such model");
    ASSERT_NE(loading, std::string::npos) << text;
    ASSERT_NE(model, std::string::npos) << text;
    EXPECT_LT(loading, model) << text;
    EXPECT_NE(text.find("oops"), std::string::npos) << text;
    // `ps -aq` lists stopped containers too, so empty output means the container was removed and
    // not merely stopped.
    EXPECT_EQ(daemon->docker({"ps", "-aq"}), "");
}

// dockerd accepts a GPU request at create but, without the NVIDIA runtime,
// refuses the start; the container does not stay.
TEST_F(DockerdRuntimeTest, AGpuRequestWithoutADriverIsAStartFailure) {
    auto request = httpd("recipe-dockerd-gpu", reserved.port());
    // One GPU index is enough to put a device request into the create call.
    request.gpu_ids = {0};
    auto launched = launch(std::move(request));
    ASSERT_FALSE(launched.has_value());
    EXPECT_FALSE(launched.error().is_port_conflict());
    // The prefix names the step that failed: the create went through and the start did not.
    EXPECT_TRUE(launched.error().text().starts_with("start_container: ")) << launched.error().text();
    EXPECT_NE(launched.error().text().find("could not select device driver"), std::string::npos)
        << launched.error().text();
    EXPECT_EQ(daemon->docker({"ps", "-aq"}), "");
}

TEST_F(DockerdRuntimeTest, AMissingImageCreatesNothing) {
    auto request = httpd("recipe-dockerd-missing", reserved.port());
    // The launch does not pull a missing image, so dockerd answers the create with 404 and there
    // is no container to clean up.
    request.image = "corvane-test/absent:1";
    auto launched = launch(std::move(request));
    ASSERT_FALSE(launched.has_value());
    EXPECT_TRUE(launched.error().text().starts_with("create_container: Docker responded with status code 404: "))
        << launched.error().text();
    EXPECT_EQ(daemon->docker({"ps", "-aq"}), "");
}

}  // namespace
}  // namespace corvane::engines
