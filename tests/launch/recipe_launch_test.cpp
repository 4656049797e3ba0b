// Launching an engine from a recipe: the port search and its retries on a
// fake runtime, the request the runtime gets, the route and registry entries,
// the served-model question, every refusal, and the real process runtime
// running the fake engine. The model lies on a read-only cache disk with a
// manifest, so every launch links it into the primary cache and verifies it.
#include "fixtures/hub_names.h"
#include "modules/staging/recipe_launch.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "fixtures/http_server.h"
#include "fixtures/hub_builder.h"
#include "fixtures/seed_site.h"
#include "json/write.h"
#include "modules/docker_api/client.h"
#include "modules/engines/engine_tables.h"
#include "modules/engines/process_engine_runtime.h"
#include "modules/engines/process_workloads.h"

namespace corvane::staging {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fsys = std::filesystem;

using corvane::test::kRepo;
using corvane::test::kFolder;
using corvane::test::kRev;
// Used for both the node's baked digest and the recipe's image, because an ordinary launch needs
// them equal. The mismatch cases change the digest alone.
const std::string kVllmImage = "vllm/vllm-openai:v0.8.5";

// The context takes the runtime's kind as a function, and these two are the values the tests give
// it. Node starts with "process"; one sorting case switches to "docker".
std::string_view process_kind() { return "process"; }
std::string_view docker_kind() { return "docker"; }

// Real time, but no sleep lasts longer than 20 ms: the runtime's 5 s polls
// come round quickly and nothing depends on how long they took.
class ShortSleepClock final : public rt::Clock {
public:
    time_point now() const override { return time_point{std::chrono::steady_clock::now().time_since_epoch()}; }
    std::int64_t unix_millis() const override { return rt::system_clock().unix_millis(); }
    asio::awaitable<void> sleep_until(time_point deadline) override {
        // A deadline 5 s ahead ends after 20 ms, so a sleep can return early and the caller has to
        // compare now() with its deadline again.
        const auto wait = std::min<rt::Clock::duration>(deadline - now(), std::chrono::milliseconds(20));
        // A deadline in the past would give a negative wait; zero makes the timer complete at
        // once.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::max<rt::Clock::duration>(wait, {}));
        co_await timer.async_wait(asio::use_awaitable);
    }
};

// Holds TCP listeners on 0.0.0.0 ports for the test's lifetime.
class HeldPorts {
public:
    void hold(std::uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // The wildcard address blocks the port for loopback binds too, so the port search sees it
        // as taken whichever of the two it probes.
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(port);
        // A failed ASSERT leaves hold() only. The test goes on, but is marked as failed with the
        // port's number.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << port;
        ASSERT_EQ(::listen(fd, 1), 0);
        fds_.push_back(fd);
    }
    // Frees the ports at the end of the scope, so the next case in a loop can hold the same ones
    // again.
    ~HeldPorts() {
        for (int fd : fds_) ::close(fd);
    }

private:
    std::vector<int> fds_;
};

// A runtime that records every request and answers from a script: a port
// conflict while `conflict(port)` holds, else launched at 127.0.0.1, where
// an optional engine server is started on the requested port.
struct FakeRuntimeState {
    // Guards the state between the launch, which fills it, and the Node methods that read or reset
    // it.
    std::mutex mutex;
    std::vector<engines::EngineLaunchRequest> requests;
    // By default no port conflicts, so a test that leaves this alone is launched at its first
    // request.
    std::function<bool(std::uint16_t)> conflict = [](std::uint16_t) { return false; };
    // Left empty, the launch succeeds. A text makes it fail with exactly that text once the
    // conflict check has passed.
    std::optional<std::string> fail_with;
    // The failure is the engine's own, after it started.
    bool fail_as_engine = false;
    // Without a reply no server is started, so the question for the served model finds nobody on
    // the port.
    std::optional<test::ScriptedReply> models;
    // Kept in the shared state, not in the runtime: the server must still answer after launch()
    // has returned, when the served model is asked for.
    std::unique_ptr<test::HttpServer> engine;
};

// Holds no state of its own. The launch code makes and drops the runtime through the factory in
// fake_seams, while the test reads what happened from the state both share.
class FakeRuntime final : public engines::EngineRuntime {
public:
    explicit FakeRuntime(std::shared_ptr<FakeRuntimeState> state) : state_(std::move(state)) {}
    std::string_view name() const override { return "process"; }
    asio::awaitable<engines::EngineLaunchResult> launch(engines::EngineLaunchRequest request,
                                                        std::shared_ptr<const ModuleContext>) override {
        // Held to the end of the body, which works because nothing here is awaited: the coroutine
        // never suspends with the mutex locked.
        std::lock_guard lock(state_->mutex);
        // Recorded before the outcome is chosen, so attempts that end in a conflict count in
        // ports() too.
        state_->requests.push_back(request);
        if (state_->conflict(request.port)) co_return std::unexpected(engines::EngineLaunchError::port_conflict());
        if (state_->fail_with)
            co_return std::unexpected(state_->fail_as_engine
                                          ? engines::EngineLaunchError::engine_failed(*state_->fail_with)
                                          : engines::EngineLaunchError::failed(*state_->fail_with));
        if (state_->models) {
            // The server listens before the launch is reported as done, so the question that
            // follows cannot arrive too early.
            state_->engine = std::make_unique<test::HttpServer>(test::Loopback::V4, request.port);
            state_->engine->script("/v1/models", *state_->models);
        }
        // A fixed id that belongs to no started process. The request test looks for it in the
        // routes and the registry.
        co_return engines::EngineLaunchOutcome{.workload_id = "process-4242", .host = "127.0.0.1"};
    }

private:
    std::shared_ptr<FakeRuntimeState> state_;
};

// The node: the model on a read-only disk listed before the primary cache.
struct Node {
    test::SeedSite site;
    // Must be declared before repo, whose initialiser writes the model into this directory.
    test::TempDir referenced;
    test::HubRepo repo = test::write_hub_repo(referenced.path(), kRepo, kRev, test::small_model_files());
    std::shared_ptr<FakeRuntimeState> fake = std::make_shared<FakeRuntimeState>();

