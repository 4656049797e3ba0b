// How every decoder here reads UTF-8: one rule for the length and validity of
// a sequence, so validation, lossy conversion and code-point walks agree.
// Header-only because corvane_json, which links nothing of the core, needs it
// as well as base/text.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane::text {

// The sequence at the start of a non-empty text. When `valid`, its `length`
// bytes are one well-formed code point (no overlong form, no surrogate,
// nothing above U+10FFFF). Otherwise they are the broken sequence's longest
// well-formed prefix, at least one byte: what a lossy decoder replaces by one
// U+FFFD ("maximal subpart", as Unicode and Rust's from_utf8_lossy do).
struct Utf8Sequence {
    std::size_t length = 1;
    bool valid = false;
};

constexpr Utf8Sequence utf8_sequence(std::string_view s) noexcept {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return {1, true};
    std::size_t need = 0;
    // The range of the second byte; later ones are always 80..BF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;  // overlong below U+0800
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;  // overlong below U+10000
        if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return {1, false};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (k >= s.size()) return {k, false};
        const auto b = static_cast<unsigned char>(s[k]);
        if (b < lo || b > hi) return {k, false};
        lo = 0x80;
        hi = 0xBF;
    }
    return {need + 1, true};
}

// The code point of a sequence utf8_sequence found valid.
constexpr char32_t utf8_code_point(std::string_view s, std::size_t length) noexcept {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (length == 1) return b0;
    char32_t cp = b0 & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
    return cp;
}

constexpr bool is_valid_utf8(std::string_view s) noexcept {
    while (!s.empty()) {
        const auto seq = utf8_sequence(s);
        if (!seq.valid) return false;
        s.remove_prefix(seq.length);
    }
    return true;
}

}  // namespace corvane::text
