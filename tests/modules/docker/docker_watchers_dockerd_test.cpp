// The Docker watchers and the container digest against a real dockerd
// (tests/fixtures/dockerd.h). Containers run busybox sleep without a network.
#include "base/digest.h"
#include "modules/docker/docker_watchers.h"

#include <unistd.h>

#include <atomic>
#include <set>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "fixtures/dockerd.h"
#include "fixtures/log_capture.h"
#include "fixtures/runtime.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "framework/module.h"
#include "framework/outbound.h"
#include "modules/engines/container_registry.h"
#include "modules/engines/engine_tables.h"
#include "rt/notify.h"
#include "rt/rt_test_support.h"
#include "rt/task.h"

namespace corvane::docker {
namespace {

constexpr std::string_view kEmptyDigest = "cbf29ce484222325";

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

class DockerdWatcherTest : public testing::Test {
protected:
    void SetUp() override {
        std::string why;
        daemon = test::dockerd_instance(&why);
        if (!daemon) GTEST_SKIP() << why;
        auto opened = docker_api::DockerEngineClient::open_blocking(daemon->address());
        ASSERT_TRUE(opened.has_value()) << opened.error().text;
        client = *opened;
        context->worker_id = "node-1";
        context->outbound = queue.first;
        context->clock = &clock;
        context->reconnect = std::make_shared<rt::Notify>();
        clear_tables();
    }
    void TearDown() override {
        runtime.reset();  // every watcher ends before the containers go
        if (daemon) daemon->remove_all_containers();
        clear_tables();
    }
    // The tables are process-wide: other tests of the binary leave entries.
    static void clear_tables() {
        if (auto registry = engines::container_registry_lock()) (*registry)->clear();
        if (auto routes = engines::engine_routes_write()) (*routes)->clear();
        for (const auto& record : engines::engine_registry_snapshot())
            engines::engine_registry_forget(record.workload_id);
    }

    // A running busybox container; its id.
    std::string run(const std::string& name) const {
        return trimmed(daemon->docker({"run", "-d", "--network", "none", "--name", name,
                                       std::string(test::kTestBusyboxImage), "/bin/busybox", "sleep", "600"}));
    }

    // Event subscribers dockerd counts right now.
    std::int64_t event_listeners() {
        auto body = test::run(client->docker_api_request("GET", "/info"));
        if (!body) return -1;
        return boost::json::parse(*body).at("NEventsListener").to_number<std::int64_t>();
    }

    // The next queued container event as (event, containerId, containerName);
    // fails rather than hangs when none comes.
    std::optional<std::tuple<std::string, std::string, std::string>> next_event() {
        if (!rt::test::eventually([&] { return queue.second.size() > 0; }, std::chrono::seconds(30))) return {};
        auto message = test::run(queue.second.recv());
        if (!message) return {};
        EXPECT_EQ(message->type, "worker:container_event");
        const auto& p = message->payload.as_object();
        EXPECT_EQ(p.at("nodeId"), "node-1");
        return std::tuple{std::string(p.at("event").as_string()), std::string(p.at("containerId").as_string()),
                          std::string(p.at("containerName").as_string())};
    }
    using Event = std::tuple<std::string, std::string, std::string>;

    // Events of one stop, which dockerd reports as "die" then "stop".
    std::set<Event> next_two_events() {
        std::set<Event> events;
        for (int i = 0; i < 2; ++i)
            if (auto e = next_event()) events.insert(*e);
        return events;
    }

