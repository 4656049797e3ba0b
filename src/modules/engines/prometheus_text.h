// Reading single figures out of Prometheus text exposition, as the engine
// metrics scrape needs: plain code over untrusted text, no table built.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

namespace corvane::engines::metrics {

struct PrometheusSample {
    std::string_view name;
    double value = 0.0;
};

// One line: white space trimmed; nothing for an empty line, a "#" line, a
// line without a metric name (the leading run of ASCII letters, digits, "_"
// and ":"), a label set without its closing "}" (one inside a double-quoted
// value does not count; a backslash there escapes the next character), or a
// value (the first white-space separated token after name and labels) that is
// not a finite float. A trailing timestamp is ignored. The name views `line`.
std::optional<PrometheusSample> prometheus_parse_line(std::string_view line);

// The largest value among the lines whose name equals `name` exactly (series
// that differ only in labels), or nothing when no line carries it.
std::optional<double> prometheus_metric_value(std::string_view body, std::string_view name);

}  // namespace corvane::engines::metrics
