/*
 * Runs the session-start work against a scripted Docker daemon: probing it, rebuilding the engine
 * tables from its container listing and refreshing the model cache inventory. A test adds
 * containers to the fake, probes for a client, hands that client to the reconciliation and then
 * compares copies of the tables. Those tables, the digest and the inventory are process-wide, so
 * state outlives a single test: the fixture clears the route, registry and metrics tables before
 * each one, and the inventory tests put an empty snapshot back at the end. Seeding a stale entry
 * first is the usual way to show that it was removed or kept.
 */
#include "modules/engines/startup_reconciliation.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/fake_docker.h"
#include "fixtures/hub_builder.h"
#include "fixtures/log_capture.h"
#include "fixtures/runtime.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "modules/cache/inventory.h"
#include "modules/cache/paths.h"
#include "modules/engines/container_digest.h"
#include "modules/engines/engine_metrics.h"
#include "modules/engines/engine_tables.h"
#include "modules/manifest.h"

namespace corvane::engines {
namespace {

using test::FakeDockerContainer;
using test::FakeDocker;
using test::FakeDockerReply;

// Full 64-character ids, as Docker uses; the filler letters make them differ within the first 12
// characters, the part looked for in the log.
const std::string kIdX(64, 'a');
const std::string kIdY(64, 'b');
const std::string kIdZ(64, 'c');

// The GPU list has a blank and a trailing comma on purpose, and must still be read as {0, 1}. The
// default image is the one expected to select the VllmV0_8_5 metrics profile.
std::map<std::string, std::string> engine_labels(std::string port = "8000",
                                                 std::string image = "vllm/vllm-openai:v0.8.5") {
    return {{"com.corvane.engine-metrics.engine", "vllm"},
            {"com.corvane.engine-metrics.image", std::move(image)},
            {"com.corvane.engine-metrics.port", std::move(port)},
            {"com.corvane.engine-metrics.gpu-ids", "0, 1,"}};
}

class ReconciliationTest : public testing::Test {
protected:
    // Declaration order matters: the fake daemon puts its socket in this directory. Members are
    // destroyed in reverse, so the runtime goes first, then the daemon, and the directory last.
    test::TempDir dir;
    test::ScopedEnv env;
    std::unique_ptr<FakeDocker> fake = std::make_unique<FakeDocker>(dir.path() / "docker.sock");
    std::unique_ptr<rt::Runtime> runtime = test::make_runtime(2);

