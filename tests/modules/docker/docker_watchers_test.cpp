#include "modules/docker/docker_watchers.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "fixtures/fake_docker.h"
#include "fixtures/runtime.h"
#include "fixtures/temp_dir.h"
#include "module.h"
#include "modules/docker/container_registry.h"
#include "modules/docker/engine_tables.h"
#include "outbound.h"
#include "shared_settings.h"

namespace corvane::docker {
namespace {

TEST(DockerEvents, DecodesLinesAndSkipsGarbage) {
    struct Case {
        std::string line;
        std::optional<ContainerEvent> expected;
    };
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

    EventLineSplitter splitter;
    std::vector<std::string> lines;
    const auto collect = [&](std::string_view line) { lines.emplace_back(line); };
    splitter.feed("{\"a\":", collect);
    splitter.feed("1}\n{\"b\"", collect);
    splitter.feed(":2}\n\n", collect);
    EXPECT_EQ(lines, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", ""}));
    lines.clear();
    splitter.feed(std::string(kEventLineLimit + 1, 'x'), collect);
    splitter.feed("tail\nok\n", collect);
    EXPECT_EQ(lines, std::vector<std::string>{"ok"});
}

TEST(DockerEvents, ApplyCleansManagedEnginesAndReportsApps) {
    auto [sender, receiver] = make_outbound_queue(16);
    ModuleContext context;
    context.worker_id = "node-1";
    context.outbound = sender;
    const std::string id = "engine-id-1";
    if (auto t = engine_routes_write()) engine_routes_insert(**t, 8123, id, "127.0.0.1");
    container_registry_register(id, std::vector<std::int64_t>{1}, false);

    struct Case {
        ContainerEvent event;
        bool refresh;
        std::optional<std::string> sent;
    };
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
            EXPECT_EQ(message->payload,
                      boost::json::parse(R"({"nodeId":"node-1","event":")" + *c.sent +
                                         R"(","containerId":"engine-id-1","containerName":")" + c.event.name + "\"}"));
        }
        EXPECT_EQ(receiver.size(), 0u);
    }
    EXPECT_TRUE((**engine_routes_read()).empty());
    EXPECT_TRUE((**container_registry_lock()).at(id).end_time.has_value());
}

TEST(DockerListing, ManagedByNameOrLabelAndRegistrySyncAdoptsAndStamps) {
    test::TempDir dir;
    test::FakeDocker fake(dir.path() / "docker.sock");
    fake.add_container({.id = "bbb", .names = {"/recipe-b"}, .device_ids = {{"0", "x", "3"}}});
    fake.add_container(
        {.id = "aaa", .names = {"/zz-custom"}, .labels = {{"com.corvane.engine-metrics.engine", "vllm"}}});
    fake.add_container({.id = "ccc", .names = {"/web"}});
    fake.add_container({.id = "ddd", .names = {"/infer-stopped"}, .running = false});
    auto client = DockerEngineClient::open_blocking(fake.address());
    ASSERT_TRUE(client.has_value());
    auto pairs = test::run(docker_list_managed_containers(**client));
    ASSERT_TRUE(pairs.has_value());
    EXPECT_EQ(*pairs, (std::vector<ContainerPair>{{"bbb", "recipe-b"}, {"aaa", "zz-custom"}}));
    test::run(container_digest_refresh(**client));
    EXPECT_EQ(container_digest_snapshot().digest, fnv1a64_hex("aaa/zz-custom\nbbb/recipe-b"));

    container_registry_register("gone-container", std::vector<std::int64_t>{2}, false);
    container_registry_register("process-9", std::vector<std::int64_t>{4}, true);
    rt::ManualClock clock;
    test::run(container_registry_sync(**client, clock));
    {
        auto registry = container_registry_lock();
        EXPECT_EQ((*registry)->at("bbb").gpu_indices, (std::vector<std::uint32_t>{0, 3}));
        EXPECT_FALSE((*registry)->contains("aaa"));  // no GPUs, nothing recorded
        EXPECT_TRUE((*registry)->at("gone-container").end_time.has_value());
        EXPECT_FALSE((*registry)->at("process-9").end_time.has_value());
        (*registry)->erase("gone-container");
    }

    // A failed listing changes neither the digest nor the registry.
    const auto before = container_digest_snapshot();
    fake.set_reply("/containers/json?all=0", {500, "application/json", R"({"message":"busy"})"});
    container_registry_register("gone-too", std::vector<std::int64_t>{2}, false);
    test::run(container_digest_refresh(**client));
    test::run(container_registry_sync(**client, clock));
    EXPECT_EQ(container_digest_snapshot().digest, before.digest);
    EXPECT_FALSE((**container_registry_lock()).at("gone-too").end_time.has_value());
}

}  // namespace
}  // namespace corvane::docker
