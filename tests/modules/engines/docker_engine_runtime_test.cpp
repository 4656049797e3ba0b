// The Docker engine runtime against the fake Docker API and a scripted
// loopback engine; readiness sleeps run on a manual clock.
#include "modules/engines/docker_engine_runtime.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "fixtures/fake_docker.h"
#include "fixtures/http_server.h"
#include "fixtures/runtime.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "modules/engines/container_registry.h"
#include "rt/rt_test_support.h"
#include "rt/task.h"

namespace corvane::engines {
namespace {

using test::FakeDocker;
using test::FakeDockerContainer;
using test::FakeDockerReply;
using test::HttpServer;

// Builds an error reply in Docker's shape. The message is serialised as JSON because some of the
// texts contain quotes, which would otherwise break the body.
std::shared_ptr<FakeDockerReply> refusal(unsigned status, std::string message) {
    return std::make_shared<FakeDockerReply>(
        FakeDockerReply{status, "application/json",
                        fmt::format(R"({{"message":{}}})", boost::json::serialize(boost::json::value(message)))});
}

// Puts a fake Docker API, an HTTP server that plays the engine and a manual clock around the
// runtime. A test scripts the container and the health answers, calls `launch`, then reads back
// what both servers were asked and what the container registry holds.
class DockerRuntimeTest : public testing::Test {
protected:
    void SetUp() override {
        // Settings from the surrounding environment would change the create body and the probed
        // host, so each test starts without them.
        env.unset(std::string(kEngineBindIpVariable));
        env.unset(std::string(kEngineNetworkVariable));
        // The one image the fake knows; a create that names another gets a 404.
        fake.add_image({.id = "sha256:e", .repo_tags = std::vector<std::string>{"engine:1"}});
        // The registry is shared by the whole process, so entries from an earlier test would show
        // up in this one.
        if (auto registry = container_registry_lock()) (*registry)->clear();
    }

    // The port is that of the test's own HTTP server, which answers the health probes, since the
    // fake's containers run no engine.
    EngineLaunchRequest request(std::vector<std::int64_t> gpu_ids = {0, 3}) const {
        return EngineLaunchRequest{.name = "recipe-test",
                                   .engine = "vllm",
                                   .engine_image = "vllm/vllm-openai:v0.8.5",
                                   .image = "engine:1",
                                   .gpu_ids = std::move(gpu_ids),
                                   .env = {"HF_HUB_OFFLINE=1", "A=b c"},
                                   .args = {"--model", "/models/x"},
                                   .entrypoint = {"python3", "-m", "vllm"},
                                   .bind = "/srv/models:/models",
                                   .health_path = "/health",
                                   .ready_timeout = std::chrono::seconds(600),
                                   .port = engine.port()};
    }