    // Points Docker access at the fake and removes settings the developer's own environment may
    // carry. The three tables may still hold entries from an earlier test in the same process.
    void SetUp() override {
        env.set("DOCKER_HOST", fake->address());
        env.unset("CRVN_ENGINE_RUNTIME");
        env.unset("BACKEND_DOCKER_NETWORK");
        env.unset("CRVN_HTTP_FORWARD_ALLOWED_HOSTS");
        if (auto t = engine_routes_write()) (*t)->clear();
        if (auto r = engine_registry_lock()) (*r)->clear();
        if (auto m = metrics::engine_metrics_cache_lock()) (*m)->clear();
    }
    DockerProbe probe() { return runtime->block_on(docker_probe()); }
    void reconcile(docker_api::SharedDockerClient client) { runtime->block_on(reconcile_engine_containers(client)); }
    // Returns a copy, and the lock is released when the statement ends. A test can therefore keep
    // the result across another reconcile without blocking it.
    EngineRouteTable routes() { return **engine_routes_read(); }
    EngineRegistry registry() { return **engine_registry_lock(); }
};

TEST_F(ReconciliationTest, ProbeTexts) {
    // Covers the list's edge cases: surrounding blanks are trimmed, the empty entry is dropped,
    // and brackets are needed to give an IPv6 address a port. The bare ::1 is thus a host with no
    // port, not a host ending in port 1.
    env.set("CRVN_HTTP_FORWARD_ALLOWED_HOSTS", " a.example:80 ,, [::1]:8080, ::1 ");
    auto reachable = probe();
    EXPECT_TRUE(reachable.docker_answered);
    EXPECT_EQ(reachable.data.availability, "docker socket reachable");
    EXPECT_EQ(reachable.data.http_forward_allowed_hosts, (std::vector<docker_api::HttpForwardAllowEntry>{
                                                             {"a.example", 80}, {"::1", 8080}, {"::1", std::nullopt}}));
    EXPECT_FALSE(reachable.data.process_runtime);

    // The socket still accepts connections but the ping fails, which must yield no client and a
    // different text from a missing socket.
    fake->set_reply("/_ping", FakeDockerReply{500, "text/plain", "down"});
    auto failing = probe();
    EXPECT_FALSE(failing.docker_answered);
    EXPECT_EQ(failing.data.client, nullptr);
    EXPECT_TRUE(failing.data.availability.starts_with("docker ping failed: ")) << failing.data.availability;

    // Destroying the fake takes its socket away, so the connection itself fails from here on.
    fake.reset();
    auto missing = probe();
    EXPECT_FALSE(missing.docker_answered);
    EXPECT_TRUE(missing.data.availability.starts_with("docker socket unavailable: ")) << missing.data.availability;

    // The value is matched whatever its case, and the text no longer depends on Docker, which is
    // gone by now.
    env.set("CRVN_ENGINE_RUNTIME", "Process");
    auto process = probe();
    EXPECT_TRUE(process.data.process_runtime);
    EXPECT_EQ(process.data.availability, "process runtime compatibility commands available");
}

TEST_F(ReconciliationTest, RoutesRegistryDigestAndF18Warning) {
    // The label says 8000 while the published host port is 30001: the route must use the first and
    // the warning the second.
    fake->add_container({.id = kIdX,
                         .names = {"/recipe-x"},
                         .labels = engine_labels(),
                         .ports = {{"0.0.0.0", 8000, 30001, "tcp"}},
                         .networks = {{"bridge", "172.17.0.2"}}});
    // 70000 is above the highest port, 65535, so the label is unusable and host port 30002 takes
    // its place as the route key. The address comes from the container's main IP, as no network is
    // listed.
    fake->add_container({.id = kIdY,
                         .names = {"/infer-y"},
                         .labels = engine_labels("70000"),
                         .ports = {{"127.0.0.1", 8000, 30002, "tcp"}},
                         .ip_address = "172.17.0.3"});
    // Stopped, yet labelled with the same port 8000 as recipe-x. If it were counted, the two would
    // compete for one route.
    fake->add_container({.id = kIdZ, .names = {"/recipe-stopped"}, .running = false, .labels = engine_labels()});
    // Published on all interfaces but neither labelled nor named as an engine, so it must cause no
    // route and no warning.
    fake->add_container({.id = std::string(64, 'd'), .names = {"/web"}, .ports = {{"0.0.0.0", 80, 8080, "tcp"}}});
    // Leftovers of a container that no longer exists. The route and the metrics entry for "gone"
    // must disappear, while the metrics entry of the running recipe-x must stay.
    if (auto t = engine_routes_write()) engine_routes_insert(**t, 29999, "gone", "10.0.0.9");
    if (auto m = metrics::engine_metrics_cache_lock()) {
        (**m)[kIdX] = {};
        (**m)["gone"] = {};
    }

    // Probed before the capture starts, so the log examined below holds only what the
    // reconciliation wrote.
    auto client = probe().data.client;
    test::LogCapture log;
    reconcile(client);
    const std::string logged = log.take();

    const auto table = routes();
    // recipe-x is routed by its port label; infer-y's label is no port, so
    // what it publishes routes it.
    EXPECT_EQ(table, (EngineRouteTable{{8000, {kIdX, "172.17.0.2"}}, {30002, {kIdY, "172.17.0.3"}}}));
    // The warning has to name the exposed host port and the short container id. Port 30002 is
    // bound to loopback and 8080 belongs to no engine, so neither may appear.
    EXPECT_NE(logged.find("engine still bound to 0.0.0.0 — relaunch to secure (F18)"), std::string::npos) << logged;
    EXPECT_NE(logged.find("30001"), std::string::npos);
    EXPECT_NE(logged.find(kIdX.substr(0, 12)), std::string::npos);
    EXPECT_EQ(logged.find("30002"), std::string::npos);
    EXPECT_EQ(logged.find("8080"), std::string::npos);

    // Port label 70000 keeps infer-y out of the registry but not out of the routes.
    const auto records = registry();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.at(kIdX), (EngineRecord{kIdX, "172.17.0.2", {0, 1}, 8000, metrics::Profile::VllmV0_8_5}));
    // infer-y has no entry either: nothing was seeded for it, and the reconciliation prunes
    // without adding.
    auto state = **metrics::engine_metrics_cache_lock();
    EXPECT_EQ(state.size(), 1u);
    EXPECT_TRUE(state.contains(kIdX));

