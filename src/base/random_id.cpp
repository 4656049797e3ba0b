/*
 * Draws 16 random bytes, sets the UUID version and variant bits in them and prints them as hex.
 */
#include "base/random_id.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>
#include <openssl/rand.h>

namespace corvane {

std::expected<std::string, std::string> random_uuid_v4() {
    std::array<std::uint8_t, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
        return std::unexpected(std::string("secure random source failed"));
    // Only the high four bits are replaced: 0xAB becomes 0x4B, so the third group starts with 4.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    // The top two bits become 10: 0xFF becomes 0xBF, so the fourth group starts with 8, 9, a or b.
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return fmt::format(
        "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
        "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
        b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

}  // namespace corvane
