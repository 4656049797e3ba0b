// Byte ranges: asking for part of a representation and reading what part a
// 206 answer holds. Plain code over outside input.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace corvane::http {

// "bytes=first-last", or "bytes=first-" for everything from `first` on.
std::string range_value(std::uint64_t first, std::optional<std::uint64_t> last);
// Sets the request's Range header (replacing one already there); false when
// `last` is before `first`.
bool set_range(Request& request, std::uint64_t first, std::optional<std::uint64_t> last);

// A Content-Range value: "bytes first-last/complete", "bytes first-last/*",
// or, in a 416 answer, "bytes */complete" (unsatisfied). first <= last, and
// last < complete when the length is known.
struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::optional<std::uint64_t> complete_length;
    bool unsatisfied = false;

    std::uint64_t length() const { return unsatisfied ? 0 : last - first + 1; }
    friend bool operator==(const ContentRange&, const ContentRange&) = default;
};

std::optional<ContentRange> parse_content_range(std::string_view value);

// The range a 206 answer holds: its Content-Range must parse, must not be the
// unsatisfied form, and must agree with a Content-Length when there is one.
// Any other status, or a 206 that breaks these rules, gives a text saying so.
std::expected<ContentRange, std::string> partial_content(const Response& response);

}  // namespace corvane::http
