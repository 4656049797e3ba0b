// The staging module's frame: dispatch and its guard, payloads refused
// before anything runs, the capability report against temp cache
// directories, the background tasks, and a session through the fake
// controller reaching every command of the table.
#include "modules/staging/staging_module.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "connection/session.h"
#include "fixtures/enroll_support.h"
#include "fixtures/fake_controller.h"
#include "fixtures/runtime.h"
#include "fixtures/scoped_env.h"
#include "fixtures/session_modules.h"
#include "fixtures/temp_dir.h"
#include "fixtures/worker_identity.h"
#include "gpu/gpu_backend.h"
#include "json/write.h"
#include "modules/cache/storage_status.h"
#include "modules/module_set.h"
#include "rt/rt_test_support.h"

namespace corvane::staging {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fsys = std::filesystem;

// A node whose manifest and worker state live in a temp dir.
struct ModuleNode {
    // The default initialisers below run in declaration order, so dir has to stay above
    // manifest_path, which is built from it. On destruction the order reverses, and the directory
    // object goes last, after the context that names paths inside it.
    test::TempDir dir;
    test::ScopedEnv env;
    fsys::path manifest_path = dir.path() / "manifest.json";
    std::shared_ptr<ModuleContext> context = std::make_shared<ModuleContext>();

    // The environment belongs to the whole process, so each variable touched here is either
    // pointed into the temp dir or unset, and no value from the host decides a test. Nothing is
    // created on disk: the manifest appears only with cache_disks(), and runtime_dir and the
    // default cache root are paths without directories behind them. The dispatch test depends on
    // that when it lists what is left.
    ModuleNode() {
        env.set("CRVN_MANIFEST_PATH", manifest_path.string());
        env.unset("HF_HOME");
        env.unset("CRVN_MODELS_SHARED_PATH");
        env.unset("CRVN_ENGINE_RUNTIME");
        env.set("CRVN_CACHE_HOST_PATH", (dir.path() / "default-cache").string());
        context->worker_id = "node-1";
        context->manifest_path = manifest_path;
        context->runtime_dir = dir.path() / "run";
        context->executor = test::test_runtime().executor();
    }

