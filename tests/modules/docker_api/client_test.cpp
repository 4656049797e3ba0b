/*
 * Exercises a Docker API client end to end: version negotiation, decoding, container lifecycle
 * calls, log streaming, error reporting and the choice of daemon address. Most tests share a
 * fixture in which a fake daemon on a Unix socket serves prepared objects or scripted replies, and
 * a blocking helper runs the client's coroutines. Besides the returned values, many tests read the
 * fake's list of recorded requests to prove what was sent, or that nothing was. The request list
 * grows over a whole test, so counts are taken relative to an earlier size or over the full run.
 * The fixture-free tests at the end open clients directly, from an address or from DOCKER_HOST.
 */
#include "modules/docker_api/client.h"

#include <gtest/gtest.h>

#include <memory>

#include <fmt/format.h>

#include "fixtures/fake_docker.h"
#include "fixtures/http_server.h"
#include "fixtures/runtime.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"

namespace corvane::docker_api {
namespace {

using test::FakeDockerContainer;
using test::FakeDocker;
using test::FakeDockerImage;
using test::FakeDockerReply;

class DockerClientTest : public testing::Test {
protected:
    // The socket file lives in dir, so dir must be declared before fake: it is then created first
    // and removed last.
    test::TempDir dir;
    FakeDocker fake{dir.path() / "docker.sock"};
    std::unique_ptr<rt::Runtime> runtime = test::make_runtime(2);

