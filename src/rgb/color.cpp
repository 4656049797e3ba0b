/*
 * Parses a colour from exactly six hex digits in either case, red first, and reports anything else
 * as an invalid colour.
 */
#include "rgb/color.h"

#include <fmt/format.h>

namespace corvane::rgb {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

RgbResult<RgbColor> parse_rgb_color(std::string_view text) {
    int digits[6] = {};
    bool ok = text.size() == 6;
    // A wrong length skips the loop, so text[i] is not read past the end.
    for (std::size_t i = 0; ok && i < 6; ++i) {
        digits[i] = hex_value(text[i]);
        ok = digits[i] >= 0;
    }
    if (!ok) {
        return std::unexpected(RgbError::invalid_color(fmt::format("expected 6 hex digits without '#', got {}", text)));
    }
    // Joins two digits: "ff8000" gives 255, 128 and 0.
    const auto byte = [&](int i) { return static_cast<std::uint8_t>(digits[i] * 16 + digits[i + 1]); };
    return RgbColor{byte(0), byte(2), byte(4)};
}

}  // namespace corvane::rgb
