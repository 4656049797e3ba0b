// The docker command module against the fake Docker API, loopback HTTP
// servers and real children; every wait and limit runs on a manual clock.
#include "modules/docker/docker_module.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <sstream>
#include <thread>

#include "fixtures/fake_docker.h"
#include "fixtures/http_server.h"
#include "fixtures/runtime.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_pki.h"
#include "fixtures/tls_http_server.h"
#include "framework/outbound.h"
#include "modules/engines/container_registry.h"
#include "modules/engines/docker_engine_runtime.h"
#include "modules/engines/engine_tables.h"
#include "modules/engines/process_workloads.h"
#include "rt/clock.h"
#include "rt/task.h"

namespace corvane::docker {
namespace {

namespace bj = boost::json;
using test::FakeDocker;
using test::FakeDockerContainer;
using test::FakeDockerReply;
using test::HttpServer;

// Never moves the clock while the command runs.
constexpr std::size_t kQuiet = 1000;

// Builds an engine error answer. The message goes through the JSON serializer, so quotes in it are
// escaped: refusal(409, "conflict: in use") has the body {"message":"conflict: in use"}. It is
// shared because the fake container holds its scripted replies by pointer.
std::shared_ptr<FakeDockerReply> refusal(unsigned status, std::string message) {
    return std::make_shared<FakeDockerReply>(FakeDockerReply{
        status, "application/json", fmt::format(R"({{"message":{}}})", bj::serialize(bj::value(message)))});
}

// Parsing never fails: blank pieces are dropped and anything else becomes an entry. An entry
// without a port admits its host on any port, as the target checks in the next test show.
TEST(DockerAllowList, PiecesBecomeHostsAndPorts) {
    struct Case {
        std::string_view value;
        std::vector<docker_api::HttpForwardAllowEntry> want;
    };
    const std::vector<Case> cases{
        {"", {}},
        {" , ,", {}},
        {"10.0.0.5:8080, api.lan", {{"10.0.0.5", 8080}, {"api.lan", std::nullopt}}},
        {"[::1]:9000", {{"::1", 9000}}},
        {"[::1]", {{"::1", std::nullopt}}},
        {"[::1]:x", {{"::1", std::nullopt}}},
        {"[fd00::2]:70000", {{"fd00::2", std::nullopt}}},
        {"fd00::1", {{"fd00::1", std::nullopt}}},
        {"host:99999", {{"host:99999", std::nullopt}}},
        {"Upper.Lan", {{"Upper.Lan", std::nullopt}}},
    };
    for (const Case& c : cases) EXPECT_EQ(docker_api::parse_http_forward_allowed_hosts(c.value), c.want) << c.value;
}

TEST(DockerForwardTarget, AdmitsLoopbackAndTheListRefusesLinkLocal) {
    const std::vector<docker_api::HttpForwardAllowEntry> listed{
        {"169.254.169.254", std::nullopt},  {"fe80::1", std::nullopt},   {"10.0.0.5", 8080},
        {"::ffff:127.0.0.1", std::nullopt}, {"Upper.Lan", std::nullopt}, {"10.0.0.6", std::nullopt}};
    const std::string linklocal4 = "http_forward: link-local address 169.254.169.254 is never an allowed target";
    struct Case {
        std::string url;
        std::optional<std::string> refusal;
        std::vector<docker_api::HttpForwardAllowEntry> allowed;
    };
    const std::vector<Case> cases{
        {"http://127.0.0.1:9/x", std::nullopt, {}},
        {"http://127.9.9.9/", std::nullopt, {}},
        {"http://[::1]:8080/", std::nullopt, {}},
        {"https://LOCALHOST/a", std::nullopt, {}},
        {"http://169.254.169.254/latest", linklocal4, listed},
        {"http://[fe80::1]/", "http_forward: link-local address fe80::1 is never an allowed target", listed},
        {"ftp://127.0.0.1/", "http_forward: scheme ftp is not allowed (http/https only)", {}},
        {"http://[::ffff:127.0.0.1]/",
         "http_forward: host ::ffff:127.0.0.1 is not allowed — add it to CRVN_HTTP_FORWARD_ALLOWED_HOSTS (host or "
         "host:port)",
         {}},
        {"http://[::ffff:127.0.0.1]/", std::nullopt, listed},
        {"http://10.0.0.5:8080/", std::nullopt, listed},
        {"http://10.0.0.5/",
         "http_forward: host 10.0.0.5 is not allowed — add it to CRVN_HTTP_FORWARD_ALLOWED_HOSTS (host or host:port)",
         listed},
        {"http://10.0.0.6/", std::nullopt, listed},
        {"http://10.0.0.6:81/", std::nullopt, listed},
        {"http://upper.lan/",
         "http_forward: host upper.lan is not allowed — add it to CRVN_HTTP_FORWARD_ALLOWED_HOSTS (host or host:port)",
         listed},
        {"http:///path", "http_forward: URL has no host", {}},
    };
    for (const Case& c : cases) {
        auto checked = http_forward_target_check(c.url, c.allowed);
        if (c.refusal) {
            ASSERT_FALSE(checked.has_value()) << c.url;
            EXPECT_EQ(checked.error(), *c.refusal) << c.url;
        } else {
            EXPECT_TRUE(checked.has_value()) << c.url << ": " << (checked ? "" : checked.error());
        }
    }
    // The URL parser's own message follows the prefix, so only the part the module writes is
    // compared.
    auto bad = http_forward_target_check("not a url", {});
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().starts_with("http_forward: invalid URL not a url: ")) << bad.error();
}

// launch_create_body() is called directly, so no engine is needed. Its second argument is the
// address that published ports bind to, its third the configured network, if there is one.
TEST(DockerLaunchBody, NetworkingDecidesPortsButNeverTheGpus) {
    // Chosen to show what passes through as given: the GPU ids come out as the strings "0" and
    // "-2" with no range check, and the command is split at runs of blanks into "serve" and "--x".
    LaunchPayload launch{.image = "img:1",
                         .name = "n",
                         .gpu_ids = std::vector<std::int64_t>{0, -2},
                         .ports = std::map<std::string, std::int64_t>{{"8000/tcp", 18000}},
                         .env = std::map<std::string, std::string>{{"A", "b c"}},
                         .command = "  serve   --x ",
                         .network_mode = "bridge"};
    // Without a configured network, "bridge" writes no NetworkMode at all, which leaves the engine
    // on its default network.
    const bj::value bridge = bj::parse(launch_create_body(launch, "127.0.0.1", std::nullopt));
    EXPECT_EQ(bj::serialize(bridge),
              R"({"Image":"img:1","Env":["A=b c"],"Cmd":["serve","--x"],"ExposedPorts":{"8000/tcp":{}},)"
              R"("HostConfig":{"PortBindings":{"8000/tcp":[{"HostIp":"127.0.0.1","HostPort":"18000"}]},)"
              R"("DeviceRequests":[{"Driver":"","Count":0,"DeviceIDs":["0","-2"],"Capabilities":[["gpu"]],)"
              R"("Options":{}}]}})");
    // A configured network takes the place of "bridge".
    const bj::value backend = bj::parse(launch_create_body(launch, "127.0.0.1", std::string("backend")));
    EXPECT_EQ(backend.at("HostConfig").at("NetworkMode"), "backend");

    // Host mode wins over the configured network. A container on the host's network has no ports
    // to publish, so both port members vanish although `ports` is still set; the GPU request
    // stays.
    launch.network_mode = "host";
    const bj::value host = bj::parse(launch_create_body(launch, "127.0.0.1", std::string("backend")));
    EXPECT_FALSE(host.as_object().contains("ExposedPorts"));
    EXPECT_FALSE(host.at("HostConfig").as_object().contains("PortBindings"));
    EXPECT_EQ(host.at("HostConfig").at("NetworkMode"), "host");
    EXPECT_EQ(host.at("HostConfig").at("DeviceRequests").at(0).at("DeviceIDs").as_array().size(), 2u);

    launch.command = "   ";
    // Absent options leave their members out of the body instead of writing them empty.
    launch.gpu_ids.reset();
    launch.env.reset();
    const bj::value bare = bj::parse(launch_create_body(launch, "127.0.0.1", std::nullopt));
    EXPECT_FALSE(bare.as_object().contains("Env"));
    EXPECT_FALSE(bare.at("HostConfig").as_object().contains("DeviceRequests"));
    // An empty command after splitting is an empty list, as Docker reads it.
    EXPECT_EQ(bare.at("Cmd").as_array().size(), 0u);
}

// Gives each test a fake engine on a Unix socket, a manual clock and a runtime of its own. The
// context holds a plain pointer to `clock`, and tasks on the runtime may be sleeping on it. Since
// members are destroyed in reverse order, `runtime` has to stay declared after `clock` and `fake`,
// so that it goes before them.
class DockerModuleTest : public testing::Test {
protected:
    void SetUp() override {
        env.unset(std::string(engines::kEngineBindIpVariable));
        env.unset(std::string(engines::kEngineNetworkVariable));
        // The one image the fake knows: a launch of img:1 can succeed, while any other image fails
        // at the create step.
        fake.add_image({.id = "sha256:e", .repo_tags = std::vector<std::string>{"img:1"}});
        // The container registry belongs to the process, so entries from an earlier test would
        // spoil the counts and lookups here.
        if (auto registry = engines::container_registry_lock()) (*registry)->clear();
        auto [sender, receiver] = make_outbound_queue(64);
        outbound_receiver.emplace(std::move(receiver));
        auto ctx = std::make_shared<ModuleContext>();
        ctx->worker_id = "node-1";
        ctx->outbound = sender;
        ctx->executor = runtime->executor();
        ctx->clock = &clock;
        ctx->runtime_dir = dir.path() / "run";
        context = ctx;
    }

