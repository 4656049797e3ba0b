// The docker command module against the fake Docker API, loopback HTTP
// servers and real children; every wait and limit runs on a manual clock.
#include "modules/docker/docker_module.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <thread>

#include "fixtures/fake_docker.h"
#include "fixtures/http_server.h"
#include "fixtures/runtime.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_pki.h"
#include "fixtures/tls_http_server.h"
#include "modules/docker/container_registry.h"
#include "modules/docker/docker_engine_runtime.h"
#include "outbound.h"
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

std::shared_ptr<FakeDockerReply> refusal(unsigned status, std::string message) {
    return std::make_shared<FakeDockerReply>(FakeDockerReply{
        status, "application/json", fmt::format(R"({{"message":{}}})", bj::serialize(bj::value(message)))});
}

TEST(DockerAllowList, PiecesBecomeHostsAndPorts) {
    struct Case {
        std::string_view value;
        std::vector<HttpForwardAllowEntry> want;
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
    for (const Case& c : cases) EXPECT_EQ(parse_http_forward_allowed_hosts(c.value), c.want) << c.value;
}

TEST(DockerForwardTarget, AdmitsLoopbackAndTheListRefusesLinkLocal) {
    const std::vector<HttpForwardAllowEntry> listed{
        {"169.254.169.254", std::nullopt},  {"fe80::1", std::nullopt},   {"10.0.0.5", 8080},
        {"::ffff:127.0.0.1", std::nullopt}, {"Upper.Lan", std::nullopt}, {"10.0.0.6", std::nullopt}};
    const std::string linklocal4 = "http_forward: link-local address 169.254.169.254 is never an allowed target";
    struct Case {
        std::string url;
        std::optional<std::string> refusal;
        std::vector<HttpForwardAllowEntry> allowed;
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
    auto bad = http_forward_target_check("not a url", {});
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().starts_with("http_forward: invalid URL not a url: ")) << bad.error();
}

TEST(DockerLaunchBody, NetworkingDecidesPortsButNeverTheGpus) {
    LaunchPayload launch{.image = "img:1",
                         .name = "n",
                         .gpu_ids = std::vector<std::int64_t>{0, -2},
                         .ports = std::map<std::string, std::int64_t>{{"8000/tcp", 18000}},
                         .env = std::map<std::string, std::string>{{"A", "b c"}},
                         .command = "  serve   --x ",
                         .network_mode = "bridge"};
    const bj::value bridge = bj::parse(launch_create_body(launch, "127.0.0.1", std::nullopt));
    EXPECT_EQ(bj::serialize(bridge),
              R"({"Image":"img:1","Env":["A=b c"],"Cmd":["serve","--x"],"ExposedPorts":{"8000/tcp":{}},)"
              R"("HostConfig":{"PortBindings":{"8000/tcp":[{"HostIp":"127.0.0.1","HostPort":"18000"}]},)"
              R"("DeviceRequests":[{"Driver":"","Count":0,"DeviceIDs":["0","-2"],"Capabilities":[["gpu"]],)"
              R"("Options":{}}]}})");
    const bj::value backend = bj::parse(launch_create_body(launch, "127.0.0.1", std::string("backend")));
    EXPECT_EQ(backend.at("HostConfig").at("NetworkMode"), "backend");

    launch.network_mode = "host";
    const bj::value host = bj::parse(launch_create_body(launch, "127.0.0.1", std::string("backend")));
    EXPECT_FALSE(host.as_object().contains("ExposedPorts"));
    EXPECT_FALSE(host.at("HostConfig").as_object().contains("PortBindings"));
    EXPECT_EQ(host.at("HostConfig").at("NetworkMode"), "host");
    EXPECT_EQ(host.at("HostConfig").at("DeviceRequests").at(0).at("DeviceIDs").as_array().size(), 2u);

    launch.command = "   ";
    launch.gpu_ids.reset();
    launch.env.reset();
    const bj::value bare = bj::parse(launch_create_body(launch, "127.0.0.1", std::nullopt));
    EXPECT_FALSE(bare.as_object().contains("Env"));
    EXPECT_FALSE(bare.at("HostConfig").as_object().contains("DeviceRequests"));
    // An empty command after splitting is an empty list, as Docker reads it.
    EXPECT_EQ(bare.at("Cmd").as_array().size(), 0u);
}

class DockerModuleTest : public testing::Test {
protected:
    void SetUp() override {
        env.unset(std::string(kEngineBindIpVariable));
        env.unset(std::string(kEngineNetworkVariable));
        fake.add_image({.id = "sha256:e", .repo_tags = std::vector<std::string>{"img:1"}});
        if (auto registry = container_registry_lock()) (*registry)->clear();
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

    std::shared_ptr<const CommandModule> module(bool with_client, bool process_runtime = false) {
        DockerModuleData data;
        data.availability = "detail";
        data.process_runtime = process_runtime;
        if (with_client) {
            auto client = DockerEngineClient::open_blocking(fake.address());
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
        auto task = rt::spawn(runtime->executor(), m.handle(std::move(command), std::move(payload), context));
        while (!task.is_finished()) {
            if (clock.sleepers() > idle_sleepers) clock.advance(step);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        auto joined = runtime->block_on(task.join());
        EXPECT_TRUE(joined.has_value());
        return std::move(*joined);
    }

    std::string error_of(const ModuleResult& r) { return r ? std::string("<success>") : r.error().text(); }

    std::optional<WsMessage> next_message() { return runtime->block_on(outbound_receiver->recv()); }

    test::ScopedEnv env;
    test::TempDir dir;
    FakeDocker fake{dir.path() / "docker.sock"};
    rt::ManualClock clock;
    std::unique_ptr<rt::Runtime> runtime = test::make_runtime(2);
    std::optional<OutboundReceiver> outbound_receiver;
    std::shared_ptr<const ModuleContext> context;
    std::vector<HttpForwardAllowEntry> allowed;
};

TEST_F(DockerModuleTest, CapabilityAndTheNamesOutsideTheTable) {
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
    env.set(std::string(kEngineNetworkVariable), "backend");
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
        auto registry = container_registry_lock();
        ASSERT_TRUE(registry.has_value());
        EXPECT_TRUE((*registry)->contains(id));
    }

    fake.set_on_create([](FakeDockerContainer& c) { c.start_reply = refusal(500, "boom"); });
    auto failed =
        run(*m, "cmd:docker_launch", bj::object{{"image", "img:1"}, {"name", "two"}, {"gpuIds", bj::array{2}}});
    EXPECT_TRUE(error_of(failed).starts_with("start_container: ")) << error_of(failed);
    const auto requests = fake.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().method, "DELETE");
    EXPECT_TRUE(requests.back().path.ends_with("?v=false&force=true&link=false")) << requests.back().path;
    {
        auto registry = container_registry_lock();
        ASSERT_TRUE(registry.has_value());
        EXPECT_EQ((*registry)->size(), 2u);
    }

    auto missing =
        run(*m, "cmd:docker_launch", bj::object{{"image", "nope:1"}, {"name", "three"}, {"gpuIds", bj::array{3}}});
    EXPECT_TRUE(error_of(missing).starts_with("create_container: ")) << error_of(missing);
    auto registry = container_registry_lock();
    ASSERT_TRUE(registry.has_value());
    EXPECT_EQ((*registry)->size(), 2u);
}

TEST_F(DockerModuleTest, StopRemoveInspectAndTheirEngineAnswers) {
    const auto m = module(true);
    fake.add_container({.id = "c1", .names = {"/c1"}, .running = false, .exit_code = 3, .oom_killed = true});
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

    EXPECT_EQ(run(*m, "cmd:docker_remove", bj::object{{"containerId", "gone"}}).value(), nullptr);
    EXPECT_EQ(run(*m, "cmd:docker_remove", bj::object{{"containerId", "busy"}}).value(), nullptr);
    EXPECT_TRUE(
        error_of(run(*m, "cmd:docker_remove", bj::object{{"containerId", "held"}})).starts_with("remove_container: "));
    // References outside Docker's alphabet never reach the engine.
    const std::size_t before = fake.requests().size();
    EXPECT_TRUE(error_of(run(*m, "cmd:docker_restart", bj::object{{"containerId", "../x"}}))
                    .starts_with("restart_container: "));
    EXPECT_TRUE(error_of(run(*m, "cmd:docker_stop", bj::object{{"containerId", "a/b"}, {"force", true}}))
                    .starts_with("kill_container: "));
    EXPECT_EQ(fake.requests().size(), before);

    EXPECT_EQ(run(*m, "cmd:docker_restart", bj::object{{"containerId", "c1"}}).value(), nullptr);
    EXPECT_TRUE(fake.requests().back().path.ends_with("/containers/c1/restart?t=30")) << fake.requests().back().path;
}

TEST_F(DockerModuleTest, LogsCheckTheTailAndStopAtTwoMebibytes) {
    const auto m = module(true);
    const std::string whole(kLogsReadCap - 10, 'a');
    fake.add_container({.id = "exact", .names = {"/exact"}, .log_frames = {{1, whole}, {2, std::string(10, 'b')}}});
    fake.add_container({.id = "over", .names = {"/over"}, .log_frames = {{1, whole}, {2, std::string(11, 'b')}}});
    for (const std::int64_t tail : {0, 10001})
        EXPECT_EQ(error_of(run(*m, "cmd:docker_logs", bj::object{{"containerId", "exact"}, {"tail", tail}})),
                  "bad payload: tail must be between 1 and 10000");
    for (const std::int64_t tail : {1, 10000}) {
        auto logs = run(*m, "cmd:docker_logs", bj::object{{"containerId", "exact"}, {"tail", tail}});
        ASSERT_TRUE(logs.has_value()) << error_of(logs);
        EXPECT_EQ(logs->as_string().size(), kLogsReadCap);
    }
    const auto requests = fake.requests();
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const test::FakeDockerRequest& r) {
        return r.path ==
               "/containers/exact/"
               "logs?follow=false&stdout=true&stderr=true&since=0&until=0&timestamps=false&tail=10000";
    }));
    auto cut = run(*m, "cmd:docker_logs", bj::object{{"containerId", "over"}, {"tail", 5}});
    ASSERT_TRUE(cut.has_value()) << error_of(cut);
    EXPECT_EQ(std::string(cut->as_string()), whole + std::string(10, 'b') + std::string(kLogsTruncatedLine));
}

