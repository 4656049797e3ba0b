/*
 * Checks the Docker event and listing code first piece by piece, then as whole watchers running on
 * a fake Docker API at a socket in a temporary directory. Raw stream text is cut into lines, lines
 * are decoded into events, and an applied event may clean the engine tables, queue a message for
 * the outbound receiver and ask for a new container digest. The watcher tests run that path end to
 * end, with a manual clock that moves only when a test advances it, so a test first waits until
 * the watcher sleeps and then steps time. The routes, engine records, container registry and
 * digest are process-wide, which is why tests empty them or erase what they added.
 */
#include "modules/docker/docker_watchers.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/digest.h"
#include "fixtures/fake_docker.h"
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

// Covers the two stages between the raw stream and an event: the decoder, which gives nullopt for
// a line it can't use, and the splitter, which has to rebuild lines from arbitrary chunks.
TEST(DockerEvents, DecodesLinesAndSkipsGarbage) {
    struct Case {
        std::string line;
        std::optional<ContainerEvent> expected;
    };
    // A leading slash is dropped from the name, and the engine label sets the last field even when
    // the name itself is not a managed one. A missing Actor still decodes, with empty id and name,
    // but a missing or non-string Action does not.
    const std::vector<Case> cases = {
        {R"({"Type":"container","Action":"die","Actor":{"ID":"abc","Attributes":{"name":"recipe-x","image":"i"}}})",
         ContainerEvent{"abc", "recipe-x", "die", false}},
        {R"({"Action":"start","Actor":{"ID":"d","Attributes":{"name":"/my-model","com.corvane.engine-metrics.engine":"vllm"}}})",
         ContainerEvent{"d", "my-model", "start", true}},
        {R"({"Action":"stop"})", ContainerEvent{"", "", "stop", false}},
        {R"({"Actor":{"ID":"abc"}})", std::nullopt},
        {R"({"Action":5})", std::nullopt},
        {"not json", std::nullopt},
        {"[1,2]", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(decode_container_event(c.line), c.expected) << c.line;

    // The first chunk has no newline, so nothing is delivered yet. The second completes {"a":1}
    // and starts the next line, and the third completes {"b":2} and adds an empty line, which the
    // splitter passes on rather than hides.
    EventLineSplitter splitter;
    std::vector<std::string> lines;
    const auto collect = [&](std::string_view line) { lines.emplace_back(line); };
    splitter.feed("{\"a\":", collect);
    splitter.feed("1}\n{\"b\"", collect);
    splitter.feed(":2}\n\n", collect);
    EXPECT_EQ(lines, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", ""}));
    lines.clear();
    // One byte over the limit with no newline yet: the whole line is given up, including the part
    // that arrives later. "tail" still belongs to it and vanishes up to its newline, while "ok"
    // after that newline is delivered as usual.
    splitter.feed(std::string(kEventLineLimit + 1, 'x'), collect);
    splitter.feed("tail\nok\n", collect);
    EXPECT_EQ(lines, std::vector<std::string>{"ok"});
}

// Calls docker_event_apply directly, with no watcher or Docker behind it, to pin down its two
// outcomes: the returned wish for a digest refresh and the message it may queue. The two are
// independent, since an app's event is reported without a refresh and a managed "create" refreshes
// without a report.
TEST(DockerEvents, ApplyCleansManagedEnginesAndReportsApps) {
    auto [sender, receiver] = make_outbound_queue(16);
    ModuleContext context;
    context.worker_id = "node-1";
    context.outbound = sender;
    const std::string id = "engine-id-1";
    if (auto t = engines::engine_routes_write()) engines::engine_routes_insert(**t, 8123, id, "127.0.0.1");
    engines::container_registry_register(id, std::vector<std::int64_t>{1}, false);

    struct Case {
        ContainerEvent event;
        // Expected return value: whether the caller should refresh the digest after this event.
        bool refresh;
        // Expected "event" field of the queued message; nullopt means that nothing may be queued.
        std::optional<std::string> sent;
    };
    // The rows run in order on the same tables and queue, and they share one container id, so the
    // name, label and action alone decide the outcome. The last row shows that the label does not
    // help an event whose name is empty.
    const std::vector<Case> cases = {
        {{id, "other-name", "die", false}, false, std::nullopt},  // not managed, not an app
        {{id, "recipe-x", "create", false}, true, std::nullopt},
        {{id, "crvn-app-web", "die", false}, false, "died"},
        {{id, "my-model", "die", true}, true, "died"},
        {{id, "recipe-x", "start", false}, true, "started"},
        {{id, "", "die", true}, false, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(docker_event_apply(c.event, context), c.refresh) << c.event.name << " " << c.event.action;
        if (c.sent) {
            auto message = test::run(receiver.recv());
            ASSERT_TRUE(message.has_value());
            // Compared as parsed JSON, so key order does not matter but an extra or missing key
            // fails.
            EXPECT_EQ(message->payload,
                      boost::json::parse(R"({"nodeId":"node-1","event":")" + *c.sent +
                                         R"(","containerId":"engine-id-1","containerName":")" + c.event.name + "\"}"));
        }
        // Checked after the expected message was taken out, so it catches both a message where
        // none was due and a second one where one was.
        EXPECT_EQ(receiver.size(), 0u);
    }
    // The "start" row comes after the labelled "die", so this also shows that a later start
    // neither brings the routes back nor clears the end time.
    EXPECT_TRUE((**engines::engine_routes_read()).empty());
    EXPECT_TRUE((**engines::container_registry_lock()).at(id).end_time.has_value());
}

// Follows one listing into its three uses: the managed pairs, the digest and the registry sync.
// The four containers cover a managed name, a managed label under a free name, a foreign container
// and a managed name that isn't running.
TEST(DockerListing, ManagedByNameOrLabelAndRegistrySyncAdoptsAndStamps) {
    test::TempDir dir;
    test::FakeDocker fake(dir.path() / "docker.sock");
    // The device id "x" is not a number; the sync below must skip it and still record GPUs 0 and
    // 3.
    fake.add_container({.id = "bbb", .names = {"/recipe-b"}, .device_ids = {{"0", "x", "3"}}});
    fake.add_container(
        {.id = "aaa", .names = {"/zz-custom"}, .labels = {{"com.corvane.engine-metrics.engine", "vllm"}}});
    fake.add_container({.id = "ccc", .names = {"/web"}});
    fake.add_container({.id = "ddd", .names = {"/infer-stopped"}, .running = false});
    auto client = docker_api::DockerEngineClient::open_blocking(fake.address());
    ASSERT_TRUE(client.has_value());
    auto pairs = test::run(engines::docker_list_managed_containers(**client));
    ASSERT_TRUE(pairs.has_value());
    // The pairs keep the listing's order, bbb before aaa. The digest below is taken over the same
    // pairs sorted by id, so it does not depend on the order in which Docker lists them.
    EXPECT_EQ(*pairs, (std::vector<engines::ContainerPair>{{"bbb", "recipe-b"}, {"aaa", "zz-custom"}}));
    EXPECT_TRUE(test::run(container_digest_refresh(**client)));
    EXPECT_EQ(engines::container_digest_snapshot().digest, fnv1a64_hex("aaa/zz-custom\nbbb/recipe-b"));

    // Neither id is in the fake's listing. The entry registered with false is stamped as ended by
    // the sync, while the one registered with true is left alone, as its absence from Docker says
    // nothing about it.
    engines::container_registry_register("gone-container", std::vector<std::int64_t>{2}, false);
    engines::container_registry_register("process-9", std::vector<std::int64_t>{4}, true);
    rt::ManualClock clock;
    test::run(container_registry_sync(**client, clock));
    {
        // The inner block lets go of the registry before the calls further down that register and
        // sync entries in it again.
        auto registry = engines::container_registry_lock();
        EXPECT_EQ((*registry)->at("bbb").gpu_indices, (std::vector<std::uint32_t>{0, 3}));
        EXPECT_FALSE((*registry)->contains("aaa"));  // no GPUs, nothing recorded
        EXPECT_TRUE((*registry)->at("gone-container").end_time.has_value());
        EXPECT_FALSE((*registry)->at("process-9").end_time.has_value());
        (*registry)->erase("gone-container");
    }

    // A failed listing changes neither the digest nor the registry.
    const auto before = engines::container_digest_snapshot();
    // The reply is keyed by the full path with its query, the request for running containers.
    // Without an answer the sync can't tell which containers are gone, so "gone-too" must stay
    // unstamped although it is not running.
    fake.set_reply("/containers/json?all=0", {500, "application/json", R"({"message":"busy"})"});
    engines::container_registry_register("gone-too", std::vector<std::int64_t>{2}, false);
    EXPECT_FALSE(test::run(container_digest_refresh(**client)));
    test::run(container_registry_sync(**client, clock));
    EXPECT_EQ(engines::container_digest_snapshot().digest, before.digest);
    EXPECT_FALSE((**engines::container_registry_lock()).at("gone-too").end_time.has_value());
}

// A launch may give its container any name: while it runs, its entry must not
// be stamped ended, or its GPUs stop counting as the worker's.
TEST(DockerListing, RegistrySyncKeepsARunningLaunchWhateverItsName) {
    test::TempDir dir;
    test::FakeDocker fake(dir.path() / "docker.sock");
    fake.add_container({.id = "free-name-id", .names = {"/my-model"}, .device_ids = {{"5"}}});
    fake.add_container({.id = "web-id", .names = {"/web"}, .device_ids = {{"6"}}});
    auto client = docker_api::DockerEngineClient::open_blocking(fake.address());
    ASSERT_TRUE(client.has_value());
    engines::container_registry_register("free-name-id", std::vector<std::int64_t>{5}, false);
    rt::ManualClock clock;
    // Two syncs with a full grace period after each. Had the first sync stamped the entry, its
    // grace would have run out by the check below and GPU 5 would no longer count as in use.
    for (int period = 0; period < 2; ++period) {
        test::run(container_registry_sync(**client, clock));
        clock.advance(engines::kContainerRegistryEndedGrace);
    }
    EXPECT_TRUE(engines::container_registry_in_use_gpus(clock.now()).contains(5));
    auto registry = engines::container_registry_lock();
    ASSERT_TRUE((*registry)->contains("free-name-id"));
    EXPECT_FALSE((*registry)->at("free-name-id").end_time.has_value());
    // Containers the worker did not start are adopted only under a managed name.
    EXPECT_FALSE((*registry)->contains("web-id"));
    (*registry)->erase("free-name-id");
}

// Moves on by one character after a hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
std::size_t occurrences(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Matches by prefix because recorded paths carry their query: "/containers/json" also counts
// "/containers/json?all=0".
std::size_t requests_to(const test::FakeDocker& fake, std::string_view path_start) {
    std::size_t n = 0;
    for (const auto& r : fake.requests()) n += r.path.starts_with(path_start) ? 1 : 0;
    return n;
}

// Doubled braces are literal ones to fmt. The arguments go in without JSON escaping, so they must
// not hold quotes or backslashes. The closing newline is what makes the splitter deliver the line.
std::string event_line(std::string_view action, std::string_view id, std::string_view name) {
    return fmt::format(R"({{"Type":"container","Action":"{}","Actor":{{"ID":"{}","Attributes":{{"name":"{}"}}}}}})",
                       action, id, name) +
           "\n";
}

// One session's worth of watcher surroundings on a fake Docker API: a manual
// clock, an outbound queue, and a runtime of its own so the watcher ends with
// the test.
struct WatcherHarness {
    test::TempDir dir;
    // Empty until start_fake, so that a test can begin with nothing listening at the socket.
    std::optional<test::FakeDocker> fake;
    rt::ManualClock clock;
    std::pair<OutboundSender, OutboundReceiver> queue = make_outbound_queue(64);
    std::shared_ptr<ModuleContext> context = std::make_shared<ModuleContext>();
    // Declared last and therefore destroyed first: the watcher's tasks end before the context,
    // queue and clock they use are gone.
    std::unique_ptr<rt::Runtime> runtime = test::make_runtime(2);

    WatcherHarness() {
        context->worker_id = "node-1";
        context->outbound = queue.first;
        // A plain pointer into this harness, so the harness must outlive the tasks that use the
        // context and must not be moved.
        context->clock = &clock;
        context->reconnect = std::make_shared<rt::Notify>();
    }
    std::filesystem::path socket() const { return dir.path() / "docker.sock"; }
    test::FakeDocker& start_fake() { return fake.emplace(socket()); }

    // The next queued event's payload; fails rather than hangs when none comes.
    boost::json::value next_event() {
        EXPECT_TRUE(rt::test::eventually([&] { return queue.second.size() > 0; }));
        // The expectation above does not stop the test, and receiving from an empty queue would
        // wait for a message that never comes. The null returned here equals no expected event, so
        // the caller's comparison fails as well.
        if (queue.second.size() == 0) return nullptr;
        auto message = test::run(queue.second.recv());
        if (!message) return nullptr;
        EXPECT_EQ(message->type, "worker:container_event");
        return message->payload;
    }
};

boost::json::value container_event(std::string_view event, std::string_view id, std::string_view name) {
    return boost::json::object{{"nodeId", "node-1"}, {"event", event}, {"containerId", id}, {"containerName", name}};
}

// One watcher lives through the whole test, and the steps build on each other: the digest grows as
// containers are added, and request counts are compared with earlier ones. Moving a step changes
// the numbers that later steps expect.
TEST(DockerEventsWatcher, AppliesEventsSkipsGarbageAndResubscribesAfterCutsAndFailures) {
    WatcherHarness h;
    auto& fake = h.start_fake();
    fake.add_container({.id = "cid-1", .names = {"/recipe-x"}});
    std::atomic<bool> refuse_events = false;
    std::atomic<bool> stall_listings = false;
    std::atomic<int> stalled = 0;
    // The flags are atomic because the test body flips them while the fake is serving requests.
    // Returning nullopt leaves the request to the fake's normal answer.
    fake.set_handler([&](const test::FakeDockerRequest& r) -> std::optional<test::FakeDockerReply> {
        if (refuse_events && r.path.starts_with("/events"))
            return test::FakeDockerReply{500, "application/json", R"({"message":"busy"})"};
        if (stall_listings && r.path.starts_with("/containers/json")) {
            ++stalled;
            return test::FakeDockerReply{.stall = true};
        }
        return std::nullopt;
    });
    auto client = docker_api::DockerEngineClient::open_blocking(fake.address());
    ASSERT_TRUE(client.has_value());
    // The tables are process-wide: start from empty ones.
    if (auto t = engines::engine_routes_write()) (*t)->clear();
    // Walks a snapshot, so forgetting records inside the loop does not disturb the iteration.
    for (const auto& record : engines::engine_registry_snapshot()) engines::engine_registry_forget(record.workload_id);
    engines::container_registry_lock().value()->clear();
    // The engine gets a route, a record and a registry entry, so that its end can be checked in
    // all three tables.
    if (auto t = engines::engine_routes_write()) engines::engine_routes_insert(**t, 8124, "cid-1", "127.0.0.1");
    engines::engine_registry_insert(
        engines::EngineRecord{.workload_id = "cid-1", .host = "127.0.0.1", .gpu_ids = {1}, .port = 8124});
    engines::container_registry_register("cid-1", std::vector<std::int64_t>{1}, false);
    engines::container_digest_record({});

    test::LogCapture log;
    auto watcher = rt::spawn(h.runtime->executor(), docker_events_watcher(*client, h.context));
    // Events sent before the stream is open would have no subscriber, so sending waits for this.
    ASSERT_TRUE(rt::test::eventually([&] { return fake.open_event_streams() == 1; }));
    const auto requests = fake.requests();
    const auto subscription =
        std::ranges::find_if(requests, [](const auto& r) { return r.path.starts_with("/events"); });
    ASSERT_NE(subscription, requests.end());
    EXPECT_EQ(subscription->method, "GET");
    // The filter is percent-encoded in the request path. Parsing the target decodes it, and
    // comparing JSON values keeps the check free of spacing.
    auto target = boost::urls::parse_origin_form(subscription->path);
    ASSERT_TRUE(target.has_value());
    ASSERT_EQ(target->params().size(), 1u);
    EXPECT_EQ((*target->params().begin()).key, "filters");
    EXPECT_EQ(boost::json::parse((*target->params().begin()).value), boost::json::parse(R"({"type":["container"]})"));

    // Garbage lines are skipped; an event split across chunks still counts.
    // "create" refreshes the digest and sends nothing.
    const std::string create = event_line("create", "cid-1", "recipe-x");
    // The 20 bytes end right after "container", in the middle of the object, so the watcher has to
    // keep the partial line from one chunk to the next. The garbage ahead of it must not end the
    // stream.
    fake.send_events("not json\n{\"Action\":5}\n[1]\n\n" + create.substr(0, 20));
    fake.send_events(create.substr(20));
    const std::string digest_x = fnv1a64_hex("cid-1/recipe-x");
    ASSERT_TRUE(rt::test::eventually([&] { return engines::container_digest_snapshot().digest == digest_x; }));

    // "start" of a managed engine: "started" and a refresh that sees the new
    // listing. Another name is ignored, an app's die only reported.
    fake.add_container({.id = "cid-2", .names = {"/infer-y"}});
    // The foreign event goes first: if it were reported, it would be the next event read here. The
    // name is sent with a slash and expected without one.
    fake.send_events(event_line("start", "web-1", "web") + event_line("start", "cid-1", "/recipe-x"));
    EXPECT_EQ(h.next_event(), container_event("started", "cid-1", "recipe-x"));
    const std::string digest_xy = fnv1a64_hex("cid-1/recipe-x\ncid-2/infer-y");
    ASSERT_TRUE(rt::test::eventually([&] { return engines::container_digest_snapshot().digest == digest_xy; }));
    EXPECT_EQ(engines::engine_registry_snapshot().size(), 1u);

    // Taken once the previous refresh has shown up in the digest, so that no earlier listing is
    // counted later.
    const std::size_t listings = requests_to(fake, "/containers/json");
    fake.send_events(event_line("die", "app-1", "crvn-app-x"));
    EXPECT_EQ(h.next_event(), container_event("died", "app-1", "crvn-app-x"));
    EXPECT_EQ(engines::engine_registry_snapshot().size(), 1u);
    EXPECT_FALSE((**engines::container_registry_lock()).at("cid-1").end_time.has_value());
    // An app's event asks for no listing: the next managed event's refresh is
    // the only one.
    fake.add_container({.id = "cid-3", .names = {"/recipe-z"}});
    fake.send_events(event_line("create", "cid-3", "recipe-z"));
    ASSERT_TRUE(rt::test::eventually([&] {
        return engines::container_digest_snapshot().digest ==
               fnv1a64_hex("cid-1/recipe-x\ncid-2/infer-y\ncid-3/recipe-z");
    }));
    EXPECT_EQ(requests_to(fake, "/containers/json"), listings + 1);

    // The engine's end: "died" and "stopped", routes and record gone, the
    // registry entry stamped.
    fake.send_events(event_line("die", "cid-1", "recipe-x") + event_line("stop", "cid-1", "recipe-x"));
    EXPECT_EQ(h.next_event(), container_event("died", "cid-1", "recipe-x"));
    EXPECT_EQ(h.next_event(), container_event("stopped", "cid-1", "recipe-x"));
    // Asserted without waiting: "stopped" has been received, so the "die" ahead of it has already
    // been applied.
    EXPECT_TRUE((**engines::engine_routes_read()).empty());
    EXPECT_TRUE(engines::engine_registry_snapshot().empty());
    EXPECT_TRUE((**engines::container_registry_lock()).at("cid-1").end_time.has_value());

    // Cut by the engine while a refresh waits on its listing: the refresh
    // is made up before the pause, then a new subscription 5 s later, not
    // sooner.
    stall_listings = true;
    fake.add_container({.id = "cid-4", .names = {"/bench-infer-w"}});
    fake.send_events(event_line("start", "cid-4", "bench-infer-w"));
    EXPECT_EQ(h.next_event(), container_event("started", "cid-4", "bench-infer-w"));
    // Makes sure that the cut lands in the middle of a refresh. The flag is cleared before the
    // cut, so the stalled request stays stuck while the listing made in its place gets an answer.
    ASSERT_TRUE(rt::test::eventually([&] { return stalled > 0; }));
    stall_listings = false;
    fake.cut_events();
    // The digest still holds cid-1 after its "die", because it follows the listing and the fake
    // goes on listing that container as running.
    ASSERT_TRUE(rt::test::eventually([&] {
        return engines::container_digest_snapshot().digest ==
               fnv1a64_hex("cid-1/recipe-x\ncid-2/infer-y\ncid-3/recipe-z\ncid-4/bench-infer-w");
    }));
    ASSERT_TRUE(rt::test::eventually([&] { return h.clock.sleepers() == 1; }));
    // 4 s of the 5 s pause: the watcher must still be asleep with just the first subscription
    // made. The further second completes the pause.
    h.clock.advance(std::chrono::seconds(4));
    ASSERT_TRUE(rt::test::eventually([&] { return h.clock.sleepers() == 1; }));
    EXPECT_EQ(requests_to(fake, "/events"), 1u);
    h.clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(rt::test::eventually([&] { return fake.open_event_streams() == 1; }));
    EXPECT_EQ(fake.event_subscriptions(), 2u);

    // A refused subscription counts as an ended stream.
    refuse_events = true;
    fake.cut_events();
    ASSERT_TRUE(rt::test::eventually([&] { return h.clock.sleepers() == 1; }));
    h.clock.advance(std::chrono::seconds(5));
    // Three requests so far: the first subscription, the one after the cut and the refused one.
    // The sleeper shows that the refusal led to the same 5 s pause.
    ASSERT_TRUE(rt::test::eventually([&] { return requests_to(fake, "/events") == 3 && h.clock.sleepers() == 1; }));
    refuse_events = false;
    h.clock.advance(std::chrono::seconds(5));
    ASSERT_TRUE(rt::test::eventually([&] { return fake.open_event_streams() == 1; }));
    // Shows that the new stream is really read. "oom" is reported under its own name, unlike "die"
    // and "stop", which become "died" and "stopped".
    fake.send_events(event_line("oom", "cid-3", "recipe-z"));
    EXPECT_EQ(h.next_event(), container_event("oom", "cid-3", "recipe-z"));

    watcher.abort();
    // The watcher has no end of its own, so cancellation is the expected result. Joining also
    // makes sure that it no longer writes to the shared tables when they are cleared below.
    EXPECT_TRUE(test::run(watcher.join()).error().is_cancelled());
    const std::string text = log.take();
    // Two cuts and one refusal make three; the final abort is not logged as an ended stream. The
    // text of the refusal must reach the log too.
    EXPECT_EQ(occurrences(text, kEventsStreamEnded), 3u) << text;
    EXPECT_NE(text.find("busy"), std::string::npos) << text;

    engines::container_registry_lock().value()->clear();
    engines::container_digest_record({});
}

// Time line on the manual clock: a failed tick at 0 s, a stalled ping from 60 s to 62 s, and the
// successful tick at 120 s.
TEST(DockerAvailabilityWatcher, ReconnectsOnceAtTheFirstTickAfterDockerAnswers) {
    WatcherHarness h;
    test::ScopedEnv env;
    // The watcher is started with a null client, so it has to find Docker through this variable.
    // It is set before the watcher is spawned.
    env.set(std::string(docker_api::kDockerHostVariable), "unix://" + h.socket().string());
    std::atomic<int> reconnects = 0;
    // The notify object and the counter are passed as parameters, not captured: a coroutine keeps
    // its parameters in its own frame, while captures would be lost with the temporary lambda. The
    // loop runs until the abort at the end of the test.
    auto counter =
        rt::spawn(h.runtime->executor(),
                  [](std::shared_ptr<rt::Notify> n, std::atomic<int>& count) -> boost::asio::awaitable<void> {
                      for (;;) {
                          co_await n->notified();
                          ++count;
                      }
                  }(h.context->reconnect, reconnects));

    test::LogCapture log;
    auto watcher = rt::spawn(h.runtime->executor(), docker_availability_watcher(nullptr, h.context));
    // Nothing at the socket: the first tick fails and the watcher waits.
    ASSERT_TRUE(rt::test::eventually([&] { return h.clock.sleepers() == 1; }));

    // Docker comes up, but its ping stalls: 2 s later that tick gives up.
    std::atomic<bool> stall_ping = true;
    auto& fake = h.start_fake();
    fake.set_handler([&](const test::FakeDockerRequest& r) -> std::optional<test::FakeDockerReply> {
        if (stall_ping && r.path == "/_ping") return test::FakeDockerReply{.stall = true};
        return std::nullopt;
    });
    // Docker coming up triggers nothing by itself; the watcher asks again only when the clock
    // reaches its next tick.
    EXPECT_EQ(requests_to(fake, "/_ping"), 0u);
    h.clock.advance(std::chrono::seconds(60));
    // The sleeper here is the ping's time limit. After the advance below, the sleeper is the wait
    // for the next tick.
    ASSERT_TRUE(rt::test::eventually([&] { return requests_to(fake, "/_ping") == 1 && h.clock.sleepers() == 1; }));
    h.clock.advance(kRecoveryPingWait);
    ASSERT_TRUE(rt::test::eventually([&] { return h.clock.sleepers() == 1; }));
    EXPECT_FALSE(watcher.is_finished());
    EXPECT_EQ(reconnects, 0);

    // The next tick's ping answers: recovery logged, one reconnect, the end.
    stall_ping = false;
    // 2 s went by on the stalled ping, so 58 s more complete the 60 s period: ticks are spaced
    // from start to start, and a slow ping does not push the next one back.
    h.clock.advance(std::chrono::seconds(58));
    ASSERT_TRUE(rt::test::eventually([&] { return watcher.is_finished(); }));
    EXPECT_TRUE(test::run(watcher.join()).has_value());
    ASSERT_TRUE(rt::test::eventually([&] { return reconnects == 1; }));
    // Ended: later ticks ask Docker nothing.
    const std::size_t pings = requests_to(fake, "/_ping");
    // Three whole periods, enough for a watcher that was still alive to ping again.
    h.clock.advance(std::chrono::seconds(180));
    EXPECT_EQ(h.clock.sleepers(), 0u);
    EXPECT_EQ(requests_to(fake, "/_ping"), pings);
    EXPECT_EQ(reconnects, 1);
    EXPECT_EQ(occurrences(log.take(), kDockerRecovered), 1u);
    counter.abort();
}

}  // namespace
}  // namespace corvane::docker