    // Cache disks in this order; the first writable one is the primary.
    void cache_disks(const std::vector<std::pair<fsys::path, bool>>& disks) const {
        // Only the manifest is written, and each call replaces it whole. The listed disks are not
        // created, so a test that needs an existing cache directory makes it itself, and one that
        // leaves it out is testing the missing case.
        bj::array list;
        for (const auto& [path, read_only] : disks)
            list.push_back(bj::object{{"hostPath", path.string()}, {"readOnly", read_only}});
        bj::object m{{"image", "corvane/worker:test"},
                     {"dataRoot", (dir.path() / "data").string()},
                     {"cacheDisks", std::move(list)}};
        test::write_text(manifest_path, json::to_compact(m));
    }
};

// Folds both outcomes into one string so that a table can hold a single expected column. A success
// carries the prefix "success: " before its compact JSON, while an error is its bare text, so
// {"operations":[]} reads as success: {"operations":[]}.
std::string error_of(const ModuleResult& r) { return r ? "success: " + json::to_compact(*r) : r.error().text(); }

// Builds a new module for each call, so whatever one call leaves for the next lives outside the
// module object. The temporary module lasts until the end of the full expression, which covers the
// time run() needs to finish the awaitable it returned.
ModuleResult handle(const ModuleNode& node, std::string command, bj::value payload) {
    return test::run(make_staging_module()->handle(std::move(command), std::move(payload), node.context));
}

// The cases share one node whose manifest names a writable disk that does not exist yet. Any
// command that got as far as preparing its cache there would leave a directory behind, and the
// listing at the end would show it.
TEST(StagingDispatch, UnknownCommandsAndBadPayloadsAreRefusedBeforeAnyWork) {
    ModuleNode node;
    node.cache_disks({{node.dir.path() / "cache", false}});
    // This payload decodes, so where it is sent under a misspelled name the refusal can come only
    // from the name. The misspellings cover a capital letter and a trailing space: names match
    // exactly, with no trimming or case folding.
    const std::string stage =
        R"({"model":{"hfRepo":"o/m","source":"hf","downloadable":true},"targetStorage":"primary","operationId":"op"})";
    // Each row holds a command, its JSON payload and the text error_of() must give. The rows that
    // expect success name operations that do not exist or ask for nothing to change, so they too
    // finish without touching the disk.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"cmd:x", "{}", "capability unavailable: staging owns no command cmd:x"},
        {"cmd:Stage_resources", stage, "capability unavailable: staging owns no command cmd:Stage_resources"},
        {"cmd:stage_resources ", stage, "capability unavailable: staging owns no command cmd:stage_resources "},
        {"", "{}", "capability unavailable: staging owns no command "},
        {"cmd:stage_resources", R"("stage")",
         "bad payload: invalid type: string \"stage\", expected struct StageResourcesPayload"},
        {"cmd:stage_resources",
         R"({"model":{"hfRepo":"o/m","source":"hf","downloadable":true},"targetStorage":"Primary"})",
         "bad payload: unknown variant `Primary`, expected `primary` or `shared`"},
        {"cmd:cancel_stage_resources", R"({"operationId":"op"})", "bad payload: missing field `targetStorage`"},
        {"cmd:cancel_stage_resources", R"({"operationId":"op","targetStorage":"shared"})",
         R"(success: {"acknowledged":true,"stopped":true,"found":false,"cleanup":"not_requested"})"},
        {"cmd:update_stage_limits", R"(["op"])",
         "bad payload: invalid length 1, expected struct StageOperationLimits with 3 elements"},
        {"cmd:update_stage_limits", R"({"operationId":"op","maxConnections":0})",
         "bad payload: maxBytesPerSecond must be a positive integer or null, and maxConnections must be positive"},
        {"cmd:update_inference_pressure", "null",
         "bad payload: invalid type: null, expected struct InferencePressure"},
        {"cmd:update_inference_pressure", R"({"active":false,"mode":"x"})",
         R"(success: {"active":false,"mode":"strict","floorBytesPerSecond":null})"},
        // Not in the table, so only a direct call reaches it.
        {"cmd:extend_stage_sources", R"({"operationId":"op","sources":[{"kind":"origin"}]})",
         R"(success: {"operationId":"op","added":0})"},
        {"cmd:extend_stage_sources", R"({"operationId":"op","sources":[{"kind":"peer","baseUrl":"b"}]})",
         "bad payload: missing field `grant`"},
        {"cmd:describe_model_files", R"({"hfRepo":"o/m","revision":"r","x":1})",
         "bad payload: unknown field `x`, expected `hfRepo` or `revision`"},
        {"cmd:describe_model_files", R"({"hfRepo":"o/m","revision":"r"})",
         "revision must be an exact 40- or 64-character hexadecimal id"},
        {"cmd:launch_recipe", R"("x")", "bad payload: invalid type: string \"x\", expected struct LaunchRecipePayload"},
        {"cmd:list_stage_operations", "null", R"(success: {"operations":[]})"},
        {"cmd:seed_model_to_origin", R"({"hfRepo":"   "})", "bad payload: hfRepo is required"},
    };
    // The payloads must be well-formed JSON, because parse() throws on broken syntax before the
    // module is called. What varies is the shape: a wrong type, a missing or unknown field, a
    // value out of range.
    for (const auto& [command, payload, want] : cases)
        EXPECT_EQ(error_of(handle(node, command, bj::parse(payload))), want) << command;

