// The colour of the RGB layer and its text form.
#pragma once

#include <cstdint>
#include <string_view>

#include "rgb/error.h"

namespace corvane::rgb {

struct RgbColor {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;

    // r | g<<8 | b<<16, as a colour travels when it is one number.
    constexpr std::uint32_t packed() const { return r | (std::uint32_t{g} << 8) | (std::uint32_t{b} << 16); }
    static constexpr RgbColor from_packed(std::uint32_t v) {
        return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16)};
    }
    friend constexpr bool operator==(const RgbColor&, const RgbColor&) = default;
};

inline constexpr RgbColor kBlack{0, 0, 0};

// Exactly six ASCII hexadecimal digits, "rrggbb" (no '#'); otherwise an
// `InvalidColor` error carrying the input unchanged.
RgbResult<RgbColor> parse_rgb_color(std::string_view text);

}  // namespace corvane::rgb