    // Each call opens a separate client with its own negotiation. Only the deadline test passes a
    // shorter timeout.
    SharedDockerClient client(std::chrono::milliseconds timeout = kDockerRequestTimeout) {
        auto c = DockerEngineClient::open_blocking(fake.address(), timeout);
        // A fatal ASSERT would not compile here, as gtest allows it only in functions returning
        // void.
        EXPECT_TRUE(c.has_value());
        return *c;
    }
    template <class T>
    T run(boost::asio::awaitable<T> a) {
        // The awaitable is lazy, so nothing is sent before block_on drives it. In calls such as
        // run(client()->info()) the temporary client stays alive until the full expression ends,
        // which covers the whole run.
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
    // The rows cover a daemon below, at and above the client's ceiling of 1.45, then one that
    // sends no version header. With 1.47 the client stays at 1.45, and the versioned target
    // checked below must show the same number.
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
    // Adding the bool counts the matches. The calls to ping() go to a versioned path and do not
    // match "/_ping", so the four clients leave exactly four negotiation pings.
    for (const auto& r : fake.requests()) pings += r.target == "/_ping";
    EXPECT_EQ(pings, 4u);
}

TEST_F(DockerClientTest, FallsBackToVersionEndpointWithoutHeader) {
    fake.set_max_api_version(std::nullopt);
    // The scripted 1.40 is lower than the client's own maximum, so seeing it afterwards proves
    // that the body of /version was read.
    fake.set_reply("/version", FakeDockerReply{200, "application/json", R"({"ApiVersion":"1.40"})"});
    auto docker = client();
    ASSERT_TRUE(run(docker->info()).has_value());
    EXPECT_EQ(docker->negotiated_version()->to_string(), "1.40");
}

TEST_F(DockerClientTest, DecodesTheFiveAnswers) {
    // Port 9000 is not published, so its public port must stay empty and not become 0. The
    // networks are listed out of alphabetical order to show that decoding keeps the document's
    // order.
    fake.add_container({.id = "aa11",
                        .names = {"/recipe-x"},
                        .labels = {{"k", "v"}},
                        .ports = {{"0.0.0.0", 8000, 30001, "tcp"}, {"", 9000, std::nullopt, "tcp"}},
                        .networks = {{"zeta", "10.0.0.5"}, {"alpha", ""}},
                        .ip_address = "172.17.0.2"});
    // Not running, so it is left out of list_containers(false) and counted by
    // list_containers(true): 1 against 2.
    fake.add_container({.id = "bb22", .names = {"/stopped"}, .running = false});
    fake.add_image({.id = "sha256:1",
                    .repo_tags = std::vector<std::string>{"a:1", "<none>:<none>"},
                    .repo_digests = {"a@sha256:d"},
                    .size = 42});
    // A missing tag list reads as an empty vector, so callers can loop over it without a check.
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
    // driver_status is a list of rows; front().back() takes the last cell of the first row, the
    // value that goes with "driver-type".
    EXPECT_EQ(info->driver_status->front().back(), "io.containerd.snapshotter.v1");
}

// Whatever Docker answers, the caller gets a value with a text, never a crash.
TEST_F(DockerClientTest, ErrorsAndGarbageAreFailures) {
    struct Case {
        std::string name;
        FakeDockerReply reply;
        std::string text;
    };
    // The texts are matched as substrings, so a row can name only the part that matters. The first
    // two fail on the status, the next four while decoding JSON (70000 is beyond a 16-bit port),
    // and the last two while reading HTTP: one has no status line, the other declares 50 body
    // bytes and sends 2.
    const std::vector<Case> cases{
        {"error status",
         {500, "application/json", R"({"message":"boom"})"},
         "Docker responded with status code 500: boom"},
        {"error without json", {404, "text/plain", "nope"}, "Docker responded with status code 404"},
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
        // Replies are keyed by path and query without the version prefix, so this matches
        // list_containers(true) only.
        fake.set_reply("/containers/json?all=1", c.reply);
        auto result = run(client()->list_containers(true));
        ASSERT_FALSE(result.has_value());
        EXPECT_NE(result.error().text.find(c.text), std::string::npos) << result.error().text;
    }
}

// The caller branches on the status and the engine's own words; the text
// never ends in a dangling ": " when the body has no message.
TEST_F(DockerClientTest, AnErrorKeepsItsStatusAndTheEnginesMessage) {
    // Here text is compared whole, not as a substring, so a stray ": " at its end would fail the
    // test. The status and message are checked as separate fields.
    struct Case {
        std::string name;
        FakeDockerReply reply;
        std::string text;
        std::uint16_t status;
        std::string message;
    };
    // Just the first body has a usable message, so only there does the text go on after the status
    // code. An absent, non-JSON, message-less or empty-message body leaves message empty. A 304
    // counts as an error too, although it is not in the 4xx or 5xx range.
    const std::vector<Case> cases{
        {"json message",
         {409, "application/json", R"({"message":"in use"})"},
         "Docker responded with status code 409: in use",
         409,
         "in use"},
        {"bodiless", {304, "", ""}, "Docker responded with status code 304", 304, ""},
        {"not json", {500, "text/plain", "oops"}, "Docker responded with status code 500", 500, ""},
        {"json without message",
         {500, "application/json", R"({"error":"x"})"},
         "Docker responded with status code 500",
         500,
         ""},
        {"empty message",
         {500, "application/json", R"({"message":""})"},
         "Docker responded with status code 500",
         500,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.set_reply("/info", c.reply);
        auto result = run(client()->info());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text, c.text);
        EXPECT_EQ(result.error().status, c.status);
        EXPECT_EQ(result.error().message, c.message);
    }
    // Not an answer at all: no status.
    fake.set_reply("/info", FakeDockerReply{.raw = "garbage\r\n\r\n"});
    auto broken = run(client()->info());
    ASSERT_FALSE(broken.has_value());
    // Zero cannot be a real HTTP status, so callers can tell a broken exchange from a refusal by
    // the daemon.
    EXPECT_EQ(broken.error().status, 0);
}

// Paths take ids and names alike; anything outside Docker's name alphabet
// could lead to another endpoint, so it never reaches a request.
TEST_F(DockerClientTest, ContainerPathSegmentsOutsideDockersAlphabetSendNothing) {
    // A segment starts with a letter or digit; after that underscore, dot and hyphen are accepted
    // as well.
    for (std::string_view good : {"recipe-x", "a", "A_b.c-1", "0123abcdef"})
        EXPECT_TRUE(is_container_path_segment(good)) << good;
    auto docker = client();
    // The empty string and a leading "-", "." or "_" are refused, which also stops "..". Slash,
    // "?", "#" and "%" would change how the path is read, and bytes outside ASCII are refused too.
    // The last entry needs its explicit length of 3: built from the literal alone it would end at
    // the null byte and become "a", which is valid.
    for (std::string bad : std::vector<std::string>{"", "-x", ".x", "_x", "a/b", "..", "../../info", "a?b", "a b",
                                                    "a%2fb", "a#b", "caf\xc3\xa9", std::string("a\0b", 3)}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(is_container_path_segment(bad));
        // This client has sent nothing yet, so an unchanged count also shows that the check comes
        // before version negotiation, not just before the call itself.
        const std::size_t before = fake.requests().size();
        EXPECT_FALSE(run(docker->inspect_container(bad)).has_value());
        EXPECT_FALSE(run(docker->start_container(bad)).has_value());
        EXPECT_FALSE(run(docker->stop_container(bad)).has_value());
        EXPECT_FALSE(run(docker->remove_container(bad, true)).has_value());
        // The name travels in the query here, not in the path, yet it must pass the same check.
        EXPECT_FALSE(run(docker->create_container(bad, "{}")).has_value());
        // An empty expected from the callback means the bytes were accepted; an error value would
        // carry a text.
        auto logs = run(docker->container_logs(
            bad, {}, [](LogStream, std::string_view) { return std::expected<void, std::string>{}; }));
        ASSERT_FALSE(logs.has_value());
        EXPECT_NE(logs.error().text.find("invalid container identifier"), std::string::npos) << logs.error().text;
        EXPECT_EQ(fake.requests().size(), before);
    }
}

TEST_F(DockerClientTest, QueriesAreEncodedAndBodiesSentAsJson) {
    // The fake creates containers only from images it knows; the "nope:1" case at the end of this
    // test relies on that.
    fake.add_image({.id = "sha256:1", .repo_tags = std::vector<std::string>{"busybox:1"}});
    auto docker = client();
    auto created = run(docker->create_container("recipe-x", R"({"Image":"busybox:1"})"));
    ASSERT_TRUE(created.has_value()) << created.error().text;
    // Taken as a copy, since back() refers to a different request after the next call. Its path
    // field leaves out the version prefix but keeps the query.
    const auto create = fake.requests().back();
    EXPECT_EQ(create.method, "POST");
    EXPECT_EQ(create.path, "/containers/create?name=recipe-x");
    EXPECT_EQ(create.body, R"({"Image":"busybox:1"})");
    ASSERT_TRUE(run(docker->start_container("recipe-x")).has_value());
    // Started by name and stopped by the returned id: both forms address the same container.
    ASSERT_TRUE(run(docker->stop_container(created->id, std::chrono::seconds(5))).has_value());
    EXPECT_EQ(fake.requests().back().path, "/containers/" + created->id + "/stop?t=5");
    // Stopping a stopped container: a bodiless 304.
    auto again = run(docker->stop_container(created->id));
    // The 304 comes back as a failure, so a caller that is content with an already stopped
    // container must check for status 404 or 304 itself.
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().text, "Docker responded with status code 304");
    // Without a timeout argument the t parameter is left out altogether, not sent as 0.
    EXPECT_EQ(fake.requests().back().path, "/containers/" + created->id + "/stop");
    ASSERT_TRUE(run(docker->remove_container(created->id, true)).has_value());
    EXPECT_EQ(fake.requests().back().method, "DELETE");
    // All three flags are written out even when false, in this fixed order.
    EXPECT_EQ(fake.requests().back().path, "/containers/" + created->id + "?force=true&v=false&link=false");
    EXPECT_FALSE(fake.container(created->id).has_value());

