// The registry module against the fake Docker API and a real standalone
// containerd of the test's own.
#include "modules/registry/registry_module.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <boost/json/object.hpp>

#include "fixtures/containerd.h"
#include "fixtures/fake_docker.h"
#include "fixtures/runtime.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "framework/outbound.h"
#include "gateway/images_event.h"
#include "gateway/registry_v2.h"
#include "json/write.h"

namespace corvane::registry {
namespace {

namespace bj = boost::json;
using test::FakeDocker;
using test::FakeDockerImage;
using test::FakeDockerPull;
using test::FakeDockerReply;

// The whole reply to a successful enable. Tests compare it as compact text, so the order of the
// keys counts as well as their values.
constexpr std::string_view kReadable =
    R"({"enabled":true,"ready":true,"detail":"containerd namespace moby is readable"})";
// The driver status row that lets an enable go on to the containerd check. The value has to match
// in full: the same text without its ".v1" ending is refused further down.
const std::vector<std::vector<std::string>> kSnapshotterRows{{"driver-type", "io.containerd.snapshotter.v1"}};
// Driver status of a classic storage driver: it has no "driver-type" row, so enabling is refused.
const std::vector<std::vector<std::string>> kClassicRows{
    {"Backing Filesystem", "extfs"}, {"Supports d_type", "true"}, {"Native Overlay Diff", "true"}};

// A Unix socket that completes connections from its backlog and never reads
// or answers: a wedged containerd.
class SilentSocket {
public:
    explicit SilentSocket(const std::filesystem::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        // The checks stop at the first failure, so ok() is true only when the socket is bound and
        // listening. Nothing ever calls accept; listen alone lets the kernel complete up to the
        // backlog of connections, which is what makes a client wait for an answer instead of being
        // refused.
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
              ::listen(fd_, 16) == 0;
    }
    ~SilentSocket() {
        // Closing drops the waiting connections but leaves the socket's path in the file system.
        if (fd_ >= 0) ::close(fd_);
    }
    // The destructor closes the descriptor, so a copy would close it a second time.
    SilentSocket(const SilentSocket&) = delete;
    SilentSocket& operator=(const SilentSocket&) = delete;
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

class RegistryModuleTest : public testing::Test {
protected:
    // One containerd for the suite: starting one costs about a second.
    static void SetUpTestSuite() {
        // The directory has to exist first, because containerd is started with its path.
        containerd_dir = new test::TempDir;
        containerd = new test::Containerd(containerd_dir->path());
    }
    static void TearDownTestSuite() {
        // Reverse of the set-up: containerd goes before the directory it was given. The pointers
        // are cleared so that containerd_ready() reports false afterwards instead of reading a
        // deleted object.
        delete containerd;
        containerd = nullptr;
        delete containerd_dir;
        containerd_dir = nullptr;
    }

    void SetUp() override {
        // The switch is process-wide: every test starts with it off.
        gateway::lan_registry_set_enabled(false);
        // Both variables point at sockets of the test's own, so no command reaches a daemon of the
        // host. Tests that need a missing Docker or containerd override them again through the
        // same `env`.
        env.set("DOCKER_HOST", docker.address());
        env.set("CRVN_CONTAINERD_SOCKET", containerd->socket().string());
        // The one image present at the start. Its digest comes back in the images event as
        // "sha256:d1", without the "busybox@" in front.
        docker.add_image({.id = "sha256:aa",
                          .repo_tags = std::vector<std::string>{"busybox:1.36"},
                          .repo_digests = {"busybox@sha256:d1"},
                          .size = 5});
        // The receiver is kept in the fixture so that tests can count and take what the module
        // sends. Sixteen places are more than any test here fills, so a queue that looks empty was
        // not merely full.
        auto [sender, receiver] = make_outbound_queue(16);
        outbound.emplace(std::move(receiver));
        auto ctx = std::make_shared<ModuleContext>();
        ctx->worker_id = "node-r";
        ctx->outbound = sender;
        ctx->executor = runtime->executor();
        context = ctx;
    }
    // The switch would otherwise stay on for whatever test runs next in this process.
    void TearDown() override { gateway::lan_registry_set_enabled(false); }

