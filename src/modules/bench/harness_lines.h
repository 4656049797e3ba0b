// The harness's output as lines: a byte stream split at line feeds with a
// cap on the line length, each line read as one of the harness's events, and
// the bounded tail kept of its standard error. Plain code without I/O, since
// harness output is untrusted and fuzzed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>

namespace corvane::bench {

inline constexpr std::size_t kHarnessReadBuffer = 8192;
// A longer line is dropped up to its line feed.
inline constexpr std::size_t kMaxHarnessLineBytes = 16u * 1024 * 1024;
inline constexpr std::size_t kStderrTrimAbove = 16384;
inline constexpr std::size_t kStderrKeep = 8192;

// A "phase" or "point" line.
struct HarnessProgress {
    std::string phase;
    std::optional<std::uint64_t> concurrency;
    friend bool operator==(const HarnessProgress&, const HarnessProgress&) = default;
};
// monostate: a line not understood.
using HarnessLine = std::variant<std::monostate, HarnessProgress, boost::json::object>;
HarnessLine parse_harness_line(std::string_view line);

// Splits a byte stream into lines: a line ends at a line feed, which goes
// with one carriage return before it.
class HarnessLineSplitter {
public:
    explicit HarnessLineSplitter(std::size_t max_line = kMaxHarnessLineBytes) : max_line_(max_line) {}
    // The lines `bytes` completes, in order.
    std::vector<std::string> feed(std::string_view bytes);
    // At the end of the stream: the unterminated rest, if any and not over-long.
    std::optional<std::string> finish();

private:
    std::size_t max_line_;
    std::string partial_;
    bool dropping_ = false;
};

// Appends each line (one carriage return before the line feed removed) and a
// line feed; past kStderrTrimAbove keeps the last kStderrKeep bytes, cut
// forward to a character boundary. The text at the end of the stream.
class StderrTail {
public:
    void add_line(std::string_view line);
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

}  // namespace corvane::bench
