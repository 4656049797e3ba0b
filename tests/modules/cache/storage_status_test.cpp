// The storage status record and its digest, "cmd:pull_inventory" over
// arranged records, the storage status task on a manual clock, and a
// session through the fake controller whose heartbeats carry the digest
// that "cmd:refresh_cache_status" republishes.
#include "base/digest.h"
#include "modules/cache/storage_status.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "connection/session.h"
#include "fixtures/enroll_support.h"
#include "fixtures/fake_controller.h"
#include "fixtures/hub_builder.h"
#include "fixtures/offline_led.h"
#include "fixtures/runtime.h"
#include "fixtures/scoped_env.h"
#include "fixtures/session_modules.h"
#include "fixtures/temp_dir.h"
#include "fixtures/worker_identity.h"
#include "gpu/gpu_backend.h"
#include "json/write.h"
#include "modules/cache/status.h"
#include "modules/module_set.h"
#include "modules/staging/inventory_pull.h"
#include "modules/staging/staging_module.h"
#include "modules/staging/storage_status_task.h"
#include "rt/rt_test_support.h"
#include "rt/task.h"

namespace corvane::staging {
namespace {

namespace bj = boost::json;
namespace fsys = std::filesystem;
using namespace std::chrono_literals;

// Forty hex digits, the length of a full git commit id; write_hub_repo gets it as the revision of
// the repository it lays out.
const std::string kRev = "0123456789abcdef0123456789abcdef01234567";

// Both steps throw on bad input, parse on malformed JSON and as_array on a value of another kind,
// so a mistyped literal ends its test instead of passing as an empty list.
bj::array disks_of(std::string_view json) { return bj::parse(json).as_array(); }

// Ties the digest to its exact input text, then shows that it moves when a value of the disks or
// of the origin moves. The literals are compact because the expected hash is taken over their text
// as it stands.
TEST(StorageStatusDigest, FollowsEveryValueOfBothObjects) {
    const std::string disks = R"([{"path":"/c","exists":true,"free_gb":1.5,"critical":false}])";
    const std::string origin = R"({"local_ok":true,"shared_ok":null})";
    const std::string base = cache::storage_status_digest_of(disks_of(disks), bj::parse(origin));
    EXPECT_EQ(base, cache::storage_status_digest_of(disks_of(disks), bj::parse(origin)));
    // The hashed text is one object with the disks under "status" and the origin under "ready";
    // the doubled braces are fmt's way to write a single one. Renaming or swapping the two members
    // would change the digest for unchanged disks.
    EXPECT_EQ(base, fnv1a64_hex(fmt::format(R"({{"status":{},"ready":{}}})", disks, origin)));
    EXPECT_EQ(base.size(), 16u);

    // Each pair departs from the base in one place: a path, a flag, the whole list, the origin, or
    // free space by a hundredth. 1.51 against 1.5 shows that free_gb is not rounded to a tenth
    // before hashing.
    const std::vector<std::pair<std::string, std::string>> changed = {
        {R"([{"path":"/d","exists":true,"free_gb":1.5,"critical":false}])", origin},
        {R"([{"path":"/c","exists":false,"free_gb":1.5,"critical":false}])", origin},
        {R"([{"path":"/c","exists":true,"free_gb":1.51,"critical":false}])", origin},
        {R"([{"path":"/c","exists":true,"free_gb":1.5,"critical":true}])", origin},
        {R"([])", origin},
        {disks, R"({"local_ok":false,"shared_ok":null})"},
        {disks, R"({"local_ok":true,"shared_ok":true})"},
        {disks, "null"},
    };
    for (const auto& [d, o] : changed)
        EXPECT_NE(cache::storage_status_digest_of(disks_of(d), bj::parse(o)), base) << d << " " << o;
}

// Takes one record through three states: never published, published, and poisoned by a writer that
// threw. Before the first publish the disks are an empty list, the origin is null and the digest
// is absent.
TEST(StorageStatusRecord, PublishedValuesAreCopiedAndAPoisonedLockDropsThem) {
    cache::GuardedStorageStatus status;
    EXPECT_EQ(json::to_compact(bj::value(cache::storage_status_copy(status).disks)), "[]");
    EXPECT_TRUE(cache::storage_status_copy(status).origin.is_null());
    EXPECT_FALSE(cache::storage_status_copy(status).digest);

    cache::storage_status_publish(disks_of(R"([{"path":"/c"}])"), bj::parse(R"({"local_ok":true})"), status);
    const auto copy = cache::storage_status_copy(status);
    EXPECT_EQ(json::to_compact(bj::value(copy.disks)), R"([{"path":"/c"}])");
    EXPECT_EQ(json::to_compact(copy.origin), R"({"local_ok":true})");
    EXPECT_EQ(copy.digest, cache::storage_status_digest_of(copy.disks, copy.origin));
    EXPECT_EQ(cache::storage_status_digest(status), *copy.digest);

    // The exception leaves the block while guard still holds the lock, so the guard is destroyed
    // during unwinding, and that poisons the record. The publish above released the lock normally
    // and did no such thing.
    try {
        auto guard = status.lock();
        throw std::runtime_error("writer failed");
    } catch (const std::runtime_error&) {
    }
    // Publishing into the poisoned record shows no effect, and the digest from before the throw is
    // gone as well. The digest accessor turns that absence into empty text rather than failing.
    cache::storage_status_publish(disks_of("[]"), nullptr, status);
    EXPECT_FALSE(cache::storage_status_copy(status).digest);
    EXPECT_EQ(cache::storage_status_digest(status), "");
}

// The values differ from the defaults so that each shows up in a reply: truncated is true, and the
// second of the two disks is the critical one, so looking at just the first would give a wrong
// cacheCritical.
InventorySources arranged_sources() {
    InventorySources s;
    s.models.records = {bj::parse(R"({"hfRepo":"o/m","revision":null,"disk":"primary"})").as_object()};
    s.models.models_digest = "md";
    s.models.truncated = true;
    s.containers.containers = {{"c0ffee", "recipe-a"}};
    s.containers.digest = "cd";
    s.storage.disks = disks_of(R"([{"path":"/a","critical":false},{"path":"/b","critical":true}])");
    s.storage.origin = bj::parse(R"({"local_ok":true})");
    s.storage.digest = "sd";
    return s;
}

// Folds reply and error into one text for the case table. The prefix cannot be mistaken for a
// reply, since no JSON text begins with it.
std::string pulled(std::string_view payload, const InventorySources& sources) {
    auto reply = pull_inventory_reply(bj::parse(payload), sources);
    return reply ? json::to_compact(*reply) : "error: " + reply.error();
}

TEST(PullInventory, KindsAndTheirMembers) {
    const InventorySources arranged = arranged_sources();
    const InventorySources empty;
    const std::string models = R"({"models":[{"hfRepo":"o/m","revision":null,"disk":"primary"}],)"
                               R"("digest":"md","truncated":true})";
    const std::string cache = R"({"cacheStatus":[{"path":"/a","critical":false},{"path":"/b","critical":true}],)"
                              R"("cacheReady":{"local_ok":true},"cacheCritical":true,"digest":"sd"})";
    const std::string required = "error: kinds must be a non-empty array";
    // Elements that are not strings are skipped before the list is judged: ["models",7] answers
    // for models alone, while [1,2] is left with nothing and gets the same error as an empty
    // array. An unknown name fails the whole request even beside a known one, and names are
    // matched with their case.
    const std::vector<std::tuple<std::string, const InventorySources*, std::string>> cases = {
        {R"({"kinds":["models"]})", &arranged, fmt::format(R"({{"models":{}}})", models)},
        {R"({"kinds":["containers"]})", &arranged,
         R"({"containers":{"containers":[{"dockerContainerId":"c0ffee","name":"recipe-a"}],"digest":"cd"}})"},
        {R"({"kinds":["cache"]})", &arranged, fmt::format(R"({{"cache":{}}})", cache)},
        // Before anything was recorded.
        {R"({"kinds":["cache"]})", &empty,
         R"({"cache":{"cacheStatus":[],"cacheReady":null,"cacheCritical":false,"digest":""}})"},
        {R"({"kinds":["containers"]})", &empty, R"({"containers":{"containers":[],"digest":""}})"},
        {R"({"kinds":["models"]})", &empty, R"({"models":{"models":[],"digest":"","truncated":false}})"},
        // Order as asked; a kind named again keeps its first place.
        {R"({"kinds":["cache","models","cache"]})", &arranged,
         fmt::format(R"({{"cache":{},"models":{}}})", cache, models)},
        {R"({"kinds":["models",7]})", &arranged, fmt::format(R"({{"models":{}}})", models)},
        {R"({"kinds":["models","gpus"]})", &arranged, "error: unknown inventory kind: gpus"},
        {R"({"kinds":["Models"]})", &arranged, "error: unknown inventory kind: Models"},
        {R"({"kinds":[]})", &arranged, required},
        {R"({"kinds":[1,2]})", &arranged, required},
        {R"({"kinds":"models"})", &arranged, required},
        {R"({})", &arranged, required},
        {R"(["models"])", &arranged, required},
        {"null", &arranged, required},
    };
    for (const auto& [payload, sources, want] : cases) EXPECT_EQ(pulled(payload, *sources), want) << payload;
}

TEST(PullInventory, OnlyTheJsonValueTrueMakesTheCacheCritical) {
    for (const std::string critical : {R"("true")", "1", "null", "false", "{}"}) {
        InventorySources s;
        // The list also holds an object without the member and the bare number 7; the search for a
        // critical disk has to pass over both without throwing.
        s.storage.disks = disks_of(fmt::format(R"([{{"critical":{}}},{{"path":"/no-member"}},7])", critical));
        auto reply = pull_inventory_reply(bj::parse(R"({"kinds":["cache"]})"), s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->at("cache").at("cacheCritical"), false) << critical;
    }
}

// ---- the task and the commands over temp cache disks -----------------------

struct Node {
    test::TempDir dir;
    test::ScopedEnv env;
    fsys::path manifest_path = dir.path() / "manifest.json";
    fsys::path primary = dir.path() / "primary";
    fsys::path extra = dir.path() / "extra";
    // Each entry is a host path and whether the disk is read-only. The tests rely on the order,
    // which is also the manifest's: index 0 is the primary, index 1 the extra disk.
    std::vector<std::pair<fsys::path, bool>> disks{{primary, false}, {extra, true}};