    Node() {
        site.context->engine_runtime = &process_kind;
        // Any command that is not blank will do here, as FakeRuntime starts no process; without
        // one the launch is refused before it reaches the runtime.
        site.env.set("CRVN_PROCESS_ENGINE_COMMAND", "engine-stand-in");
        site.env.set("CRVN_ENGINE_IMAGE_DIGEST", kVllmImage);
        site.env.set("CRVN_RUNTIME_DIR", (site.dir.path() / "run").string());
        site.context->runtime_dir = site.dir.path() / "run";
        fsys::create_directories(site.context->runtime_dir);
        // The primary cache starts without the model and the read-only disk has it, which is what
        // makes a launch link and then verify.
        bj::array disks{bj::object{{"hostPath", referenced.path().string()}, {"readOnly", true}},
                        bj::object{{"hostPath", site.cache.string()}}};
        bj::object m{{"image", "corvane/worker:test"},
                     {"dataRoot", (site.dir.path() / "data").string()},
                     {"cacheDisks", std::move(disks)}};
        test::write_text(site.manifest_path, json::to_compact(m));
    }

    bj::object recipe() const {
        bj::object model{{"hfRepo", kRepo},
                         {"source", "huggingface"},
                         {"downloadable", false},
                         {"revision", kRev},
                         {"manifest", weights::weights_manifest_to_json(repo.manifest)}};
        // The entries become arguments in this order after the process command, so a launch on
        // 8001 ends in --port 8001 --model and the repository's name.
        bj::object args_map{{"port", bj::object{{"flag", "--port"}, {"source", "runtime.port"}}},
                            {"model", bj::object{{"flag", "--model"}, {"source", "model.hfRepo"}}}};
        bj::object engine{{"name", "vllm"},
                          {"dockerImage", kVllmImage},
                          {"argsMap", json::to_compact(args_map)},
                          {"processCommand", "serve  --fast"}};
        return bj::object{{"name", "recipe-a"},
                          {"gpuIds", bj::array{0, -1, 4294967296LL, 1}},
                          {"engine", std::move(engine)},
                          {"model", std::move(model)}};
    }

    // The fake's engine server goes with the test, whenever the launch task
    // lets go of the runtime.
    ~Node() {
        // A FakeRuntime still held by the launch task shares ownership of this state, so the state
        // can outlive the node and has to be changed under its lock.
        std::lock_guard lock(fake->mutex);
        fake->engine.reset();
    }