    // Runs the command to its end on the calling thread. The payload is taken by value and moved
    // into the handler, so a table of cases can be reused.
    ModuleResult run(const CommandModule& m, std::string_view command, bj::value payload) {
        return runtime->block_on(m.handle(std::string(command), std::move(payload), context));
    }
    ModuleResult run(std::string_view command, bj::value payload) { return run(*module, command, std::move(payload)); }
    // Folds success and failure into one string, so a single comparison checks both which of the
    // two it was and its exact content.
    static std::string outcome(const ModuleResult& r) {
        return r ? json::to_compact(*r) : "error: " + r.error().text();
    }
    std::size_t queued() const { return outbound->size(); }
    // Blocks until a message arrives, so tests check queued() first. A closed queue fails the test
    // and yields an empty message, which lets the caller's own checks still run.
    WsMessage next_message() {
        auto message = runtime->block_on(outbound->recv());
        EXPECT_TRUE(message.has_value());
        return message ? std::move(*message) : WsMessage{};
    }
    std::string detail() const { return module->capability(*context).detail; }
    // Counts by prefix, so a request with a query string is included; each comparison adds 0 or 1.
    std::size_t requests_to(std::string_view path) const {
        std::size_t n = 0;
        for (const auto& r : docker.requests()) n += r.path.starts_with(path);
        return n;
    }
    bool containerd_ready() const { return containerd != nullptr && containerd->ready(); }
    static inline test::TempDir* containerd_dir = nullptr;
    static inline test::Containerd* containerd = nullptr;

    test::ScopedEnv env;
    test::TempDir dir;
    // Declared after `dir`, since the socket lives in that directory: members are built in this
    // order and destroyed in reverse.
    FakeDocker docker{dir.path() / "docker.sock"};
    std::unique_ptr<rt::Runtime> runtime = test::make_runtime(2);
    std::optional<OutboundReceiver> outbound;
    std::shared_ptr<const ModuleContext> context;
    std::shared_ptr<const CommandModule> module = make_registry_module();
};

TEST_F(RegistryModuleTest, TableCapabilityAndCommandsItDoesNotOwn) {
    EXPECT_EQ(module->name(), "registry");
    EXPECT_EQ(std::vector<std::string_view>(module->commands().begin(), module->commands().end()),
              (std::vector<std::string_view>{"cmd:registry_config", "cmd:stage_engine_image"}));
    const auto capability = module->capability(*context);
    EXPECT_EQ(capability.name, "registry");
    EXPECT_TRUE(capability.available);
    EXPECT_EQ(capability.detail, "LAN image registry disabled");
    // Availability does not follow the switch. It is true in both positions and only the detail
    // text changes.
    gateway::lan_registry_set_enabled(true);
    EXPECT_TRUE(module->capability(*context).available);
    EXPECT_EQ(detail(), "LAN image registry enabled");

    // A command outside the module's table is answered with an error that names both the module
    // and the command.
    const auto foreign = run("cmd:host_led", bj::object{});
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().kind(), ModuleError::Kind::CapabilityUnavailable);
    EXPECT_EQ(foreign.error().text(), "capability unavailable: registry owns no command cmd:host_led");
}

TEST_F(RegistryModuleTest, PayloadsThatAreRefusedBeforeAnythingIsAsked) {
    // The switch accepts nothing but a JSON boolean: the string "true", the number 1, null, a
    // missing key and a payload that is not an object all fail alike. The image must be a string
    // with at least one character that is not white space.
    const std::pair<std::string_view, bj::value> cases[] = {
        {"cmd:registry_config", bj::object{{"enabled", "true"}}},
        {"cmd:registry_config", bj::object{{"enabled", nullptr}}},
        {"cmd:registry_config", bj::object{}},
        {"cmd:registry_config", bj::object{{"enabled", 1}}},
        {"cmd:registry_config", bj::value(true)},
        {"cmd:registry_config", nullptr},
        {"cmd:stage_engine_image", bj::object{{"image", "   "}}},
        {"cmd:stage_engine_image", bj::object{{"image", "\t\n "}}},
        {"cmd:stage_engine_image", bj::object{{"image", ""}}},
        {"cmd:stage_engine_image", bj::object{{"image", 7}}},
        {"cmd:stage_engine_image", bj::object{}},
        {"cmd:stage_engine_image", nullptr},
    };
    for (const auto& [command, payload] : cases) {
        SCOPED_TRACE(std::string(command) + " " + json::to_compact(payload));
        const auto refused = run(command, payload);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), ModuleError::Kind::BadPayload);
        const std::string_view want =
            command == "cmd:registry_config" ? "bad payload: enabled is required" : "bad payload: image is required";
        EXPECT_EQ(refused.error().text(), want);
    }
    // No request reached the fake Docker and nothing was queued, so the payload check comes before
    // any outside call.
    EXPECT_TRUE(docker.requests().empty());
    EXPECT_EQ(queued(), 0u);
}