    // Every table entry has a handler of its own: none reaches the guard.
    // The cache scan reads the host's fixed places, so it runs only in its
    // own mount namespace (tests/nfs).
    for (std::string_view command : kCommands) {
        if (command == "cmd:scan_model_caches") continue;
        // The number 7 is only there to have some payload. Whether the handler rejects it or
        // ignores it does not matter here; the check below looks solely for the guard's wording,
        // which would mean that a table entry has no handler.
        const std::string got = error_of(handle(node, std::string(command), bj::parse("7")));
        EXPECT_EQ(got.find("owns no command"), std::string::npos) << command << ": " << got;
    }
    // Nothing was created on the way.
    std::vector<std::string> left;
    // One level is enough: a cache, data, run or default-cache directory created by any of the
    // calls would appear beside the manifest.
    for (const auto& entry : fsys::directory_iterator(node.dir.path())) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"manifest.json"});
}

TEST(StagingCapability, AvailableWithTheStateOfThePrimaryCacheDir) {
    ModuleNode node;
    // This directory exists while the primary does not. If the read-only disk were taken for the
    // primary, the first report would say that the cache is ready, so the choice of disk shows up
    // in the detail text.
    const fsys::path referenced = node.dir.path() / "referenced";
    // Two levels deep on purpose. The later check on the parent directory then also catches a
    // report that creates only part of the path.
    const fsys::path primary = node.dir.path() / "disks" / "primary";
    fsys::create_directories(referenced);
    // The read-only disk comes first; the writable one is the primary.
    node.cache_disks({{referenced, true}, {primary, false}});
    // One module object answers all the reports below while the disk and the manifest change under
    // it. An answer remembered from the first call would fail the later checks.
    const auto module = make_staging_module();

    ModuleCapability c = module->capability(*node.context);
    EXPECT_EQ(c.name, "staging");
    // A missing directory does not make staging unavailable. The state of the cache is told only
    // in the detail, and available stays true in each state this test goes through.
    EXPECT_TRUE(c.available);
    EXPECT_EQ(c.detail, "primary cache dir missing: " + primary.string());
    // Asking for the capability must have no side effect; a report that made the directory would
    // also hide the state it is meant to show.
    EXPECT_FALSE(fsys::exists(primary.parent_path()));

    fsys::create_directories(primary);
    c = module->capability(*node.context);
    EXPECT_TRUE(c.available);
    EXPECT_EQ(c.detail, "cache ready: " + primary.string());

    // A file where the directory should be is missing too.
    fsys::remove(primary);
    test::write_text(primary, "not a directory");
    EXPECT_EQ(module->capability(*node.context).detail, "primary cache dir missing: " + primary.string());

    // Without a manifest the default root is reported and not created.
    fsys::remove(node.manifest_path);
    // With the manifest gone, the root comes from CRVN_CACHE_HOST_PATH, which the ModuleNode
    // constructor set to a path inside the temp dir.
    c = module->capability(*node.context);
    EXPECT_TRUE(c.available);
    EXPECT_EQ(c.detail, "primary cache dir missing: " + (node.dir.path() / "default-cache").string());
    EXPECT_FALSE(fsys::exists(node.dir.path() / "default-cache"));
}

// Root lists any directory, so the unreadable case runs in a child that has
// given up root.
void expect_not_readable_as_nobody() {
    // Runs only as the body of a death test, since each path ends in std::exit. That call skips
    // the destructors of local objects, so node does not clean up its directory here.
    ModuleNode node;
    ::chmod(node.dir.path().c_str(), 0755);
    const fsys::path primary = node.dir.path() / "primary";
    fsys::create_directories(primary);
    node.cache_disks({{primary, false}});
    // The modes are set while still root. The manifest must stay readable for the new user, and
    // primary gets 0300 so that it exists but cannot be listed; a stat of it needs only search
    // permission on the parent, which the 0755 above gives. The group is changed before the user,
    // because once the user id is no longer root the process may not change its group ids.
    if (::chmod(node.manifest_path.c_str(), 0644) != 0 || ::chmod(primary.c_str(), 0300) != 0 ||
        ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
        std::fprintf(stderr, "cannot drop to nobody\n");
        // The exit codes keep the outcomes apart: 2 when the setup failed, 1 when the report was
        // wrong, 0 when it was right. The parent accepts only 0, and the text on stderr tells the
        // other two apart.
        std::exit(2);
    }
    const ModuleCapability c = staging_capability_blocking(*node.context);
    const std::string want = "primary cache dir not readable: " + primary.string();
    if (!c.available || c.detail != want) {
        std::fprintf(stderr, "got %s\n", c.detail.c_str());
        std::exit(1);
    }
    std::exit(0);
}