    // Both keys and values need encoding: the space in the key "a b" becomes %20, not "+", and the
    // value "&=" becomes %26%3D. Left as they are, those two characters would split the query into
    // extra parameters.
    DockerRequest request{.path = "/events", .query = {{"filters", R"({"type":["container"]})"}, {"a b", "&="}}};
    // The reply is registered under the encoded form, so getting "ok" back proves the encoding
    // character by character.
    fake.set_reply(R"(/events?filters=%7B%22type%22%3A%5B%22container%22%5D%7D&a%20b=%26%3D)",
                   {200, "text/plain", "ok"});
    auto events = run(docker->docker_api_request(std::move(request)));
    ASSERT_TRUE(events.has_value()) << events.error().text;
    EXPECT_EQ(*events, "ok");

    auto missing = run(docker->create_container("recipe-y", R"({"Image":"nope:1"})"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text, "Docker responded with status code 404: No such image: nope:1");
    EXPECT_EQ(missing.error().message, "No such image: nope:1");
}

TEST_F(DockerClientTest, InspectionTellsStateConfigAndDevicesApart) {
    // Every field is given a value that differs from the third container's, so a field that was
    // not decoded would show. The nested braces of device_ids stand for one device request holding
    // two ids.
    fake.add_container({.id = "aa11",
                        .names = {"/recipe-a"},
                        .running = false,
                        .exit_code = 137,
                        .oom_killed = true,
                        .health = "unhealthy",
                        .entrypoint = {"/bin/sh", "-c"},
                        .cmd = {"serve", "--port", "8000"},
                        .tty = true,
                        .device_ids = {{"0", "3"}}});
    // With both sections absent, state and config must come back empty, not as default-filled
    // structures that would look like a stopped container.
    fake.add_container({.id = "bb22", .names = {"/recipe-b"}, .has_state = false, .has_config = false});
    fake.add_container({.id = "cc33", .names = {"/recipe-c"}});
    auto docker = client();

    auto a = run(docker->inspect_container("aa11"));
    ASSERT_TRUE(a.has_value()) << a.error().text;
    ASSERT_TRUE(a->state.has_value());
    EXPECT_FALSE(a->state->running);
    EXPECT_EQ(a->state->exit_code, 137);
    EXPECT_TRUE(a->state->oom_killed);
    EXPECT_EQ(a->state->status, "exited");
    EXPECT_EQ(a->state->health_status, "unhealthy");
    ASSERT_TRUE(a->config.has_value());
    EXPECT_EQ(a->config->entrypoint, (std::vector<std::string>{"/bin/sh", "-c"}));
    EXPECT_EQ(a->config->cmd, (std::vector<std::string>{"serve", "--port", "8000"}));
    EXPECT_TRUE(a->config->tty);
    ASSERT_EQ(a->device_requests.size(), 1u);
    EXPECT_EQ(a->device_requests[0].device_ids, (std::vector<std::string>{"0", "3"}));

    auto b = run(docker->inspect_container("recipe-b"));  // by name
    ASSERT_TRUE(b.has_value()) << b.error().text;
    EXPECT_FALSE(b->state.has_value());
    EXPECT_FALSE(b->config.has_value());

    // Null entrypoint, command and device requests read as empty.
    auto c = run(docker->inspect_container("cc33"));
    ASSERT_TRUE(c.has_value()) << c.error().text;
    // Checked together up front, as the lines below dereference both.
    ASSERT_TRUE(c->state.has_value() && c->config.has_value());
    EXPECT_TRUE(c->state->running);
    // No health information is different from an unhealthy container, so the field stays empty.
    EXPECT_FALSE(c->state->health_status.has_value());
    EXPECT_TRUE(c->config->entrypoint.empty());
    EXPECT_TRUE(c->config->cmd.empty());
    EXPECT_TRUE(c->device_requests.empty());

    // These bodies go straight to the decoder, without the fake. A null or missing section is
    // acceptable, but a value of the wrong type fails the whole document: an exit code of "1" is
    // not converted to 1, nor is the device id 0 to "0".
    for (const auto& [name, body] : std::vector<std::pair<std::string, std::string>>{
             {"state of wrong type", R"({"Id":"x","State":[]})"},
             {"exit code as text", R"({"Id":"x","State":{"ExitCode":"1"}})"},
             {"entrypoint as number", R"({"Id":"x","Config":{"Entrypoint":5}})"},
             {"device ids of numbers", R"({"Id":"x","HostConfig":{"DeviceRequests":[{"DeviceIDs":[0]}]}})"}}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(decode_container_inspect(body).has_value());
    }
}

TEST_F(DockerClientTest, LogFramingFromContentTypeElseFromTheTty) {
    // Both containers hold the same frames, where 1 is stdout and 2 is stderr, so any difference
    // in the output comes from the framing. Without a TTY the client splits the frames by stream;
    // with one it gets a plain stream and reports it all as stdout, in the original order.
    const std::vector<std::pair<int, std::string>> frames{{1, "out one\n"}, {2, "err\n"}, {1, "out two\n"}};
    fake.add_container({.id = "aa11", .names = {"/recipe-plain"}, .log_frames = frames});
    fake.add_container({.id = "bb22", .names = {"/recipe-tty"}, .tty = true, .log_frames = frames});
    auto docker = client();
    ASSERT_TRUE(run(docker->ping()).has_value());  // the version is negotiated before counting
    for (const bool content_type : {false, true}) {
        // With the header off, the client has to learn the framing from the container's TTY
        // setting; with it on, the answer is enough.
        fake.set_log_content_type(content_type);
        for (const std::string id : {"aa11", "bb22"}) {
            SCOPED_TRACE(fmt::format("{} content type {}", id, content_type));
            std::string out, err;
            // Doubles as an index: the next request recorded sits at this position, which is how
            // the log request is found below.
            const std::size_t before = fake.requests().size();
            auto logs = run(
                docker->container_logs(id, LogOptions{.tail = "200"}, [&](LogStream stream, std::string_view bytes) {
                    (stream == LogStream::Stderr ? err : out).append(bytes);
                    return std::expected<void, std::string>{};
                }));
            ASSERT_TRUE(logs.has_value()) << logs.error().text;
            if (id == "aa11") {
                EXPECT_EQ(out, "out one\nout two\n");
                EXPECT_EQ(err, "err\n");
            } else {
                EXPECT_EQ(out, "out one\nerr\nout two\n");
                EXPECT_EQ(err, "");
            }
            const auto requests = fake.requests();
            // The log request comes first even when an inspection is needed, so the inspection is
            // the second entry. Only tail was set; the other parameters show their defaults.
            EXPECT_EQ(requests[before].path,
                      "/containers/" + id + "/logs?stdout=true&stderr=true&follow=false&timestamps=false&tail=200");
            // Inspected only when the answer does not name its framing.
            EXPECT_EQ(requests.size() - before, content_type ? 1u : 2u);
        }
    }
    auto gone = run(docker->container_logs(
        "nothere", {}, [](LogStream, std::string_view) { return std::expected<void, std::string>{}; }));
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().text, "Docker responded with status code 404: No such container: nothere");
    EXPECT_EQ(gone.error().status, 404);
}

TEST_F(DockerClientTest, RefusedByTooNewVersionWhenDaemonLiesAboutItsMaximum) {
    // /_ping claims 1.45 but the paths say otherwise: the daemon's refusal is
    // reported, not hidden.
    fake.set_handler([](const test::FakeDockerRequest& r) -> std::optional<FakeDockerReply> {
        // The unversioned ping does not match, so negotiation succeeds at 1.45 and the first
        // versioned request is the one refused. The client passes that 400 on and does not retry
        // with a lower version.
        if (r.version == "1.45")
            return FakeDockerReply{400, "application/json", R"({"message":"client version 1.45 is too new"})"};
        return std::nullopt;
    });
    auto result = run(client()->list_images());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, "Docker responded with status code 400: client version 1.45 is too new");
}

TEST_F(DockerClientTest, EveryWaitHasADeadline) {
    // The stall affects /info alone. Negotiation is answered as usual, and the 200 ms limit then
    // ends the wait, which keeps the test short.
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
    EXPECT_FALSE(DockerEngineClient::open_blocking("unix://").has_value());
    // The test starts no daemon at these addresses: opening a TCP client checks only the form of
    // the address, and host names and bracketed IPv6 are accepted.
    for (std::string_view good : {"tcp://127.0.0.1:2375", "tcp://docker.internal:2376", "tcp://[::1]:2375"}) {
        auto opened = DockerEngineClient::open_blocking(good);
        EXPECT_TRUE(opened.has_value()) << good;
    }
    auto v6 = DockerEngineClient::open_blocking("tcp://[::1]:2375");
    ASSERT_TRUE(v6.has_value());
    // The brackets only separate the IPv6 address from the port in the text, so the stored host is
    // without them.
    EXPECT_EQ((*v6)->address().host, "::1");
    EXPECT_EQ((*v6)->address().port, 2375);
    // The first three have an unsupported scheme and the last has none. The others start with tcp
    // but lack a port or host, use port 0 or one above 65535, or add a path or user name. A port
    // is required; no default is filled in.
    for (std::string_view bad :
         {"ssh://user@host", "npipe:////./pipe/docker_engine", "http://127.0.0.1:2375", "tcp://127.0.0.1",
          "tcp://127.0.0.1:", "tcp://127.0.0.1:0", "tcp://127.0.0.1:70000", "tcp://127.0.0.1:2375/path",
          "tcp://u@127.0.0.1:2375", "tcp://:2375", "/var/run/x.sock"}) {
        auto opened = DockerEngineClient::open_blocking(bad);
        ASSERT_FALSE(opened.has_value()) << bad;
        EXPECT_EQ(opened.error().text, fmt::format("unsupported Docker address {}", bad));
    }
}

// Any DOCKER_HOST is honoured: a form the client cannot serve is an error,
// never a silent swap for the default socket.
TEST(DockerClientOpen, DockerHostIsHonouredOrRefused) {
    test::ScopedEnv env;
    env.unset("DOCKER_HOST");
    EXPECT_EQ(docker_host_from_env(), "unix:///var/run/docker.sock");
    // A variable that is set but empty counts as unset and gives the default socket.
    env.set("DOCKER_HOST", "");
    EXPECT_EQ(docker_host_from_env(), "unix:///var/run/docker.sock");
    env.set("DOCKER_HOST", "ssh://me@host");
    // The value is returned unchanged even though the client cannot serve it; the refusal comes
    // only at connect.
    EXPECT_EQ(docker_host_from_env(), "ssh://me@host");
    auto refused = test::run(docker_client_connect());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text, "docker socket unavailable: unsupported Docker address ssh://me@host");