TEST_F(RegistryModuleTest, DisablingIsUnconditionalAndSendsNothing) {
    // Neither socket exists, so the disable below can only succeed if it does not depend on Docker
    // or containerd.
    env.set("DOCKER_HOST", "unix://" + (dir.path() / "gone.sock").string());
    env.set("CRVN_CONTAINERD_SOCKET", (dir.path() / "gone-containerd.sock").string());
    gateway::lan_registry_set_enabled(true);
    EXPECT_EQ(outcome(run("cmd:registry_config", bj::object{{"enabled", false}})),
              R"({"enabled":false,"ready":false,"detail":"LAN image registry disabled"})");
    EXPECT_FALSE(gateway::lan_registry_enabled());
    EXPECT_EQ(detail(), "LAN image registry disabled");
    EXPECT_EQ(queued(), 0u);
}

TEST_F(RegistryModuleTest, EnablingNeedsDockerOnTheContainerdStore) {
    const std::string refusal = "error: Docker is not using the containerd image store";
    docker.set_driver_status(kClassicRows);
    EXPECT_EQ(outcome(run("cmd:registry_config", bj::object{{"enabled", true}})), refusal);
    // Refused after a single query; the module does not ask again within one command.
    EXPECT_EQ(requests_to("/info"), 1u);

    // A failed request, and a snapshotter named only as a prefix.
    docker.set_reply("/info", FakeDockerReply{500, "application/json", R"({"message":"boom"})"});
    EXPECT_EQ(outcome(run("cmd:registry_config", bj::object{{"enabled", true}})), refusal);
    docker.set_reply("/info", FakeDockerReply{200, "application/json",
                                              R"({"DriverStatus":[["driver-type","io.containerd.snapshotter"]]})"});
    EXPECT_EQ(outcome(run("cmd:registry_config", bj::object{{"enabled", true}})), refusal);

    // An unreachable Docker gives the same refusal as a wrong storage driver, so the text alone
    // does not tell the two apart.
    env.set("DOCKER_HOST", "unix://" + (dir.path() / "gone.sock").string());
    EXPECT_EQ(outcome(run("cmd:registry_config", bj::object{{"enabled", true}})), refusal);

    EXPECT_FALSE(gateway::lan_registry_enabled());
    EXPECT_EQ(detail(), "LAN image registry disabled");
    EXPECT_EQ(queued(), 0u);
}