TEST(StagingCapabilityAsNobody, AnUnlistablePrimaryIsNotReadableButAvailable) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    // In this style the child starts the test binary again and runs this test up to the death
    // statement, instead of carrying on in a forked copy. A fork keeps only the calling thread,
    // which is a poor start for code that uses a shared runtime. The lines before EXPECT_EXIT
    // therefore run in the child as well.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::ScopedTmpdir scratch;
    EXPECT_EXIT(expect_not_readable_as_nobody(), testing::ExitedWithCode(0), "");
}

// The positions in the returned vector are part of what is tested: index 0 is the watcher and
// index 1 the storage status task.
TEST(StagingBackgroundTasks, TheWatcherThenTheStorageStatusTask) {
    ModuleNode node;
    const fsys::path primary = node.dir.path() / "primary";
    fsys::create_directories(primary);
    node.cache_disks({{primary, false}});
    // rx is never read, but it stays in scope to the end of the test, so the receiving end
    // outlives both tasks.
    auto [tx, rx] = make_outbound_queue();
    node.context->outbound = std::move(tx);
    // The context keeps a plain pointer to this clock. It is declared after node and so destroyed
    // first, which is one reason why both tasks are joined before the test returns.
    rt::ManualClock clock;
    node.context->clock = &clock;
    // The snapshot is shared by the whole process. Without clearing it, a digest left by an
    // earlier test would satisfy the wait below before this task had published anything. The lock
    // is held only for this if statement and is free again when the tasks start.
    if (auto status = cache::storage_status_snapshot_lock()) **status = std::nullopt;
    auto tasks = make_staging_module()->background_tasks(node.context);
    ASSERT_EQ(tasks.size(), 2u);
    // The storage status task publishes at once and then waits its period.
    ASSERT_TRUE(rt_test::eventually([&] { return !cache::storage_status_digest().empty(); }));
    // Abort only asks the task to stop; the join waits until it has. The task may have finished by
    // itself in between, so a value and a cancellation both pass, and any other error fails.
    tasks[1].abort();
    auto storage = test::run(tasks[1].join());
    EXPECT_TRUE(storage.has_value() || storage.error().is_cancelled());
    // The session aborts the watcher at its end.
    tasks[0].abort();
    auto watcher = test::run(tasks[0].join());
    EXPECT_TRUE(watcher.has_value() || watcher.error().is_cancelled());
}

// ---- through the fake controller -------------------------------------------

std::string command_frame(std::string_view type, std::string_view request_id, std::string_view payload) {
    // Doubled braces come out as single ones. The payload is pasted in as raw JSON and nothing is
    // escaped, so type and request_id must not contain quotes. With cmd:x, r0 and {} the result is
    // {"type":"cmd:x","requestId":"r0","payload":{},"timestamp":1}.
    return fmt::format(R"({{"type":"{}","requestId":"{}","payload":{},"timestamp":1}})", type, request_id, payload);
}