    test::TempDir dir;
    env.set("DOCKER_HOST", "unix://" + (dir.path() / "none.sock").string());
    auto absent = test::run(docker_client_connect());
    ASSERT_FALSE(absent.has_value());
    // Only the prefix is pinned, as the rest comes from the failure to find the socket.
    EXPECT_TRUE(absent.error().text.starts_with("docker socket unavailable: ")) << absent.error().text;

    // A plain TCP daemon is served through the same client.
    test::HttpServer daemon(test::Loopback::V4);
    // The header on the unversioned ping brings the client down to 1.41, so its own ping must go
    // to the second scripted path. The last recorded target below confirms this, which shows that
    // negotiation works over TCP as it does over a socket.
    daemon.script("/_ping", {.body = "OK", .headers = {{"Api-Version", "1.41"}}});
    daemon.script("/v1.41/_ping", {.body = "OK"});
    env.set("DOCKER_HOST", fmt::format("tcp://127.0.0.1:{}", daemon.port()));
    auto tcp = test::run(docker_client_connect());
    ASSERT_TRUE(tcp.has_value()) << tcp.error().text;
    auto pong = test::run((*tcp)->ping());
    ASSERT_TRUE(pong.has_value()) << pong.error().text;
    EXPECT_EQ(*pong, "OK");
    EXPECT_EQ(daemon.requests().back().target, "/v1.41/_ping");
}