    // Drives the launch on its own task, moving the manual clock on by one
    // poll interval whenever the launch sleeps.
    EngineLaunchResult launch(EngineLaunchRequest r) {
        auto client = docker_api::DockerEngineClient::open_blocking(fake.address());
        EXPECT_TRUE(client.has_value());
        DockerEngineRuntime docker(*client, clock);
        EXPECT_EQ(docker.name(), "docker");
        // The launch needs a task of its own: it sleeps on the manual clock, and this thread is
        // the one that moves that clock. Blocking on the launch here would wait for ever at its
        // first sleep.
        auto task = rt::spawn(runtime->executor(), docker.launch(std::move(r), nullptr));
        while (!task.is_finished()) {
            // The clock moves just when the launch is asleep, so no time passes during its
            // requests and `sleeps` counts its waits.
            if (clock.sleepers() > 0) {
                ++sleeps;
                clock.advance(kEngineReadyPollInterval);
            }
            // A short real pause, so the loop does not spin while the workers carry the launch on.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        auto joined = runtime->block_on(task.join());
        EXPECT_TRUE(joined.has_value());
        // The outer result says whether the task ran to its end, the inner one is the outcome of
        // the launch.
        return std::move(*joined);
    }

    // From the latest create on.
    std::vector<test::FakeDockerRequest> requests_after_create() const {
        auto all = fake.requests();
        // Searched from the back, because a test may launch more than once and the fake keeps the
        // older requests.
        auto it = std::find_if(all.rbegin(), all.rend(),
                               [](const auto& r) { return r.path.starts_with("/containers/create"); });
        if (it == all.rend()) return {};
        // The base of a reverse iterator points one past its element, so one step back includes
        // the create itself. With creates at 1 and 4 of 7 requests, the result is requests 4 to 6.
        return {std::prev(it.base()), all.end()};
    }

    boost::json::object create_body() const {
        auto created = requests_after_create();
        EXPECT_FALSE(created.empty());
        return boost::json::parse(created.front().body).as_object();
    }

    std::size_t health_probes() const {
        std::size_t n = 0;
        for (const auto& r : engine.requests()) n += r.target == "/health";
        return n;
    }

    test::ScopedEnv env;
    test::TempDir dir;
    // Uses `dir`, which therefore has to be declared, and so constructed, before it.
    FakeDocker fake{dir.path() / "docker.sock"};
    HttpServer engine{test::Loopback::V4};
    rt::ManualClock clock;
    // Declared after the clock and both servers, so it is destroyed before them and no task
    // outlives what it uses.
    std::unique_ptr<rt::Runtime> runtime = test::make_runtime(2);
    std::size_t sleeps = 0;
};

TEST_F(DockerRuntimeTest, TheContainerHasItsFixedShapeAndTheGpusAreRegistered) {
    env.set(std::string(kEngineBindIpVariable), "");
    engine.script("/health", {.statuses = {200}});
    auto launched = launch(request({0, 3}));
    ASSERT_TRUE(launched.has_value()) << launched.error().text();
    EXPECT_EQ(launched->host, "127.0.0.1");
    ASSERT_EQ(fake.containers().size(), 1u);
    // The workload id is the container's id, which is also the key in the registry, not the name
    // given in the request.
    EXPECT_EQ(launched->workload_id, fake.containers().front().id);
    EXPECT_TRUE(fake.containers().front().running);
    EXPECT_EQ(requests_after_create().front().path, "/containers/create?name=recipe-test");

    const auto body = create_body();
    // The key order is checked by itself, because comparing two JSON objects, as done below,
    // ignores it.
    std::vector<std::string> keys;
    for (const auto& member : body) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"Image", "Env", "Cmd", "Entrypoint", "Labels", "ExposedPorts",
                                              "Healthcheck", "HostConfig"}));
    const std::string port = std::to_string(engine.port());
    // Doubled braces are literal ones to fmt, and {0} is the engine port. It appears as label,
    // exposed port and host port alike, so the port inside the container equals the one outside.
    const auto expected = boost::json::parse(fmt::format(
        R"({{"Image":"engine:1","Env":["HF_HUB_OFFLINE=1","A=b c"],"Cmd":["--model","/models/x"],
            "Entrypoint":["python3","-m","vllm"],
            "Labels":{{"com.corvane.engine-metrics.engine":"vllm",
                       "com.corvane.engine-metrics.image":"vllm/vllm-openai:v0.8.5",
                       "com.corvane.engine-metrics.gpu-ids":"0,3","com.corvane.engine-metrics.port":"{0}"}},
            "ExposedPorts":{{"{0}/tcp":{{}}}},"Healthcheck":{{"Test":["NONE"]}},
            "HostConfig":{{"Binds":["/srv/models:/models"],
                           "PortBindings":{{"{0}/tcp":[{{"HostIp":"127.0.0.1","HostPort":"{0}"}}]}},
                           "DeviceRequests":[{{"Driver":"","Count":0,"DeviceIDs":["0","3"],
                                               "Capabilities":[["gpu"]],"Options":{{}}}}],
                           "LogConfig":{{"Type":"json-file","Config":{{"max-size":"10m","max-file":"3"}}}},
                           "IpcMode":"host"}}}})",
        port));
    EXPECT_EQ(boost::json::value(body), expected) << boost::json::serialize(body);

    auto registry = container_registry_lock();
    ASSERT_TRUE(registry.has_value());
    ASSERT_TRUE((*registry)->contains(launched->workload_id));
    EXPECT_EQ((*registry)->at(launched->workload_id).gpu_indices, (std::vector<std::uint32_t>{0, 3}));
    // An engine container is registered with this flag off.
    EXPECT_FALSE((*registry)->at(launched->workload_id).process_workload);
}