    // Running managed containers only, the listing the watchers refresh it
    // from, so the first refresh does not change it.
    const auto digest = container_digest_snapshot();
    EXPECT_EQ(digest.containers, (std::vector<ContainerPair>{{kIdX, "recipe-x"}, {kIdY, "infer-y"}}));
    EXPECT_EQ(digest.digest.size(), 16u);
}

// A host-network engine publishes no port and a recipe engine named after its
// recipe has no managed name: both are known by their labels, and a session
// start must not cut their routes or drop their records.
TEST_F(ReconciliationTest, LabelledEnginesKeepRoutesWithoutPublishedPortsOrManagedNames) {
    // No published port and no network address: the label alone supplies the port, and the address
    // falls back to loopback.
    fake->add_container({.id = kIdX, .names = {"/recipe-host"}, .labels = engine_labels("18999"), .ports = {}});
    fake->add_container({.id = kIdY,
                         .names = {"/llama-1700000000000"},
                         .labels = engine_labels("18000"),
                         .ports = {{"127.0.0.1", 18000, 18000, "tcp"}},
                         .networks = {{"bridge", "172.17.0.5"}}});
    // Unlabelled and unmanaged: neither routed nor recorded.
    fake->add_container({.id = kIdZ, .names = {"/web"}, .ports = {{"127.0.0.1", 80, 8080, "tcp"}}});
    // These are the routes as they stood before the session started. The reconciliation must
    // arrive at the same ones, because a route it cannot derive again would be lost.
    if (auto t = engine_routes_write()) {
        engine_routes_insert(**t, 18999, kIdX, "127.0.0.1");
        engine_routes_insert(**t, 18000, kIdY, "172.17.0.5");
    }
    reconcile(probe().data.client);
    EXPECT_EQ(routes(), (EngineRouteTable{{18999, {kIdX, "127.0.0.1"}}, {18000, {kIdY, "172.17.0.5"}}}));
    const auto records = registry();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records.at(kIdX).port, 18999);
    EXPECT_EQ(records.at(kIdY), (EngineRecord{kIdY, "172.17.0.5", {0, 1}, 18000, metrics::Profile::VllmV0_8_5}));
}

// A port label of 0 names no port: like an unreadable label, it leaves the
// engine to be routed by what it publishes.
TEST_F(ReconciliationTest, APortLabelOfZeroFallsBackToPublishedPorts) {
    fake->add_container({.id = kIdX,
                         .names = {"/recipe-zero"},
                         .labels = engine_labels("0"),
                         .ports = {{"127.0.0.1", 8000, 30003, "tcp"}},
                         .networks = {{"bridge", "172.17.0.4"}}});
    // The route key is the host side of the published pair, 30003, not the container's own port
    // 8000.
    reconcile(probe().data.client);
    EXPECT_EQ(routes(), (EngineRouteTable{{30003, {kIdX, "172.17.0.4"}}}));
}

// A failed listing is not an empty node: the tables stay as they were.
TEST_F(ReconciliationTest, FailedListingsLeaveRecordsAsTheyWere) {
    fake->add_container(
        {.id = kIdX, .names = {"/recipe-x"}, .labels = engine_labels(), .ports = {{"127.0.0.1", 8000, 30001, "tcp"}}});
    // The same client serves the good run and the failing ones, so the listing reply is the only
    // thing that changes.
    auto client = probe().data.client;
    reconcile(client);
    const auto table = routes();
    const auto records = registry();
    const auto digest = container_digest_snapshot();
    // The baseline must not be empty, or wiped tables would compare equal to it below.
    ASSERT_EQ(table.size(), 1u);
    ASSERT_EQ(records.size(), 1u);

    // Fails in two ways: an error status, and a success status whose body cannot be parsed. The
    // second must not be read as a listing without containers.
    for (const FakeDockerReply& reply : {FakeDockerReply{500, "application/json", R"({"message":"daemon busy"})"},
                                         FakeDockerReply{200, "application/json", "{not json"}}) {
        // Both the running-only listing and the full one are replaced, so neither can supply good
        // data.
        fake->set_reply("/containers/json?all=0", reply);
        fake->set_reply("/containers/json?all=1", reply);
        reconcile(client);
        EXPECT_EQ(routes(), table);
        EXPECT_EQ(registry(), records);
        EXPECT_EQ(container_digest_snapshot().digest, digest.digest);
    }
}

