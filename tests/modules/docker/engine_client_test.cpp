/*
 * Runs a Docker engine client against a fake daemon listening on a Unix socket in a temporary
 * directory. A test first loads the fake with containers, images or a scripted reply, then opens a
 * client, blocks on one of its coroutines and checks the returned value or error text; some tests
 * also read back the requests the fake recorded. The fake must be set up before the client's first
 * request, because that request also settles the API version. The tests at the end need no
 * fixture: they cover address parsing, a stale socket path and version parsing.
 */
#include "modules/docker/engine_client.h"

#include <gtest/gtest.h>

#include <memory>

#include "fixtures/fake_docker.h"
#include "fixtures/temp_dir.h"
#include "fixtures/runtime.h"

namespace corvane::docker {
namespace {

using test::FakeDockerContainer;
using test::FakeDocker;
using test::FakeDockerImage;
using test::FakeDockerReply;

class DockerClientTest : public testing::Test {
protected:
    // Declaration order matters: the socket lives inside dir, so fake must be built after dir and
    // destroyed before it. Members are destroyed in reverse order, so the runtime goes first.
    test::TempDir dir;
    FakeDocker fake{dir.path() / "docker.sock"};
    std::unique_ptr<rt::Runtime> runtime = test::make_runtime(2);

    SharedDockerClient client(std::chrono::milliseconds timeout = kDockerRequestTimeout) {
        auto c = DockerEngineClient::open_blocking(fake.address(), timeout);
        // EXPECT and not ASSERT, because gtest's fatal assertions can only be used in functions
        // that return void.
        EXPECT_TRUE(c.has_value());
        return *c;
    }
    template <class T>
    T run(boost::asio::awaitable<T> a) {
        // An Asio awaitable does nothing until it is run, so the request happens inside block_on.
        // A temporary client in the argument, as in run(client()->info()), lives until the full
        // expression ends and so outlasts its coroutine.
        return runtime->block_on(std::move(a));
    }
};

// Debian's dockerd 20.10 serves 1.41 and refuses newer paths: the client must
// come down to the daemon's maximum, but never ask above 1.45.
TEST_F(DockerClientTest, NegotiatesTheLowerOfItsAndTheDaemonsVersionOnce) {
    struct Case {
        std::optional<std::string> daemon;
        std::string used;
    };
    // A daemon at 1.41 pulls the client down to 1.41, while one at 1.47 is capped at the client's
    // own 1.45. Each round opens a new client, since a client keeps the version it has negotiated.
    for (const Case& c :
         {Case{"1.41", "1.41"}, Case{"1.45", "1.45"}, Case{"1.47", "1.45"}, Case{std::nullopt, "1.45"}}) {
        SCOPED_TRACE(c.daemon.value_or("no header"));
        fake.set_max_api_version(c.daemon);
        auto docker = client();
        ASSERT_TRUE(run(docker->ping()).has_value());
        auto listed = run(docker->list_containers(true));
        ASSERT_TRUE(listed.has_value()) << listed.error().text;
        EXPECT_EQ(docker->negotiated_version()->to_string(), c.used);
        EXPECT_EQ(fake.requests().back().target, "/v" + c.used + "/containers/json?all=1");
    }
    // One negotiation per client: ping + (version when no header) + two requests each.
    std::size_t pings = 0;
    // The fake keeps its requests across all four rounds. Only the unversioned path is counted, so
    // the explicit ping() calls, which carry a version prefix, add nothing: 4 clients give 4
    // pings.
    for (const auto& r : fake.requests()) pings += r.target == "/_ping";
    EXPECT_EQ(pings, 4u);
}

TEST_F(DockerClientTest, FallsBackToVersionEndpointWithoutHeader) {
    fake.set_max_api_version(std::nullopt);
    // 1.40 is below the client's 1.45 ceiling, so it can only have come from this body and not
    // from a default.
    fake.set_reply("/version", FakeDockerReply{200, "application/json", R"({"ApiVersion":"1.40"})"});
    auto docker = client();
    ASSERT_TRUE(run(docker->info()).has_value());
    EXPECT_EQ(docker->negotiated_version()->to_string(), "1.40");
}

TEST_F(DockerClientTest, DecodesTheFiveAnswers) {
    // The second port has no public side, and "zeta" stands before "alpha" so that a decoder that
    // sorted the networks would be caught.
    fake.add_container({.id = "aa11",
                        .names = {"/recipe-x"},
                        .labels = {{"k", "v"}},
                        .ports = {{"0.0.0.0", 8000, 30001, "tcp"}, {"", 9000, std::nullopt, "tcp"}},
                        .networks = {{"zeta", "10.0.0.5"}, {"alpha", ""}},
                        .ip_address = "172.17.0.2"});
    fake.add_container({.id = "bb22", .names = {"/stopped"}, .running = false});
    fake.add_image({.id = "sha256:1",
                    .repo_tags = std::vector<std::string>{"a:1", "<none>:<none>"},
                    .repo_digests = {"a@sha256:d"},
                    .size = 42});
    // An image without a tag list has to decode to an empty vector and not fail the whole listing.
    fake.add_image({.id = "sha256:2", .repo_tags = std::nullopt});
    fake.set_driver_status({{"driver-type", "io.containerd.snapshotter.v1"}});
    auto docker = client();

    EXPECT_EQ(*run(docker->ping()), "OK");
    auto running = run(docker->list_containers(false));
    ASSERT_TRUE(running.has_value());
    ASSERT_EQ(running->size(), 1u);
    EXPECT_EQ(running->front().names, std::vector<std::string>{"/recipe-x"});
    EXPECT_EQ(running->front().labels.at("k"), "v");
    ASSERT_EQ(running->front().ports.size(), 2u);
    EXPECT_EQ(running->front().ports[0].public_port, 30001);
    EXPECT_FALSE(running->front().ports[1].public_port.has_value());
    EXPECT_EQ(run(docker->list_containers(true))->size(), 2u);

    auto inspected = run(docker->inspect_container("aa11"));
    ASSERT_TRUE(inspected.has_value());
    ASSERT_EQ(inspected->networks.size(), 2u);
    EXPECT_EQ(inspected->networks[0].name, "zeta");  // document order, not sorted
    EXPECT_EQ(inspected->ip_address, "172.17.0.2");

    auto images = run(docker->list_images());
    ASSERT_TRUE(images.has_value());
    ASSERT_EQ(images->size(), 2u);
    EXPECT_TRUE((*images)[1].repo_tags.empty());
    EXPECT_EQ(named_image_tags(*images), std::vector<std::string>{"a:1"});

    auto info = run(docker->info());
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->driver_status->front().back(), "io.containerd.snapshotter.v1");
}

// Whatever Docker answers, the caller gets a value with a text, never a crash.
TEST_F(DockerClientTest, ErrorsAndGarbageAreFailures) {
    struct Case {
        std::string name;
        FakeDockerReply reply;
        std::string text;
    };
    // The rows go from HTTP statuses through JSON decoding down to broken HTTP. Port 70000 does
    // not fit in 16 bits, and the last reply promises 50 body bytes but delivers 2. Each text is
    // matched as a substring, so it need only hold the telling part.
    const std::vector<Case> cases{
        {"error status",
         {500, "application/json", R"({"message":"boom"})"},
         "Docker responded with status code 500: boom"},
        {"error without json", {404, "text/plain", "nope"}, "Docker responded with status code 404: nope"},
        {"not json", {200, "application/json", "<html>"}, "cannot decode container list: expected value"},
        {"wrong shape", {200, "application/json", R"({"Id":"x"})"}, "cannot decode container list: invalid type: map"},
        {"wrong member type",
         {200, "application/json", R"([{"Id":5}])"},
         "invalid type: integer `5`, expected a string"},
        {"bad port", {200, "application/json", R"([{"Id":"a","Ports":[{"PublicPort":70000}]}])"}, "invalid value"},
        {"not http", {.raw = "garbage\r\n\r\n"}, "read response"},
        {"cut short", {.raw = "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n[]"}, "read response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The key carries the query but no version prefix, so it matches whatever version was
        // negotiated.
        fake.set_reply("/containers/json?all=1", c.reply);
        auto result = run(client()->list_containers(true));
        ASSERT_FALSE(result.has_value());
        EXPECT_NE(result.error().text.find(c.text), std::string::npos) << result.error().text;
    }
}

TEST_F(DockerClientTest, RefusedByTooNewVersionWhenDaemonLiesAboutItsMaximum) {
    // /_ping claims 1.45 but the paths say otherwise: the daemon's refusal is
    // reported, not hidden.
    fake.set_handler([](const test::FakeDockerRequest& r) -> std::optional<FakeDockerReply> {
        if (r.version == "1.45")
            return FakeDockerReply{400, "application/json", R"({"message":"client version 1.45 is too new"})"};
        // An empty result hands the request back to the fake's normal answers, so the unversioned
        // ping still succeeds and negotiation settles on 1.45.
        return std::nullopt;
    });
    auto result = run(client()->list_images());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, "Docker responded with status code 400: client version 1.45 is too new");
}

TEST_F(DockerClientTest, EveryWaitHasADeadline) {
    // Only /info stalls, so negotiation completes and the wait for the answer is what runs out,
    // after 200 ms instead of the default timeout.
    fake.set_reply("/info", FakeDockerReply{.stall = true});
    auto result = run(client(std::chrono::milliseconds(200))->info());
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().text.find("timed out"), std::string::npos) << result.error().text;
}

