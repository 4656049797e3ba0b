#include "log.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace corvane::log {
namespace {

TEST(LogFilter, DirectivesSelectByLongestTargetPrefix) {
    auto f = Filter::parse("warn,corvane_worker::health=debug,corvane_worker::health::probe=off");
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->enabled(Level::Info, "corvane_worker::main"));
    EXPECT_TRUE(f->enabled(Level::Warn, "corvane_worker::main"));
    EXPECT_TRUE(f->enabled(Level::Debug, "corvane_worker::health"));
    EXPECT_FALSE(f->enabled(Level::Trace, "corvane_worker::health"));
    EXPECT_FALSE(f->enabled(Level::Error, "corvane_worker::health::probe"));

    auto only_health = Filter::parse("corvane_worker::health=debug");
    ASSERT_TRUE(only_health);
    EXPECT_TRUE(only_health->enabled(Level::Debug, "corvane_worker::health"));
    EXPECT_FALSE(only_health->enabled(Level::Error, "corvane_worker::main")) << "no directive covers it";
}

TEST(LogFilter, InvalidDirectivesAreRefusedWhole) {
    for (const char* bad : {"", " , ", "loud=x", "corvane_worker=loud", "=info", "a b=info", "info,=x"})
        EXPECT_FALSE(Filter::parse(bad)) << bad;
    EXPECT_TRUE(Filter::parse("INFO"));
    EXPECT_TRUE(Filter::parse("corvane_worker::gateway"));
}

TEST(LogFilter, DefaultPassesInfoAndAbove) {
    const Filter f = Filter::info();
    EXPECT_FALSE(f.enabled(Level::Debug, "x"));
    EXPECT_TRUE(f.enabled(Level::Info, "x"));
    EXPECT_TRUE(f.enabled(Level::Error, "x"));
}

TEST(LogFormat, JsonSelectionIgnoresBlanksAndCase) {
    EXPECT_EQ(format_from_env_value(" JSON "), Format::Json);
    EXPECT_EQ(format_from_env_value("json\n"), Format::Json);
    EXPECT_EQ(format_from_env_value("text"), Format::Text);
    EXPECT_EQ(format_from_env_value("jsonl"), Format::Text);
    EXPECT_EQ(format_from_env_value(std::nullopt), Format::Text);
}

TEST(LogFormat, JsonLineHasTheFixedKeysInOrder) {
    Logger logger(Filter::info(), Format::Json, true, [](std::string_view) {});
    const std::string line = logger.format(Level::Warn, "corvane_worker::health", __FILE__, __LINE__,
                                           "bind failed", {{"port", 8001}, {"error", "in \"use\""}});
    ASSERT_TRUE(line.ends_with("\n"));
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << "JSON lines never carry colour";
    const auto v = boost::json::parse(line);
    const auto& o = v.as_object();
    std::vector<std::string> keys;
    for (const auto& m : o) keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
    EXPECT_EQ(o.at("level"), "WARN");
    EXPECT_EQ(o.at("target"), "corvane_worker::health");
    EXPECT_EQ(o.at("fields").at("message"), "bind failed");
    EXPECT_EQ(o.at("fields").at("port"), 8001);
    EXPECT_EQ(o.at("fields").at("error"), "in \"use\"");
    EXPECT_TRUE(o.at("timestamp").as_string().ends_with("Z"));
}

TEST(LogFormat, PlainLineIsColouredOnlyWhenAsked) {
    Logger plain(Filter::info(), Format::Text, false, [](std::string_view) {});
    const std::string line =
        plain.format(Level::Info, "corvane_worker::main", __FILE__, __LINE__, "worker starting", {{"dirty", false}});
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    EXPECT_NE(line.find(" INFO corvane_worker::main: worker starting dirty=false\n"), std::string::npos) << line;

    Logger coloured(Filter::info(), Format::Text, true, [](std::string_view) {});
    EXPECT_NE(coloured.format(Level::Info, "t", __FILE__, __LINE__, "m", {}).find('\x1b'), std::string::npos);
}

TEST(LogFormat, EmitGoesToTheSinkOnly) {
    std::vector<std::string> lines;
    Logger logger(Filter::info(), Format::Text, false, [&](std::string_view l) { lines.emplace_back(l); });
    logger.emit(Level::Info, "t", __FILE__, __LINE__, "one", {});
    logger.emit(Level::Error, "t", __FILE__, __LINE__, "two", {});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("two"), std::string::npos);
}

}  // namespace
}  // namespace corvane::log