TEST_F(DockerRuntimeTest, NoGpusNoArgumentsAndTheNetworkSettings) {
    env.set(std::string(kEngineBindIpVariable), "10.1.2.3");
    env.set(std::string(kEngineNetworkVariable), "enginenet");
    fake.set_on_create([](FakeDockerContainer& c) {
        c.networks = {{"other", "127.0.0.2"}, {"enginenet", "127.0.0.1"}};
    });
    engine.script("/health", {.statuses = {200}});
    // With no GPUs, arguments or entry point, the matching keys must be left out of the body and
    // not sent as empty lists.
    auto r = request({});
    r.args.clear();
    r.entrypoint.clear();
    auto launched = launch(std::move(r));
    ASSERT_TRUE(launched.has_value()) << launched.error().text();
    // The engine network's address wins over the first network's.
    EXPECT_EQ(launched->host, "127.0.0.1");
    const auto body = create_body();
    EXPECT_FALSE(body.contains("Cmd"));
    EXPECT_FALSE(body.contains("Entrypoint"));
    EXPECT_EQ(body.at("Labels").at("com.corvane.engine-metrics.gpu-ids"), "");
    const auto& host = body.at("HostConfig").as_object();
    EXPECT_FALSE(host.contains("DeviceRequests"));
    EXPECT_EQ(host.at("NetworkMode"), "enginenet");
    // The bind address affects just where the port is published; the probed host came from the
    // network above.
    EXPECT_EQ(host.at("PortBindings").at(std::to_string(engine.port()) + "/tcp").at(0).at("HostIp"), "10.1.2.3");
    auto registry = container_registry_lock();
    ASSERT_TRUE(registry.has_value());
    // A launch without GPUs leaves no entry in the registry.
    EXPECT_TRUE((*registry)->empty());

    // Without the network the first network with an address is the host,
    // where nothing answers here.
    env.unset(std::string(kEngineNetworkVariable));
    fake.set_on_create([](FakeDockerContainer& c) {
        c.networks = {{"other", "127.0.0.2"}, {"enginenet", "127.0.0.1"}};
    });
    auto r2 = request({});
    r2.name = "recipe-second";
    // With no time allowed the first failed probe ends the launch, so the refused address is
    // reported without a single sleep.
    r2.ready_timeout = std::chrono::seconds(0);
    auto failed = launch(std::move(r2));
    ASSERT_FALSE(failed.has_value());
    // The address in the text is the proof that the first network was chosen.
    EXPECT_EQ(failed.error().text(),
              fmt::format("engine health check on http://127.0.0.2:{}/health timed out after 0s", engine.port()));
    EXPECT_FALSE(create_body().at("HostConfig").as_object().contains("NetworkMode"));
}

TEST_F(DockerRuntimeTest, RefusedStartsRemoveTheContainer) {
    struct Case {
        std::string engine_says;
        bool conflict;
    };
    // The daemon words a taken port in more than one way, and both texts here must be recognised.
    // The third is an ordinary failure that must not pass for a conflict.
    for (const Case& c :
         {Case{"driver failed programming external connectivity on endpoint recipe-test: Bind for 127.0.0.1:8000 "
               "failed: port is already allocated",
               true},
          Case{"Error starting userland proxy: listen tcp4 127.0.0.1:8000: bind: address already in use", true},
          Case{"could not select device driver \"\" with capabilities: [[gpu]]", false}}) {
        SCOPED_TRACE(c.engine_says);
        // Set anew for each case, before its launch: the create succeeds and the start that
        // follows is answered with this refusal.
        fake.set_on_create([&](FakeDockerContainer& made) { made.start_reply = refusal(500, c.engine_says); });
        auto launched = launch(request());
        ASSERT_FALSE(launched.has_value());
        EXPECT_EQ(launched.error().is_port_conflict(), c.conflict);
        // A conflict is reported with a fixed text and without the daemon's words, while other
        // refusals keep the step, the status and the message.
        EXPECT_EQ(launched.error().text(),
                  c.conflict ? std::string("host port conflict")
                             : "start_container: Docker responded with status code 500: " + c.engine_says);
        EXPECT_TRUE(fake.containers().empty());
        const auto last = fake.requests().back();
        // The removal is the last request, so nothing is asked about the container after it. It is
        // forced and leaves volumes and links alone.
        EXPECT_EQ(last.method, "DELETE");
        EXPECT_TRUE(last.path.ends_with("?force=true&v=false&link=false")) << last.path;
        // A container that never started is not probed. The count covers the cases before this one
        // too, so it has to stay at 0 throughout.
        EXPECT_EQ(health_probes(), 0u);
    }
}