    // Points the cache settings into the temp directory and unsets the others, so that values from
    // the machine running the tests do not leak in. Only the primary gets a directory; the extra
    // disk stays missing, which gives later passes a change to find.
    Node() {
        env.set("CRVN_MANIFEST_PATH", manifest_path.string());
        env.set("CRVN_CACHE_HOST_PATH", (dir.path() / "default-cache").string());
        env.unset("HF_HOME");
        env.unset("CRVN_MODELS_SHARED_PATH");
        env.unset("CRVN_ENGINE_RUNTIME");
        fsys::create_directories(primary / "hub");
        // A writable primary and a read-only disk that is not there yet.
        write_manifest();
        // The status and the inventory are process-wide and would still hold what an earlier test
        // recorded. After this reset a non-empty digest proves that a pass has run in the present
        // test.
        if (auto status = cache::storage_status_snapshot_lock()) **status = std::nullopt;
        if (auto global = cache::cache_inventory_global_lock()) **global = cache::CacheInventoryGlobal{};
    }
    void write_manifest() const {
        bj::array list;
        for (const auto& [path, read_only] : disks)
            list.push_back(bj::object{{"hostPath", path.string()}, {"readOnly", read_only}});
        bj::object m{{"image", "corvane/worker:test"},
                     {"dataRoot", (dir.path() / "data").string()},
                     {"cacheDisks", std::move(list)}};
        test::write_text(manifest_path, json::to_compact(m));
    }
    void add_disk(const fsys::path& path) {
        disks.emplace_back(path, true);
        write_manifest();
    }
    ~Node() {
        if (auto status = cache::storage_status_snapshot_lock()) **status = std::nullopt;
    }
    // The read-only disk appears, holding one complete repository.
    void extra_disk_arrives() const { test::write_hub_repo(extra, "org/extra", kRev, test::small_model_files()); }
};

TEST(StorageStatusTask, FirstPassAtOnceThenEveryHalfHourAfterThePreviousEnded) {
    Node node;
    rt::ManualClock clock;
    auto context = std::make_shared<ModuleContext>();
    context->manifest_path = node.manifest_path;
    context->executor = test::test_runtime().executor();
    context->clock = &clock;
    auto task = rt::spawn(context->executor, storage_status_task(context));

    // One sleeper on the manual clock means that the first pass has ended and the task is parked,
    // so the status can be read without racing it.
    ASSERT_TRUE(rt::test::eventually([&] { return clock.sleepers() == 1; }));
    const std::string first = cache::storage_status_digest();
    ASSERT_EQ(first.size(), 16u);
    const auto published = cache::storage_status_copy();
    ASSERT_EQ(published.disks.size(), 2u);
    EXPECT_EQ(published.disks[1].at("exists"), false);
    EXPECT_TRUE(published.origin.is_object());

    node.extra_disk_arrives();
    // The manifest is read anew on each pass: a third disk counts from the next one.
    node.add_disk(node.dir.path() / "third");
    // One second short of the period. Disk and manifest have both changed already, so a pass run
    // too early would show up as another digest.
    clock.advance(kStorageStatusPeriod - 1s);
    // Woken, the sleeper finds its deadline ahead and parks again.
    ASSERT_TRUE(rt::test::eventually([&] { return clock.sleepers() == 1; }));
    EXPECT_EQ(cache::storage_status_digest(), first) << "no pass before the half hour";
    clock.advance(1s);
    // Both conditions are needed: the sleeper count could still be the one from before the
    // advance, and the digest may change while the pass is not quite over.
    ASSERT_TRUE(rt::test::eventually([&] { return cache::storage_status_digest() != first && clock.sleepers() == 1; }));
    const auto next = cache::storage_status_copy();
    ASSERT_EQ(next.disks.size(), 3u);
    EXPECT_EQ(next.disks[1].at("exists"), true);
    // The context holds a plain pointer to clock, a local of this test, so the task must be
    // stopped and joined before clock goes out of scope.
    task.abort();
    (void)test::run(task.join());
}

// A pass whose per-root work fails on the pool keeps the status it last
// published, though the disks changed meanwhile.
TEST(StorageStatusTask, APassWhoseDiskWorkFailedKeepsTheLastStatus) {
    Node node;
    auto context = std::make_shared<ModuleContext>();
    context->manifest_path = node.manifest_path;
    context->executor = test::test_runtime().executor();
    (void)test::run(storage_status_pass(context));
    const std::string digest = cache::storage_status_digest();
    ASSERT_EQ(digest.size(), 16u);
    const std::string disks = json::to_compact(bj::value(cache::storage_status_copy().disks));
    const std::string origin = json::to_compact(cache::storage_status_copy().origin);
    ASSERT_EQ(cache::storage_status_copy().disks.size(), 2u) << disks;

    // The disk changes before the failing pass, for otherwise a pass that published in spite of
    // the failure would give the same digest and go unnoticed.
    node.extra_disk_arrives();
    // The hook makes the per-root work throw. It is set through a free function and stays until
    // replaced, so it is taken out right after this one pass.
    cache::cache_disk_status_set_root_job_hook([] { throw std::runtime_error("root job failed"); });
    (void)test::run(storage_status_pass(context));
    cache::cache_disk_status_set_root_job_hook(nullptr);
    EXPECT_EQ(json::to_compact(bj::value(cache::storage_status_copy().disks)), disks);
    EXPECT_EQ(json::to_compact(cache::storage_status_copy().origin), origin);
    EXPECT_EQ(cache::storage_status_digest(), digest);

    // The next pass that can read the disks publishes again.
    (void)test::run(storage_status_pass(context));
    EXPECT_EQ(cache::storage_status_copy().disks.at(1).at("exists"), true);
    EXPECT_NE(cache::storage_status_digest(), digest);
}

// Calls the module's command handler directly, with a queue in place of a connection. Keeping rx
// to the end lets the test tell a command's reply from messages sent on the side.
TEST(RefreshCacheStatus, RepublishesRescansSilentlyAndPullShowsTheScanOnlyAfterwards) {
    Node node;
    auto [tx, rx] = make_outbound_queue(8);
    auto context = std::make_shared<ModuleContext>();
    context->worker_id = "node-1";
    context->manifest_path = node.manifest_path;
    context->executor = test::test_runtime().executor();
    context->outbound = std::move(tx);
    const auto module = make_staging_module();
    // Runs one command to its end and returns compact JSON or a prefixed error. The error text is
    // not JSON, so a failed command makes the callers' parse throw instead of looking like an
    // empty result.
    const auto run = [&](std::string command, std::string_view payload) {
        auto r = test::run(module->handle(std::move(command), bj::parse(payload), context));
        return r ? json::to_compact(*r) : "error: " + r.error().text();
    };
    const auto models = [&] { return bj::parse(run("cmd:pull_inventory", R"({"kinds":["models"]})")); };

    const bj::value before = bj::parse(run("cmd:refresh_cache_status", "{}"));
    const std::string first = cache::storage_status_digest();
    ASSERT_EQ(before.as_array().size(), 2u);
    EXPECT_EQ(json::to_compact(before), json::to_compact(bj::value(cache::storage_status_copy().disks)));

    node.extra_disk_arrives();
    // The extra disk now holds a repository, but the pull reads the recorded inventory, and no
    // refresh has run since the disk arrived.
    EXPECT_EQ(models().at("models").at("models").as_array().size(), 0u) << "the pull never scans";
    const bj::value after = bj::parse(run("cmd:refresh_cache_status", R"({"ignored":true})"));
    EXPECT_EQ(after.at(1).at("exists"), true);
    EXPECT_NE(cache::storage_status_digest(), first);
    // A copy, because the parsed reply is a temporary that is gone after this statement and a
    // reference into it would dangle.
    const auto listed = models().at("models").at("models").as_array();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].at("hfRepo"), "org/extra");
    EXPECT_EQ(listed[0].at("disk"), "extra");
    EXPECT_EQ(rx.size(), 0u) << "no models event";
    // The pull agrees with the refresh in full: the disks as the command returned them, the origin
    // and digest as it published them.
    EXPECT_EQ(run("cmd:pull_inventory", R"({"kinds":["cache"]})"),
              fmt::format(R"({{"cache":{{"cacheStatus":{},"cacheReady":{},"cacheCritical":false,"digest":"{}"}}}})",
                          json::to_compact(after), json::to_compact(cache::storage_status_copy().origin),
                          cache::storage_status_digest()));
}