    // Without a client the module answers container commands with a capability error; with
    // `process_runtime` it maps them to local processes. The `allowed` list is taken when the
    // module is made, so a test has to fill it before this call.
    std::shared_ptr<const CommandModule> module(bool with_client, bool process_runtime = false) {
        docker_api::DockerModuleData data;
        data.availability = "detail";
        data.process_runtime = process_runtime;
        if (with_client) {
            auto client = docker_api::DockerEngineClient::open_blocking(fake.address());
            EXPECT_TRUE(client.has_value());
            data.client = *client;
        }
        data.http_forward_allowed_hosts = allowed;
        return make_docker_module(std::move(data));
    }

    // Runs one command; whenever the command itself sleeps (more sleepers
    // than the time limit's), the clock moves on by `step`.
    ModuleResult run(const CommandModule& m, std::string command, bj::value payload,
                     rt::Clock::duration step = std::chrono::seconds(1), std::size_t idle_sleepers = 1) {
        // The command runs on the runtime's threads, which leaves this thread free to move the
        // clock it waits on.
        auto task = rt::spawn(runtime->executor(), m.handle(std::move(command), std::move(payload), context));
        while (!task.is_finished()) {
            // The command's own time limit is one sleeper, so a count above `idle_sleepers` means
            // that something else waits for time to pass. While the command is busy with socket
            // work the clock stands still, so slow I/O cannot use up the limit. Passing kQuiet
            // puts the count out of reach.
            if (clock.sleepers() > idle_sleepers) clock.advance(step);
            // A short real pause, so that the runtime's threads get on with the command between
            // two looks.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Two results are nested here: the join tells whether the task ran to its end, and the
        // value inside is the command's own answer.
        auto joined = runtime->block_on(task.join());
        EXPECT_TRUE(joined.has_value());
        return std::move(*joined);
    }

    std::string error_of(const ModuleResult& r) { return r ? std::string("<success>") : r.error().text(); }

    // Waits in real time with no limit of its own, so call it when a message is certain to come or
    // the queue has been closed.
    std::optional<WsMessage> next_message() { return runtime->block_on(outbound_receiver->recv()); }

    test::ScopedEnv env;
    test::TempDir dir;
    FakeDocker fake{dir.path() / "docker.sock"};
    rt::ManualClock clock;
    std::unique_ptr<rt::Runtime> runtime = test::make_runtime(2);
    std::optional<OutboundReceiver> outbound_receiver;
    std::shared_ptr<const ModuleContext> context;
    std::vector<docker_api::HttpForwardAllowEntry> allowed;
};

TEST_F(DockerModuleTest, CapabilityAndTheNamesOutsideTheTable) {
    // The process runtime needs no Docker client to count as available.
    const auto process = module(false, true);
    EXPECT_TRUE(process->capability(*context).available);
    const auto none = module(false);
    EXPECT_FALSE(none->capability(*context).available);
    EXPECT_EQ(none->capability(*context).detail, "detail");
    EXPECT_EQ(none->commands().size(), 12u);

    EXPECT_EQ(error_of(run(*none, "cmd:nothing", nullptr)),
              "capability unavailable: docker owns no command cmd:nothing");
    // Container commands decode first, the stream start checks the client first.
    EXPECT_EQ(error_of(run(*none, "cmd:docker_start", bj::object{})), "bad payload: missing field `containerId`");
    EXPECT_EQ(error_of(run(*none, "cmd:docker_start", bj::object{{"containerId", "x"}})),
              "capability unavailable: docker");
    EXPECT_EQ(error_of(run(*none, "cmd:log_stream_start", bj::object{})), "capability unavailable: docker");
    EXPECT_EQ(error_of(run(*none, "cmd:docker_launch", bj::object{{"image", "img:1"}})),
              "bad payload: missing field `name`");
    // The tail check follows the client check.
    EXPECT_EQ(error_of(run(*none, "cmd:docker_logs", bj::object{{"containerId", "x"}, {"tail", 0}})),
              "capability unavailable: docker");
}

TEST_F(DockerModuleTest, LaunchSendsItsBodyRegistersGpusAndCleansUpAFailedStart) {
    const auto m = module(true);
    // Set after the module was made and still in force below, so the variable is read at launch
    // time.
    env.set(std::string(engines::kEngineNetworkVariable), "backend");
    auto launched =
        run(*m, "cmd:docker_launch",
            bj::object{{"image", "img:1"}, {"name", "one"}, {"gpuIds", bj::array{1}}, {"networkMode", "bridge"}});
    ASSERT_TRUE(launched.has_value()) << error_of(launched);
    const std::string id(launched->as_string());
    const auto created = fake.container(id);
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(bj::parse(created->create_body).at("HostConfig").at("NetworkMode"), "backend");
    EXPECT_TRUE(created->running);
    {
        // The lock lives in its own block because the next launch has to add its entry to the same
        // registry.
        auto registry = engines::container_registry_lock();
        ASSERT_TRUE(registry.has_value());
        EXPECT_TRUE((*registry)->contains(id));
    }

    // The hook runs for each container created from here on: create succeeds and the start that
    // follows answers 500.
    fake.set_on_create([](FakeDockerContainer& c) { c.start_reply = refusal(500, "boom"); });
    auto failed =
        run(*m, "cmd:docker_launch", bj::object{{"image", "img:1"}, {"name", "two"}, {"gpuIds", bj::array{2}}});
    EXPECT_TRUE(error_of(failed).starts_with("start_container: ")) << error_of(failed);
    const auto requests = fake.requests();
    ASSERT_FALSE(requests.empty());
    // The last request shows the clean-up: a container that was created but could not start is
    // removed by force, so that its name does not stay taken.
    EXPECT_EQ(requests.back().method, "DELETE");
    EXPECT_TRUE(requests.back().path.ends_with("?v=false&force=true&link=false")) << requests.back().path;
    {
        auto registry = engines::container_registry_lock();
        ASSERT_TRUE(registry.has_value());
        // One entry for each created container: the started one and the one whose start failed.
        // The entry is made after create, and removing the container does not take it out again.
        // The launch below fails at create and adds none, so the count stays at 2.
        EXPECT_EQ((*registry)->size(), 2u);
    }

    auto missing =
        run(*m, "cmd:docker_launch", bj::object{{"image", "nope:1"}, {"name", "three"}, {"gpuIds", bj::array{3}}});
    EXPECT_TRUE(error_of(missing).starts_with("create_container: ")) << error_of(missing);
    auto registry = engines::container_registry_lock();
    ASSERT_TRUE(registry.has_value());
    EXPECT_EQ((*registry)->size(), 2u);
}

TEST_F(DockerModuleTest, StopRemoveInspectAndTheirEngineAnswers) {
    const auto m = module(true);
    fake.add_container({.id = "c1", .names = {"/c1"}, .running = false, .exit_code = 3, .oom_killed = true});
    // Two refusals with the same 409 status are told apart by their text: a removal already in
    // progress will reach the goal by itself and counts as success, while the conflict of `held`
    // is reported as an error.
    fake.add_container({.id = "busy",
                        .names = {"/busy"},
                        .delete_reply = refusal(409, "removal of container busy is already in progress")});
    fake.add_container({.id = "held", .names = {"/held"}, .delete_reply = refusal(409, "conflict: in use")});

    EXPECT_EQ(error_of(run(*m, "cmd:docker_stop", bj::object{{"containerId", "c1"}})),
              "stop_container: Docker responded with status code 304");
    auto inspected = run(*m, "cmd:docker_inspect", bj::object{{"containerId", "c1"}});
    ASSERT_TRUE(inspected.has_value()) << error_of(inspected);
    EXPECT_EQ(bj::serialize(*inspected),
              R"({"state":{"running":false,"exitCode":3,"oomKilled":true,"status":"exited"}})");

    // No container has this name. The engine's not-found answer counts as removed.
    EXPECT_EQ(run(*m, "cmd:docker_remove", bj::object{{"containerId", "gone"}}).value(), nullptr);
    EXPECT_EQ(run(*m, "cmd:docker_remove", bj::object{{"containerId", "busy"}}).value(), nullptr);
    EXPECT_TRUE(
        error_of(run(*m, "cmd:docker_remove", bj::object{{"containerId", "held"}})).starts_with("remove_container: "));
    // References outside Docker's alphabet never reach the engine.
    const std::size_t before = fake.requests().size();
    EXPECT_TRUE(error_of(run(*m, "cmd:docker_restart", bj::object{{"containerId", "../x"}}))
                    .starts_with("restart_container: "));
    // With `force` the stop goes through the kill operation, which the prefix of the error shows.
    EXPECT_TRUE(error_of(run(*m, "cmd:docker_stop", bj::object{{"containerId", "a/b"}, {"force", true}}))
                    .starts_with("kill_container: "));
    EXPECT_EQ(fake.requests().size(), before);

    EXPECT_EQ(run(*m, "cmd:docker_restart", bj::object{{"containerId", "c1"}}).value(), nullptr);
    // The engine gets 30 seconds as the grace of the restart, through the `t` parameter.
    EXPECT_TRUE(fake.requests().back().path.ends_with("/containers/c1/restart?t=30")) << fake.requests().back().path;
}

TEST_F(DockerModuleTest, LogsCheckTheTailAndStopAtTwoMebibytes) {
    const auto m = module(true);
    // Leaves room for exactly 10 more bytes: the second frame of `exact` fills the cap to the last
    // byte, and that of `over` exceeds it by one.
    const std::string whole(kLogsReadCap - 10, 'a');
    fake.add_container({.id = "exact", .names = {"/exact"}, .log_frames = {{1, whole}, {2, std::string(10, 'b')}}});
    fake.add_container({.id = "over", .names = {"/over"}, .log_frames = {{1, whole}, {2, std::string(11, 'b')}}});
    for (const std::int64_t tail : {0, 10001})
        EXPECT_EQ(error_of(run(*m, "cmd:docker_logs", bj::object{{"containerId", "exact"}, {"tail", tail}})),
                  "bad payload: tail must be between 1 and 10000");
    // Both ends of the allowed range work, and a log of exactly the cap comes back whole, without
    // the truncation line.
    for (const std::int64_t tail : {1, 10000}) {
        auto logs = run(*m, "cmd:docker_logs", bj::object{{"containerId", "exact"}, {"tail", tail}});
        ASSERT_TRUE(logs.has_value()) << error_of(logs);
        EXPECT_EQ(logs->as_string().size(), kLogsReadCap);
    }
    // The query string is compared in full, so each parameter, `until=0` included, is part of what
    // the test fixes.
    const auto requests = fake.requests();
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const test::FakeDockerRequest& r) {
        return r.path ==
               "/containers/exact/"
               "logs?follow=false&stdout=true&stderr=true&since=0&until=0&timestamps=false&tail=10000";
    }));
    auto cut = run(*m, "cmd:docker_logs", bj::object{{"containerId", "over"}, {"tail", 5}});
    ASSERT_TRUE(cut.has_value()) << error_of(cut);
    // The cut falls inside the second frame: 10 of its 11 bytes are kept, then comes the line that
    // tells the reader the log was cut.
    EXPECT_EQ(std::string(cut->as_string()), whole + std::string(10, 'b') + std::string(kLogsTruncatedLine));
}

