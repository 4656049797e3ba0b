#include "shared_settings.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <fstream>

#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"

namespace corvane {
namespace {

TEST(SharedSettings, ListenerConnectionLimitAcceptsOneToCeiling) {
    struct Case {
        std::optional<std::string> value;
        std::size_t expected;
    };
    const Case cases[] = {
        {std::nullopt, 64}, {"1024", 1024}, {"1", 1},   {"+5", 5}, {"1025", 64}, {"0", 64},
        {"-3", 64},         {" 5", 64},     {"5 ", 64}, {"", 64},  {"++5", 64},  {"99999999999999999999999", 64},
    };
    for (const Case& c : cases) {
        const auto v = c.value ? std::optional<std::string_view>(*c.value) : std::nullopt;
        EXPECT_EQ(listener_connection_limit("CRVN_MODEL_TRANSFER_MAX_CONNS", v, 64, 1024), c.expected)
            << c.value.value_or("<unset>");
    }
    EXPECT_EQ(listener_connection_limit("CRVN_DATA_GATEWAY_MAX_CONNS", "4096", 256, 4096), 4096u);
    EXPECT_EQ(listener_connection_limit("CRVN_DATA_GATEWAY_MAX_CONNS", "4097", 256, 4096), 256u);
}

TEST(SharedSettings, ConnectionLimitIsFixedAtFirstUseButThePortIsReadEachTime) {
    test::ScopedEnv env;
    env.set("CRVN_MODEL_TRANSFER_MAX_CONNS", "7");
    EXPECT_EQ(model_transfer_max_connections(), 7u);
    env.set("CRVN_MODEL_TRANSFER_MAX_CONNS", "9");
    EXPECT_EQ(model_transfer_max_connections(), 7u);

    const std::pair<std::optional<std::string>, std::uint16_t> ports[] = {
        {std::nullopt, 8301}, {"65535", 65535}, {"+80", 80},   {"65536", 8301},
        {"0", 8301},          {"http", 8301},   {" 80", 8301},
    };
    for (const auto& [value, expected] : ports) {
        env.apply("CRVN_MODEL_TRANSFER_PORT", value);
        EXPECT_EQ(model_transfer_port_from_env(), expected) << value.value_or("<unset>");
    }
}

TEST(SharedSettings, ProcessStartTokenUsesTheLastParenthesisAndFallsBack) {
    std::string fields;
    for (int i = 0; i < 25; ++i) fields += " " + std::to_string(100 + i);
    // State is field 0 after the name; start time is field 19.
    const std::string stat = "42 (evil) name) R" + fields;
    EXPECT_EQ(make_process_start_token(42, stat, 7), "42:118");
    EXPECT_EQ(make_process_start_token(42, std::string("42 (x) R 1 2"), 7), "42:7");
    EXPECT_EQ(make_process_start_token(42, std::nullopt, 99), "42:99");

    const std::string& token = process_start_token();
    EXPECT_TRUE(token.starts_with(std::to_string(::getpid()) + ":"));
    EXPECT_EQ(&process_start_token(), &token);
}

TEST(SharedSettings, OomRegexMatchesWholeWordsInAnyCase) {
    EXPECT_EQ(kOomPattern.size(), 38u);
    // clang-format off
    const std::pair<const char*, bool> cases[] = {
        {"CUDA OOM while loading", true},   {"torch: Out Of Memory", true},
        {"out of gpu memory on card 3", true}, {"OUT OF GPU MEMORY", true},
        {"oom", true},                       {"room for more", false},
        {"oom2 marker", false},              {"zoom", false},
        {"out of  memory", false},           {"(oom)", true},
    };
    // clang-format on
    for (const auto& [text, expected] : cases) EXPECT_EQ(re2::RE2::PartialMatch(text, oom_regex()), expected) << text;
}

TEST(SharedSettings, SigningKeyTrimsAndBlankMeansNone) {
    EXPECT_EQ(signing_key_from_text(""), std::nullopt);
    EXPECT_EQ(signing_key_from_text(" \n\t"), std::nullopt);
    EXPECT_EQ(signing_key_from_text(" RWQkey \n"), "RWQkey");
}

TEST(SharedSettings, HubPathsAndFnv) {
    EXPECT_EQ(hf_repo_folder_name("meta-llama/Llama-3-8B"), "models--meta-llama--Llama-3-8B");
    EXPECT_EQ(hub_snapshot_path("org/m", "abc", "config.json"), "hub/models--org--m/snapshots/abc/config.json");
    EXPECT_EQ(fnv1a64_hex(""), "cbf29ce484222325");
    EXPECT_EQ(fnv1a64_hex("a"), "af63dc4c8601ec8c");
}

TEST(SharedSettings, ImageUseMarkWritesOneFilePerReference) {
    test::TempDir dir;
    image_use_mark(dir.path(), "registry/vllm:0.6");
    image_use_mark(dir.path(), "registry/vllm:0.6");
    const auto marker = image_use_marker_path(dir.path(), "registry/vllm:0.6");
    std::ifstream in(marker);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "registry/vllm:0.6");
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path() / "image-use")) ++files;
    EXPECT_EQ(files, 1u);
    // An unwritable base is ignored, not reported.
    image_use_mark("/proc/definitely/not", "x");
}

}  // namespace
}  // namespace corvane