TEST(DockerClientOpen, ARefusingSocketFailsTheRequest) {
    test::TempDir dir;
    const auto path = dir.path() / "stale.sock";
    { test::FakeDocker gone(path); }
    std::FILE* f = std::fopen(path.c_str(), "w");  // a leftover file where the socket was
    std::fclose(f);
    auto docker = DockerEngineClient::open_blocking("unix://" + path.string());
    // A regular file at the path is enough for opening, which does not connect. The ping then
    // fails with an error naming both the step and the path.
    ASSERT_TRUE(docker.has_value());
    auto result = test::run((*docker)->ping());
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().text.find("connect " + path.string()), std::string::npos) << result.error().text;
}

TEST(DockerApiVersion, Parsing) {
    EXPECT_EQ(parse_api_version("1.41"), (ApiVersion{1, 41}));
    // Ordering is by number, major part first: 1.9 is older than 1.41, though a string comparison
    // would say the opposite.
    EXPECT_LT(*parse_api_version("1.9"), *parse_api_version("1.41"));
    // Both parts must be present and made of digits only, so a sign, a "v" prefix or a trailing
    // dot is refused.
    for (std::string_view bad : {"", "1", "1.", ".1", "1.x", "+1.2", "1.+2", "v1.41"})
        EXPECT_FALSE(parse_api_version(bad).has_value()) << bad;
}

}  // namespace
}  // namespace corvane::docker_api