TEST_F(RegistryModuleTest, EnablingWithReadableContainerdTurnsTheRegistryOnAndSendsTheImages) {
    // Fails here with a plain cause if the suite's containerd did not start, rather than later on
    // a puzzling reply.
    ASSERT_TRUE(containerd_ready());
    docker.set_driver_status(kSnapshotterRows);
    EXPECT_EQ(outcome(run("cmd:registry_config", bj::object{{"enabled", true}})), kReadable);
    EXPECT_TRUE(gateway::lan_registry_enabled());
    EXPECT_EQ(detail(), "LAN image registry enabled");
    // One enable queues exactly one event. Taking it below empties the queue, so the count of 0 at
    // the end belongs to the failed second enable.
    ASSERT_EQ(queued(), 1u);
    const WsMessage event = next_message();
    EXPECT_EQ(event.type, gateway::kImagesEventType);
    EXPECT_EQ(json::to_compact(event.payload),
              R"({"nodeId":"node-r","images":[)"
              R"({"ref":"busybox:1.36","imageId":"sha256:aa","sizeBytes":5,"manifestDigest":"sha256:d1"}]})");

    // A later enable that fails leaves the registry on.
    docker.set_driver_status(kClassicRows);
    EXPECT_EQ(outcome(run("cmd:registry_config", bj::object{{"enabled", true}})),
              "error: Docker is not using the containerd image store");
    EXPECT_TRUE(gateway::lan_registry_enabled());
    EXPECT_EQ(detail(), "LAN image registry enabled");
    EXPECT_EQ(queued(), 0u);
}

TEST_F(RegistryModuleTest, ContainerdThatCannotBeReadLeavesTheSwitchOff) {
    docker.set_driver_status(kSnapshotterRows);
    // Builds a fresh module for each list of sockets, with a budget of 300 ms so that the silent
    // socket costs the test little time. Docker reports the containerd store throughout, so each
    // failure here comes from the containerd step.
    const auto enable = [&](std::vector<std::filesystem::path> candidates) {
        auto m = make_registry_module(
            gateway::ContainerdConnectOptions{std::move(candidates), std::chrono::milliseconds(300)});
        return outcome(run(*m, "cmd:registry_config", bj::object{{"enabled", true}}));
    };
    EXPECT_EQ(enable({dir.path() / "absent.sock"}), "error: containerd socket not found");
    EXPECT_FALSE(gateway::lan_registry_enabled());

    // The missing candidate is passed over and the error names the one that exists but refuses.
    // With only missing candidates, as above, the text is "containerd socket not found".
    const auto refused = dir.path() / "refused.sock";
    ASSERT_TRUE(test::refusing_unix_socket(refused));
    EXPECT_EQ(enable({dir.path() / "absent.sock", refused}),
              "error: containerd socket unavailable (" + refused.string() + ": Connection refused (os error 111))");

    // A containerd that takes the connection and never answers is given up on
    // within the budget instead of holding the command.
    SilentSocket silent(dir.path() / "silent.sock");
    ASSERT_TRUE(silent.ok());
    const std::string wedged = enable({dir.path() / "silent.sock"});
    // Only the beginning is fixed, since the rest is the transport's own wording. The text names
    // the namespace, so the failure came after a socket had been chosen.
    EXPECT_TRUE(wedged.starts_with("error: containerd namespace moby: containerd service unavailable: ")) << wedged;

    EXPECT_FALSE(gateway::lan_registry_enabled());
    EXPECT_EQ(detail(), "LAN image registry disabled");
    EXPECT_EQ(queued(), 0u);
}