// Builds one list of commands with expected outcomes, sends it over a scripted websocket and
// matches the replies by request id. The wording tells who answered: "not implemented" is the
// refusal sent when no handler took the command, while the other texts come from a handler or its
// decoder.
TEST(StagingSession, EveryTableCommandReachesTheModuleAndOthersTheRouter) {
    test::EnrollEnv env;
    env.env.set("CRVN_RUNTIME_DIR", (env.tmp.path() / "run").string());
    env.env.set("CRVN_MANIFEST_PATH", (env.tmp.path() / "manifest.json").string());
    // Nothing creates these two sockets, so the session finds no container runtime even on a host
    // that has one.
    env.env.set("DOCKER_HOST", "unix://" + (env.tmp.path() / "no-docker.sock").string());
    env.env.set("CRVN_CONTAINERD_SOCKET", (env.tmp.path() / "no-containerd.sock").string());
    env.env.set("CRVN_CACHE_HOST_PATH", (env.tmp.path() / "cache").string());
    env.env.unset("CRVN_ENGINE_RUNTIME");
    env.env.unset("NOTIFY_SOCKET");
    env.env.unset("CRVN_DATA_GATEWAY");
    env.env.unset("HF_HOME");
    env.env.unset("CRVN_MODELS_SHARED_PATH");

    // Payloads that decode, so each command gets past its decoder.
    const std::map<std::string_view, std::string> payloads = {
        {"cmd:stage_resources",
         R"({"model":{"hfRepo":"o/m","source":"hf","downloadable":true},"targetStorage":"primary","operationId":"op"})"},
        {"cmd:cancel_stage_resources", R"({"operationId":"op","targetStorage":"primary"})"},
        {"cmd:update_stage_limits", R"({"operationId":"op","maxConnections":2})"},
        {"cmd:update_inference_pressure", R"({"active":false})"},
        {"cmd:describe_model_files", R"({"hfRepo":"o/m","revision":"r"})"},
        {"cmd:seed_model_to_origin", R"({"hfRepo":"   "})"},
    };
    // The data of the commands that answer, in compact form.
    const std::map<std::string_view, std::string> answers = {
        {"cmd:list_stage_operations", R"({"operations":[]})"},
        {"cmd:update_stage_limits",
         R"({"operationId":"op","maxBytesPerSecond":null,"maxConnections":2,"updated":false})"},
        {"cmd:update_inference_pressure", R"({"active":false,"mode":"strict","floorBytesPerSecond":null})"},
        {"cmd:cancel_stage_resources",
         R"({"acknowledged":true,"stopped":true,"found":false,"cleanup":"not_requested"})"},
        {"cmd:list_unowned_models", R"({"models":[],"totalGb":0.0})"},
        {"cmd:evict_stale", R"({"removed":0,"freedBytes":0})"},
        {"cmd:probe_origin", R"({"configured":false})"},
    };
    // Errors of the commands that run, past their decoders.
    const std::map<std::string_view, std::string> errors = {
        {"cmd:launch_recipe", "bad payload: missing field `name`"},
        {"cmd:stage_resources", R"(Model "o/m" requires an immutable controller source plan)"},
        {"cmd:describe_model_files", "revision must be an exact 40- or 64-character hexadecimal id"},
        {"cmd:delete_unowned_model", "path is required"},
        {"cmd:delete_cached_model", "repoId is required"},
        {"cmd:delete_cached_model_files", "repoId is required"},
        {"cmd:pull_inventory", "kinds must be a non-empty array"},
        {"cmd:delete_origin_model", "repoId is required"},
        // Succeeds with the status of the node's one cache disk.
        {"cmd:refresh_cache_status", "success"},
    };
    // The second string has three forms, told apart when the replies are checked: "success" alone,
    // "data " followed by the compact JSON of the reply, or else the exact error text.
    std::vector<std::pair<std::string, std::string>> sent;  // type, expected error
    for (std::string_view command : kCommands) {
        // It reads the host's fixed places; tests/nfs runs it in a mount
        // namespace of its own.
        if (command == "cmd:scan_model_caches") continue;
        // Commands with a known answer are appended after this loop, so skipping them here keeps
        // each from being sent twice.
        if (answers.contains(command)) continue;
        // A table command with no entry in either map is expected to be refused as not
        // implemented. An entry in errors replaces that default.
        std::string want = command == kCmdSeedModelToOrigin ? "bad payload: hfRepo is required"
                                                            : fmt::format("not implemented: {}", command);
        if (const auto it = errors.find(command); it != errors.end()) want = it->second;
        sent.emplace_back(command, want);
    }
    for (const auto& [command, data] : answers) sent.emplace_back(command, "data " + data);
    // The module handles this command when called directly, as the dispatch test shows, but it is
    // absent from the table, so a session does not route it there.
    sent.emplace_back(kCmdExtendStageSources, "not implemented: cmd:extend_stage_sources");
    sent.emplace_back("cmd:Stage_resources", "not implemented: cmd:Stage_resources");

    // The stage command runs its operation "op" to its end before the others
    // are sent: the cancel, the limits and the listing would otherwise meet it
    // still running, or not, depending on scheduling.
    std::stable_partition(sent.begin(), sent.end(), [](const auto& s) { return s.first == "cmd:stage_resources"; });
    // The script below waits specially after index 0, which is right only if the stage command is
    // the one sent first.
    ASSERT_EQ(sent.front().first, "cmd:stage_resources");

    test::FakeController fake{test::FakeController::standard_options()};
    test::WsScript script;
    // The waits count all texts since the connection opened, so these two stay part of each later
    // number.
    script.steps.push_back(test::WsStep::await_texts(2));
    for (std::size_t i = 0; i < sent.size(); ++i) {
        // A command without a prepared payload gets an empty object. That is what brings out the
        // errors about a required path, repoId or name.
        const auto found = payloads.find(sent[i].first);
        const std::string payload = found != payloads.end() ? found->second : "{}";
        // The request id is the index in sent, so a reply can be matched to its command whatever
        // order the replies arrive in.
        script.steps.push_back(test::WsStep::text(command_frame(sent[i].first, fmt::format("r{}", i), payload)));
        // Its reply and the end of its activity.
        if (i == 0) script.steps.push_back(test::WsStep::await_texts(2 + 2));
    }
    // The stage command also ends its operation's activity.
    script.steps.push_back(test::WsStep::await_texts(2 + sent.size() + 1));
    // The close comes after the last wait. With 20 commands that wait is for 23 texts: the 2
    // opening ones, 20 replies and the end of the stage activity. Closing sooner could cut off
    // replies still on their way.
    script.steps.push_back(test::WsStep::close(1000, "bye"));
    fake.script_ws(script);

    SessionInputs in;
    in.controller_url = fmt::format("wss://127.0.0.1:{}/ws/worker", fake.port());
    in.identity = std::make_shared<WorkerIdentity>(test::test_worker_identity());
    in.config = std::make_shared<DaemonConfig>();
    in.gpu = gpu::make_gpu_backend_without_gpus();
    in.module_factories = test::session_factories_without_telemetry();

    auto outcome = test::run(controller_session(std::move(in)));
    ASSERT_TRUE(outcome) << outcome.error().to_string();

    const auto connections = fake.ws_connections();
    // A second connection would mean the session had reconnected, and the texts read below come
    // from the first one only.
    ASSERT_EQ(connections.size(), 1u);
    std::map<std::string, bj::object> responses;
    for (const auto& text : connections[0].texts()) {
        const bj::object message = bj::parse(text).as_object();
        // The connection also carries texts that are not replies, such as the activity events, and
        // those are passed over.
        if (message.at("type") != bj::value(kCommandResponseType)) continue;
        const auto& payload = message.at("payload").as_object();
        responses[std::string(payload.at("requestId").as_string())] = payload;
    }
    // This has to stop the test on failure: for a missing id, operator[] below would insert an
    // empty object and at() would then throw.
    ASSERT_EQ(responses.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const auto& response = responses[fmt::format("r{}", i)];
        const std::string& want = sent[i].second;
        if (want == "success") {
            EXPECT_EQ(response.at("success"), true) << bj::serialize(response);
            continue;
        }
        if (want.starts_with("data ")) {
            EXPECT_EQ(response.at("success"), true) << sent[i].first;
            // Dropping five characters removes the "data " prefix and leaves the JSON to compare.
            EXPECT_EQ(json::to_compact(response.at("data")), want.substr(5)) << bj::serialize(response);
            continue;
        }
        EXPECT_EQ(response.at("success"), false) << sent[i].first;
        EXPECT_EQ(response.at("error"), bj::value(want)) << bj::serialize(response);
    }
}

}  // namespace
}  // namespace corvane::staging
