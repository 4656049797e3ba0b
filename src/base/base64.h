// Base64 (RFC 4648) in both alphabets, over OpenSSL's block coder. Decoding
// is strict where OpenSSL is lenient (it skips white space, reads "=" inside
// the text as zero bits and stops at "-"): only the alphabet's characters,
// padding exactly as asked, and zero unused bits in the last symbol, so every
// byte string has one accepted text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::base64 {

enum class Alphabet : std::uint8_t {
    Standard,  // "+" and "/"
    Url,       // "-" and "_"
};

enum class Padding : std::uint8_t {
    Padded,    // "=" up to a multiple of 4 characters
    Unpadded,  // never "="
};

std::string encode(std::string_view bytes, Alphabet alphabet = Alphabet::Standard, Padding padding = Padding::Padded);
inline std::string encode(std::span<const std::uint8_t> bytes, Alphabet alphabet = Alphabet::Standard,
                          Padding padding = Padding::Padded) {
    return encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), alphabet, padding);
}

// The bytes of a canonical text; none for anything else.
std::optional<std::string> decode(std::string_view text, Alphabet alphabet = Alphabet::Standard,
                                  Padding padding = Padding::Padded);

}  // namespace corvane::base64