TEST_F(RegistryModuleTest, StagingAnImagePullsItWithoutCredentialsAndSendsTheImages) {
    FakeDockerPull pull;
    pull.image = {.id = "sha256:bb", .repo_tags = std::vector<std::string>{"team/app:v2"}, .size = 9};
    // Pulls are registered under the full name the module has to ask for: "team/app:v2" gains
    // "docker.io/", and a bare "app" gains "docker.io/library/".
    docker.add_pull("docker.io/team/app:v2", pull);
    FakeDockerPull pinned;
    // An image pulled by digest has no tag, so its list of tags is present but empty.
    pinned.image = {.id = "sha256:cc", .repo_tags = std::vector<std::string>{}};
    docker.add_pull("docker.io/library/app@sha256:0123", pinned);

    EXPECT_EQ(outcome(run("cmd:stage_engine_image", bj::object{{"image", "team/app:v2"}})), R"({"ok":true})");
    ASSERT_EQ(queued(), 1u);
    const WsMessage event = next_message();
    EXPECT_EQ(event.type, gateway::kImagesEventType);
    // The image just staged comes last, after the busybox image of the set-up. It has no repo
    // digest, so "manifestDigest" is left out instead of being sent empty.
    EXPECT_EQ(json::to_compact(event.payload.at("images").as_array().back()),
              R"({"ref":"team/app:v2","imageId":"sha256:bb","sizeBytes":9})");

    EXPECT_EQ(outcome(run("cmd:stage_engine_image", bj::object{{"image", "app@sha256:0123"}})), R"({"ok":true})");
    // The first event was already taken, so this one belongs to the pinned pull: staging sends the
    // images even when the new one has no tag.
    EXPECT_EQ(queued(), 1u);

    std::vector<std::string> pulls;
    for (const auto& r : docker.requests()) {
        if (!r.path.starts_with("/images/create")) continue;
        pulls.push_back(r.path);
        // Checked on every pull request: the header must be absent, not just empty.
        EXPECT_FALSE(r.header("x-registry-auth").has_value());
    }
    // A tag travels in its own parameter, while a digest stays inside fromImage, with "@" and ":"
    // escaped as %40 and %3A, and leaves `tag` empty.
    EXPECT_EQ(pulls,
              (std::vector<std::string>{"/images/create?fromImage=docker.io%2Fteam%2Fapp&tag=v2",
                                        "/images/create?fromImage=docker.io%2Flibrary%2Fapp%40sha256%3A0123&tag="}));
}

TEST_F(RegistryModuleTest, StagingFailuresNameTheImageAsReceived) {
    FakeDockerPull failing;
    // Docker reports a failed pull inside the progress stream. The error in the second item has to
    // end the pull; if reading went on, the third item's text could replace it.
    failing.items = {R"({"status":"Pulling fs layer","id":"a1"})",
                     R"({"errorDetail":{"message":"manifest unknown"},"error":"manifest unknown"})",
                     R"({"error":"never read"})"};
    docker.add_pull("docker.io/library/app:v1", failing);
    const auto failed = run("cmd:stage_engine_image", bj::object{{"image", "app:v1"}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ModuleError::Kind::Failed);
    EXPECT_EQ(failed.error().text(), "pull app:v1: manifest unknown");

    // The text is taken untrimmed, and a refused request is a pull failure too.
    const auto unknown = run("cmd:stage_engine_image", bj::object{{"image", " nope "}});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), ModuleError::Kind::Failed);
    // The two spaces before "nope" are one from the message and one from the image text itself.
    EXPECT_TRUE(unknown.error().text().starts_with("pull  nope : ")) << unknown.error().text();
    EXPECT_EQ(queued(), 0u);

    // Without a Docker to talk to, the kind changes from Failed to CapabilityUnavailable, and the
    // image is not named.
    env.set("DOCKER_HOST", "unix://" + (dir.path() / "gone.sock").string());
    const auto no_docker = run("cmd:stage_engine_image", bj::object{{"image", "app:v1"}});
    ASSERT_FALSE(no_docker);
    EXPECT_EQ(no_docker.error().kind(), ModuleError::Kind::CapabilityUnavailable);
    EXPECT_TRUE(no_docker.error().text().starts_with("capability unavailable: docker: docker socket unavailable: "))
        << no_docker.error().text();
    EXPECT_EQ(queued(), 0u);
}

}  // namespace
}  // namespace corvane::registry