// ---- through the fake controller -------------------------------------------

std::string command_frame(std::string_view type, std::string_view request_id, std::string_view payload) {
    // The payload goes in as it is and must already be JSON. Type and request id are quoted but
    // not escaped, which suits the plain literals used here.
    return fmt::format(R"({{"type":"{}","requestId":"{}","payload":{},"timestamp":1}})", type, request_id, payload);
}

std::vector<bj::object> messages_of(const test::WsConnectionSeen& connection, std::string_view type) {
    std::vector<bj::object> out;
    for (const auto& text : connection.texts()) {
        bj::object message = bj::parse(text).as_object();
        if (message.at("type") == bj::value(type)) out.push_back(std::move(message));
    }
    return out;
}

// Empty while that heartbeat has not arrived, so the test can poll it. The result is dereferenced
// only once a wait, here or in the script, has seen the same number.
std::optional<bj::object> heartbeat_seq(const test::WsConnectionSeen& connection, std::int64_t seq) {
    for (auto& message : messages_of(connection, "worker:heartbeat"))
        if (message.at("payload").at("seq") == seq) return message.at("payload").as_object();
    return std::nullopt;
}

// Two things drive this test in turn: the controller's script, which waits for texts and a gate,
// and the manual clock. Heartbeats 1 and 2 follow one advance of ten seconds each; the disk change
// and the three commands fall between them.
TEST(StorageStatusSession, HeartbeatsCarryTheDigestThatARefreshAfterADiskChangeReplaces) {
    Node node;
    test::EnrollEnv env;
    env.env.set("CRVN_RUNTIME_DIR", (env.tmp.path() / "run").string());
    env.env.set("CRVN_MANIFEST_PATH", node.manifest_path.string());
    env.env.set("DOCKER_HOST", "unix://" + (env.tmp.path() / "no-docker.sock").string());
    env.env.set("CRVN_CONTAINERD_SOCKET", (env.tmp.path() / "no-containerd.sock").string());
    env.env.unset("NOTIFY_SOCKET");
    env.env.unset("CRVN_DATA_GATEWAY");

    test::FakeController fake{test::FakeController::standard_options()};
    test::WsScript script;
    // Each command goes out after the reply to the one before, so r1 sees the inventory before the
    // refresh and r3 sees it afterwards. Waiting for "seq":2 keeps the connection open until the
    // heartbeat with the new digest is in.
    script.steps = {
        test::WsStep::await_text_containing(R"("seq":1)"),
        test::WsStep::gate(),  // the extra disk has arrived
        test::WsStep::text(command_frame("cmd:pull_inventory", "r1", R"({"kinds":["models"]})")),
        test::WsStep::await_text_containing(R"("requestId":"r1")"),
        test::WsStep::text(command_frame("cmd:refresh_cache_status", "r2", "{}")),
        test::WsStep::await_text_containing(R"("requestId":"r2")"),
        test::WsStep::text(command_frame("cmd:pull_inventory", "r3", R"({"kinds":["models"]})")),
        test::WsStep::await_text_containing(R"("requestId":"r3")"),
        test::WsStep::await_text_containing(R"("seq":2)"),
        test::WsStep::close(1000, "bye"),
    };
    fake.script_ws(script);

    rt::ManualClock clock;
    SessionInputs in;
    in.controller_url = fmt::format("wss://127.0.0.1:{}/ws/worker", fake.port());
    in.identity = std::make_shared<WorkerIdentity>(test::test_worker_identity());
    in.config = std::make_shared<DaemonConfig>();
    in.gpu = gpu::make_gpu_backend_without_gpus();
    in.clock = &clock;
    // Time moves only when the test says so; no keepalive falls due meanwhile.
    in.keepalive = 24h;
    // The real heartbeat and staging tasks; Docker's watcher would end the
    // session for want of a Docker.
    auto factories = modules::session_module_factories();
    test::use_offline_led(factories);
    // A module is built just to read its name. The wrapper captures a copy of the old factory,
    // since the assignment overwrites factory itself and a reference would make the wrapper call
    // itself.
    for (auto& factory : factories)
        if (factory()->name() == "docker")
            factory = [inner = factory] { return std::make_shared<test::ModuleWithoutTasks>(inner()); };
    in.module_factories = std::move(factories);
    auto session = rt::spawn(test::test_runtime().executor(), controller_session(std::move(in)));

    const auto connection = [&] { return fake.ws_connections().at(0); };
    ASSERT_TRUE(fake.wait_ws([](const auto& seen) { return !seen.empty() && !seen[0].texts().empty(); }));
    ASSERT_TRUE(rt::test::eventually([&] { return heartbeat_seq(connection(), 0).has_value(); }));
    // Heartbeat 0 may leave before the first storage pass has published. Waiting for the digest
    // before time moves makes sure that heartbeat 1 has one to carry.
    ASSERT_TRUE(rt::test::eventually([&] { return !cache::storage_status_digest().empty(); }));
    const std::string first = cache::storage_status_digest();
    clock.advance(10s);
    ASSERT_TRUE(rt::test::eventually([&] { return heartbeat_seq(connection(), 1).has_value(); }));
    EXPECT_EQ(heartbeat_seq(connection(), 1)->at("digests").at("cache"), bj::value(first));

    // The disk must be there before the gate opens; otherwise the refresh could run first and find
    // nothing new.
    node.extra_disk_arrives();
    fake.open_gate();
    // Once the reply to r3 is in, the refresh under r2 has ended too, so the process-wide digest
    // read next is the new one.
    ASSERT_TRUE(fake.wait_ws([](const auto& seen) {
        for (const auto& text : seen.at(0).texts())
            if (text.find(R"("requestId":"r3")") != std::string::npos) return true;
        return false;
    }));
    const std::string second = cache::storage_status_digest();
    EXPECT_NE(second, first);
    // Now heartbeat 2 falls due; the script sees it and closes with code 1000, which lets the join
    // below return.
    clock.advance(10s);
    auto outcome = test::run(session.join());
    ASSERT_TRUE(outcome && *outcome);

    const auto seen = connection();
    EXPECT_EQ(heartbeat_seq(seen, 2)->at("digests").at("cache"), bj::value(second));
    EXPECT_TRUE(messages_of(seen, "worker:models_event").empty());
    std::map<std::string, bj::object> responses;
    for (auto& message : messages_of(seen, kCommandResponseType)) {
        const auto& payload = message.at("payload").as_object();
        responses[std::string(payload.at("requestId").as_string())] = payload;
    }
    // Counted before the lookups, because operator[] on the map would quietly add an empty object
    // for a reply that never came.
    ASSERT_EQ(responses.size(), 3u);
    EXPECT_EQ(responses["r1"].at("data").at("models").at("models").as_array().size(), 0u) << "the pull never scans";
    EXPECT_EQ(responses["r2"].at("data").as_array().at(1).at("exists"), true);
    const auto& listed = responses["r3"].at("data").at("models").at("models").as_array();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].at("hfRepo"), "org/extra");
}

}  // namespace
}  // namespace corvane::staging
