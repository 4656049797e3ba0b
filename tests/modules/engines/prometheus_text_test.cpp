/*
 * Feeds single lines and whole bodies of Prometheus text to the parser and compares what it
 * yields. The line tests share one table-driven helper, in which an absent value means that the
 * line must be rejected. The last test covers the lookup built on top, which picks one number for
 * a metric out of many lines.
 */
#include "modules/engines/prometheus_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::engines::metrics {
namespace {

struct LineCase {
    std::string_view line;
    std::optional<double> value;  // none: the line gives nothing
    std::string_view name = "m";
};

// Presence is compared first, so both values exist when they are dereferenced. The floats are
// compared exactly, which is why the tables use numbers such as 1.5 and -0.5 that binary floats
// hold without rounding.
void check(const std::vector<LineCase>& cases) {
    for (const auto& c : cases) {
        const auto parsed = prometheus_parse_line(c.line);
        ASSERT_EQ(parsed.has_value(), c.value.has_value()) << c.line;
        if (!parsed) continue;
        EXPECT_EQ(parsed->name, c.name) << c.line;
        EXPECT_EQ(parsed->value, *c.value) << c.line;
    }
}

TEST(PrometheusLine, WellFormedSeries) {
    // A timestamp after the value is dropped: "m 5 1700000000000" gives 5.
    check({
        {"m 3", 3},
        {"vllm:num_requests_running 7", 7, "vllm:num_requests_running"},
        {"m{a=\"b\",c=\"d\"} 1.5", 1.5},
        {"m 5 1700000000000", 5},
        {"  \tm 1 \r", 1},
        {"m +3", 3},
        {"m -0.5", -0.5},
        {"m 1e3", 1000},
        {"m{} 2", 2},
    });
}

TEST(PrometheusLine, LabelValuesHideBracesAndQuotes) {
    // A closing brace ends the label set only outside quotes, and an escaped quote does not end a
    // label value.
    check({
        {R"(m{a="x}y"} 2)", 2},
        {R"(m{a="x\"}"} 4)", 4},
        {R"(m{a="x\\"} 6)", 6},
        {R"(m{a="x\\"} "} 6)", std::nullopt},  // \\ is one backslash: the set ends at the first brace
    });
}

TEST(PrometheusLine, NothingWithoutNameOrValue) {
    check({
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"# HELP m the help", std::nullopt},
        {"# TYPE m gauge", std::nullopt},
        {"m", std::nullopt},
        {"vllm:num_requests_running", std::nullopt},
        {"{a=\"b\"} 1", std::nullopt},
        {"m{a=\"b\"}", std::nullopt},
        {"m{a=\"b\"}   ", std::nullopt},
        {"m {a=\"b\"} 1", std::nullopt},
    });
}

TEST(PrometheusLine, OpenLabelSetsGiveNothing) {
    // In the third row the backslash escapes the second quote, so the string, and with it the
    // label set, never closes.
    check({
        {"m{a=\"b\" 1", std::nullopt},
        {"m{a=\"} 1", std::nullopt},
        {R"(m{a="\"} 1)", std::nullopt},
        {"m{", std::nullopt},
    });
}

TEST(PrometheusLine, OnlyFiniteFloatsAreValues) {
    // 1e400 is well formed but exceeds the range of a double, so it is rejected along with the
    // infinities.
    check({
        {"m NaN", std::nullopt},
        {"m nan", std::nullopt},
        {"m +Inf", std::nullopt},
        {"m -Inf", std::nullopt},
        {"m inf", std::nullopt},
        {"m infinity", std::nullopt},
        {"m 1e400", std::nullopt},
        {"m abc", std::nullopt},
        {"m 1x", std::nullopt},
        {"m 0x10", std::nullopt},
        {"m ++1", std::nullopt},
        {"m +-1", std::nullopt},
        {"m 1,5", std::nullopt},
        {"m +", std::nullopt},
    });
}

TEST(PrometheusMetricValue, LargestOfTheSeriesNamedExactly) {
    const std::string body =
        "# HELP m running\n"
        "# TYPE m gauge\n"
        "m{engine=\"0\"} 3\r\n"
        "m_total 99\n"
        "mm 98\n"
        "m{engine=\"1\"} 5\n"
        "m{engine=\"2\"} NaN\n"
        "m{engine=\"3\" 97\n"
        "other 1";
    // The candidates are 3 and 5: NaN and the series with the unclosed label set are skipped, and
    // m_total and mm are other names despite the shared letters.
    EXPECT_EQ(prometheus_metric_value(body, "m"), 5.0);
    EXPECT_EQ(prometheus_metric_value(body, "other"), 1.0);
    EXPECT_EQ(prometheus_metric_value(body, "m_total"), 99.0);
    EXPECT_EQ(prometheus_metric_value(body, "absent"), std::nullopt);
    EXPECT_EQ(prometheus_metric_value("m NaN\nm +Inf\n", "m"), std::nullopt);
    EXPECT_EQ(prometheus_metric_value("", "m"), std::nullopt);
    // The maximum must start from the first value found; starting from 0 would give 0 here rather
    // than -2.
    EXPECT_EQ(prometheus_metric_value("m -2\nm -7\n", "m"), -2.0);
}

}  // namespace
}  // namespace corvane::engines::metrics