TEST_F(ReconciliationTest, ProcessRuntimeKeepsProcessRoutesAndSkipsTheRegistry) {
    env.set("CRVN_ENGINE_RUNTIME", "process");
    fake->add_container(
        {.id = kIdX, .names = {"/recipe-x"}, .labels = engine_labels(), .ports = {{"127.0.0.1", 8000, 30001, "tcp"}}});
    // Neither route has a container in the listing. The process route must be kept all the same,
    // since Docker cannot know of it, while the route of the absent container is dropped.
    if (auto t = engine_routes_write()) {
        engine_routes_insert(**t, 31000, "process-4242", "127.0.0.1");
        engine_routes_insert(**t, 31001, kIdY, "172.17.0.9");
    }
    reconcile(probe().data.client);
    EXPECT_EQ(routes(), (EngineRouteTable{{8000, {kIdX, "127.0.0.1"}}, {31000, {"process-4242", "127.0.0.1"}}}));
    // The labels are valid and would give a record under the Docker runtime; here the registry is
    // left alone.
    EXPECT_TRUE(registry().empty());
}

TEST_F(ReconciliationTest, NoDockerRecordsAnEmptyDigestAndKeepsRoutes) {
    if (auto t = engine_routes_write()) engine_routes_insert(**t, 30001, kIdX, "172.17.0.2");
    fake.reset();
    // With no client there is nothing to compare the routes with, so the seeded one stays. The
    // digest is still recorded, as that of an empty list, and has the same text that the inventory
    // test below expects for no models.
    reconcile(nullptr);
    EXPECT_EQ(routes().size(), 1u);
    EXPECT_TRUE(container_digest_snapshot().containers.empty());
    EXPECT_EQ(container_digest_snapshot().digest, "cbf29ce484222325");
}

TEST_F(ReconciliationTest, UpstreamAddressPreference) {
    struct Case {
        std::optional<std::string> backend_network;
        std::vector<std::pair<std::string, std::string>> networks;
        std::string main_ip;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"net-b", {{"net-a", "10.0.0.1"}, {"net-b", "10.0.0.2"}}, "", "10.0.0.2"},
        {"net-c", {{"net-a", ""}, {"net-b", "10.0.0.2"}}, "", "10.0.0.2"},
        {std::nullopt, {{"net-a", ""}}, "172.17.0.4", "172.17.0.4"},
        {"", {}, "", "127.0.0.1"},
    };
    auto client = *docker_api::DockerEngineClient::open_blocking(fake->address());
    int n = 0;
    for (const auto& c : cases) {
        // 63 letters and one digit make a 64-character id, which holds for up to ten cases.
        const std::string id = std::string(63, 'e') + std::to_string(n++);
        fake->add_container({.id = id, .names = {"/recipe-" + id}, .networks = c.networks, .ip_address = c.main_ip});
        env.apply("BACKEND_DOCKER_NETWORK", c.backend_network);
        auto address = runtime->block_on(engine_upstream_address(*client, id));
        ASSERT_TRUE(address.has_value());
        EXPECT_EQ(*address, c.expected);
    }
    // An unknown container is an error; it must not fall through to the loopback default.
    EXPECT_FALSE(runtime->block_on(engine_upstream_address(*client, std::string(64, 'f'))).has_value());
}

// Every field set here differs from what a scan of an empty node gives, so each one shows whether
// the snapshot was replaced.
cache::CacheInventoryGlobal stale_inventory() {
    cache::CacheInventoryGlobal stale;
    stale.records.push_back(boost::json::object{{"hfRepo", "old/model"}});
    stale.models_digest = "0123456789abcdef";
    stale.truncated = true;
    return stale;
}

// An earlier case may have left the lock poisoned, so the mark is cleared before the value is
// stored.
void put_inventory(cache::CacheInventoryGlobal value) {
    auto& global = cache::cache_inventory_state();
    global.clear_poison();
    *global.lock_ignoring_poison() = std::move(value);
}

