/*
 * Writes Range headers and reads Content-Range values back, refusing whatever does not parse
 * exactly. Received text passes through digits for each number, then parse_content_range for the
 * shape and the order of the bounds, then partial_content, which ties the range to the response's
 * status and length. Both bounds of a range are inclusive throughout.
 */
#include "http/range.h"
#include "base/text.h"

#include <charconv>

#include <fmt/format.h>

namespace corvane::http {

namespace {

// 1*DIGIT, nothing else (from_chars alone would take a leading '-' or stop
// early); none on overflow.
std::optional<std::uint64_t> digits(std::string_view s) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

}  // namespace

std::string range_value(std::uint64_t first, std::optional<std::uint64_t> last) {
    return last ? fmt::format("bytes={}-{}", first, *last) : fmt::format("bytes={}-", first);
}

bool set_range(Request& request, std::uint64_t first, std::optional<std::uint64_t> last) {
    // Tested before the headers are touched, so a false return leaves the request unchanged.
    if (last && *last < first) return false;
    // Removes every Range header, whatever its case, so that exactly one remains after the push.
    std::erase_if(request.headers, [](const Header& h) { return text::iequals_ascii(h.name, "range"); });
    request.headers.push_back({"Range", range_value(first, last)});
    return true;
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
    const auto space = value.find(' ');
    if (space == std::string_view::npos || !text::iequals_ascii(value.substr(0, space), "bytes")) return std::nullopt;
    const std::string_view rest = value.substr(space + 1);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view range = rest.substr(0, slash), complete = rest.substr(slash + 1);

    ContentRange out;
    // A "*" leaves complete_length empty, which means the total is unknown, not zero.
    if (complete != "*") {
        out.complete_length = digits(complete);
        if (!out.complete_length) return std::nullopt;
    }
    if (range == "*") {
        if (!out.complete_length) return std::nullopt;
        out.unsatisfied = true;
        return out;
    }
    const auto dash = range.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto first = digits(range.substr(0, dash)), last = digits(range.substr(dash + 1));
    if (!first || !last || *last < *first) return std::nullopt;
    // last is the index of a byte, so it must stay below the total: "bytes 0-99/100" passes,
    // "bytes 0-100/100" does not.
    if (out.complete_length && *last >= *out.complete_length) return std::nullopt;
    out.first = *first;
    out.last = *last;
    return out;
}

std::expected<ContentRange, std::string> partial_content(const Response& response) {
    if (response.status != 206)
        return std::unexpected(fmt::format("status {} is not a partial response", response.status));
    const std::string* value = response.header("content-range");
    if (!value) return std::unexpected(std::string("partial response without Content-Range"));
    auto range = parse_content_range(*value);
    // The test for an empty optional must come first, since range-> needs a value.
    if (!range || range->unsatisfied)
        return std::unexpected(fmt::format("partial response with invalid Content-Range {:?}", *value));
    if (const std::string* length = response.header("content-length")) {
        const auto n = digits(*length);
        // Compared as numbers: "bytes 200-299/1000" holds 299 - 200 + 1 = 100 bytes, so
        // Content-Length must be 100. A length that is not plain digits fails as well.
        if (!n || *n != range->length())
            return std::unexpected(fmt::format("Content-Length {} does not match Content-Range {}", *length, *value));
    }
    return *range;
}

}  // namespace corvane::http