TEST(DockerClientOpen, AddressForms) {
    test::TempDir dir;
    auto missing = DockerEngineClient::open_blocking("unix://" + (dir.path() / "none.sock").string());
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().text.find("No such file or directory"), std::string::npos);
    EXPECT_FALSE(DockerEngineClient::open_blocking("tcp://127.0.0.1:2375").has_value());
    EXPECT_FALSE(DockerEngineClient::open_blocking("unix://").has_value());
}

TEST(DockerClientOpen, ARefusingSocketFailsTheRequest) {
    test::TempDir dir;
    const auto path = dir.path() / "stale.sock";
    { test::FakeDocker gone(path); }
    std::FILE* f = std::fopen(path.c_str(), "w");  // a leftover file where the socket was
    std::fclose(f);
    auto docker = DockerEngineClient::open_blocking("unix://" + path.string());
    // Opening succeeds because the path exists; the connection is made only by the first request,
    // which is where the failure shows.
    ASSERT_TRUE(docker.has_value());
    auto result = test::run((*docker)->ping());
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().text.find("connect " + path.string()), std::string::npos) << result.error().text;
}

TEST(DockerApiVersion, Parsing) {
    EXPECT_EQ(parse_api_version("1.41"), (ApiVersion{1, 41}));
    // Parts compare as numbers: 9 < 41, although as text "1.9" sorts after "1.41".
    EXPECT_LT(*parse_api_version("1.9"), *parse_api_version("1.41"));
    for (std::string_view bad : {"", "1", "1.", ".1", "1.x", "+1.2", "1.+2", "v1.41"})
        EXPECT_FALSE(parse_api_version(bad).has_value()) << bad;
}

}  // namespace
}  // namespace corvane::docker