TEST_F(DockerRuntimeTest, AnEngineThatEndsFailsWithItsLogTail) {
    struct Case {
        std::string name;
        std::function<void(FakeDockerContainer&)> script;
        std::string text;
    };
    // The out-of-memory flag wins over exit code 137, a silent engine gets no log heading, and a
    // container without a state is reported as ended with code 0.
    const std::vector<Case> cases{
        {"oom", [](FakeDockerContainer& c) { c.oom_killed = true, c.exit_code = 137; }, "engine OOM-killed"},
        {"exit 1 silent", [](FakeDockerContainer& c) { c.exit_code = 1; }, "engine exited (code 1)"},
        {"exit 1 with output",
         [](FakeDockerContainer& c) {
             c.exit_code = 1;
             // Blank lines at both ends of the tail are dropped. The byte FF is not valid UTF-8
             // and comes out as U+FFFD, the bytes EF BF BD.
             c.log_frames = {{1, "  \nloading model\n"}, {2, "CUDA error: out of \xff memory\n\n"}};
         },
         "engine exited (code 1)\n--- engine logs (tail) ---\nloading model\nCUDA error: out of \xef\xbf\xbd memory"},
        {"tty output",
         [](FakeDockerContainer& c) {
             c.exit_code = 2;
             // With a terminal attached Docker sends plain bytes without frame headers, so the
             // tail must be read in raw mode; read as frames, the text would be an invalid header.
             c.tty = true;
             c.log_frames = {{1, "raw tty text\r\n"}};
         },
         "engine exited (code 2)\n--- engine logs (tail) ---\nraw tty text"},
        {"no state", [](FakeDockerContainer& c) { c.has_state = false; }, "engine exited (code 0)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.set_on_create([&](FakeDockerContainer& made) {
            // Set before the case's own script runs, so each case starts from a container that
            // ends as soon as it is started.
            made.exits_on_start = true;
            c.script(made);
        });
        // The fake's request list grows from case to case, so this marks where the current one
        // begins.
        const std::size_t before = fake.requests().size();
        auto launched = launch(request());
        ASSERT_FALSE(launched.has_value());
        EXPECT_EQ(launched.error().text(), c.text);
        // Marked as the engine's own failure exactly when it shows the engine's output.
        EXPECT_EQ(launched.error().carries_engine_output(),
                  c.text.find("--- engine logs (tail) ---") != std::string::npos);
        EXPECT_TRUE(fake.containers().empty());
        // The end of the container is noticed before the first probe, so the engine server sees no
        // request.
        EXPECT_EQ(health_probes(), 0u);
        // The tail, then stop, then the forced removal.
        auto all = fake.requests();
        std::vector<std::string> steps;
        // Picks out the log, stop and delete requests; others, such as inspections, do not matter
        // for the order. Each is cut at its last slash, so "/containers/ab/stop" becomes "/stop"
        // and the container's id drops out of the first two.
        for (std::size_t i = before; i < all.size(); ++i) {
            const auto& p = all[i].path;
            if (p.find("/logs?") != std::string::npos || p.find("/stop") != std::string::npos ||
                all[i].method == "DELETE")
                steps.push_back(all[i].method + " " + p.substr(p.rfind('/')));
        }
        // The id in the last step differs from run to run, so the expected text borrows it from
        // the step itself. That entry checks the method and the position; the query is checked on
        // its own below.
        EXPECT_EQ(steps, (std::vector<std::string>{
                             "GET /logs?stdout=true&stderr=true&follow=false&timestamps=false&tail=200", "POST /stop",
                             "DELETE /" + steps.back().substr(steps.back().rfind('/') + 1)}));
        EXPECT_TRUE(steps.back().ends_with("?force=true&v=false&link=false"));
    }
}

