/*
 * Reads metrics in the Prometheus text format, one line at a time. A line is cut into name,
 * optional label set and value; labels are skipped without being interpreted, and anything after
 * the value, such as a timestamp, is ignored. Lines that do not parse give no sample instead of an
 * error, so one bad line does not spoil the rest of a body. The lookup by name walks the body and
 * keeps the largest value found.
 */
#include "modules/engines/prometheus_text.h"

#include <charconv>
#include <cmath>

namespace corvane::engines::metrics {

namespace {

// A fixed ASCII set, so the result does not depend on the locale as std::isspace does.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// The text after the label set that `rest` opens with, or none when it never
// closes.
std::optional<std::string_view> after_labels(std::string_view rest) {
    // A brace inside a quoted label value does not close the set: for {path="a}b"} 3 the result is
    // " 3".
    bool quoted = false;
    for (std::size_t i = 1; i < rest.size(); ++i) {
        const char c = rest[i];
        if (quoted) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // value.
            if (c == '\\')
                ++i;
            else if (c == '"')
                quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '}') {
            return rest.substr(i + 1);
        }
    }
    return std::nullopt;
}

std::optional<double> finite_float(std::string_view token) {
    // from_chars takes no leading "+", which the text format allows; a sign
    // may still come only once.
    if (token.starts_with('+')) {
        token.remove_prefix(1);
        if (token.starts_with('+') || token.starts_with('-')) return std::nullopt;
    }
    double value = 0.0;
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    // The whole token must be a number, so "1.5x" is refused. from_chars also reads "inf" and
    // "nan", which the finite test turns away.
    if (error != std::errc{} || end != token.data() + token.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace

// up{job="a"} 2 1700 gives the name "up" and the value 2. Blank lines and comment lines give none.
std::optional<PrometheusSample> prometheus_parse_line(std::string_view line) {
    line = trim(line);
    if (line.empty() || line.front() == '#') return std::nullopt;
    std::size_t name_end = 0;
    while (name_end < line.size() && is_name_char(line[name_end])) ++name_end;
    // Refuses a line that starts with no name or is nothing but a name; past this test `rest` has
    // at least one character, so front() is valid.
    if (name_end == 0 || name_end == line.size()) return std::nullopt;
    const std::string_view name = line.substr(0, name_end);
    std::string_view rest = line.substr(name_end);
    if (rest.front() == '{') {
        auto after = after_labels(rest);
        if (!after) return std::nullopt;
        rest = *after;
    }
    rest = trim(rest);
    std::size_t token_end = 0;
    while (token_end < rest.size() && !is_space(rest[token_end])) ++token_end;
    // If nothing follows the name or labels, the token is empty and fails to read as a number.
    auto value = finite_float(rest.substr(0, token_end));
    if (!value) return std::nullopt;
    return PrometheusSample{name, *value};
}

// One metric often has several series: values 0.2 and 0.7 under different labels give 0.7. None
// means no line had a readable value for that name.
std::optional<double> prometheus_metric_value(std::string_view body, std::string_view name) {
    std::optional<double> best;
    while (!body.empty()) {
        const auto newline = body.find('\n');
        const std::string_view line = body.substr(0, newline);
        // A last line without a newline empties the body, which ends the loop after that line.
        body = newline == std::string_view::npos ? std::string_view{} : body.substr(newline + 1);
        // Cheap refusal before the full parse: most lines name other metrics.
        if (!trim(line).starts_with(name)) continue;
        const auto sample = prometheus_parse_line(line);
        // The prefix test lets "uptime" through when "up" is wanted; comparing the full name here
        // rejects it.
        if (!sample || sample->name != name) continue;
        if (!best || sample->value > *best) best = sample->value;
    }
    return best;
}

}  // namespace corvane::engines::metrics