TEST_F(DockerModuleTest, WaitExitRepliesTheCodeOrTimesOut) {
    const auto m = module(true);
    fake.add_container({.id = "done", .names = {"/done"}, .running = false, .exit_code = 7});
    fake.add_container({.id = "up", .names = {"/up"}, .running = true});
    // A limit of 0 still allows one look at the container, which is enough when it has already
    // ended.
    auto done = run(*m, "cmd:docker_wait_exit", bj::object{{"containerId", "done"}, {"timeoutMs", 0}});
    EXPECT_EQ(bj::serialize(done.value()), R"({"exitCode":7})");
    EXPECT_EQ(error_of(run(*m, "cmd:docker_wait_exit", bj::object{{"containerId", "up"}, {"timeoutMs", 0}})),
              "container up did not exit within 0ms");
    // The payload asks for 900 s, but the worker's limit for this command is 610 s and comes
    // first. With steps of 10 s the clock reaches it after 61 moves.
    EXPECT_EQ(error_of(run(*m, "cmd:docker_wait_exit", bj::object{{"containerId", "up"}, {"timeoutMs", 900000}},
                           std::chrono::seconds(10))),
              "cmd:docker_wait_exit exceeded worker timeout of 610000ms");
}

TEST_F(DockerModuleTest, StreamsEndWithTheirLogOrTheirReadFailure) {
    const auto m = module(true);
    // One frame is stdout, the other stderr. Both land in the same data in the order they arrived,
    // so the chunk does not tell the two apart.
    fake.add_container(
        {.id = "ended", .names = {"/ended"}, .running = false, .log_frames = {{1, "one\n"}, {2, "two\n"}}});
    // kQuiet keeps the clock still, so no flush tick can split the two frames and the end of the
    // log into separate chunks.
    auto started =
        run(*m, "cmd:log_stream_start", bj::object{{"containerId", "ended"}, {"streamId", "s1"}, {"tail", 5}},
            std::chrono::seconds(1), kQuiet);
    EXPECT_EQ(bj::serialize(started.value()), R"({"started":true})");
    auto chunk = next_message();
    ASSERT_TRUE(chunk.has_value());
    EXPECT_EQ(chunk->type, kLogChunkType);
    EXPECT_EQ(bj::serialize(chunk->payload),
              R"({"nodeId":"node-1","streamId":"s1","seq":0,"data":"one\ntwo\n","eof":true})");

    // The start answers before the log is read, so an unknown container is reported on the stream
    // itself: a single last chunk with seq 0, empty data and an `error` member.
    run(*m, "cmd:log_stream_start", bj::object{{"containerId", "missing"}, {"streamId", "s2"}, {"tail", 5}},
        std::chrono::seconds(1), kQuiet);
    auto failed = next_message();
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->payload.at("seq"), 0);
    EXPECT_EQ(failed->payload.at("data"), "");
    EXPECT_EQ(failed->payload.at("eof"), true);
    EXPECT_TRUE(failed->payload.as_object().contains("error"));

    // An unknown stream id is no error; the reply says that nothing was stopped.
    EXPECT_EQ(bj::serialize(run(*m, "cmd:log_stream_stop", bj::object{{"streamId", "nobody"}}).value()),
              R"({"stopped":false})");
}