TEST_F(DockerRuntimeTest, ReadinessPollsEveryFiveSecondsUntilTheFirst2xx) {
    // The probes come at 0, 5 and 10 s: two refusals, then 204, which counts as ready like any
    // 2xx. That makes three probes with two sleeps between them, and the 500 is not reached.
    engine.script("/health", {.statuses = {503, 503, 204, 500}});
    auto launched = launch(request());
    ASSERT_TRUE(launched.has_value()) << launched.error().text();
    EXPECT_EQ(health_probes(), 3u);
    EXPECT_EQ(sleeps, 2u);
    EXPECT_EQ(fake.containers().size(), 1u);

    // A ready time-out of 0: one pass, then the time-out.
    engine.script("/health", {.statuses = {503, 200}});
    // The counter runs on from launch to launch, so it is set back before the next one is
    // measured.
    sleeps = 0;
    auto r = request();
    r.name = "recipe-zero";
    // The time-out is looked at after a probe, not before: the 503 is still fetched, but the 200
    // scripted behind it comes too late.
    r.ready_timeout = std::chrono::seconds(0);
    auto timed_out = launch(std::move(r));
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().text(),
              fmt::format("engine health check on http://127.0.0.1:{}/health timed out after 0s", engine.port()));
    EXPECT_EQ(sleeps, 0u);
    EXPECT_EQ(fake.containers().size(), 1u);  // only the first launch's container is left

    // 12.5 s: probes at 0, 5, 10 and 15 s, the last one past the deadline;
    // the whole seconds are reported.
    engine.script("/health", {.statuses = {503}});
    auto r2 = request();
    r2.name = "recipe-twelve";
    r2.ready_timeout = std::chrono::milliseconds(12500);
    auto late = launch(std::move(r2));
    ASSERT_FALSE(late.has_value());
    EXPECT_NE(late.error().text().find("timed out after 12s"), std::string::npos) << late.error().text();
    // Not reset after the launch before, which added 0; the three sleeps are those that lead to
    // the probes at 5, 10 and 15 s.
    EXPECT_EQ(sleeps, 3u);
}

TEST_F(DockerRuntimeTest, AMissingImageCreatesAndRegistersNothing) {
    auto r = request();
    // Not an image the fake knows, so the launch ends at the create, before there is an id to
    // register GPUs under.
    r.image = "nope:1";
    auto launched = launch(std::move(r));
    ASSERT_FALSE(launched.has_value());
    EXPECT_EQ(launched.error().text(),
              "create_container: Docker responded with status code 404: No such image: nope:1");
    EXPECT_TRUE(fake.containers().empty());
    {
        // Kept in a scope of its own so that the registry is unlocked again before the next
        // launch, which asks for GPUs.
        auto registry = container_registry_lock();
        ASSERT_TRUE(registry.has_value());
        EXPECT_TRUE((*registry)->empty());
    }

    // An id that could not name the container in a path is no id: nothing is
    // registered under it and nothing more is asked.
    fake.set_reply("/containers/create?name=recipe-test", {201, "application/json", R"({"Id":"../x","Warnings":[]})"});
    // Docker reports success with 201, but the id "../x" put into a request path would lead to
    // another address.
    auto garbage = launch(request());
    ASSERT_FALSE(garbage.has_value());
    EXPECT_EQ(garbage.error().text(), R"(create_container: cannot decode created container: invalid id "../x")");
    // The create is the whole exchange: no start, no inspection and no removal go out under the
    // bad id.
    EXPECT_EQ(requests_after_create().size(), 1u);
    auto registry = container_registry_lock();
    ASSERT_TRUE(registry.has_value());
    EXPECT_TRUE((*registry)->empty());
}

// Aborting the task that drives the launch ends it where it stands: the
// started container stays for the watchers, and nothing more is asked.
TEST_F(DockerRuntimeTest, AnAbortedLaunchStopsAtItsStep) {
    engine.script("/health", {.statuses = {503}});
    // Set up by hand and not through `launch`, which would keep moving the clock and never leave
    // the launch asleep.
    auto client = docker_api::DockerEngineClient::open_blocking(fake.address());
    ASSERT_TRUE(client.has_value());
    DockerEngineRuntime docker(*client, clock);
    auto task = rt::spawn(runtime->executor(), docker.launch(request(), nullptr));
    // Waits until the first probe has failed and the launch sleeps, so the abort meets it at a
    // known step.
    ASSERT_TRUE(rt_test::eventually([&] { return clock.sleepers() == 1; }));
    task.abort();
    auto joined = runtime->block_on(task.join());
    ASSERT_FALSE(joined.has_value());
    // The task ends as cancelled and yields no launch result, not even a failed one.
    EXPECT_TRUE(joined.error().is_cancelled());
    // Counted after the join, when no request of the launch can still be on its way.
    const std::size_t asked = fake.requests().size();
    // A minute is twelve poll intervals: a launch still alive would wake up and probe again.
    clock.advance(std::chrono::seconds(60));
    ASSERT_EQ(fake.containers().size(), 1u);
    EXPECT_TRUE(fake.containers().front().running);
    EXPECT_EQ(fake.requests().size(), asked);
    EXPECT_EQ(health_probes(), 1u);
}

