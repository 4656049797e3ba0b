#include "base/base64.h"

#include <algorithm>
#include <cstddef>

#include <openssl/evp.h>

namespace corvane::base64 {

namespace {

// Whole 3-byte groups and 4-character quanta, so each block stays far below
// the int lengths OpenSSL takes.
constexpr std::size_t kEncodeBlock = 3 * 16 * 1024;
constexpr std::size_t kDecodeBlock = 4 * 16 * 1024;

// The value of a symbol of `alphabet`, or -1.
int symbol_value(char c, Alphabet alphabet) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == (alphabet == Alphabet::Url ? '-' : '+')) return 62;
    if (c == (alphabet == Alphabet::Url ? '_' : '/')) return 63;
    return -1;
}

}  // namespace

std::string encode(std::string_view bytes, Alphabet alphabet, Padding padding) {
    std::string out;
    // OpenSSL also writes a terminating NUL, cut off again below.
    out.resize((bytes.size() + 2) / 3 * 4 + 1);
    std::size_t written = 0;
    for (std::size_t at = 0; at < bytes.size(); at += kEncodeBlock) {
        const std::size_t n = std::min(kEncodeBlock, bytes.size() - at);
        written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                            reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                                            static_cast<int>(n)));
    }
    out.resize(written);
    if (alphabet == Alphabet::Url) {
        std::ranges::replace(out, '+', '-');
        std::ranges::replace(out, '/', '_');
    }
    if (padding == Padding::Unpadded) out.erase(out.find_last_not_of('=') + 1);
    return out;
}

std::optional<std::string> decode(std::string_view text, Alphabet alphabet, Padding padding) {
    std::size_t pad = 0;
    if (padding == Padding::Padded) {
        if (text.size() % 4 != 0) return std::nullopt;
        while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    } else if (text.size() % 4 == 1) {
        return std::nullopt;
    }
    const std::string_view symbols = text.substr(0, text.size() - pad);
    int last = 0;
    for (char c : symbols) {
        last = symbol_value(c, alphabet);
        if (last < 0) return std::nullopt;
    }
    // The symbols of the last quantum: 2 carry 12 bits for 8, 3 carry 18 for
    // 16; the bits left over must be zero.
    const std::size_t tail = symbols.size() % 4;
    if ((tail == 2 && (last & 0x0F) != 0) || (tail == 3 && (last & 0x03) != 0)) return std::nullopt;

    // OpenSSL reads only the standard alphabet, padded.
    std::string standard;
    std::string_view input = text;
    if (alphabet == Alphabet::Url || padding == Padding::Unpadded) {
        standard.assign(symbols);
        if (alphabet == Alphabet::Url) {
            std::ranges::replace(standard, '-', '+');
            std::ranges::replace(standard, '_', '/');
        }
        standard.append((4 - tail) % 4, '=');
        input = standard;
    }
    std::string out;
    out.resize(input.size() / 4 * 3);
    std::size_t decoded = 0;
    for (std::size_t at = 0; at < input.size(); at += kDecodeBlock) {
        const std::size_t n = std::min(kDecodeBlock, input.size() - at);
        const int got = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + decoded),
                                        reinterpret_cast<const unsigned char*>(input.data() + at), static_cast<int>(n));
        if (got < 0) return std::nullopt;
        decoded += static_cast<std::size_t>(got);
    }
    // The padding comes out as zero bytes.
    out.resize(decoded - (4 - tail) % 4);
    return out;
}

}  // namespace corvane::base64