TEST_F(DockerModuleTest, WaitExitRepliesTheCodeOrTimesOut) {
    const auto m = module(true);
    fake.add_container({.id = "done", .names = {"/done"}, .running = false, .exit_code = 7});
    fake.add_container({.id = "up", .names = {"/up"}, .running = true});
    auto done = run(*m, "cmd:docker_wait_exit", bj::object{{"containerId", "done"}, {"timeoutMs", 0}});
    EXPECT_EQ(bj::serialize(done.value()), R"({"exitCode":7})");
    EXPECT_EQ(error_of(run(*m, "cmd:docker_wait_exit", bj::object{{"containerId", "up"}, {"timeoutMs", 0}})),
              "container up did not exit within 0ms");
    EXPECT_EQ(error_of(run(*m, "cmd:docker_wait_exit", bj::object{{"containerId", "up"}, {"timeoutMs", 900000}},
                           std::chrono::seconds(10))),
              "cmd:docker_wait_exit exceeded worker timeout of 610000ms");
}

TEST_F(DockerModuleTest, StreamsEndWithTheirLogOrTheirReadFailure) {
    const auto m = module(true);
    fake.add_container(
        {.id = "ended", .names = {"/ended"}, .running = false, .log_frames = {{1, "one\n"}, {2, "two\n"}}});
    auto started =
        run(*m, "cmd:log_stream_start", bj::object{{"containerId", "ended"}, {"streamId", "s1"}, {"tail", 5}},
            std::chrono::seconds(1), kQuiet);
    EXPECT_EQ(bj::serialize(started.value()), R"({"started":true})");
    auto chunk = next_message();
    ASSERT_TRUE(chunk.has_value());
    EXPECT_EQ(chunk->type, kLogChunkType);
    EXPECT_EQ(bj::serialize(chunk->payload),
              R"({"nodeId":"node-1","streamId":"s1","seq":0,"data":"one\ntwo\n","eof":true})");

    run(*m, "cmd:log_stream_start", bj::object{{"containerId", "missing"}, {"streamId", "s2"}, {"tail", 5}},
        std::chrono::seconds(1), kQuiet);
    auto failed = next_message();
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->payload.at("seq"), 0);
    EXPECT_EQ(failed->payload.at("data"), "");
    EXPECT_EQ(failed->payload.at("eof"), true);
    EXPECT_TRUE(failed->payload.as_object().contains("error"));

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
    fake.set_handler([body](const test::FakeDockerRequest& r) -> std::optional<FakeDockerReply> {
        if (r.path.find("/containers/loud/logs") != std::string::npos) return FakeDockerReply{.raw = body};
        return std::nullopt;
    });
    run(*m, "cmd:log_stream_start", bj::object{{"containerId", "loud"}, {"streamId", "b"}, {"tail", 1}},
        std::chrono::seconds(1), kQuiet);
    std::string all;
    std::uint64_t seq = 0;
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
        EXPECT_GE(size, kLogChunkThreshold);
        EXPECT_LE(size, kLogChunkThreshold + 40000);
    }
    EXPECT_GE(seq, 2u);
    EXPECT_EQ(all, std::string(40000, 'a') + std::string(40000, 'b') + std::string(40000, 'c'));
}

