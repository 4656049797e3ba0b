/*
 * Checks the log filter, the rendering of one event as a line, and its delivery to a sink. A
 * filter string is parsed into directives that answer whether a level passes for a target, while
 * an environment value picks text or JSON. Most tests then call `format` on a logger with an empty
 * sink and inspect the returned string; only the last goes through `emit` to see what a sink
 * receives. Text lines escape control characters and cut long values, whereas JSON lines keep the
 * full value.
 */
#include "log.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace corvane::log {
namespace {

TEST(LogFilter, DirectivesSelectByLongestTargetPrefix) {
    // The bare `warn` is the fallback for targets no longer prefix covers, so Info on
    // `corvane_worker::main` is dropped and Warn passes. `health::probe` matches both
    // `health=debug` and `health::probe=off`; the longer one wins, which silences even Error
    // there.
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
    // One bad directive fails the whole string, so `info,=x` yields nothing although `info` alone
    // is valid. The other inputs cover no directive at all, unknown levels (`x`, `loud`), an empty
    // target and a blank inside a target.
    for (const char* bad : {"", " , ", "loud=x", "corvane_worker=loud", "=info", "a b=info", "info,=x"})
        EXPECT_FALSE(Filter::parse(bad)) << bad;
    // Level names are accepted in upper case, and a target may stand without a level.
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
    // The match is on the whole trimmed word, not a prefix, so `jsonl` falls back to text just as
    // an unset variable does.
    EXPECT_EQ(format_from_env_value("jsonl"), Format::Text);
    EXPECT_EQ(format_from_env_value(std::nullopt), Format::Text);
}

TEST(LogFormat, JsonLineHasTheFixedKeysInOrder) {
    // Colour is requested here on purpose: the JSON format has to ignore it, which the search for
    // the escape character below confirms. The sink does nothing because `format` returns the line
    // instead of sending it.
    Logger logger(Filter::info(), Format::Json, true, [](std::string_view) {});
    const std::string line = logger.format(Level::Warn, "corvane_worker::health", __FILE__, __LINE__, "bind failed",
                                           {{"port", 8001}, {"error", "in \"use\""}});
    ASSERT_TRUE(line.ends_with("\n"));
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << "JSON lines never carry colour";
    const auto v = boost::json::parse(line);
    const auto& o = v.as_object();
    // Boost.JSON objects iterate in insertion order, so the parsed keys show the order in which
    // they were written. Comparing the whole vector also catches an extra or missing key.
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
    // Matched as a substring, so whatever precedes the level on the line is not pinned down. The
    // closing newline in the pattern ties the field to the end of the line.
    EXPECT_NE(line.find(" INFO corvane_worker::main: worker starting dirty=false\n"), std::string::npos) << line;

    Logger coloured(Filter::info(), Format::Text, true, [](std::string_view) {});
    EXPECT_NE(coloured.format(Level::Info, "t", __FILE__, __LINE__, "m", {}).find('\x1b'), std::string::npos);
}

// The text after "name=" on a plain line, up to the line's end.
std::string plain_field(const Logger& logger, std::string_view message, const boost::json::value& value) {
    const std::string line = logger.format(Level::Warn, "t", __FILE__, __LINE__, message, {{"v", value}});
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one event, one line: " << line;
    const std::size_t at = line.find(" v=");
    if (at == std::string::npos) return "<no field in " + line + ">";
    // Skips the three characters of ` v=` and drops the final newline. For a tail of ` v=7\n`,
    // `size - at` is 5, so one character is kept: `7`.
    return line.substr(at + 3, line.size() - at - 4);
}

TEST(LogFormat, PlainLinesEscapeWhatCouldForgeALineOrDriveATerminal) {
    struct Case {
        std::string value;
        std::string shown;
    };
    // Expected texts are raw strings, so `\n` in them means a backslash and an `n`. The explicit
    // length 4 keeps the NUL, which would otherwise end the string early. Bytes that are not valid
    // UTF-8 come out one by one as `\xNN`: `\xc3` because `(` cannot continue it, and
    // `\xed\xa0\x80` because it encodes a surrogate. Valid printable text such as `café ✓` passes
    // unchanged.
    const Case cases[] = {
        {"a\nb\x1b[31m", R"(a\nb\u{1b}[31m)"},
        {std::string("\r\t\0x", 4), R"(\r\t\0x)"},
        {"\x07\x7f", R"(\u{7}\u{7f})"},
        // C1 controls (CSI here) act in terminals that read UTF-8.
        {"\xc2\x9b"
         "2J",
         R"(\u{9b}2J)"},
        {"line\xe2\x80\xa8sep\xe2\x80\xa9", R"(line\u{2028}sep\u{2029})"},
        {"\xe2\x80\xae"
         "txt.exe",
         R"(\u{202e}txt.exe)"},
        // A literal backslash sequence cannot pass for an escape.
        {R"(C:\n)", R"(C:\\n)"},
        {"bad \xff\xc3(", R"(bad \xff\xc3()"},
        {"\xed\xa0\x80", R"(\xed\xa0\x80)"},
        {"caf\xc3\xa9 \xe2\x9c\x93 ok", "caf\xc3\xa9 \xe2\x9c\x93 ok"},
    };
    Logger plain(Filter::info(), Format::Text, false, [](std::string_view) {});
    Logger coloured(Filter::info(), Format::Text, true, [](std::string_view) {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(plain_field(plain, "m", boost::json::value(c.value)), c.shown);
        // With colour on, the line holds the logger's own escape characters, so their absence
        // cannot be tested; the escaped value has to appear intact instead.
        const std::string line = coloured.format(Level::Info, "t", __FILE__, __LINE__, "m", {{"v", c.value}});
        EXPECT_NE(line.find(c.shown), std::string::npos) << line;
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    }

    // The message and text inside structured values get the same treatment;
    // JSON's own escapes are left readable.
    const std::string line = plain.format(Level::Info, "t", __FILE__, __LINE__, "got\nfake INFO line", {});
    EXPECT_NE(line.find(R"(t: got\nfake INFO line)"), std::string::npos) << line;
    // Serialising the array already turns the quote and newline into `\"` and `\n`. Escaping those
    // backslashes again would give `\\n`, so only the raw C1 character is still rewritten.
    boost::json::array list{"\xc2\x9b", "q\"\n"};
    EXPECT_EQ(plain_field(plain, "m", boost::json::value(list)), R"(["\u{9b}","q\"\n"])");
}

TEST(LogFormat, LongTextValuesAreCutOnACharacterBoundary) {
    // A value of exactly the limit is the boundary case: it is printed whole, with no ellipsis.
    const std::string exact(kMaxValueBytes, 'a');
    // "é" would straddle the limit, so the cut falls before it.
    const std::string straddling = std::string(kMaxValueBytes - 1, 'a') + "\xc3\xa9" + std::string(1000, 'b');
    const std::string kept = std::string(kMaxValueBytes - 1, 'a') + "…";

    Logger plain(Filter::info(), Format::Text, false, [](std::string_view) {});
    EXPECT_EQ(plain_field(plain, "m", boost::json::value(exact)), exact);
    EXPECT_EQ(plain_field(plain, "m", boost::json::value(straddling)), kept);
    // The cut is taken before escaping, so escapes never split.
    const std::string controls(kMaxValueBytes + 10, '\n');
    // The limit counts bytes of the original value. Of the `kMaxValueBytes + 10` newlines the
    // first `kMaxValueBytes` survive, and each prints as two characters, so the shown text is
    // about twice the limit.
    std::string shown;
    for (std::size_t i = 0; i < kMaxValueBytes; ++i) shown += "\\n";
    EXPECT_EQ(plain_field(plain, "m", boost::json::value(controls)), shown + "…");

    Logger json(Filter::info(), Format::Json, false, [](std::string_view) {});
    const auto v = boost::json::parse(
        json.format(Level::Warn, "t", __FILE__, __LINE__, "m", {{"body", straddling}, {"exact", exact}, {"n", 7}}));
    // JSON lines are left as they were: escaped, never cut.
    EXPECT_EQ(v.at("fields").at("body").as_string(), straddling);
    EXPECT_EQ(v.at("fields").at("exact").as_string(), exact);
    EXPECT_EQ(v.at("fields").at("n"), 7);
}

TEST(LogFormat, EmitGoesToTheSinkOnly) {
    std::vector<std::string> lines;
    // The sink copies each view into a string, so the checks do not depend on how long the
    // logger's buffer lives. The lines are read without waiting, which requires `emit` to have
    // called the sink before it returns.
    Logger logger(Filter::info(), Format::Text, false, [&](std::string_view l) { lines.emplace_back(l); });
    logger.emit(Level::Info, "t", __FILE__, __LINE__, "one", {});
    logger.emit(Level::Error, "t", __FILE__, __LINE__, "two", {});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("two"), std::string::npos);
}

}  // namespace
}  // namespace corvane::log