    test::Dockerd* daemon = nullptr;
    docker_api::SharedDockerClient client;
    rt::ManualClock clock;
    std::pair<OutboundSender, OutboundReceiver> queue = make_outbound_queue(64);
    std::shared_ptr<ModuleContext> context = std::make_shared<ModuleContext>();
    std::unique_ptr<rt::Runtime> runtime = test::make_runtime(2);
};

TEST_F(DockerdWatcherTest, EventsCleanEndedEnginesRefreshTheDigestAndReport) {
    // Subscribed before anything happens: dockerd counts the listener.
    ASSERT_TRUE(rt::test::eventually([&] { return event_listeners() == 0; }, std::chrono::seconds(30)));
    auto watcher = rt::spawn(runtime->executor(), docker_events_watcher(client, context));
    ASSERT_TRUE(rt::test::eventually([&] { return event_listeners() >= 1; }, std::chrono::seconds(30)));

    // "create" refreshes the digest (nothing runs yet) and sends nothing.
    engines::container_digest_record({{"stale", "recipe-stale"}});
    const std::string id =
        trimmed(daemon->docker({"create", "--network", "none", "--name", "recipe-x",
                                std::string(test::kTestBusyboxImage), "/bin/busybox", "sleep", "600"}));
    ASSERT_TRUE(rt::test::eventually([] { return engines::container_digest_snapshot().digest == kEmptyDigest; },
                                     std::chrono::seconds(30)));
    if (auto t = engines::engine_routes_write()) engines::engine_routes_insert(**t, 8125, id, "127.0.0.1");
    engines::engine_registry_insert(
        engines::EngineRecord{.workload_id = id, .host = "127.0.0.1", .gpu_ids = {0}, .port = 8125});
    engines::container_registry_register(id, std::vector<std::int64_t>{0}, false);

    // "start": "started" and the digest holds it.
    daemon->docker({"start", "recipe-x"});
    EXPECT_EQ(next_event(), (Event{"started", id, "recipe-x"}));
    ASSERT_TRUE(rt::test::eventually(
        [&] { return engines::container_digest_snapshot().digest == fnv1a64_hex(id + "/recipe-x"); },
        std::chrono::seconds(30)));

    // Other names are ignored; an app container is only reported.
    run("web-x");
    const std::string app = run("crvn-app-x");
    EXPECT_EQ(next_event(), (Event{"started", app, "crvn-app-x"}));
    daemon->docker({"stop", "-t", "0", "crvn-app-x"});
    EXPECT_EQ(next_two_events(), (std::set<Event>{{"died", app, "crvn-app-x"}, {"stopped", app, "crvn-app-x"}}));
    EXPECT_EQ(engines::engine_registry_snapshot().size(), 1u);
    EXPECT_FALSE((**engines::container_registry_lock()).at(id).end_time.has_value());

    // The engine's stop: "died" and "stopped", its routes and record gone,
    // its registry entry stamped, the digest empty again.
    daemon->docker({"stop", "-t", "0", "recipe-x"});
    EXPECT_EQ(next_two_events(), (std::set<Event>{{"died", id, "recipe-x"}, {"stopped", id, "recipe-x"}}));
    EXPECT_TRUE((**engines::engine_routes_read()).empty());
    EXPECT_TRUE(engines::engine_registry_snapshot().empty());
    EXPECT_TRUE((**engines::container_registry_lock()).at(id).end_time.has_value());
    ASSERT_TRUE(rt::test::eventually([] { return engines::container_digest_snapshot().digest == kEmptyDigest; },
                                     std::chrono::seconds(30)));
    EXPECT_EQ(queue.second.size(), 0u);

    watcher.abort();
    EXPECT_TRUE(test::run(watcher.join()).error().is_cancelled());
}

TEST_F(DockerdWatcherTest, DigestCoversRunningManagedContainersInIdOrder) {
    // Nothing managed runs: the digest of the empty text.
    run("web-y");
    daemon->docker({"create", "--network", "none", "--name", "recipe-idle", std::string(test::kTestBusyboxImage),
                    "/bin/busybox", "sleep", "600"});
    engines::container_digest_record({{"stale", "recipe-stale"}});
    EXPECT_TRUE(test::run(container_digest_refresh(*client)));
    EXPECT_EQ(engines::container_digest_snapshot().digest, kEmptyDigest);
    EXPECT_TRUE(engines::container_digest_snapshot().containers.empty());

    // Two managed ones, named so that name order and id order disagree.
    const std::string first = run("recipe-m");
    std::string second_name = "infer-a";
    // Ids are random: choose the second name once its id is known.
    const std::string second =
        trimmed(daemon->docker({"create", "--network", "none", "--name", "infer-a",
                                std::string(test::kTestBusyboxImage), "/bin/busybox", "sleep", "600"}));
    if (second < first) {
        second_name = "recipe-z";
        daemon->docker({"rename", "infer-a", second_name});
    }
    daemon->docker({"start", second_name});
    ASSERT_NE(second < first, second_name < "recipe-m");

    EXPECT_TRUE(test::run(container_digest_refresh(*client)));
    const auto& [low, low_name] =
        first < second ? std::pair{first, std::string("recipe-m")} : std::pair{second, second_name};
    const auto& [high, high_name] =
        first < second ? std::pair{second, second_name} : std::pair{first, std::string("recipe-m")};
    const auto snapshot = engines::container_digest_snapshot();
    EXPECT_EQ(snapshot.digest, fnv1a64_hex(low + "/" + low_name + "\n" + high + "/" + high_name));
    EXPECT_EQ(snapshot.containers, (std::vector<engines::ContainerPair>{{low, low_name}, {high, high_name}}));
}

// The shared daemon runs before any test does, so "Docker comes up" is
// played by the address the watcher connects to: a link that points nowhere
// at first and at the daemon's socket later.
TEST_F(DockerdWatcherTest, AvailabilityWatcherStartedBeforeDockerReconnectsOnce) {
    test::TempDir dir;
    const std::filesystem::path link = dir.path() / "d.sock";
    test::ScopedEnv env;
    env.set(std::string(docker_api::kDockerHostVariable), "unix://" + link.string());
    std::atomic<int> reconnects = 0;
    auto counter =
        rt::spawn(runtime->executor(),
                  [](std::shared_ptr<rt::Notify> n, std::atomic<int>& count) -> boost::asio::awaitable<void> {
                      for (;;) {
                          co_await n->notified();
                          ++count;
                      }
                  }(context->reconnect, reconnects));

    test::LogCapture log;
    auto watcher = rt::spawn(runtime->executor(), docker_availability_watcher(nullptr, context));
    ASSERT_TRUE(rt::test::eventually([&] { return clock.sleepers() == 1; }));
    EXPECT_EQ(reconnects, 0);

    const std::string address = daemon->address();
    std::filesystem::create_symlink(address.substr(std::string_view("unix://").size()), link);
    EXPECT_FALSE(watcher.is_finished());
    clock.advance(kAvailabilityPeriod);
    ASSERT_TRUE(rt::test::eventually([&] { return watcher.is_finished(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(test::run(watcher.join()).has_value());
    ASSERT_TRUE(rt::test::eventually([&] { return reconnects == 1; }));
    clock.advance(3 * kAvailabilityPeriod);
    EXPECT_EQ(clock.sleepers(), 0u);
    EXPECT_EQ(reconnects, 1);
    const std::string text = log.take();
    std::size_t n = 0;
    for (auto at = text.find(kDockerRecovered); at != std::string::npos; at = text.find(kDockerRecovered, at + 1)) ++n;
    EXPECT_EQ(n, 1u) << text;
    counter.abort();
}

}  // namespace
}  // namespace corvane::docker