    LaunchSeams fake_seams() const {
        LaunchSeams seams;
        // Captures a copy of the shared pointer, not the node, so a runtime made from it stays
        // valid after the node is gone.
        seams.runtime.make_process = [state = fake](std::string) -> std::unique_ptr<engines::EngineRuntime> {
            return std::make_unique<FakeRuntime>(state);
        };
        // Short enough that a server answering after 2 s counts as silent, and long enough for one
        // on loopback that answers at once.
        seams.served_model_timeout = std::chrono::milliseconds(300);
        return seams;
    }

    ModuleResult launch(bj::object payload) const {
        return test::run(launch_recipe(std::move(payload), site.context, fake_seams()));
    }

    // The same launch with the same seams, asked for its sorted outcome, so the two results can be
    // compared for one recipe.
    LaunchRecipeOutcome launch_sorted(bj::object payload) const {
        return test::run(launch_recipe_outcome(std::move(payload), site.context, fake_seams()));
    }

    // The port of each request in the order tried, including those answered with a conflict; a
    // port the search skipped as held is not in it.
    std::vector<std::uint16_t> ports() const {
        std::lock_guard lock(fake->mutex);
        std::vector<std::uint16_t> out;
        for (const auto& r : fake->requests) out.push_back(r.port);
        return out;
    }
};

std::string text_of(const ModuleResult& r) { return r ? "success: " + json::to_compact(*r) : r.error().text(); }

std::vector<std::uint16_t> port_range(std::uint16_t from, std::uint16_t to) {
    std::vector<std::uint16_t> out;
    // Both ends belong to the range. The counter is wider than the ports so that an upper end of
    // 65535 would not wrap around and loop forever.
    for (std::uint32_t p = from; p <= to; ++p) out.push_back(static_cast<std::uint16_t>(p));
    return out;
}

// Activity payloads reduced to their label (or "null"), operation ids kept
// apart.
std::vector<std::string> activity_trace(const test::SeedSite& site) {
    std::vector<std::string> out;
    for (const auto& m : site.activity()) {
        const auto& o = m.as_object();
        std::string entry =
            o.at("activity").is_null() ? "null" : std::string(o.at("activity").as_object().at("detail").as_string());
        if (o.contains("operationId")) entry += " (op)";
        out.push_back(entry);
    }
    return out;
}

TEST(LaunchPorts, SearchAttemptsAndConflicts) {
    // A port can be refused in two ways: one in held is really bound, so the search passes over it
    // and the runtime never sees it, while conflict makes the runtime itself refuse a port the
    // search found free.
    struct Case {
        const char* name;
        std::vector<std::uint16_t> held;
        std::function<bool(std::uint16_t)> conflict;
        std::vector<std::uint16_t> want_ports;
        std::string want;
    };
    // A conflict starts a new search above the refused port, up to 20 times. With conflicts up to
    // 8020 the 21st request, for 8021, still succeeds; if that one conflicts too, the launch gives
    // up with the conflict as its error.
    const std::vector<Case> cases = {
        {"first free port", {}, [](std::uint16_t) { return false; }, {8001}, "launched 8001"},
        {"8001 taken", {8001}, [](std::uint16_t) { return false; }, {8002}, "launched 8002"},
        {"conflicts up to 8005: the next search starts above it",
         {},
         [](std::uint16_t p) { return p <= 8005; },
         port_range(8001, 8006),
         "launched 8006"},
        {"a held port is skipped after a conflict",
         {8002},
         [](std::uint16_t p) { return p == 8001; },
         {8001, 8003},
         "launched 8003"},
        {"21 conflicts", {}, [](std::uint16_t) { return true; }, port_range(8001, 8021), "host port conflict"},
        {"20 conflicts, then launched",
         {},
         [](std::uint16_t p) { return p <= 8020; },
         port_range(8001, 8021),
         "launched 8021"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Node and held ports are new for each case, so no requests, listeners or linked files
        // carry over.
        Node node;
        HeldPorts held;
        for (auto p : c.held) held.hold(p);
        node.fake->conflict = c.conflict;
        const ModuleResult r = node.launch(node.recipe());
        // Checked before the outcome, so a wrong search shows its ports even when the launch
        // itself failed and the ASSERT below ends the test.
        EXPECT_EQ(node.ports(), c.want_ports);
        if (c.want.starts_with("launched ")) {
            ASSERT_TRUE(r) << text_of(r);
            // "launched " is 9 characters long; the port follows it.
            EXPECT_EQ(r->at("apiPort").to_number<int>(), std::stoi(c.want.substr(9)));
        } else {
            EXPECT_EQ(text_of(r), c.want);
        }
    }
}

TEST(LaunchPorts, EveryPortOfTheSearchHeldEndsWithoutAStart) {
    {
        Node node;
        HeldPorts held;
        // All 1000 ports of the search, both ends included, so the process needs room for that
        // many open sockets.
        for (std::uint16_t p = 8001; p <= 9000; ++p) held.hold(p);
        EXPECT_EQ(text_of(node.launch(node.recipe())), "no free host port available");
        // The search failed before any request was made. The enclosing block then frees the ports,
        // since the second part binds most of them again.
        EXPECT_TRUE(node.ports().empty());
    }

    // The last port of the search is still tried.
    Node again;
    HeldPorts more;
    for (std::uint16_t p = 8001; p <= 8999; ++p) more.hold(p);
    const ModuleResult r = again.launch(again.recipe());
    // Only the upper end is free, so a search that stopped one short would report no free port
    // here.
    EXPECT_EQ(again.ports(), (std::vector<std::uint16_t>{9000}));
    EXPECT_TRUE(r) << text_of(r);
}

TEST(LaunchRequest, ShapeRouteRegistryAndActivity) {
    Node node;
    // Two models are offered, and the reply must name the first.
    node.fake->models = test::ScriptedReply{.body = R"({"data":[{"id":"served-x"},{"id":"other"}]})"};
    const ModuleResult r = node.launch(node.recipe());
    ASSERT_TRUE(r) << text_of(r);
    // The workload id fills both id fields, although no Docker container is involved.
    EXPECT_EQ(json::to_compact(*r), R"({"workloadId":"process-4242","dockerContainerId":"process-4242","apiPort":8001,)"
                                    R"("servedModelName":"served-x","engineHost":"127.0.0.1"})");

    // Must hold before the first element is taken by reference below.
    ASSERT_EQ(node.fake->requests.size(), 1u);
    const engines::EngineLaunchRequest& req = node.fake->requests[0];
    // What follows the recipe's name is not fixed, so only the start is compared.
    EXPECT_TRUE(req.name.starts_with("recipe-a-")) << req.name;
    EXPECT_EQ(req.engine, "vllm");
    EXPECT_EQ(req.engine_image, kVllmImage);
    EXPECT_EQ(req.image, kVllmImage);
    // The request carries the ids as the recipe gave them, even the two that fit no GPU; they are
    // dropped for the registry, as checked further down.
    EXPECT_EQ(req.gpu_ids, (std::vector<std::int64_t>{0, -1, 4294967296LL, 1}));
    // The words of processCommand come first, then the mapped arguments in the order of the map.
    EXPECT_EQ(req.args, (std::vector<std::string>{"serve", "--fast", "--port", "8001", "--model", kRepo}));
    EXPECT_TRUE(req.entrypoint.empty());
    // The host process reads the cache where the node keeps it.
    ASSERT_FALSE(req.env.empty());
    // The position counts too: HF_HOME has to be the first variable, and it names the node's own
    // cache path, not the one inside a container.
    EXPECT_EQ(req.env[0], "HF_HOME=" + node.site.cache.string());
    EXPECT_EQ(req.bind, node.site.cache.string() + ":/root/.cache/huggingface");
    EXPECT_EQ(req.health_path, "/health");
    EXPECT_EQ(req.ready_timeout, std::chrono::seconds(600));

    {
        auto routes = engines::engine_routes_read();
        ASSERT_TRUE(routes);
        const auto& table = **routes;
        ASSERT_TRUE(table.contains(8001));
        // The route is keyed by port and leads to the workload and its host, so later lookups need
        // nothing but the port.
        EXPECT_EQ(table.at(8001), (engines::EngineRoute{"process-4242", "127.0.0.1"}));
    }
    bool recorded = false;
    for (const auto& record : engines::engine_registry_snapshot()) {
        if (record.workload_id != "process-4242") continue;
        recorded = true;
        EXPECT_EQ(record.gpu_ids, (std::vector<std::uint32_t>{0, 1}));
        EXPECT_EQ(record.port, 8001);
    }
    // Guards against a registry without the entry, for which the loop above would check nothing.
    EXPECT_TRUE(recorded);
    engines::engine_registry_forget("process-4242");

    EXPECT_EQ(activity_trace(node.site),
              (std::vector<std::string>{"linking from referenced cache", "verifying weights", "null", "null"}));
}

TEST(LaunchServedModel, AnythingButAFirstIdIsNull) {
    // The delay of 2 s is well beyond the 300 ms from fake_seams, so the last case tests the
    // time-out and not the body, which would be a good answer.
    const std::vector<std::pair<const char*, test::ScriptedReply>> cases = {
        {"503", {.statuses = {503}, .body = R"({"data":[{"id":"x"}]})"}},
        {"empty data", {.body = R"({"data":[]})"}},
        {"id not a string", {.body = R"({"data":[{"id":7}]})"}},
        {"not JSON", {.body = "data"}},
        {"slower than the time-out", {.body = R"({"data":[{"id":"x"}]})", .delay = std::chrono::seconds(2)}},
    };
    for (const auto& [name, reply] : cases) {
        SCOPED_TRACE(name);
        Node node;
        node.fake->models = reply;
        const ModuleResult r = node.launch(node.recipe());
        // A missing or useless answer leaves the name null but does not fail the launch: the
        // engine is already running by then.
        ASSERT_TRUE(r) << text_of(r);
        EXPECT_TRUE(r->at("servedModelName").is_null()) << json::to_compact(*r);
    }
    // No engine answers at all.
    Node node;
    // This node scripts no models reply, so nothing listens on the port and the question fails at
    // the connection.
    const ModuleResult r = node.launch(node.recipe());
    ASSERT_TRUE(r) << text_of(r);
    EXPECT_TRUE(r->at("servedModelName").is_null());
}

TEST(LaunchRefusals, TextsAndWhatRanBefore) {
    struct Case {
        const char* name;
        // Runs on a finished node and a valid payload just before the launch, so each case differs
        // from a working launch in one point.
        std::function<void(Node&, bj::object&)> change;
        std::string want;
        bool staged;  // the model reached the primary cache first
    };
    const std::string no_args_map = "Engine \"vllm\" is missing args_map configuration.";
    // The return type is spelled out because a deduced one would return a copy, and the changes
    // would never reach the payload.
    auto engine = [](bj::object& p) -> bj::object& { return p["engine"].as_object(); };
    // The staged column shows the order of the checks: a faulty payload or args_map is refused
    // before the model is linked, the process settings only afterwards.
    const std::vector<Case> cases = {
        {"no engine", [](Node&, bj::object& p) { p.erase("engine"); }, "bad payload: missing field `engine`", false},
        {"bad failure pattern",
         [&](Node&, bj::object& p) {
             // The id "A" is the faulty part, and the message names the entry by its index, here
             // 0.
             engine(p)["failurePatterns"] =
                 bj::array{bj::object{{"id", "A"}, {"failure_class", "oom"}, {"pattern", "x"}}};
         },
         "bad payload: failurePatterns[0] has an invalid id", false},
        {"argsMap absent", [&](Node&, bj::object& p) { engine(p).erase("argsMap"); }, no_args_map, false},
        {"argsMap not JSON", [&](Node&, bj::object& p) { engine(p)["argsMap"] = "{port"; }, no_args_map, false},
        {"argsMap an array", [&](Node&, bj::object& p) { engine(p)["argsMap"] = "[]"; }, no_args_map, false},
        {"argsMap entry without flag",
         [&](Node&, bj::object& p) { engine(p)["argsMap"] = R"({"port":{"source":"runtime.port"}})"; }, no_args_map,
         false},
        {"argsMap absent, no engine name",
         [&](Node&, bj::object& p) {
             engine(p).erase("argsMap");
             // Without a name the refusal still has the same form, with nothing between the
             // quotes.
             engine(p).erase("name");
         },
         "Engine \"\" is missing args_map configuration.", false},
        {"no process command", [](Node& n, bj::object&) { n.site.env.unset("CRVN_PROCESS_ENGINE_COMMAND"); },
         "CRVN_PROCESS_ENGINE_COMMAND is required for process runtime", true},
        {"blank process command", [](Node& n, bj::object&) { n.site.env.set("CRVN_PROCESS_ENGINE_COMMAND", " \t"); },
         "CRVN_PROCESS_ENGINE_COMMAND is required for process runtime", true},
        {"digest of blanks", [](Node& n, bj::object&) { n.site.env.set("CRVN_ENGINE_IMAGE_DIGEST", "  "); },
         "CRVN_ENGINE_IMAGE_DIGEST is required for process runtime", true},
        {"digest with a trailing blank",
         [](Node& n, bj::object&) { n.site.env.set("CRVN_ENGINE_IMAGE_DIGEST", kVllmImage + " "); },
         fmt::format("engine mismatch: baked={} , requested={}", kVllmImage, kVllmImage), true},
        {"runtime failure text",
         [](Node& n, bj::object&) { n.fake->fail_with = "engine health check timed out; logs (tail): x"; },
         "engine health check timed out; logs (tail): x", true},
        {"GGUF file without a GGUF in the snapshot",
         [&](Node&, bj::object& p) {
             // The written model has no GGUF file to fill this argument with. The text is left
             // unchecked, so the case asserts only that the launch fails after staging and before
             // the runtime is asked.
             engine(p)["argsMap"] = R"({"model":{"flag":"--model","source":"model.localFile"}})";
         },
         "", true},
        {"missing primary cache", [](Node& n, bj::object&) { fsys::remove_all(n.site.cache); }, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Node node;
        bj::object payload = node.recipe();
        c.change(node, payload);
        const ModuleResult r = node.launch(std::move(payload));
        ASSERT_FALSE(r) << text_of(r);
        if (!c.want.empty()) {
            EXPECT_EQ(r.error().text(), c.want);
        }
        // The revision's snapshot directory under the primary cache appears when the model is
        // linked, so its presence tells whether staging had run.
        EXPECT_EQ(fsys::exists(node.site.cache / "hub" / kFolder / "snapshots" / kRev), c.staged);
        // Compared as text, since comparing two char pointers would compare addresses. This is the
        // one case that gets as far as the runtime.
        if (std::string_view(c.name) != "runtime failure text") {
            EXPECT_TRUE(node.fake->requests.empty());
        }
    }
}

TEST(LaunchRefusals, ThePreflightTextsNameTheRoot) {
    Node node;
    // The manifest still names the directory, which is how the refusal can quote its path.
    fsys::remove_all(node.site.cache);
    EXPECT_EQ(text_of(node.launch(node.recipe())),
              fmt::format("Models cache \"{}\" does not exist. Configure a cache folder on the controller.",
                          node.site.cache.string()));
    // Every way out after the payload checks ends the activity once.
    EXPECT_EQ(activity_trace(node.site), (std::vector<std::string>{"null"}));
}

TEST(LaunchHealthCheck, APathFromTheRecipeAndLenientReading) {
    // A health check counts only if it is valid JSON with both path and port_source. Otherwise it
    // is passed over, and the launch goes on with /health instead of failing.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {R"({"path":"/ready","port_source":"runtime.port"})", "/ready"},
        {"not json", "/health"},
        {R"({"path":"/ready"})", "/health"},
        {std::nullopt, "/health"},
    };
    for (const auto& [text, want] : cases) {
        Node node;
        bj::object payload = node.recipe();
        // The field holds JSON as text, not as an object. With nullopt it is not set at all.
        if (text) payload["engine"].as_object()["healthCheck"] = *text;
        const ModuleResult r = node.launch(std::move(payload));
        ASSERT_TRUE(r) << text_of(r);
        ASSERT_EQ(node.fake->requests.size(), 1u);
        EXPECT_EQ(node.fake->requests[0].health_path, want) << text.value_or("absent");
    }
}

// The real process runtime starting the fake engine.
TEST(LaunchProcessRuntime, TheFakeEngineStartsWithTheRecipeArgumentsAndNodeCache) {
    Node node;
    // The engine's exit watcher keeps using the clock after the test.
    static ShortSleepClock clock;
    const fsys::path record = node.site.dir.path() / "argv.txt";
    // The command may bring arguments of its own: --record and the file come before whatever the
    // recipe adds.
    node.site.env.set("CRVN_PROCESS_ENGINE_COMMAND",
                      fmt::format("{} --record {}", CORVANE_FAKE_ENGINE_BIN, record.string()));
    HeldPorts held;
    // With 8001 taken the engine must be given 8002, which then shows in the reply, the arguments
    // and the route.
    held.hold(8001);
    LaunchSeams seams;
    // Only the clock is set and make_process is left alone, so this launch starts a real process.
    // That is also why it does not go through node.launch, which brings in the fake.
    seams.runtime.process.clock = &clock;
    const ModuleResult r = test::run(launch_recipe(node.recipe(), node.site.context, seams));
    ASSERT_TRUE(r) << text_of(r);
    const std::string workload = std::string(r->at("workloadId").as_string());
    ASSERT_TRUE(workload.starts_with("process-")) << workload;
    EXPECT_EQ(r->at("dockerContainerId"), r->at("workloadId"));
    EXPECT_EQ(r->at("apiPort").to_number<int>(), 8002);
    // The fake engine was started with --model and the repository's name, and that is the id it
    // reports.
    EXPECT_EQ(r->at("servedModelName"), bj::value(kRepo));
    EXPECT_EQ(r->at("engineHost"), "127.0.0.1");

    const std::string argv = test::read_text(record);
    // One argument a line: the node's command, the recipe's processCommand, then the mapped port
    // and model. The last line is the HF_HOME the process saw.
    EXPECT_EQ(argv, fmt::format("{}\n--record\n{}\nserve\n--fast\n--port\n8002\n--model\n{}\nHF_HOME={}\n",
                                CORVANE_FAKE_ENGINE_BIN, record.string(), kRepo, node.site.cache.string()));
    {
        auto routes = engines::engine_routes_read();
        ASSERT_TRUE(routes);
        ASSERT_TRUE((**routes).contains(8002));
        EXPECT_EQ((**routes).at(8002).workload_id, workload);
    }
    EXPECT_EQ(activity_trace(node.site),
              (std::vector<std::string>{"linking from referenced cache", "verifying weights", "null", "null"}));

    // The engine's process group ends with the test.
    const pid_t pid = static_cast<pid_t>(std::stol(workload.substr(8)));
    ::kill(-pid, SIGKILL);
    // The registry lasts for the whole process, so the killed engine's entry is removed here.
    engines::engine_registry_forget(workload);
}

// Turns the sorted error into one word for the tables. The category is shown for infrastructure
// failures only; for the other kinds the test checks it separately.
std::string sorted_shown(const LaunchError& e) {
    switch (e.kind) {
        case LaunchError::Kind::Plain: return "plain";
        case LaunchError::Kind::EngineOutput: return "engine output";
        case LaunchError::Kind::Infrastructure:
            return fmt::format("infrastructure {}", error_category_wire(e.category));
    }
    // Reached only by a value outside the named kinds. The switch has no default, so a compiler
    // can warn when a new kind is not handled.
    return "?";
}

// Each way a launch fails, sorted for the benchmark pipeline: the worker's
// own storage, model transfer and Docker apart from the engine's failure and
// from everything else, with launch_recipe's text unchanged.
TEST(LaunchSorting, EachFailureSiteGivesItsKind) {
    struct Case {
        const char* name;
        std::function<void(Node&, bj::object&)> change;
        std::string want_kind;
        std::string want_text;  // empty: checked against launch_recipe only
    };
    // Returns a reference so that a case edits the payload itself.
    auto engine = [](bj::object& p) -> bj::object& { return p["engine"].as_object(); };
    const std::vector<Case> cases = {
        {"a bad payload", [](Node&, bj::object& p) { p.erase("engine"); }, "plain",
         "bad payload: missing field `engine`"},
        {"the models cache is missing", [](Node& n, bj::object&) { fsys::remove_all(n.site.cache); },
         "infrastructure storage.disk", ""},
        {"the model cannot be staged",
         [](Node&, bj::object& p) { p["model"].as_object()["hfRepo"] = "org/not-on-any-disk"; },
         "infrastructure model.transfer", ""},
        // The process runtime's own settings are not Docker's failure.
        {"no process engine command", [](Node& n, bj::object&) { n.site.env.unset("CRVN_PROCESS_ENGINE_COMMAND"); },
         "plain", "CRVN_PROCESS_ENGINE_COMMAND is required for process runtime"},
        {"the baked engine is another", [](Node& n, bj::object&) { n.site.env.set("CRVN_ENGINE_IMAGE_DIGEST", "x"); },
         "plain", fmt::format("engine mismatch: baked=x, requested={}", kVllmImage)},
        {"Docker cannot be reached",
         [](Node& n, bj::object&) {
             // The fake stands in for the process runtime alone, so this switch leads to the
             // Docker path, where the ftp address fails before any daemon is contacted.
             n.site.context->engine_runtime = &docker_kind;
             n.site.env.set(std::string(docker_api::kDockerHostVariable), "ftp://nowhere");
         },
         "infrastructure docker", ""},
        {"no args_map", [&](Node&, bj::object& p) { engine(p).erase("argsMap"); }, "plain",
         "Engine \"vllm\" is missing args_map configuration."},
        {"the engine failed with its log tail",
         [](Node& n, bj::object&) {
             n.fake->fail_with = "engine health check timed out; logs (tail): CUDA out of memory";
             // This flag decides the kind: the same failure text without it would be sorted as
             // plain, as in the case after this one.
             n.fake->fail_as_engine = true;
         },
         "engine output", "engine health check timed out; logs (tail): CUDA out of memory"},
        {"the runtime failed before the engine ran",
         [](Node& n, bj::object&) { n.fake->fail_with = "create_container: no such image"; }, "plain",
         "create_container: no such image"},
        {"every port taken at start",
         [](Node& n, bj::object&) { n.fake->conflict = [](std::uint16_t) { return true; }; }, "plain",
         "host port conflict"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Node node;
        bj::object payload = node.recipe();
        c.change(node, payload);
        // Passes a copy of the payload, because the same one is launched again below.
        const LaunchRecipeOutcome sorted = node.launch_sorted(payload);
        ASSERT_FALSE(sorted) << json::to_compact(*sorted);
        EXPECT_EQ(sorted_shown(sorted.error()), c.want_kind) << sorted.error().error.text();
        if (sorted.error().kind != LaunchError::Kind::Infrastructure) {
            // The category has a meaning for infrastructure failures alone; elsewhere it must keep
            // the neutral value.
            EXPECT_EQ(sorted.error().category, ErrorCategory::Unhandled);
        }
        const std::string text = sorted.error().error.text();
        if (!c.want_text.empty()) {
            EXPECT_EQ(text, c.want_text);
        }
        // The command answers the very same error.
        const ModuleResult plain = node.launch(std::move(payload));
        ASSERT_FALSE(plain) << text_of(plain);
        EXPECT_EQ(plain.error().text(), text);
        // Besides the text the error's own kind must agree, so a caller of the plain command sees
        // no difference.
        EXPECT_EQ(plain.error().kind(), sorted.error().error.kind());
    }
}

// The real process runtime: an engine that writes its failure and exits.
TEST(LaunchSorting, AProcessEngineExitingWithOutputIsTheEnginesFailure) {
    Node node;
    // Static for the same reason as in the process test above: the runtime may use the clock after
    // this function has returned.
    static ShortSleepClock clock;
    const fsys::path script = node.site.dir.path() / "engine.sh";
    // Writes to stderr and exits with 3. The script ignores the arguments the recipe appends, and
    // it never opens the port, so the launch must notice the exit and not a health answer.
    test::write_text(script, "#!/bin/sh\necho 'torch.OutOfMemoryError: CUDA out of memory' >&2\nexit 3\n");
    // The runtime executes the file itself, so it needs the execute permission, which a newly
    // written text file lacks.
    fsys::permissions(script, fsys::perms::owner_all);
    node.site.env.set("CRVN_PROCESS_ENGINE_COMMAND", script.string());
    LaunchSeams seams;
    seams.runtime.process.clock = &clock;
    const LaunchRecipeOutcome sorted = test::run(launch_recipe_outcome(node.recipe(), node.site.context, seams));
    ASSERT_FALSE(sorted) << json::to_compact(*sorted);
    EXPECT_EQ(sorted.error().kind, LaunchError::Kind::EngineOutput) << sorted.error().error.text();
    const std::string text = sorted.error().error.text();
    // How the exit status is worded is left open; the start, the log marker and the engine's line
    // are what must be there.
    EXPECT_TRUE(text.starts_with("engine process exited (")) << text;
    EXPECT_NE(text.find("logs (tail): "), std::string::npos) << text;
    EXPECT_NE(text.find("torch.OutOfMemoryError: CUDA out of memory"), std::string::npos) << text;
}

}  // namespace
}  // namespace corvane::staging
