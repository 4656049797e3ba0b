/*
 * Filters, formats and writes log events through one process-wide Logger. init_logging builds it
 * from the environment and publishes it in an atomic pointer, which current() reads without a
 * lock. An event that passes Filter::enabled goes to emit, which formats it into one complete line
 * and hands that to the sink, write_stderr for the installed logger. Text lines pass message and
 * values through append_escaped, while JSON lines rely on the serializer's escaping.
 */
#include "log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"
#include "config.h"
#include "fs/file_io.h"

namespace corvane::log {

namespace {

std::optional<Level> parse_level(std::string_view s) {
    static constexpr std::pair<std::string_view, Level> names[] = {
        {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
        {"warn", Level::Warn},   {"error", Level::Error}, {"off", Level::Off},
    };
    for (auto [name, level] : names)
        if (text::iequals_ascii(s, name)) return level;
    return std::nullopt;
}

// Colons are allowed so that "corvane_worker::health" passes. Blanks inside a name and an empty
// name are refused, which makes Filter::parse reject the whole filter.
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == ':' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

std::string rfc3339_now() {
    const auto now = std::chrono::system_clock::now();
    const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
    // What is left after cutting to whole seconds, printed as six digits: 1.000042 s past the
    // epoch leaves 42, shown as .000042.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
    const std::time_t t = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    // gmtime_r fills the caller's tm, so threads logging at once do not share the static buffer of
    // gmtime.
    gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

std::string_view colour_of(Level level) {
    switch (level) {
        case Level::Trace: return "\x1b[35m";
        case Level::Debug: return "\x1b[34m";
        case Level::Info: return "\x1b[32m";
        case Level::Warn: return "\x1b[33m";
        case Level::Error: return "\x1b[31m";
        case Level::Off: break;
    }
    return "";
}

// What a terminal or a line-oriented reader would act on: C0 and C1 controls,
// DEL, the line and paragraph separators and the bidirectional marks and
// overrides that can make a line read differently from its bytes.
bool needs_escape(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

// `backslash` is false for text that is already JSON, whose own escapes must
// stay readable as such.
void append_escaped(std::string& out, std::string_view s, bool backslash) {
    for (std::size_t i = 0; i < s.size();) {
        const std::string_view rest = s.substr(i);
        const auto seq = text::utf8_sequence(rest);
        if (!seq.valid) {
            // Only one byte is skipped after a bad sequence, so valid text right behind it is
            // still recognised: 0xff followed by "a" gives \xffa.
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        const std::size_t len = seq.length;
        const char32_t c = text::utf8_code_point(rest, len);
        switch (c) {
            case U'\0': out += "\\0"; break;
            case U'\t': out += "\\t"; break;
            case U'\r': out += "\\r"; break;
            case U'\n': out += "\\n"; break;
            // In serialized JSON a backslash already starts an escape; doubling it would turn \n
            // into \\n and change what the reader sees.
            case U'\\': out += backslash ? "\\\\" : "\\"; break;
            default:
                if (needs_escape(c))
                    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                else
                    out.append(s.substr(i, len));
        }
        i += len;
    }
}

// Only text values are cut: they are where outside input lands, and the other
// kinds are small values of the worker's own. JSON lines keep values whole:
// their escaping already keeps one event on one line, and log shippers that
// read them expect the full value.
std::string_view kept_part(std::string_view value) { return text::utf8_prefix(value, kMaxValueBytes); }

// Numbers, booleans, null, arrays and objects are written as JSON and are not cut, and neither are
// strings nested inside them. A top-level string is written without quotes.
void append_plain_value(std::string& out, const boost::json::value& v) {
    if (!v.is_string()) {
        append_escaped(out, boost::json::serialize(v), false);
        return;
    }
    const std::string_view value = v.get_string();
    const std::string_view kept = kept_part(value);
    // The cut comes before escaping, so the limit counts bytes of the original value and the
    // written text may be longer than kMaxValueBytes.
    append_escaped(out, kept, true);
    if (kept.size() < value.size()) out += "…";
}

// Null until init_logging stores a logger. The pointer is then never replaced or freed, so callers
// may keep what current() returns.
std::atomic<const Logger*> g_logger{nullptr};
std::mutex g_install_mutex;

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
        case Level::Off: return "OFF";
    }
    return "OFF";
}

// One bad item rejects the whole list, while empty items, as in "info,,", are skipped.
// "info,corvane_worker::health=trace" gives two directives, one with an empty target at Info and
// one for the health target at Trace, and most_verbose_ becomes Trace.
std::optional<Filter> Filter::parse(std::string_view directives) {
    Filter f;
    // Starts at the highest value because the loop only lowers it; left at the default Info, a
    // filter of just "error" would report Info as its most verbose level.
    f.most_verbose_ = Level::Off;
    std::string_view rest = directives;
    bool any = false;
    while (true) {
        const std::size_t comma = rest.find(',');
        std::string_view item = text::trim(rest.substr(0, comma));
        if (!item.empty()) {
            Directive d;
            if (const std::size_t eq = item.find('='); eq != std::string_view::npos) {
                // Blanks around the equals sign are dropped. An empty side fails here: "=debug"
                // has no valid target and "health=" no level.
                const auto level = parse_level(text::trim(item.substr(eq + 1)));
                const std::string_view target = text::trim(item.substr(0, eq));
                if (!level || !valid_target(target)) return std::nullopt;
                d = {std::string(target), *level};
            } else if (auto level = parse_level(item)) {
                d = {"", *level};
            } else if (valid_target(item)) {
                // A bare target enables everything from it.
                d = {std::string(item), Level::Trace};
            } else {
                return std::nullopt;
            }
            if (d.level < f.most_verbose_) f.most_verbose_ = d.level;
            f.directives_.push_back(std::move(d));
            any = true;
        }
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
    }
    // A list of nothing but commas and blanks counts as unparsable, so init_logging falls back to
    // info.
    if (!any) return std::nullopt;
    return f;
}

Filter Filter::info() {
    Filter f;
    f.directives_.push_back({"", Level::Info});
    f.most_verbose_ = Level::Info;
    return f;
}

// The longest matching target decides, even when it is stricter than a shorter one: under
// "debug,corvane_worker::health=error" a Warn event from health is dropped, though the general
// directive would let it through.
bool Filter::enabled(Level level, std::string_view target) const {
    if (level < most_verbose_) return false;
    const Directive* best = nullptr;
    for (const Directive& d : directives_) {
        // A plain prefix test with no regard for "::", so a directive for "corvane_worker::he"
        // also covers "corvane_worker::health". The empty target matches everything and loses to
        // any longer match.
        if (!target.starts_with(d.target)) continue;
        // Later directives of equal specificity override earlier ones.
        if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
    }
    // An event no directive covers is not wanted.
    const Level threshold = best ? best->level : Level::Off;
    // Off needs its own test, since an event passed with level Off would otherwise satisfy level
    // >= threshold.
    return threshold != Level::Off && level >= threshold;
}

Logger::Logger(Filter filter, Format format, bool colour, Sink sink)
    : filter_(std::move(filter)), format_(format), colour_(colour), sink_(std::move(sink)) {}

std::string Logger::format(Level level, std::string_view target, const char* /*file*/, int /*line*/,
                           std::string_view message, std::initializer_list<Field> fields) const {
    if (format_ == Format::Json) {
        boost::json::object f;
        f["message"] = message;
        // Assignment by key means that a repeated field name keeps its last value and a field
        // called "message" replaces the event's message. Text lines print each field instead.
        for (const Field& field : fields) f[field.name] = field.value;
        boost::json::object o;
        o["timestamp"] = rfc3339_now();
        o["level"] = level_name(level);
        o["fields"] = std::move(f);
        o["target"] = target;
        // The serializer escapes newlines inside strings, so the one added below is the only line
        // break.
        std::string line = boost::json::serialize(o);
        line.push_back('\n');
        return line;
    }
    std::string line = rfc3339_now();
    if (colour_)
        fmt::format_to(std::back_inserter(line), " {}{:>5}\x1b[0m \x1b[2m{}:\x1b[0m ", colour_of(level),
                       level_name(level), target);
    else
        fmt::format_to(std::back_inserter(line), " {:>5} {}: ", level_name(level), target);
    append_escaped(line, message, true);
    for (const Field& field : fields) {
        if (colour_)
            fmt::format_to(std::back_inserter(line), " \x1b[3m{}\x1b[0m=", field.name);
        else
            fmt::format_to(std::back_inserter(line), " {}=", field.name);
        append_plain_value(line, field.value);
    }
    line.push_back('\n');
    return line;
}

// Does not consult the filter: CRVN_LOG_EVENT calls enabled first, and a direct caller must do the
// same if it wants filtering.
void Logger::emit(Level level, std::string_view target, const char* file, int line, std::string_view message,
                  std::initializer_list<Field> fields) const {
    sink_(format(level, target, file, line, message, fields));
}

Format format_from_env_value(std::optional<std::string_view> value) {
    if (value && text::iequals_ascii(text::trim(*value), "json")) return Format::Json;
    return Format::Text;
}

void write_stderr(std::string_view line) {
    // Shared by all callers in the process and held for the whole write, so a line is finished
    // before another thread's begins.
    static std::mutex m;
    std::lock_guard lock(m);
    // Nowhere is left to report a broken standard error.
    (void)fs::write_all(STDERR_FILENO, line);
}

void init_logging() {
    std::lock_guard lock(g_install_mutex);
    // Checked under the mutex, so of two threads starting together one installs and the other
    // finds the pointer set.
    if (g_logger.load(std::memory_order_acquire) != nullptr) return;
    // Stays empty when CRVN_LOG gives no text or parse refuses it; both cases end in
    // Filter::info() below.
    std::optional<Filter> filter;
    if (auto directives = env_utf8("CRVN_LOG")) filter = Filter::parse(*directives);
    const auto format_value = env_utf8("CRVN_LOG_FORMAT");
    const Format format =
        format_from_env_value(format_value ? std::optional<std::string_view>(*format_value) : std::nullopt);
    const bool colour = format == Format::Text && ::isatty(STDERR_FILENO) == 1;
    // Lives for the process: threads may log until the very end.
    g_logger.store(new Logger(filter.value_or(Filter::info()), format, colour, write_stderr),
                   std::memory_order_release);
}

// The acquire load pairs with the release store in init_logging, so a thread that sees the pointer
// also sees a fully built Logger.
const Logger* current() { return g_logger.load(std::memory_order_acquire); }

}  // namespace corvane::log
