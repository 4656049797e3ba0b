// Byte forms of the shared percentage scale that several chip families use.
#pragma once

#include <cstdint>

#include "rgb/controller.h"

namespace corvane::rgb {

// round(k * v / 100), v clamped to 100.
inline std::uint8_t scaled_byte(std::uint8_t v, std::int32_t k) {
    return static_cast<std::uint8_t>(scale_percent(v, 0, k, 100));
}
// round(k * (100 - v) / 100): chips that count a delay take a smaller value
// for a faster effect.
inline std::uint8_t inverse_scaled_byte(std::uint8_t v, std::int32_t k) {
    return static_cast<std::uint8_t>(scale_percent(v, 100 * k, -k, 100));
}
// The percentage itself, clamped to 100.
inline std::uint8_t percent_byte(std::uint8_t v) { return static_cast<std::uint8_t>(scale_percent(v, 0, 1, 1)); }

}  // namespace corvane::rgb