// Runs the census against a fake Docker API. Each call opens a client of its own, so containers
// can be added freely beforehand.
class CensusTest : public testing::Test {
protected:
    std::expected<std::vector<std::string>, std::string> census() {
        auto client = docker_api::DockerEngineClient::open_blocking(fake.address());
        EXPECT_TRUE(client.has_value());
        return test::run(docker_workload_census(*client));
    }
    test::TempDir dir;
    FakeDocker fake{dir.path() / "docker.sock"};
};

// The census lists the running containers, keeps those with a managed name or label, inspects each
// for its command line and returns the lines in listing order.
TEST_F(CensusTest, CommandLinesOfRunningManagedEnginesInListingOrder) {
    fake.add_container(
        {.id = "a1", .names = {"/recipe-a"}, .entrypoint = {"python3", "-m", "vllm"}, .cmd = {"--model", "/m/x"}});
    fake.add_container({.id = "b2", .names = {"/web"}, .entrypoint = {"nginx"}});
    fake.add_container({.id = "c3", .names = {"/infer-c"}, .entrypoint = {"/bin/engine"}});
    fake.add_container({.id = "d4", .names = {"/bench-infer-d"}, .cmd = {"serve", "--port", "1"}});
    // Gone between the listing and its inspection: it is passed over without an error, as an
    // engine may end at any moment.
    fake.add_container({.id = "e5", .names = {"/engine-test-e"}, .vanishes_after_listing = true});
    // Has a managed name but is stopped, so it adds no line.
    fake.add_container({.id = "f6", .names = {"/recipe-stopped"}, .running = false, .entrypoint = {"x"}});
    fake.add_container({.id = "g7", .names = {"recipe-g"}, .cmd = {"y"}});  // no "/" is still managed
    // A recipe engine named after its recipe is managed by its labels.
    fake.add_container({.id = "h8",
                        .names = {"/llama-1700000000000"},
                        .labels = {{"com.corvane.engine-metrics.engine", "vllm"}},
                        .cmd = {"--model", "/m/labelled"}});
    auto lines = census();
    ASSERT_TRUE(lines.has_value()) << lines.error();
    // Entry point and arguments are joined by a blank even when there is no entry point, which is
    // why three lines begin with one. Those who compare these lines have to expect that.
    EXPECT_EQ(*lines, (std::vector<std::string>{"python3 -m vllm --model /m/x", "/bin/engine", " serve --port 1", " y",
                                                " --model /m/labelled"}));
}

TEST_F(CensusTest, Failures) {
    struct Case {
        std::string name;
        std::function<void(FakeDocker&)> setup;
        std::string error;
    };
    // Apart from a container that vanished, trouble with a managed container fails the whole
    // census, so a caller does not mistake a short list for a full one. The text names the
    // container where it has an id.
    const std::vector<Case> cases{
        {"list refused",
         [](FakeDocker& f) {
             // The query all=0 asks for running containers alone. The reply is set for this exact
             // path, so a change to the query would slip past it.
             f.set_reply("/containers/json?all=0", {500, "application/json", R"({"message":"down"})"});
         },
         "cannot list running containers: Docker responded with status code 500: down"},
        {"no id", [](FakeDocker& f) { f.add_container({.id = "", .names = {"/recipe-x"}}); },
         "a running managed container has no id"},
        {"no config", [](FakeDocker& f) { f.add_container({.id = "ab", .names = {"/recipe-x"}, .has_config = false}); },
         "running container ab has no config"},
        {"inspection refused",
         [](FakeDocker& f) {
             f.add_container({.id = "ab", .names = {"/recipe-x"}});
             f.set_reply("/containers/ab/json", {500, "application/json", R"({"message":"boom"})"});
         },
         "cannot inspect running container ab: Docker responded with status code 500: boom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir d;
        // Each case gets its own fake, so a scripted refusal or an odd container does not reach
        // the next one.
        FakeDocker f(d.path() / "docker.sock");
        // An unmanaged container without an id is not the census's concern.
        f.add_container({.id = "", .names = {"/other"}});
        // Runs after the unmanaged container is added, so that one comes first in the fake and
        // must be passed over before the case's fault is met.
        c.setup(f);
        auto client = docker_api::DockerEngineClient::open_blocking(f.address());
        ASSERT_TRUE(client.has_value());
        auto lines = test::run(docker_workload_census(*client));
        ASSERT_FALSE(lines.has_value());
        // Docker's own message is kept at the end of the text, behind the step that failed.
        EXPECT_EQ(lines.error(), c.error);
    }
}

}  // namespace
}  // namespace corvane::engines
