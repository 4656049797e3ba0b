// The one structured logger.
//
// Events carry a level, a target (the emitting area, "corvane_worker::<area>"),
// the source file and line, a message and named fields. Lines go to standard
// error, one whole line per event, as plain text (coloured only on a terminal)
// or as JSON objects when CRVN_LOG_FORMAT is "json" (blanks and ASCII case
// ignored). The level filter comes from CRVN_LOG: comma-separated directives,
// each a level ("debug") or a target and a level ("corvane_worker::health=trace");
// a target directive applies to every target it is a prefix of, the longest
// match wins. An absent or unparsable filter means "info".
//
// Field values may come from outside (an announced host, a claim's reason, an
// error quoting a reply body), so a text value is cut to kMaxValueBytes at a
// character boundary and marked with "…", and plain text lines write control
// characters, line and paragraph separators, bidirectional overrides and bytes
// that are not UTF-8 as escapes (\n, \r, \t, \0, \\, \u{1b}, \xff): one event
// stays one line and cannot drive the terminal. JSON lines escape as JSON does.
//
//   CRVN_INFO("corvane_worker::health", "listening", {"port", 8001});
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/value.hpp>

namespace corvane::log {

inline constexpr std::size_t kMaxValueBytes = 512;

enum class Level : std::uint8_t { Trace = 0, Debug, Info, Warn, Error, Off };

std::string_view level_name(Level level);  // "TRACE" ... "ERROR"

struct Field {
    template <class T>
    Field(std::string_view n, T&& v) : name(n), value(to_value(std::forward<T>(v))) {}

    std::string_view name;
    boost::json::value value;

private:
    static boost::json::value to_value(bool v) { return v; }
    static boost::json::value to_value(const boost::json::value& v) { return v; }
    static boost::json::value to_value(std::string_view v) { return boost::json::value(v); }
    static boost::json::value to_value(const std::string& v) { return boost::json::value(std::string_view(v)); }
    static boost::json::value to_value(const char* v) { return boost::json::value(std::string_view(v)); }
    template <class T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
    static boost::json::value to_value(T v) {
        if constexpr (std::is_signed_v<T>)
            return static_cast<std::int64_t>(v);
        else
            return static_cast<std::uint64_t>(v);
    }
    template <class T>
        requires std::is_floating_point_v<T>
    static boost::json::value to_value(T v) { return static_cast<double>(v); }
};

class Filter {
public:
    // None when any directive does not parse.
    static std::optional<Filter> parse(std::string_view directives);
    static Filter info();

    bool enabled(Level level, std::string_view target) const;
    // The most verbose level any directive lets through, for a cheap first test.
    Level most_verbose() const { return most_verbose_; }

private:
    struct Directive {
        std::string target;  // empty: every target
        Level level;
    };
    std::vector<Directive> directives_;
    Level most_verbose_ = Level::Info;
};

enum class Format : std::uint8_t { Text, Json };

// Where formatted lines go. The default writes to standard error.
using Sink = std::function<void(std::string_view line)>;

class Logger {
public:
    Logger(Filter filter, Format format, bool colour, Sink sink);

    bool enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }
    void emit(Level level, std::string_view target, const char* file, int line, std::string_view message,
              std::initializer_list<Field> fields) const;
    // Formats without writing; the line ends with "\n".
    std::string format(Level level, std::string_view target, const char* file, int line, std::string_view message,
                       std::initializer_list<Field> fields) const;

private:
    Filter filter_;
    Format format_;
    bool colour_;
    Sink sink_;
};

// Format selection from CRVN_LOG_FORMAT's value (absent: text).
Format format_from_env_value(std::optional<std::string_view> value);

// Installs the process-wide logger from the environment. Only the first call
// installs; later calls leave it in place.
void init_logging();

// The installed logger, or none before init_logging (events are then dropped).
const Logger* current();

// Writes to standard error with one write per line so lines of different
// threads never interleave.
void write_stderr(std::string_view line);

}  // namespace corvane::log

#define CRVN_LOG_EVENT(level, target, message, ...)                                              \
    do {                                                                                         \
        if (const ::corvane::log::Logger* crvn_logger_ = ::corvane::log::current();              \
            crvn_logger_ != nullptr && crvn_logger_->enabled((level), (target)))                 \
            crvn_logger_->emit((level), (target), __FILE__, __LINE__, (message), {__VA_ARGS__}); \
    } while (0)

#define CRVN_TRACE(target, message, ...) CRVN_LOG_EVENT(::corvane::log::Level::Trace, target, message, __VA_ARGS__)
#define CRVN_DEBUG(target, message, ...) CRVN_LOG_EVENT(::corvane::log::Level::Debug, target, message, __VA_ARGS__)
#define CRVN_INFO(target, message, ...) CRVN_LOG_EVENT(::corvane::log::Level::Info, target, message, __VA_ARGS__)
#define CRVN_WARN(target, message, ...) CRVN_LOG_EVENT(::corvane::log::Level::Warn, target, message, __VA_ARGS__)
#define CRVN_ERROR(target, message, ...) CRVN_LOG_EVENT(::corvane::log::Level::Error, target, message, __VA_ARGS__)