TEST_F(DockerModuleTest, ABurstIsCutOnceTheBatchReachesTheThreshold) {
    const auto m = module(true);
    // Three 40000-byte frames at once, the clock standing still: only the size
    // threshold can cut them.
    std::string body =
        "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.multiplexed-stream\r\nConnection: close\r\n\r\n";
    for (char c : {'a', 'b', 'c'}) {
        // The header of each frame is eight bytes: the stream number 1 for stdout, three zeros and
        // the length with its highest byte first. 40000 is 0x9C40, so the last four bytes are 00
        // 00 9C 40.
        const std::uint32_t n = 40000;
        body += std::string{'\1',
                            '\0',
                            '\0',
                            '\0',
                            static_cast<char>(n >> 24),
                            static_cast<char>(n >> 16),
                            static_cast<char>(n >> 8),
                            static_cast<char>(n)};
        body += std::string(n, c);
    }
    // Only the log request gets the raw bytes; returning nothing leaves other requests to the
    // fake's normal answers.
    fake.set_handler([body](const test::FakeDockerRequest& r) -> std::optional<FakeDockerReply> {
        if (r.path.find("/containers/loud/logs") != std::string::npos) return FakeDockerReply{.raw = body};
        return std::nullopt;
    });
    run(*m, "cmd:log_stream_start", bj::object{{"containerId", "loud"}, {"streamId", "b"}, {"tail", 1}},
        std::chrono::seconds(1), kQuiet);
    std::string all;
    std::uint64_t seq = 0;
    // Collects chunks until the one marked `eof`. The sequence numbers have to rise by one from 0,
    // so a lost or reordered chunk is noticed.
    for (;;) {
        auto chunk = next_message();
        ASSERT_TRUE(chunk.has_value());
        const auto& p = chunk->payload.as_object();
        EXPECT_EQ(p.at("seq"), seq++);
        const std::size_t size = p.at("data").as_string().size();
        all += std::string(p.at("data").as_string());
        if (p.contains("eof")) {
            EXPECT_FALSE(p.contains("error")) << bj::serialize(p);
            break;
        }
        // A batch is cut as soon as it reaches the threshold. Before its last frame it was still
        // below, so it can exceed the threshold by at most one frame of 40000 bytes. The `eof`
        // chunk carries whatever is left and has no lower bound.
        EXPECT_GE(size, kLogChunkThreshold);
        EXPECT_LE(size, kLogChunkThreshold + 40000);
    }
    // At least one cut was made by size before the last chunk; a single chunk of 120000 bytes
    // would fail here.
    EXPECT_GE(seq, 2u);
    EXPECT_EQ(all, std::string(40000, 'a') + std::string(40000, 'b') + std::string(40000, 'c'));
}

