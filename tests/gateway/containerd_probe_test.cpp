#include "gateway/containerd_probe.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

#include "fixtures/containerd.h"
#include "fixtures/fake_docker.h"
#include "fixtures/grpc_h2_server.h"
#include "fixtures/runtime.h"
#include "fixtures/subprocess.h"
#include "fixtures/temp_dir.h"

namespace corvane::gateway {
namespace {

using test::Containerd;
using test::FakeDocker;
using test::FakeDockerReply;

class ContainerEngineTest : public testing::Test {
protected:
    test::TempDir dir;
    FakeDocker docker{dir.path() / "docker.sock"};
    std::unique_ptr<rt::Runtime> runtime = test::make_runtime(2);

    void SetUp() override { docker.set_driver_status({{"driver-type", "io.containerd.snapshotter.v1"}}); }
    ContainerEngineProbe detect(std::vector<std::filesystem::path> candidates) {
        return runtime->block_on(
            detect_container_engine({docker.address(), std::move(candidates), engines::kContainerdProbeBudget}));
    }
};

TEST_F(ContainerEngineTest, RealContainerdNamespaceIsReadable) {
    Containerd containerd(dir.path());
    ASSERT_TRUE(containerd.ready());
    // A missing first candidate is skipped silently.
    auto probe = detect({dir.path() / "absent.sock", containerd.socket()});
    EXPECT_TRUE(probe.usable) << probe.text;
    EXPECT_EQ(probe.text, "containerd namespace moby is readable");
}

TEST_F(ContainerEngineTest, DockerDecidesFirst) {
    const std::vector<std::pair<std::string, FakeDockerReply>> answers{
        {"no DriverStatus", {200, "application/json", R"({"Driver":"overlay2"})"}},
        {"null DriverStatus", {200, "application/json", R"({"DriverStatus":null})"}},
        {"no snapshotter", {200, "application/json", R"({"DriverStatus":[["Backing Filesystem","extfs"]]})"}},
        {"garbage", {200, "application/json", R"({"DriverStatus":"io.containerd.snapshotter.v1"})"}},
        {"error", {500, "application/json", R"({"message":"x"})"}},
    };
    for (const auto& [name, reply] : answers) {
        SCOPED_TRACE(name);
        docker.set_reply("/info", reply);
        auto probe = detect({});
        EXPECT_FALSE(probe.usable);
        EXPECT_EQ(probe.text, "Docker is not using the containerd image store");
    }
    auto no_docker = runtime->block_on(
        detect_container_engine({"unix://" + (dir.path() / "none.sock").string(), {}, engines::kContainerdProbeBudget}));
    EXPECT_EQ(no_docker.text, "Docker is not using the containerd image store");
}

TEST_F(ContainerEngineTest, SnapshotterInAKeyCounts) {
    docker.set_driver_status({{"io.containerd.snapshotter.v1", "x"}});
    EXPECT_EQ(detect({dir.path() / "absent.sock"}).text, "containerd socket not found");
}

TEST_F(ContainerEngineTest, RefusedCandidatesAreListedInOrder) {
    const auto a = dir.path() / "a.sock";
    const auto b = dir.path() / "b.sock";
    ASSERT_TRUE(test::refusing_unix_socket(a));
    ASSERT_TRUE(test::refusing_unix_socket(b));
    auto probe = detect({a, dir.path() / "absent.sock", b});
    EXPECT_FALSE(probe.usable);
    EXPECT_EQ(probe.text, "containerd socket unavailable (" + a.string() + ": Connection refused (os error 111); " +
                              b.string() + ": Connection refused (os error 111))");
}

// A socket that accepts but never speaks gRPC must not hold the session.
TEST_F(ContainerEngineTest, WedgedContainerdIsBounded) {
    FakeDocker silent(dir.path() / "silent.sock");
    silent.set_handler([](const test::FakeDockerRequest&) { return FakeDockerReply{.stall = true}; });
    auto probe = runtime->block_on(
        detect_container_engine({docker.address(), {silent.socket_path()}, std::chrono::milliseconds(500)}));
    EXPECT_FALSE(probe.usable);
    EXPECT_TRUE(probe.text.starts_with("containerd namespace moby: ")) << probe.text;
}

// containerd's refusal reaches the registration text in gRPC's form.
TEST_F(ContainerEngineTest, ARefusedListIsReportedWithItsStatus) {
    test::GrpcH2Server server(dir.path() / "grpc.sock");
    server.set_reply({.head = {{":status", "200"}, {"content-type", "application/grpc"}, {"grpc-status", "5"},
                               {"grpc-message", "namespace %22moby%22: not found"}},
                      .head_only = true});
    auto probe = detect({server.socket_path()});
    EXPECT_FALSE(probe.usable);
    EXPECT_EQ(probe.text, "containerd namespace moby: status: NotFound, message: \"namespace \\\"moby\\\": not found\"");
}

}  // namespace
}  // namespace corvane::gateway