// The value whatever the lock's state, so a poisoned lock can be looked through.
cache::CacheInventoryGlobal peek_inventory() { return *cache::cache_inventory_state().lock_ignoring_poison(); }

// The guard is destroyed while the exception unwinds, and that is what poisons the lock. The final
// check makes sure that it did, since the poisoned case would otherwise prove nothing.
void poison_inventory_lock() {
    try {
        auto guard = cache::cache_inventory_global_lock();
        throw std::runtime_error("panic while the snapshot is held");
    } catch (const std::runtime_error&) {
    }
    ASSERT_FALSE(cache::cache_inventory_global_lock().has_value());
}

// The stream is a temporary, so the file is flushed and closed when the statement ends and can be
// read by the next call.
void write_text(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The refresh resolves the paths from the manifest and the worker state
// beside it (an unreadable file of either counts as absent), scans, and only
// then replaces the snapshot; a poisoned snapshot lock leaves the last
// session's snapshot in place.
TEST_F(ReconciliationTest, InventoryRefreshReplacesTheSnapshotOrLeavesIt) {
    struct Case {
        std::string name;
        std::optional<std::string> manifest_text;
        std::optional<std::string> worker_state_text;
        bool poisoned;
        bool replaced;
    };
    // Every row but the last ends in a completed scan that finds no models: broken input counts as
    // absent rather than stopping the refresh.
    const std::vector<Case> cases{
        {"no manifest, no state", std::nullopt, std::nullopt, false, true},
        {"unreadable manifest counts as none", "{not json", std::nullopt, false, true},
        {"saved local models folder", std::nullopt, R"({"version":1,"localModelsPath":"/srv/models"})", false, true},
        {"broken worker state counts as no saved folder", std::nullopt, "{not json", false, true},
        {"worker state of another version", std::nullopt, R"({"version":2})", false, true},
        {"poisoned snapshot lock", std::nullopt, std::nullopt, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir node;
        env.set("CRVN_MANIFEST_PATH", (node.path() / "manifest.json").string());
        // The default root is created on resolution: keep it in the test's tree.
        env.set("CRVN_CACHE_HOST_PATH", (node.path() / "cache").string());
        if (c.manifest_text) write_text(node.path() / "manifest.json", *c.manifest_text);
        if (c.worker_state_text) write_text(node.path() / "worker-state.json", *c.worker_state_text);
        // The order matters: storing the stale snapshot clears any poison, so the lock has to be
        // poisoned afterwards.
        put_inventory(stale_inventory());
        if (c.poisoned) poison_inventory_lock();

        test::LogCapture log;
        ModuleContext context;
        context.manifest_path = node.path() / "manifest.json";
        runtime->block_on(cache::refresh_cache_inventory(context));
        const std::string logged = log.take();

        // Reads past the poison; a normal lock would fail in the very case where the old snapshot
        // is to be found.
        const auto snapshot = peek_inventory();
        if (c.replaced) {
            EXPECT_TRUE(snapshot.records.empty());
            EXPECT_FALSE(snapshot.truncated);
            EXPECT_EQ(snapshot.models_digest, "cbf29ce484222325");
        } else {
            EXPECT_EQ(snapshot.records, stale_inventory().records);
            EXPECT_EQ(snapshot.models_digest, "0123456789abcdef");
            EXPECT_TRUE(snapshot.truncated);
        }
        // Holds for the poisoned case too: this message must not appear even though the snapshot
        // was left as it was.
        EXPECT_EQ(logged.find("cache inventory not refreshed"), std::string::npos) << logged;
    }
    // Also clears the poison left by the last case, which would otherwise reach later tests in the
    // process.
    put_inventory({});
}

// Scans are serialised: a refresh that finds the inventory lock held by a
// scan queues for it and scans only once it is released, so the snapshot it
// publishes is never interleaved with the other scan's.
TEST_F(ReconciliationTest, InventoryRefreshWaitsWhileAScanHoldsTheLock) {
    test::TempDir node;
    // The session's manifest names the cache; the process-wide default
    // points elsewhere, at nothing.
    env.set("CRVN_MANIFEST_PATH", (node.path() / "elsewhere" / "manifest.json").string());
    env.set("CRVN_CACHE_HOST_PATH", (node.path() / "cache").string());
    manifest::Manifest m;
    m.image = "corvane/worker:1";
    m.data_root = "/srv/corvane";
    manifest::CacheDisk disk;
    disk.host_path = (node.path() / "disk").string();
    m.cache_disks = {disk};
    ASSERT_TRUE(manifest::write_manifest_file(m, node.path() / "manifest.json").has_value());
    // One repository on the manifest's disk. Finding it later shows that the context's manifest
    // path was used and not the one in the environment, which names no existing file.
    test::write_hub_repo(node.path() / "disk", "org/model", std::string(40, 'a'), {{"config.json", "{}", {}}});
    put_inventory(stale_inventory());

    // The test plays the part of the running scan by holding the lock itself.
    auto held = cache::inventory_lock().try_lock();
    ASSERT_TRUE(held.has_value());
    ModuleContext context;
    context.manifest_path = node.path() / "manifest.json";
    // Needs a thread of its own: the refresh blocks until the lock is free, and this thread is the
    // one that frees it. The wait for a queued waiter makes sure the refresh has reached the lock
    // before the snapshot is checked.
    std::thread session([&] { runtime->block_on(cache::refresh_cache_inventory(context)); });
    while (cache::inventory_lock().waiters() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Queued behind the holder: nothing scanned or published yet.
    EXPECT_EQ(peek_inventory().records, stale_inventory().records);
    // Must come before the join, or each thread would wait for the other for ever.
    held->unlock();
    session.join();

    const auto snapshot = peek_inventory();
    ASSERT_EQ(snapshot.records.size(), 1u);
    EXPECT_EQ(snapshot.records[0].at("hfRepo").as_string(), "org/model");
    EXPECT_EQ(snapshot.records[0].at("disk").as_string(), "primary");
    EXPECT_FALSE(snapshot.truncated);
    // The refresh has to give the lock back as well, or the next scan would hang.
    EXPECT_FALSE(cache::inventory_lock().is_locked());
    put_inventory({});
}

TEST_F(ReconciliationTest, CurrentCachePathsComeFromTheManifestAndTheEnvironment) {
    const auto manifest_file = dir.path() / "manifest.json";
    env.set("CRVN_MANIFEST_PATH", manifest_file.string());
    // Both variables can name a cache location, so values from the developer's environment are
    // removed before the manifest is examined.
    env.unset("CRVN_CACHE_HOST_PATH");
    env.unset("HF_HOME");

    manifest::Manifest m;
    m.image = "corvane/worker:1";
    m.data_root = "/srv/corvane";
    manifest::CacheDisk read_only;
    read_only.host_path = "/mnt/ro";
    read_only.read_only = true;
    manifest::CacheDisk writable;
    writable.host_path = "/mnt/rw";
    // The read-only disk is listed first on purpose. The primary must be the first writable disk,
    // /mnt/rw, and not simply the first entry.
    m.cache_disks = {read_only, writable};
    m.shared_origin = manifest::PathOrigin{"/mnt/origin"};
    // Set to false because the result without a manifest is true; the two halves of the test then
    // expect different values.
    m.shared_origin_inventory = false;
    ASSERT_TRUE(manifest::write_manifest_file(m, manifest_file).has_value());
    const auto from_manifest = cache::model_cache_paths_current(manifest_file);
    EXPECT_EQ(from_manifest.primary.host_path, "/mnt/rw");
    EXPECT_EQ(from_manifest.shared_origin,
              (std::optional<manifest::SharedOrigin>{manifest::PathOrigin{"/mnt/origin"}}));
    EXPECT_FALSE(from_manifest.shared_origin_inventory);
    EXPECT_EQ(from_manifest.read_only_root_paths, std::vector<std::string>{"/mnt/ro"});

    // A manifest that cannot be read is no manifest: the environment decides.
    write_text(manifest_file, "{not json");
    const auto default_root = (dir.path() / "models").string();
    env.set("CRVN_CACHE_HOST_PATH", default_root);
    const auto without = cache::model_cache_paths_current(manifest_file);
    EXPECT_EQ(without.primary.host_path, default_root);
    // Resolving the paths creates the default root, which did not exist before the call.
    EXPECT_TRUE(std::filesystem::is_directory(default_root));
    EXPECT_FALSE(without.shared_origin.has_value());
    EXPECT_TRUE(without.shared_origin_inventory);
}

}  // namespace
}  // namespace corvane::engines