TEST_F(DockerModuleTest, ALineAfterASilenceIsSentAtOnceAndSilenceSendsNothing) {
    // An engine stand-in on a Unix socket that the test feeds by hand.
    std::promise<void> line, end;
    // Shared futures, because the handler can run for several connections and each may wait on the
    // same signal.
    std::shared_future<void> line_sent = line.get_future().share(), ended = end.get_future().share();
    HttpServer docker(dir.path() / "live.sock", [&](const test::HttpServerRequest& r, test::HttpConnection& c) {
        // The client asks for a ping when it opens and needs a proper answer before any log
        // request is made.
        if (r.target.ends_with("/_ping")) {
            c.send(test::http_reply(200, "OK", {{"API-Version", "1.45"}}));
            return;
        }
        // The header goes out at once and the body waits, so the stream is open and silent instead
        // of still waiting for its response.
        c.send(
            "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.multiplexed-stream\r\nConnection: "
            "close\r\n\r\n");
        line_sent.wait();
        // Octal 11 is 9, the length of "late one\n" with its newline. The braces build the string
        // from single characters, because a literal would end at the first zero byte.
        c.send(std::string{'\1', '\0', '\0', '\0', '\0', '\0', '\0', '\11'} + "late one\n");
        ended.wait();
    });
    docker_api::DockerModuleData data;
    data.client = *docker_api::DockerEngineClient::open_blocking("unix://" + (dir.path() / "live.sock").string());
    const auto m = make_docker_module(std::move(data));
    auto started = run(*m, "cmd:log_stream_start", bj::object{{"containerId", "live"}, {"streamId", "l"}, {"tail", 1}},
                       std::chrono::seconds(1), kQuiet);
    ASSERT_TRUE(started.has_value()) << error_of(started);
    // Ten seconds of silence, tick by tick.
    for (int tick = 0; tick < 20; ++tick) {
        while (clock.sleepers() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The clock moves only when the stream sleeps on it. Moved earlier, the tick would be lost
        // on a task that has not begun its wait, and less silence would pass than the loop counts.
        clock.advance(kLogFlushInterval);
    }
    while (clock.sleepers() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The wait above lets the last tick finish first, so an empty queue means that the tick sent
    // nothing, not that it was still at work.
    EXPECT_EQ(outbound_receiver->size(), 0u);
    // The clock does not move from here on, so the chunk that follows cannot have waited for a
    // tick. It carries no `eof` member, since the log is still open.
    line.set_value();
    auto chunk = next_message();
    ASSERT_TRUE(chunk.has_value());
    EXPECT_EQ(bj::serialize(chunk->payload), R"({"nodeId":"node-1","streamId":"l","seq":0,"data":"late one\n"})");
    // Lets the handler return, which closes the connection; the stream takes that as the end of
    // the log and sends a last, empty chunk with the next number.
    end.set_value();
    auto last = next_message();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(bj::serialize(last->payload), R"({"nodeId":"node-1","streamId":"l","seq":1,"data":"","eof":true})");
}

TEST_F(DockerModuleTest, AtMostThirtyTwoStreamsAndAStoppedOneSendsNothing) {
    const auto m = module(true);
    // The log request stalls, so each stream on this container stays open until something ends it.
    fake.set_handler([](const test::FakeDockerRequest& r) -> std::optional<FakeDockerReply> {
        if (r.path.find("/containers/quiet/logs") != std::string::npos) return FakeDockerReply{.stall = true};
        return std::nullopt;
    });
    // The cast gives access to the table of running streams, which the general module interface
    // does not offer.
    const auto* docker = dynamic_cast<const DockerModule*>(m.get());
    ASSERT_NE(docker, nullptr);
    for (int i = 0; i < 32; ++i) {
        auto started = run(*m, "cmd:log_stream_start",
                           bj::object{{"containerId", "quiet"}, {"streamId", fmt::format("s{}", i)}, {"tail", 1}},
                           std::chrono::seconds(1), kQuiet);
        ASSERT_TRUE(started.has_value()) << error_of(started);
    }
    // The limit is checked before the id: s0 is running and would merely be replaced, yet with 32
    // streams in the table it is refused. Replacing works below the limit, as with s1 further
    // down.
    EXPECT_EQ(
        error_of(run(*m, "cmd:log_stream_start", bj::object{{"containerId", "quiet"}, {"streamId", "s0"}, {"tail", 1}},
                     std::chrono::seconds(1), kQuiet)),
        "too many log streams");
    EXPECT_EQ(
        bj::serialize(
            run(*m, "cmd:log_stream_stop", bj::object{{"streamId", "s0"}}, std::chrono::seconds(1), kQuiet).value()),
        R"({"stopped":true})");
    // A start under a running id replaces the running task, which ends.
    auto replaced =
        run(*m, "cmd:log_stream_start", bj::object{{"containerId", "quiet"}, {"streamId", "s1"}, {"tail", 1}},
            std::chrono::seconds(1), kQuiet);
    ASSERT_TRUE(replaced.has_value()) << error_of(replaced);
    {
        auto table = docker->log_streams()->lock();
        ASSERT_TRUE(table.has_value());
        // 32 started, s0 stopped, and s1 replaced in place: 31. The replaced task must not take
        // the entry of its successor away when it ends.
        EXPECT_EQ((*table)->size(), 31u);
    }
    // The slot freed by the stop can be used again, under the same id.
    auto ok = run(*m, "cmd:log_stream_start", bj::object{{"containerId", "quiet"}, {"streamId", "s0"}, {"tail", 1}},
                  std::chrono::seconds(1), kQuiet);
    EXPECT_TRUE(ok.has_value()) << error_of(ok);
    // Ending the session: every stream ends at its next tick, without a chunk.
    outbound_receiver.reset();
    while (true) {
        {
            // The lock is dropped before the clock moves, because an ending stream needs the same
            // table to remove its entry.
            auto table = docker->log_streams()->lock();
            ASSERT_TRUE(table.has_value());
            if ((*table)->empty()) break;
        }
        if (clock.sleepers() > 0) clock.advance(kLogFlushInterval);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST_F(DockerModuleTest, HealthCheckProbesUntilTheFirstSuccess) {
    const auto m = module(false);
    HttpServer engine{test::Loopback::V4};
    // Two refusals and then a success make three probes, with the clock moved by one probe period
    // at a time.
    engine.script("/ready", {.statuses = {503, 503, 200}});
    auto ready = run(*m, "cmd:health_check",
                     bj::object{{"port", engine.port()}, {"path", "/ready"}, {"timeoutMs", 60000}}, kHealthProbePeriod);
    EXPECT_EQ(ready.value(), nullptr);
    EXPECT_EQ(engine.requests().size(), 3u);

    // A limit of 0 still makes one probe before it gives up, which brings the count from 3 to 4.
    engine.script("/never", {.statuses = {503}});
    EXPECT_EQ(error_of(run(*m, "cmd:health_check",
                           bj::object{{"port", engine.port()}, {"path", "/never"}, {"timeoutMs", 0}})),
              fmt::format("health check on port {}/never timed out after 0ms", engine.port()));
    EXPECT_EQ(engine.requests().size(), 4u);
    // The path is put right behind the port, so text that begins with "@" would turn the intended
    // host into user information and name another host. The leading slash rules that out.
    EXPECT_EQ(error_of(run(*m, "cmd:health_check",
                           bj::object{{"port", engine.port()}, {"path", "@169.254.169.254/latest"}, {"timeoutMs", 0}})),
              "bad payload: path must begin with /");
}

TEST_F(DockerModuleTest, ForwardSendsBodiesOnlyWithBodyMethodsAndCapsTheAnswer) {
    const auto m = module(false);
    // A body of exactly the cap. The routes below use it whole, with one byte more, and as a
    // length that is merely announced.
    const std::string at_cap(kForwardBodyCap, 'x');
    HttpServer server([&](const test::HttpServerRequest& r, test::HttpConnection& c) {
        if (r.target == "/cap")
            c.send(test::http_reply(200, at_cap));
        else if (r.target == "/over-close") {
            // No length is announced, so the excess can be noticed only while reading.
            // /over-length is the other way round: it announces 8388609 bytes, one above the cap,
            // sends none and has to be refused from the header.
            c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
            c.send(at_cap + "y");
        } else if (r.target == "/over-length")
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 8388609\r\n\r\n");
        else if (r.target.starts_with("/hop/")) {
            // "/hop/" is five characters long, so the number starts at index 5. Each hop redirects
            // to the next number, which makes the chain endless.
            const int n = std::stoi(r.target.substr(5));
            c.send(test::http_reply(302, "", {{"Location", fmt::format("/hop/{}", n + 1)}}));
        } else if (r.target == "/meta")
            c.send(test::http_reply(302, "", {{"Location", "http://169.254.169.254/latest"}}));
        else
            c.send(test::http_reply(201, r.body, {{"X-Echo", r.method}}));
    });
    const auto forward = [&](std::string target, std::string method, bj::value body = nullptr) {
        bj::object p{{"url", server.url(target)}, {"method", method}, {"headers", bj::object{{"x-a", "1"}}}};
        // The member is left out when there is no body, so the default tests a payload without
        // one.
        if (!body.is_null()) p["body"] = body;
        return run(*m, "cmd:http_forward", p);
    };
    auto posted = forward("/echo", "POST", "hello");
    ASSERT_TRUE(posted.has_value()) << error_of(posted);
    EXPECT_EQ(posted->at("status"), 201);
    EXPECT_EQ(posted->at("body"), "hello");
    // Header names come back in lower case, although the server wrote X-Echo.
    EXPECT_EQ(posted->at("headers").at("x-echo"), "POST");
    // Methods are compared with their case: "post" is sent as a method of its own, not as POST,
    // and like GET it goes out without the body it was given.
    for (const std::string method : {"GET", "post"}) {
        auto sent = forward("/echo", method, "hello");
        ASSERT_TRUE(sent.has_value()) << error_of(sent);
        EXPECT_EQ(sent->at("body"), "") << method;
    }
    EXPECT_EQ(server.requests().back().header("x-a"), "1");

    auto whole = forward("/cap", "GET");
    ASSERT_TRUE(whole.has_value()) << error_of(whole);
    EXPECT_EQ(whole->at("body").as_string().size(), kForwardBodyCap);
    for (const std::string target : {"/over-close", "/over-length"})
        EXPECT_EQ(error_of(forward(target, "GET")), "http_forward: response body exceeds the 8388608-byte cap")
            << target;

    // Five redirects are followed and the sixth is refused, so /hop/0 to /hop/5 are requested and
    // /hop/6 is not.
    const std::string six = error_of(forward("/hop/0", "GET"));
    EXPECT_TRUE(six.starts_with("http_forward: ")) << six;
    EXPECT_TRUE(six.ends_with("http_forward: more than 5 redirects")) << six;
    // A redirect target passes the same address check as the first URL. Without it, an allowed
    // server could lead the request to a host that is refused when named directly.
    const std::string meta = error_of(forward("/meta", "GET"));
    EXPECT_TRUE(
        meta.ends_with("redirect refused: http_forward: link-local address 169.254.169.254 is never an allowed target"))
        << meta;

    EXPECT_TRUE(error_of(forward("/echo", "G T")).starts_with("bad payload: method: "))
        << error_of(forward("/echo", "G T"));
    auto bad_header =
        run(*m, "cmd:http_forward",
            bj::object{{"url", server.url("/echo")}, {"method", "GET"}, {"headers", bj::object{{"a b", "1"}}}});
    EXPECT_TRUE(error_of(bad_header).starts_with("bad payload: header name a b: ")) << error_of(bad_header);
    // A line break in a value would end the header and start another one, "y: z", so the value is
    // refused before anything is sent.
    auto bad_value =
        run(*m, "cmd:http_forward",
            bj::object{{"url", server.url("/echo")}, {"method", "GET"}, {"headers", bj::object{{"a", "x\r\ny: z"}}}});
    EXPECT_TRUE(error_of(bad_value).starts_with("bad payload: header value a: ")) << error_of(bad_value);
    // A target refused up front is reported as a bad payload, while one met on a redirect is an
    // http_forward failure.
    EXPECT_TRUE(error_of(run(*m, "cmd:http_forward", bj::object{{"url", "http://169.254.169.254/"}, {"method", "GET"}}))
                    .starts_with("bad payload: http_forward: link-local address"));
}

TEST_F(DockerModuleTest, ProcessMappingAnswersFromTheWorkloadTable) {
    const auto m = module(false, true);
    // No workload has this id. Inspect, logs and wait then answer with "not running", an empty
    // text and a null code instead of an error. The member is called `statusCode` here, where the
    // Docker path says `exitCode`.
    const auto id = bj::object{{"containerId", "process-none-1"}};
    EXPECT_EQ(bj::serialize(run(*m, "cmd:docker_inspect", id).value()),
              R"({"id":"process-none-1","state":{"running":false}})");
    EXPECT_EQ(run(*m, "cmd:docker_logs", id).value(), "");
    EXPECT_EQ(bj::serialize(run(*m, "cmd:docker_wait_exit", id).value()), R"({"statusCode":null})");
    // A containerId of the wrong type gets the same text as a missing one.
    EXPECT_EQ(error_of(run(*m, "cmd:docker_stop", bj::object{{"containerId", 5}})),
              "bad payload: containerId is required");
    EXPECT_EQ(error_of(run(*m, "cmd:docker_other", id)),
              "capability unavailable: process runtime has no equivalent for cmd:docker_other");
    EXPECT_EQ(error_of(run(*m, "cmd:docker_launch", bj::object{})), "bad payload: image is required");

    // The process runtime can start just one engine, so the requested image has to equal this
    // value. The image is checked before the command variable: with that variable unset, "other"
    // still gets the mismatch text.
    env.set("CRVN_ENGINE_IMAGE_DIGEST", "img@sha256:1");
    env.unset(std::string(kProcessEngineCommandVariable));
    EXPECT_EQ(error_of(run(*m, "cmd:docker_launch", bj::object{{"image", "img@sha256:1"}})),
              "capability unavailable: CRVN_PROCESS_ENGINE_COMMAND is required for process runtime");
    EXPECT_EQ(error_of(run(*m, "cmd:docker_launch", bj::object{{"image", "other"}})),
              "engine mismatch: baked=img@sha256:1, requested=other");

    // The blanks around the path are trimmed. /bin/false ends at once with code 1, the code
    // expected at the end of the test.
    env.set(std::string(kProcessEngineCommandVariable), "  /bin/false ");
    auto launched = run(*m, "cmd:docker_launch", bj::object{{"image", "img@sha256:1"}, {"command", "a\tb"}});
    ASSERT_TRUE(launched.has_value()) << error_of(launched);
    const std::string workload(launched->as_string());
    EXPECT_TRUE(workload.starts_with("process-engine-")) << workload;
    // The exit watcher and the wait both poll on the manual clock.
    auto waited =
        run(*m, "cmd:docker_wait_exit", bj::object{{"containerId", workload}, {"timeoutMs", 60000}}, kProcessWaitPoll);
    ASSERT_TRUE(waited.has_value()) << error_of(waited);
    // The exit watcher keeps an exited record: the wait always finds its code.
    EXPECT_EQ(waited->at("statusCode"), 1) << bj::serialize(*waited);
}

// Engine processes under the process runtime: a busybox shell that reports a
// SIGTERM in a marker file and, unless told to ignore it, exits 1 on it.
class ProcessMappingTest : public DockerModuleTest {
protected:
    void SetUp() override {
        DockerModuleTest::SetUp();
        // On a skip `m` stays null. TearDown still runs, but finds no workload of this context, so
        // it has no command to send through `m`.
        if (!std::filesystem::exists("/bin/busybox")) GTEST_SKIP() << "no /bin/busybox";
        env.set("CRVN_ENGINE_IMAGE_DIGEST", "img@sha256:1");
        const auto script = dir.path() / "engine.sh";
        // $1 is the marker file and $2 the mode. A shell runs a trap only after its current
        // command has ended, so the short sleep makes it react to SIGTERM within about 50 ms. In
        // the stubborn mode the trap writes the marker and the loop goes on, which leaves SIGKILL
        // as the way to end it.
        test::write_text(script,
                         "if [ \"$2\" = stubborn ]; then trap 'echo term > \"$1\"' TERM;\n"
                         "else trap 'echo term > \"$1\"; exit 1' TERM; fi\n"
                         "echo engine ready\n"
                         "while :; do sleep 0.05; done\n");
        // The launch appends its own command to this line, which is how the marker path and the
        // mode reach the script.
        env.set(std::string(kProcessEngineCommandVariable), "/bin/busybox sh " + script.string());
        m = module(false, true);
    }

    void TearDown() override {
        std::vector<std::string> ids;
        {
            auto& table = engines::process_workload_registry();
            // The ids are collected under the lock and the removes run after it is released,
            // because each remove needs the same mutex.
            auto guard = runtime->block_on(table.mutex.lock());
            // The table belongs to the process; comparing contexts keeps this from touching
            // workloads of another session.
            for (const auto& [id, w] : table.records)
                if (w.context == context) ids.push_back(id);
        }
        for (const std::string& id : ids) (void)run(*m, "cmd:docker_remove", bj::object{{"containerId", id}});
        // A negative pid signals the whole process group, so children of the shell go too. Groups
        // that have already ended give an error, which is of no interest here.
        for (const pid_t pid : pids) ::kill(-pid, SIGKILL);
        // Exit watchers and stops sleep on this test's clock: let each see
        // its end before the clock goes.
        EXPECT_TRUE(until([&] {
            if (clock.sleepers() == 0) return true;
            clock.advance(std::chrono::seconds(1));
            return false;
        })) << "sleepers left on the test clock";
    }

    // Polls `done` for at most 30 s of real time.
    static bool until(const std::function<bool()>& done) {
        // Measured on the real clock, since the manual one stands still until a test moves it.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // The workload id and the pid (= process group) of a launch.
    std::pair<std::string, pid_t> launch(const std::string& name, std::uint16_t port, bool stubborn = false) {
        // Must be the path that marker() builds, as that is where the tests look for it.
        const auto marker = dir.path() / (name + ".term");
        auto launched =
            run(*m, "cmd:docker_launch",
                bj::object{{"image", "img@sha256:1"},
                           {"name", name},
                           {"port", port},
                           {"command", marker.string() + (stubborn ? " stubborn" : " polite")}},
                std::chrono::seconds(1), kQuiet);
        EXPECT_TRUE(launched.has_value()) << error_of(launched);
        if (!launched) return {};
        std::string id(launched->as_string());
        // The id ends in the pid of its first process: "process-eng-4242" gives 4242. Searching
        // from the back keeps a dash in the name from getting in the way.
        const pid_t pid = static_cast<pid_t>(std::stol(id.substr(id.rfind('-') + 1)));
        // Noted before any further check, so that TearDown kills the group even if the test fails
        // early.
        pids.push_back(pid);
        // The shell says it is ready once its TERM trap is set: a stop sent
        // before that would end it without the marker.
        EXPECT_TRUE(until([&] {
            auto logs = run(*m, "cmd:docker_logs", bj::object{{"containerId", id}}, std::chrono::seconds(1), kQuiet);
            return logs && logs->as_string().starts_with("engine ready\n");
        })) << "the engine never said it was ready";
        return {id, pid};
    }

    std::filesystem::path marker(const std::string& name) { return dir.path() / (name + ".term"); }

    // No process of the group is left that is not a zombie, and the leader,
    // the worker's own child, has been reaped.
    static bool group_gone(pid_t pgid) {
        // Signal 0 sends nothing and asks whether the process exists. A zombie still exists, so
        // ESRCH means that the leader has ended and has also been reaped.
        if (::kill(pgid, 0) == 0 || errno != ESRCH) return false;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string pid = entry.path().filename().string();
            // Entries of /proc with any other character in the name are not processes.
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            // A process that ends between the listing and the read fails the
            // read with ESRCH, which the stream reports by throwing.
            std::string stat;
            try {
                std::ifstream in(entry.path() / "stat");
                stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            } catch (const std::ios_base::failure&) {
                continue;
            }
            // The second field is the program's name in parentheses and may itself hold blanks or
            // parentheses, so the fields are counted from the last ") ".
            const auto close = stat.rfind(") ");
            if (close == std::string::npos) continue;
            // Two characters further on come state, parent and group: "42 (sh) S 1 42 ..." is read
            // as S, 1 and 42. A zombie of the group is passed over, because it no longer runs
            // anything.
            std::istringstream fields(stat.substr(close + 2));
            std::string state;
            long ppid = 0, pgrp = 0;
            fields >> state >> ppid >> pgrp;
            if (pgrp == pgid && state != "Z") return false;
        }
        return true;
    }

    // Looks at the live table under its mutex; state_file_text() shows the saved copy, which may
    // lag behind.
    bool recorded(const std::string& id) {
        auto& table = engines::process_workload_registry();
        auto guard = runtime->block_on(table.mutex.lock());
        return table.records.contains(id);
    }

    // Searches the routes by workload, since the table is keyed by port. A failed lock counts as
    // "not routed".
    bool routed(const std::string& id) {
        auto routes = engines::engine_routes_read();
        if (!routes) return false;
        for (const auto& [port, route] : **routes)
            if (route.workload_id == id) return true;
        return false;
    }

    // A missing file gives an empty text, so a search for an id finds nothing in it.
    std::string state_file_text() {
        std::ifstream in(context->runtime_dir / "process-workloads.json");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // Also false for a workload that is not in the table, so pair it with recorded() where the
    // difference matters.
    bool running(const std::string& id) {
        auto inspected = run(*m, "cmd:docker_inspect", bj::object{{"containerId", id}}, std::chrono::seconds(1), kQuiet);
        return inspected && inspected->at("state").at("running").as_bool();
    }

    // Ended, whether reaped or not.
    static bool ended(pid_t pid) {
        std::ifstream in(fmt::format("/proc/{}/stat", pid));
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Once a process has been reaped its file is gone and the text is empty, so no ") " is
        // found; that counts as ended, as does state Z.
        const auto close = stat.rfind(") ");
        return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
    }

    // A command that stops the engine `pid` (which ends on SIGTERM): the
    // clock moves only once the engine has ended, by one poll of the stop at
    // a time and only while something besides the command's limit sleeps, so
    // the limit is never reached.
    ModuleResult run_stop(std::string command, bj::value payload, pid_t pid) {
        auto task = rt::spawn(runtime->executor(), m->handle(std::move(command), std::move(payload), context));
        EXPECT_TRUE(until([&] {
            if (task.is_finished()) return true;
            // Two sleepers are the command's limit and the stop's own poll. With only one, the
            // stop is not waiting yet, and a move would bring the limit closer for nothing.
            if (ended(pid) && clock.sleepers() >= 2) clock.advance(engines::kStopPollPeriod);
            return false;
        })) << "the stop never ended";
        auto joined = runtime->block_on(task.join());
        // A task that did not run to its end becomes an ordinary module error, so callers can
        // print it through error_of().
        if (!joined) return std::unexpected(ModuleError::failed(joined.error().message));
        return std::move(*joined);
    }

    std::shared_ptr<const CommandModule> m;
    std::vector<pid_t> pids;
};

// A stop that its caller gives up on (the command's 30 s limit, the end of
// the session) still ends the engine: the group is killed, the leader reaped,
// route and record dropped and the state file rewritten without it.
TEST_F(ProcessMappingTest, AStopCutShortStillEndsTheEngine) {
    // The first round lets the remove run into its limit, the second aborts it the way an ending
    // session does. Names and ports differ, so the rounds cannot meet each other's files or
    // routes.
    for (const bool session_ends : {false, true}) {
        SCOPED_TRACE(session_ends ? "session ends mid-stop" : "remove times out");
        const std::string name = session_ends ? "cut" : "slow";
        const auto [id, pid] = launch(name, session_ends ? 18124 : 18123, true);
        ASSERT_FALSE(id.empty());
        // The route is put in by hand, because the launch is not what is tested here; its
        // disappearance is checked at the end.
        if (auto t = engines::engine_routes_write())
            engines::engine_routes_insert(**t, session_ends ? 18124 : 18123, id, "127.0.0.1");
        ASSERT_NE(state_file_text().find(id), std::string::npos);

        auto task = rt::spawn(runtime->executor(), m->handle("cmd:docker_remove", bj::object{{"containerId", id}},
                                                             context));
        // The marker proves that the stop has begun and SIGTERM has arrived. An abort before that
        // could end the command with the engine untouched, and the test would show nothing.
        ASSERT_TRUE(until([&] { return std::filesystem::exists(marker(name)); })) << "SIGTERM never came";
        if (session_ends) {
            task.abort();
            (void)runtime->block_on(task.join());
        }
        // The clock runs past the grace; the reply, if any, may be the time-out.
        EXPECT_TRUE(until([&] {
            // Both have to hold: the reply may come at the time limit while the group still runs,
            // and after an abort the task ends long before the engine does.
            if (task.is_finished() && group_gone(pid)) return true;
            clock.advance(std::chrono::seconds(1));
            return false;
        })) << "group " << pid << " still runs";
        // The clock stands still here. What is left after the kill is bookkeeping, and it has to
        // finish without another tick.
        EXPECT_TRUE(until([&] { return !recorded(id) && !routed(id) && state_file_text().find(id) == std::string::npos; }))
            << state_file_text();
    }
}

// A stop its command gave up on holds the record while it still ends the
// engine: a remove, a wait and a start asked meanwhile follow that stop, so
// none answers while the engine runs, and the removed record does not come
// back as a stopped one that a later start would spawn again.
TEST_F(ProcessMappingTest, CommandsDuringAStopCutShortFollowIt) {
    const auto [id, pid] = launch("ghost", 18126, true);
    ASSERT_FALSE(id.empty());
    const auto payload = bj::object{{"containerId", id}};
    // Taken while the clock stands still and before the stop is spawned, so it is the moment when
    // the grace ends and the kill is due.
    const auto killed_at = clock.now() + engines::kStopGrace;
    auto stop = rt::spawn(runtime->executor(), m->handle("cmd:docker_stop", payload, context));
    // The stop must hold the record before it is aborted, and the marker shows that it has got
    // that far.
    ASSERT_TRUE(until([&] { return std::filesystem::exists(marker("ghost")); })) << "SIGTERM never came";
    stop.abort();
    (void)runtime->block_on(stop.join());
    // Most of the grace goes by first, so the commands' own limits end well
    // after the stop does.
    clock.advance(engines::kStopGrace - std::chrono::seconds(10));

    const std::vector<std::string> commands{"cmd:docker_remove", "cmd:docker_wait_exit", "cmd:docker_start"};
    std::vector<rt::JoinHandle<ModuleResult>> tasks;
    for (const auto& command : commands) {
        // Counted anew for each command, since the aborted stop and the earlier commands keep
        // sleeping on the same clock.
        const std::size_t sleeping = clock.sleepers();
        tasks.push_back(rt::spawn(runtime->executor(), m->handle(command, payload, context)));
        // Each has answered or waits (its limit and its poll) before the next
        // comes, so the remove is asked before the start.
        ASSERT_TRUE(until([&] { return tasks.back().is_finished() || clock.sleepers() >= sleeping + 2; }));
    }
    // Remembers which answers have been looked at, so that the check on the engine is made once
    // per command, when its answer is first seen.
    std::vector<bool> answered(tasks.size(), false);
    ASSERT_TRUE(until([&] {
        std::size_t waiting = 0;
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            if (!tasks[i].is_finished()) {
                ++waiting;
                continue;
            }
            if (answered[i]) continue;
            answered[i] = true;
            // The engine's leader is reaped before any of them answers.
            EXPECT_TRUE(::kill(pid, 0) == -1 && errno == ESRCH) << commands[i] << " answered while the engine ran";
        }
        if (waiting == 0) return true;
        // Up to the kill the clock can move in whole seconds. After it, steps are one stop poll
        // long and are made only while something besides the waiting commands' limits sleeps, so
        // that none of those limits runs out.
        if (clock.now() < killed_at)
            clock.advance(std::chrono::seconds(1));
        else if (clock.sleepers() > waiting)
            clock.advance(engines::kStopPollPeriod);
        return false;
    })) << "the commands never answered";

    auto removed = runtime->block_on(tasks[0].join());
    ASSERT_TRUE(removed && removed->has_value()) << (removed ? error_of(*removed) : "");
    auto waited = runtime->block_on(tasks[1].join());
    ASSERT_TRUE(waited && waited->has_value()) << (waited ? error_of(*waited) : "");
    // The remove was asked first and took the record away, so the wait has no code to report. For
    // the same reason the start below finds no workload.
    EXPECT_EQ((*waited)->at("statusCode"), nullptr) << bj::serialize(**waited);
    auto started = runtime->block_on(tasks[2].join());
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(error_of(*started), engines::kProcessWorkloadNotFound);

    EXPECT_TRUE(until([&] { return group_gone(pid); }));
    EXPECT_FALSE(recorded(id));
    EXPECT_FALSE(running(id));
    // The stop saves the table after it lets its followers go, so the file
    // may trail their answers by that one write.
    EXPECT_TRUE(until([&] { return state_file_text().find(id) == std::string::npos; })) << state_file_text();
    // Asked once more after everything has settled: a record that came back as a stopped one would
    // be spawned here.
    auto again = run(*m, "cmd:docker_start", payload, std::chrono::seconds(1), kQuiet);
    EXPECT_EQ(error_of(again), engines::kProcessWorkloadNotFound);
    EXPECT_FALSE(recorded(id));
}

// One engine through every command the mapping has, its exit codes exact.
TEST_F(ProcessMappingTest, ALiveWorkloadThroughEveryCommand) {
    const auto [id, first_pid] = launch("eng", 18125);
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(id.starts_with("process-eng-")) << id;
    const auto payload = bj::object{{"containerId", id}};
    EXPECT_TRUE(running(id));
    EXPECT_TRUE(until([&] {
        auto logs = run(*m, "cmd:docker_logs", payload, std::chrono::seconds(1), kQuiet);
        return logs && logs->as_string() == "engine ready\n";
    }));

    // The polite engine exits by itself on SIGTERM, so this stop ends by polling and needs no
    // kill.
    auto stopped = run_stop("cmd:docker_stop", payload, first_pid);
    ASSERT_TRUE(stopped.has_value()) << error_of(stopped);
    EXPECT_FALSE(running(id));
    auto waited = run(*m, "cmd:docker_wait_exit", payload, kProcessWaitPoll, kQuiet);
    ASSERT_TRUE(waited.has_value()) << error_of(waited);
    // The code is that of the trap's `exit 1`. A stopped workload stays in the table, so the wait
    // can still report it.
    EXPECT_EQ(waited->at("statusCode"), 1) << bj::serialize(*waited);

    auto started = run(*m, "cmd:docker_start", payload, std::chrono::seconds(1), kQuiet);
    ASSERT_TRUE(started.has_value()) << error_of(started);
    EXPECT_TRUE(running(id));
    pid_t pid = 0;
    {
        auto& table = engines::process_workload_registry();
        auto guard = runtime->block_on(table.mutex.lock());
        // The id keeps the pid of the first process, so after a start the current one has to be
        // read from the record.
        pid = table.records.at(id).process_group.value_or(0);
    }
    ASSERT_GT(pid, 0);
    EXPECT_NE(pid, first_pid);
    // TearDown has to know the new group as well; launch() noted only the first.
    pids.push_back(pid);

    // A limit far beyond the clock's range is a long wait, not an expired one.
    auto waiting = rt::spawn(runtime->executor(),
                             m->handle("cmd:docker_wait_exit",
                                       bj::object{{"containerId", id}, {"timeoutMs", std::int64_t{1} << 62}}, context));
    // The exit watcher, the command's limit and the wait's own poll.
    ASSERT_TRUE(until([&] { return waiting.is_finished() || clock.sleepers() >= 3; }));
    // Sent past the module, so the end comes as a surprise to it, and the exit code can reach the
    // wait only through the exit watcher.
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_TRUE(until([&] {
        if (waiting.is_finished()) return true;
        clock.advance(kProcessWaitPoll);
        return false;
    }));
    auto long_wait = runtime->block_on(waiting.join());
    ASSERT_TRUE(long_wait.has_value());
    ASSERT_TRUE(long_wait->has_value()) << error_of(*long_wait);
    // The wait returns the engine's code and not a time-out, although its limit of 2^62 ms is far
    // more than can be added to the time without care.
    EXPECT_EQ((*long_wait)->at("statusCode"), 1) << bj::serialize(**long_wait);

    // Ended by the kill above and not yet collected by its watcher: the
    // restart's stop finds it ended, then spawns anew.
    auto restarted = run_stop("cmd:docker_restart", payload, pid);
    ASSERT_TRUE(restarted.has_value()) << error_of(restarted);
    EXPECT_TRUE(running(id));
    {
        auto& table = engines::process_workload_registry();
        auto guard = runtime->block_on(table.mutex.lock());
        // The restart has spawned another process under the same id, so the group is read again.
        pid = table.records.at(id).process_group.value_or(0);
    }
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
    auto removed = run_stop("cmd:docker_remove", payload, pid);
    ASSERT_TRUE(removed.has_value()) << error_of(removed);
    EXPECT_FALSE(recorded(id));
    // After the remove the id is unknown, and a wait on it answers at once with a null code.
    auto gone = run(*m, "cmd:docker_wait_exit", payload, kProcessWaitPoll, kQuiet);
    ASSERT_TRUE(gone.has_value()) << error_of(gone);
    EXPECT_TRUE(gone->at("statusCode").is_null());
    // Read without polling: the remove that did the stop itself answers after the file has been
    // written.
    EXPECT_EQ(state_file_text().find(id), std::string::npos) << state_file_text();
}

// Process runtime failures keep their text and name their class: 10 for I/O,
// 0 for any other failure, 6 for a refused spawn.
TEST_F(ProcessMappingTest, RuntimeFailuresCarryTheirClass) {
    struct Case {
        std::string name;
        // Run right before the case's command. Changes stay in force for later cases, so the order
        // of the list matters.
        std::function<void()> setup;
        std::string command;
        bj::object payload;
        std::string text;
        std::uint8_t failure_class;
    };
    const auto state_file = context->runtime_dir / "process-workloads.json";
    const bj::object launch{{"image", "img@sha256:1"}, {"name", "x"}};
    // The command set for "spawn refused" still names no program in the two cases after it, yet
    // those fail on the state file: the file is read before a process is spawned.
    const std::vector<Case> cases{
        {"unknown workload", [] {}, "cmd:docker_start", bj::object{{"containerId", "process-none-2"}},
         "process workload not found", 0},
        {"spawn refused",
         [&] { env.set(std::string(kProcessEngineCommandVariable), (dir.path() / "no-such-engine").string()); },
         "cmd:docker_launch", launch, "spawn engine process: No such file or directory", 6},
        {"unparsable state file",
         [&] {
             std::filesystem::create_directories(state_file.parent_path());
             test::write_text(state_file, "{not json");
         },
         "cmd:docker_launch", launch, "parse process state: ", 0},
        {"unreadable state file",
         [&] {
             // A directory in place of the file makes the read fail for any user; taking away
             // permissions would not stop root.
             std::filesystem::remove(state_file);
             std::filesystem::create_directories(state_file);
         },
         "cmd:docker_launch", launch, "read process state: ", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        auto answered = run(*m, c.command, c.payload, std::chrono::seconds(1), kQuiet);
        ASSERT_FALSE(answered.has_value());
        // Only the beginning is compared, because the parser or the system adds its own detail
        // after the colon.
        EXPECT_TRUE(answered.error().text().starts_with(c.text)) << answered.error().text();
        EXPECT_EQ(answered.error().failure_class(), std::optional<std::uint8_t>(c.failure_class));
    }
    std::filesystem::remove_all(state_file);
}

}  // namespace
}  // namespace corvane::docker

namespace corvane::docker {
namespace {

// Answers every connection on 127.0.0.1 over TLS with the test PKI's leaf and
// its intermediate, "200 ok", until destroyed.
using TlsEchoServer = test::TlsHttpServer;

TEST_F(DockerModuleTest, HttpsForwardTrustsTheSystemStoreAndChecksTheHostName) {
    const auto& pki = test::test_pki();
    const auto trusted = dir.path() / "trusted.pem";
    const auto unrelated = dir.path() / "unrelated.pem";
    test::write_text(trusted, pki.root.cert_pem);
    test::write_text(unrelated, pki.other_root.cert_pem);
    // OpenSSL also looks for roots in this directory. A path that does not exist keeps the
    // machine's own certificates out, so that trust depends on SSL_CERT_FILE alone.
    env.set("SSL_CERT_DIR", (dir.path() / "no-such-dir").string());
    // Has to come before module(), which takes the list over.
    allowed = docker_api::parse_http_forward_allowed_hosts("localhost");
    const auto m = module(false);
    TlsEchoServer server;
    const auto forward = [&](const std::string& host) {
        return run(*m, "cmd:http_forward",
                   bj::object{{"url", fmt::format("https://{}:{}/x", host, server.port())}, {"method", "GET"}});
    };

    // Set after the module was made and changed again later, with an effect each time, so the
    // store is read anew for a request instead of being kept from the start.
    env.set("SSL_CERT_FILE", trusted.string());
    auto answered = forward("127.0.0.1");
    ASSERT_TRUE(answered.has_value()) << error_of(answered);
    EXPECT_EQ(answered->at("status"), 200);
    EXPECT_EQ(answered->at("body"), "ok");
    // The leaf names other.example and 127.0.0.1, not localhost.
    const std::string misnamed = error_of(forward("localhost"));
    // The root is trusted here, so the handshake can fail only on the name.
    EXPECT_TRUE(misnamed.starts_with("http_forward: handshake: ")) << misnamed;
    EXPECT_NE(misnamed.find("certificate verify failed"), std::string::npos) << misnamed;

    // The reverse case: the address is one the leaf names, and only the root is foreign to its
    // chain.
    env.set("SSL_CERT_FILE", unrelated.string());
    const std::string untrusted = error_of(forward("127.0.0.1"));
    EXPECT_TRUE(untrusted.starts_with("http_forward: handshake: ")) << untrusted;
    EXPECT_NE(untrusted.find("certificate verify failed"), std::string::npos) << untrusted;
}

}  // namespace
}  // namespace corvane::docker
