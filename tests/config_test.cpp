/*
 * Checks how settings are read from environment variables, first through the single readers and
 * then through read_daemon_config, which combines them. Each test sets the process environment
 * through a ScopedEnv and calls the reader afterwards, so the order of set and read matters. The
 * fixture clears the variables of the daemon before each test and counts how often the fallback
 * for the node id is called. The environment is shared by the whole process, so these tests can't
 * run side by side in threads.
 */
#include "config.h"

#include <gtest/gtest.h>

#include "command_line.h"
#include "fixtures/scoped_env.h"

namespace corvane {
namespace {

using test::ScopedEnv;

TEST(EnvReaders, PortVariablesTakeTheDefaultUnlessPlainDecimal16Bit) {
    struct Case {
        std::optional<std::string> value;
        std::uint16_t expected;
    };
    // A value counts if it is a decimal number from 0 to 65535 with nothing around it: 65535 is
    // kept, 65536 falls back to 8001. A leading plus sign is accepted, but blanks, a minus sign
    // and a hex prefix are not. Zero is a real value and does not mean unset.
    const Case cases[] = {
        {std::nullopt, 8001}, {"", 8001},      {"9000", 9000},  {"0", 0},     {"65535", 65535}, {"65536", 8001},
        {" 9000", 8001},      {"9000 ", 8001}, {"+9000", 9000}, {"-1", 8001}, {"port", 8001},   {"0x10", 8001},
    };
    for (const Case& c : cases) {
        ScopedEnv env;
        env.apply("CRVN_WORKER_HEALTH_PORT", c.value);
        EXPECT_EQ(env_u16_or("CRVN_WORKER_HEALTH_PORT", 8001), c.expected) << c.value.value_or("<unset>");
    }
}

TEST(EnvReaders, NonUtf8AndEmptyValuesCountAsAbsent) {
    ScopedEnv env;
    // The bytes 0xff and 0xfe never occur in UTF-8, so the variable is set and yet both readers
    // report it as absent.
    env.set("CRVN_CLUSTER", "\xff\xfe");
    EXPECT_FALSE(main_env_nonempty("CRVN_CLUSTER"));
    EXPECT_FALSE(env_utf8("CRVN_CLUSTER"));
    env.set("CRVN_CLUSTER", "");
    EXPECT_FALSE(main_env_nonempty("CRVN_CLUSTER"));
    // The two readers differ here: env_utf8 returns an empty value as it is, whereas
    // main_env_nonempty treats it as absent. Neither a caller nor a refactoring can swap one for
    // the other.
    EXPECT_EQ(env_utf8("CRVN_CLUSTER"), "");
    env.set("CRVN_CLUSTER", " a ");
    EXPECT_EQ(main_env_nonempty("CRVN_CLUSTER"), " a ");
}

// The values change within one test and the new one must show at once, so a reader that kept its
// first result would fail here.
TEST(EnvReaders, RuntimeDirAndEngineRuntimeKindAreReadOnEveryCall) {
    ScopedEnv env;
    env.unset("CRVN_RUNTIME_DIR");
    EXPECT_EQ(runtime_dir(), "/run/corvane");
    env.set("CRVN_RUNTIME_DIR", "");
    EXPECT_EQ(runtime_dir(), "/run/corvane");
    env.set("CRVN_RUNTIME_DIR", "/tmp/rt");
    EXPECT_EQ(runtime_dir(), "/tmp/rt");

    // The word "process" is matched without regard to case but not trimmed: "process " with a
    // trailing blank ends up as docker, like an unset variable.
    const std::pair<std::optional<std::string>, std::string_view> kinds[] = {
        {std::nullopt, "docker"}, {"process", "process"}, {"PROCESS", "process"},
        {"Process", "process"},   {"process ", "docker"}, {"docker", "docker"},
    };
    for (const auto& [value, expected] : kinds) {
        env.apply("CRVN_ENGINE_RUNTIME", value);
        EXPECT_EQ(engine_runtime_kind(), expected) << value.value_or("<unset>");
    }
}

TEST(EnvReaders, NodeLabelsAreAllStringsOrNothing) {
    using Labels = std::map<std::string, std::string>;
    // One member that is not a string discards the whole set: with "gpus":4 the valid "rack" label
    // is lost too. Text after the closing brace, a non-object and broken JSON also give an empty
    // map. For a repeated key the last value wins, so "rack" becomes "b2".
    const std::pair<std::string, Labels> cases[] = {
        {R"({"rack":"a1","zone":"z"})", {{"rack", "a1"}, {"zone", "z"}}},
        {R"( {"rack" : "a1"} )", {{"rack", "a1"}}},
        {R"({"rack":"a1","gpus":4})", {}},
        {R"({"rack":"a1","rack":"b2"})", {{"rack", "b2"}}},
        {R"({"rack":"a1"} x)", {}},
        {R"(["a"])", {}},
        {R"("a")", {}},
        {R"({"rack":null})", {}},
        {"{", {}},
        {"{}", {}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_node_labels(text), expected) << text;
}

TEST(EnvReaders, NodeIdFileLivesUnderHomeElseTmp) {
    ScopedEnv env;
    env.set("HOME", "/root");
    EXPECT_EQ(node_id_file_path(), "/root/.corvane-node-id");
    // An empty HOME is not the same as an unset one. It is used as the prefix, which puts the file
    // in the root directory, and the /tmp path is reserved for the unset case.
    env.set("HOME", "");
    EXPECT_EQ(node_id_file_path(), "/.corvane-node-id");
    env.unset("HOME");
    EXPECT_EQ(node_id_file_path(), "/tmp/.corvane-node-id");
}

class DaemonConfigTest : public testing::Test {
protected:
    // Clears what the shell or the build machine may have set, because the default values could
    // not be tested otherwise. A variable newly read by read_daemon_config belongs in this list as
    // well.
    void SetUp() override {
        for (const char* name :
             {"CRVN_CONTROLLER_URLS", "NODE_LABELS", "DISCOVERY_ENABLED", "CRVN_CLUSTER", "CRVN_DISCOVERY_PORT",
              "NODE_DISPLAY_NAME", "CRVN_WORKER_HEALTH_PORT", "CRVN_HEALTH_BIND", "CRVN_SELF_ENROLL_FILE", "NODE_ID"})
            env.unset(name);
    }
    std::expected<DaemonConfig, WorkerError> read() {
        // The callback stands in for the node id file. Counting its calls shows whether it was
        // asked at all, which the resulting id alone would not prove.
        return read_daemon_config([this] {
            ++fallback_calls;
            return std::string("from-file");
        });
    }
    ScopedEnv env;
    int fallback_calls = 0;
};

TEST_F(DaemonConfigTest, DefaultsWhenNothingIsSet) {
    auto cfg = read();
    ASSERT_TRUE(cfg);
    EXPECT_TRUE(cfg->controller_urls.empty());
    EXPECT_TRUE(cfg->labels.empty());
    EXPECT_TRUE(cfg->discovery_enabled);
    EXPECT_EQ(cfg->cluster, "default");
    EXPECT_EQ(cfg->discovery_port, 48700);
    EXPECT_EQ(cfg->display_name, "");
    EXPECT_EQ(cfg->health_port, 8001);
    EXPECT_EQ(cfg->health_bind, "127.0.0.1");
    EXPECT_FALSE(cfg->self_enroll_file);
    EXPECT_EQ(cfg->node_id, "from-file");
    EXPECT_EQ(fallback_calls, 1);
}

TEST_F(DaemonConfigTest, ControllerListDecidesTheDiscoveryDefault) {
    // The variable is set but holds nothing except blanks and commas. What counts is the parsed
    // list, which is empty, so discovery stays on as if the variable were unset.
    env.set("CRVN_CONTROLLER_URLS", " , ,, ");
    auto cfg = read();
    ASSERT_TRUE(cfg);
    EXPECT_TRUE(cfg->controller_urls.empty());
    EXPECT_TRUE(cfg->discovery_enabled);

    env.set("CRVN_CONTROLLER_URLS", " wss://a:8443 ,, b:9000/ ");
    cfg = read();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->controller_urls, (std::vector<std::string>{"wss://a:8443", "b:9000/"}));
    EXPECT_FALSE(cfg->discovery_enabled);

    // The controller list from above is still set, so the default is off during this loop. "FALSE"
    // turns discovery on, since only the lower-case spelling is read as false; the empty value
    // ends at false, the same as the default.
    for (const auto& [flag, expected] : {std::pair{"true", true}, {"false", false}, {"FALSE", true}, {"", false}}) {
        env.set("DISCOVERY_ENABLED", flag);
        cfg = read();
        ASSERT_TRUE(cfg);
        EXPECT_EQ(cfg->discovery_enabled, expected) << flag;
    }
}

TEST_F(DaemonConfigTest, FirstInvalidControllerAddressStopsWithItsError) {
    // The second and the third address are both invalid. The error names the second, so reading
    // stops at the first bad item in list order.
    env.set("CRVN_CONTROLLER_URLS", "wss://ok:1,wss://bad:2/api,wss://bad:3?x");
    auto cfg = read();
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().to_string(),
              "config: controller URL wss://bad:2/api carries a path (/api) — expected authority only "
              "(scheme://host:port; the worker adds /ws/worker itself)");
}

TEST_F(DaemonConfigTest, ValuesAreTakenUnchanged) {
    // An empty cluster name is the exception among these values: it is replaced by the default,
    // while the blanks around the node id are kept.
    env.set("CRVN_CLUSTER", "");
    env.set("NODE_ID", " n1 ");
    env.set("CRVN_HEALTH_BIND", "0.0.0.0");
    env.set("NODE_DISPLAY_NAME", "Rack 4");
    env.set("CRVN_SELF_ENROLL_FILE", "/run/token");
    env.set("CRVN_DISCOVERY_PORT", "0");
    auto cfg = read();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->cluster, "default");
    EXPECT_EQ(cfg->node_id, " n1 ");
    EXPECT_EQ(fallback_calls, 0);
    EXPECT_EQ(cfg->health_bind, "0.0.0.0");
    EXPECT_EQ(cfg->display_name, "Rack 4");
    EXPECT_EQ(cfg->self_enroll_file, std::filesystem::path("/run/token"));
    EXPECT_EQ(cfg->discovery_port, 0);
}

}  // namespace
}  // namespace corvane
