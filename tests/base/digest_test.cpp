/*
 * Checks HMAC-SHA-256 against published answers and against its own rule for long keys. The first
 * test compares hex output for a table of keys and messages. The second computes a digest with the
 * incremental hash and uses it as a key, which shows where the 64-byte block size changes how the
 * key is treated.
 */
#include "base/digest.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane {
namespace {

std::string bytes_of(std::size_t n, char c) { return std::string(n, c); }

// Reads two digits at a time. A last unpaired digit would be dropped, and stoi throws when a pair
// does not start with a hex digit, so the input should be plain hex of even length.
std::string from_hex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

TEST(HmacSha256, MatchesTheKnownAnswers) {
    struct Case {
        const char* name;
        std::string key;
        std::string message;
        std::string mac;  // hex; test case 5 compares its 128-bit prefix
    };
    const std::vector<Case> cases = {
        // RFC 4231, test cases 1 to 7.
        {"1", bytes_of(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"2", "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"3", bytes_of(20, '\xaa'), bytes_of(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"4", from_hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), bytes_of(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"5", bytes_of(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
        {"6 (key above the block size)", bytes_of(131, '\xaa'),
         "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"7 (key and message above the block size)", bytes_of(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        // Empty key and message: OpenSSL must be given a usable pointer.
        {"empty", "", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
        // A key of exactly one block is used as it stands (openssl mac).
        {"64-byte key", bytes_of(64, 'k'), "m", "3b7a8d453e76edb519238a515105a57508d0f169f480ebeee120a9e7803289fa"},
    };
    for (const auto& c : cases) {
        const auto mac = hex_lower(hmac_sha256(c.key, c.message));
        // Cuts the computed value to the length of the expected one. For test case 5 that is 32
        // hex digits, or 128 bits; for the others it is all 64, so nothing goes unchecked.
        EXPECT_EQ(mac.substr(0, c.mac.size()), c.mac) << c.name;
    }
}

TEST(HmacSha256, AKeyAboveTheBlockSizeActsAsItsDigest) {
    // Starts at 65, the first length above the block size, so a limit that is off by one shows.
    for (const std::size_t length : {65u, 100u, 131u, 1000u}) {
        const std::string key = bytes_of(length, '\x5a');
        Sha256 h;
        h.update(key);
        const auto digest = h.finish();
        // The key must be the 32 raw digest bytes; their hex form would be a different key of 64
        // characters.
        const std::string digest_key(reinterpret_cast<const char*>(digest.data()), digest.size());
        EXPECT_EQ(hmac_sha256(key, "payload"), hmac_sha256(digest_key, "payload")) << length;
    }
    // At the block size the key is not hashed.
    const std::string block = bytes_of(64, '\x5a');
    // A new hasher with a single update and finish, as in the loop above.
    Sha256 h;
    h.update(block);
    const auto digest = h.finish();
    // Were a 64-byte key hashed as well, both sides would be equal, so the inequality pins the
    // limit from below.
    EXPECT_NE(hmac_sha256(block, "payload"),
              hmac_sha256(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()), "payload"));
}

}  // namespace
}  // namespace corvane