TEST_F(DockerModuleTest, ALineAfterASilenceIsSentAtOnceAndSilenceSendsNothing) {
    // An engine stand-in on a Unix socket that the test feeds by hand.
    std::promise<void> line, end;
    std::shared_future<void> line_sent = line.get_future().share(), ended = end.get_future().share();
    HttpServer docker(dir.path() / "live.sock", [&](const test::HttpServerRequest& r, test::HttpConnection& c) {
        if (r.target.ends_with("/_ping")) {
            c.send(test::http_reply(200, "OK", {{"API-Version", "1.45"}}));
            return;
        }
        c.send(
            "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.multiplexed-stream\r\nConnection: "
            "close\r\n\r\n");
        line_sent.wait();
        c.send(std::string{'\1', '\0', '\0', '\0', '\0', '\0', '\0', '\11'} + "late one\n");
        ended.wait();
    });
    DockerModuleData data;
    data.client = *DockerEngineClient::open_blocking("unix://" + (dir.path() / "live.sock").string());
    const auto m = make_docker_module(std::move(data));
    auto started = run(*m, "cmd:log_stream_start", bj::object{{"containerId", "live"}, {"streamId", "l"}, {"tail", 1}},
                       std::chrono::seconds(1), kQuiet);
    ASSERT_TRUE(started.has_value()) << error_of(started);
    // Ten seconds of silence, tick by tick.
    for (int tick = 0; tick < 20; ++tick) {
        while (clock.sleepers() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        clock.advance(kLogFlushInterval);
    }
    while (clock.sleepers() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(outbound_receiver->size(), 0u);
    line.set_value();
    auto chunk = next_message();
    ASSERT_TRUE(chunk.has_value());
    EXPECT_EQ(bj::serialize(chunk->payload), R"({"nodeId":"node-1","streamId":"l","seq":0,"data":"late one\n"})");
    end.set_value();
    auto last = next_message();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(bj::serialize(last->payload), R"({"nodeId":"node-1","streamId":"l","seq":1,"data":"","eof":true})");
}

TEST_F(DockerModuleTest, AtMostThirtyTwoStreamsAndAStoppedOneSendsNothing) {
    const auto m = module(true);
    fake.set_handler([](const test::FakeDockerRequest& r) -> std::optional<FakeDockerReply> {
        if (r.path.find("/containers/quiet/logs") != std::string::npos) return FakeDockerReply{.stall = true};
        return std::nullopt;
    });
    const auto* docker = dynamic_cast<const DockerModule*>(m.get());
    ASSERT_NE(docker, nullptr);
    for (int i = 0; i < 32; ++i) {
        auto started = run(*m, "cmd:log_stream_start",
                           bj::object{{"containerId", "quiet"}, {"streamId", fmt::format("s{}", i)}, {"tail", 1}},
                           std::chrono::seconds(1), kQuiet);
        ASSERT_TRUE(started.has_value()) << error_of(started);
    }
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
        EXPECT_EQ((*table)->size(), 31u);
    }
    auto ok = run(*m, "cmd:log_stream_start", bj::object{{"containerId", "quiet"}, {"streamId", "s0"}, {"tail", 1}},
                  std::chrono::seconds(1), kQuiet);
    EXPECT_TRUE(ok.has_value()) << error_of(ok);
    // Ending the session: every stream ends at its next tick, without a chunk.
    outbound_receiver.reset();
    while (true) {
        {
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
    engine.script("/ready", {.statuses = {503, 503, 200}});
    auto ready = run(*m, "cmd:health_check",
                     bj::object{{"port", engine.port()}, {"path", "/ready"}, {"timeoutMs", 60000}}, kHealthProbePeriod);
    EXPECT_EQ(ready.value(), nullptr);
    EXPECT_EQ(engine.requests().size(), 3u);

    engine.script("/never", {.statuses = {503}});
    EXPECT_EQ(error_of(run(*m, "cmd:health_check",
                           bj::object{{"port", engine.port()}, {"path", "/never"}, {"timeoutMs", 0}})),
              fmt::format("health check on port {}/never timed out after 0ms", engine.port()));
    EXPECT_EQ(engine.requests().size(), 4u);
    EXPECT_EQ(error_of(run(*m, "cmd:health_check",
                           bj::object{{"port", engine.port()}, {"path", "@169.254.169.254/latest"}, {"timeoutMs", 0}})),
              "bad payload: path must begin with /");
}

TEST_F(DockerModuleTest, ForwardSendsBodiesOnlyWithBodyMethodsAndCapsTheAnswer) {
    const auto m = module(false);
    const std::string at_cap(kForwardBodyCap, 'x');
    HttpServer server([&](const test::HttpServerRequest& r, test::HttpConnection& c) {
        if (r.target == "/cap")
            c.send(test::http_reply(200, at_cap));
        else if (r.target == "/over-close") {
            c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
            c.send(at_cap + "y");
        } else if (r.target == "/over-length")
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 8388609\r\n\r\n");
        else if (r.target.starts_with("/hop/")) {
            const int n = std::stoi(r.target.substr(5));
            c.send(test::http_reply(302, "", {{"Location", fmt::format("/hop/{}", n + 1)}}));
        } else if (r.target == "/meta")
            c.send(test::http_reply(302, "", {{"Location", "http://169.254.169.254/latest"}}));
        else
            c.send(test::http_reply(201, r.body, {{"X-Echo", r.method}}));
    });
    const auto forward = [&](std::string target, std::string method, bj::value body = nullptr) {
        bj::object p{{"url", server.url(target)}, {"method", method}, {"headers", bj::object{{"x-a", "1"}}}};
        if (!body.is_null()) p["body"] = body;
        return run(*m, "cmd:http_forward", p);
    };
    auto posted = forward("/echo", "POST", "hello");
    ASSERT_TRUE(posted.has_value()) << error_of(posted);
    EXPECT_EQ(posted->at("status"), 201);
    EXPECT_EQ(posted->at("body"), "hello");
    EXPECT_EQ(posted->at("headers").at("x-echo"), "POST");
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

    const std::string six = error_of(forward("/hop/0", "GET"));
    EXPECT_TRUE(six.starts_with("http_forward: ")) << six;
    EXPECT_TRUE(six.ends_with("http_forward: more than 5 redirects")) << six;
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
    auto bad_value =
        run(*m, "cmd:http_forward",
            bj::object{{"url", server.url("/echo")}, {"method", "GET"}, {"headers", bj::object{{"a", "x\r\ny: z"}}}});
    EXPECT_TRUE(error_of(bad_value).starts_with("bad payload: header value a: ")) << error_of(bad_value);
    EXPECT_TRUE(error_of(run(*m, "cmd:http_forward", bj::object{{"url", "http://169.254.169.254/"}, {"method", "GET"}}))
                    .starts_with("bad payload: http_forward: link-local address"));
}

TEST_F(DockerModuleTest, ProcessMappingAnswersFromTheWorkloadTable) {
    const auto m = module(false, true);
    const auto id = bj::object{{"containerId", "process-none-1"}};
    EXPECT_EQ(bj::serialize(run(*m, "cmd:docker_inspect", id).value()),
              R"({"id":"process-none-1","state":{"running":false}})");
    EXPECT_EQ(run(*m, "cmd:docker_logs", id).value(), "");
    EXPECT_EQ(bj::serialize(run(*m, "cmd:docker_wait_exit", id).value()), R"({"statusCode":null})");
    EXPECT_EQ(error_of(run(*m, "cmd:docker_stop", bj::object{{"containerId", 5}})),
              "bad payload: containerId is required");
    EXPECT_EQ(error_of(run(*m, "cmd:docker_other", id)),
              "capability unavailable: process runtime has no equivalent for cmd:docker_other");
    EXPECT_EQ(error_of(run(*m, "cmd:docker_launch", bj::object{})), "bad payload: image is required");

    env.set("CRVN_ENGINE_IMAGE_DIGEST", "img@sha256:1");
    env.unset(std::string(kProcessEngineCommandVariable));
    EXPECT_EQ(error_of(run(*m, "cmd:docker_launch", bj::object{{"image", "img@sha256:1"}})),
              "capability unavailable: CRVN_PROCESS_ENGINE_COMMAND is required for process runtime");
    EXPECT_EQ(error_of(run(*m, "cmd:docker_launch", bj::object{{"image", "other"}})),
              "engine mismatch: baked=img@sha256:1, requested=other");

    env.set(std::string(kProcessEngineCommandVariable), "  /bin/false ");
    auto launched = run(*m, "cmd:docker_launch", bj::object{{"image", "img@sha256:1"}, {"command", "a\tb"}});
    ASSERT_TRUE(launched.has_value()) << error_of(launched);
    const std::string workload(launched->as_string());
    EXPECT_TRUE(workload.starts_with("process-engine-")) << workload;
    // The exit watcher and the wait both poll on the manual clock.
    auto waited =
        run(*m, "cmd:docker_wait_exit", bj::object{{"containerId", workload}, {"timeoutMs", 60000}}, kProcessWaitPoll);
    ASSERT_TRUE(waited.has_value()) << error_of(waited);
    const bj::value code = waited->at("statusCode");
    // Either the wait saw the exit itself or the watcher had already dropped it.
    EXPECT_TRUE(code == 1 || code.is_null()) << bj::serialize(*waited);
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
    env.set("SSL_CERT_DIR", (dir.path() / "no-such-dir").string());
    allowed = parse_http_forward_allowed_hosts("localhost");
    const auto m = module(false);
    TlsEchoServer server;
    const auto forward = [&](const std::string& host) {
        return run(*m, "cmd:http_forward",
                   bj::object{{"url", fmt::format("https://{}:{}/x", host, server.port())}, {"method", "GET"}});
    };

    env.set("SSL_CERT_FILE", trusted.string());
    auto answered = forward("127.0.0.1");
    ASSERT_TRUE(answered.has_value()) << error_of(answered);
    EXPECT_EQ(answered->at("status"), 200);
    EXPECT_EQ(answered->at("body"), "ok");
    // The leaf names other.example and 127.0.0.1, not localhost.
    const std::string misnamed = error_of(forward("localhost"));
    EXPECT_TRUE(misnamed.starts_with("http_forward: handshake: ")) << misnamed;
    EXPECT_NE(misnamed.find("certificate verify failed"), std::string::npos) << misnamed;

    env.set("SSL_CERT_FILE", unrelated.string());
    const std::string untrusted = error_of(forward("127.0.0.1"));
    EXPECT_TRUE(untrusted.starts_with("http_forward: handshake: ")) << untrusted;
    EXPECT_NE(untrusted.find("certificate verify failed"), std::string::npos) << untrusted;
}

}  // namespace
}  // namespace corvane::docker
