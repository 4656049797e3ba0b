/*
 * Tests the check that turns a signed token into a TransferGrant or refuses it, and the clock
 * functions that give the time in milliseconds. Tokens are built here from the inside out:
 * payload() writes the JSON, b64() encodes it, sign() computes the MAC over that encoded text, and
 * mint() joins both with a dot. The check is handed its key, node name and time as arguments, so
 * expiry is tested against fixed numbers and not the real clock. Accepted grants are compared by
 * their fields, whereas refusals must all give the same value and leave the log empty.
 */
#include "gateway/transfer_grant.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/digest.h"
#include "fixtures/log_capture.h"

namespace corvane::gateway {
namespace {

constexpr std::string_view kKey = "model-transfer-token-of-this-node";
// The name of the node that does the check. A grant's sourceNodeId has to equal it byte for byte,
// so "Worker-A" and "worker-a " are refused below.
constexpr std::string_view kSource = "worker-a";
// Milliseconds since the Unix epoch. Many JSON literals below carry 1750000000001, one past this
// value, so raising it would expire them: accepted rows would fail, and refused rows would no
// longer test what they name.
constexpr std::uint64_t kNow = 1'750'000'000'000;

// Both parts of a token use this form, the URL alphabet without padding. The padded and standard
// forms appear below as refused input.
std::string b64(std::string_view bytes) { return base64::encode(bytes, base64::Alphabet::Url, base64::Padding::Unpadded); }

// Signs the text exactly as given, so callers pass the encoded payload and not its JSON. The 32
// MAC bytes become 43 characters.
std::string sign(std::string_view payload_part, std::string_view key = kKey) {
    const auto mac = hmac_sha256(key, payload_part);
    return b64(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

// A token as the controller mints it: the payload JSON's text, Base64, signed.
std::string mint(std::string_view payload_json, std::string_view key = kKey) {
    // Kept in a variable so that the signed text and the sent text are the same string.
    const std::string payload_part = b64(payload_json);
    return payload_part + "." + sign(payload_part, key);
}

// Values are pasted between the quotes without escaping. A caller can therefore pass JSON escapes,
// as the row with " \\t\\n " does, but a bare quote would break the document. The default expiry
// lies one minute after kNow.
std::string payload(std::uint64_t expires_at = kNow + 60'000, std::string_view source = kSource,
                    std::string_view dest = "worker-b") {
    return R"({"sourceNodeId":")" + std::string(source) + R"(","destNodeId":")" + std::string(dest) +
           R"(","kind":"models","hfRepo":"org/name","revision":"abc123","expiresAt":)" + std::to_string(expires_at) +
           "}";
}

TEST(TransferGrant, AValidGrantDecodesWhole) {
    const auto grant = transfer_grant_check(mint(payload()), kKey, kSource, kNow);
    ASSERT_TRUE(grant.has_value());
    // Compares the whole struct, so a field that is lost or swapped with another shows up.
    EXPECT_EQ(*grant, (TransferGrant{.source_node_id = "worker-a",
                                     .dest_node_id = "worker-b",
                                     .kind = "models",
                                     .hf_repo = "org/name",
                                     .revision = "abc123",
                                     .expires_at = kNow + 60'000}));
}

// An absent key and an explicit null both come back as std::nullopt for hfRepo and revision.
// Unknown keys are skipped even when their values are nested, and the destination " b " passes
// because it isn't wholly blank. The largest expiry is 2^64 - 1, which needs an exact unsigned
// 64-bit read: as a double it would round up to 2^64.
TEST(TransferGrant, AcceptedShapes) {
    struct Case {
        const char* why;
        std::string json;
        std::optional<std::string> hf_repo;
        std::optional<std::string> revision;
    };
    const std::vector<Case> cases = {
        // The caller refuses these for model files; the check itself does not.
        {"no repository and revision", R"({"sourceNodeId":"worker-a","destNodeId":"b","kind":"models","expiresAt":1750000000001})",
         std::nullopt, std::nullopt},
        {"null repository and revision",
         R"({"sourceNodeId":"worker-a","destNodeId":"b","kind":"registry","hfRepo":null,"revision":null,"expiresAt":1750000000001})",
         std::nullopt, std::nullopt},
        {"unknown keys ignored",
         R"({"extra":[1,{"x":null}],"sourceNodeId":"worker-a","destNodeId":" b ","kind":"models","hfRepo":"o/n","nonce":"z","expiresAt":1750000000001})",
         "o/n", std::nullopt},
        {"the largest expiry",
         R"({"sourceNodeId":"worker-a","destNodeId":"b","kind":"models","expiresAt":18446744073709551615})",
         std::nullopt, std::nullopt},
        {"white space around the document",
         " \n{\"sourceNodeId\":\"worker-a\",\"destNodeId\":\"b\",\"kind\":\"models\",\"expiresAt\":1750000000001}\n ",
         std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto grant = transfer_grant_check(mint(c.json), kKey, kSource, kNow);
        // The grant is dereferenced next, so a refusal has to end the test here.
        ASSERT_TRUE(grant.has_value()) << c.why;
        EXPECT_EQ(grant->hf_repo, c.hf_repo) << c.why;
        EXPECT_EQ(grant->revision, c.revision) << c.why;
    }
}

// The rows take a token apart and spoil its shape, signature, encoding, JSON or fields. Wherever
// the payload is the subject, the spoiled text is signed again with kKey; otherwise the signature
// would fail first and the payload rule would go untested.
TEST(TransferGrant, EveryRefusalClass) {
    const std::string good = mint(payload());
    // A dot belongs to neither Base64 alphabet, so the first one found is the separator.
    const std::string good_payload = good.substr(0, good.find('.'));
    const std::string good_signature = good.substr(good.find('.') + 1);
    const auto mac = hmac_sha256(kKey, good_payload);
    // The raw MAC bytes, needed by rows that shorten, lengthen or flip a bit of the signature
    // before encoding it.
    const std::string mac_bytes(reinterpret_cast<const char*>(mac.data()), mac.size());
    // Starts with the quote that closes a string the row left open. The hfRepo and revision rows
    // drop its last character, the closing brace, to append one more key.
    const std::string tail = R"(","destNodeId":"b","kind":"models","expiresAt":1750000000001})";
    struct Case {
        const char* why;
        std::string token;
    };
    const std::vector<Case> cases = {
        // Shape of the token.
        {"empty", ""},
        {"no dot", good_payload + good_signature},
        {"three parts", good + ".x"},
        {"three parts, empty third", good + "."},
        {"two dots in a row", good_payload + ".." + good_signature},
        {"only a dot", "."},
        {"empty payload part", "." + sign("")},
        // Signature part.
        {"signature of 31 bytes", good_payload + "." + b64(mac_bytes.substr(0, 31))},
        {"signature of 33 bytes, first 32 right", good_payload + "." + b64(mac_bytes + "x")},
        {"signature padded", good_payload + "." + good_signature + "="},
        {"signature in the standard alphabet", [] {
             // A grant whose signature text uses a symbol the alphabets differ in.
             for (std::string dest = "b";; dest += "b") {
                 // Each pass lengthens the destination and so changes the MAC. A MAC has a "+" or
                 // "/" in its standard form about three times in four, so few passes are needed.
                 const std::string part = b64(payload(kNow + 60'000, kSource, dest));
                 const auto m = hmac_sha256(kKey, part);
                 const std::string bytes(reinterpret_cast<const char*>(m.data()), m.size());
                 const std::string standard =
                     base64::encode(bytes, base64::Alphabet::Standard, base64::Padding::Unpadded);
                 // The two texts stand for the same 32 bytes, which leaves the alphabet as the
                 // only fault.
                 if (standard != b64(bytes)) return part + "." + standard;
             }
         }()},
        {"signature with white space", good_payload + ". " + good_signature},
        {"signature under another key", good_payload + "." + sign(good_payload, "another-key")},
        {"signature over the decoded JSON", good_payload + "." + sign(payload())},
        {"one bit of the signature flipped",
         good_payload + "." + b64(std::string(1, static_cast<char>(mac_bytes[0] ^ 1)) + mac_bytes.substr(1))},
        // Payload part, signed as it stands so that only the payload is at fault.
        {"payload padded", [] {
             // This nine-letter destination makes the JSON 134 bytes, two over a multiple of
             // three, so a single "=" is exactly the padding Base64 would add. The default
             // destination gives 133 bytes and would need two.
             const std::string part = b64(payload(kNow + 60'000, kSource, "worker-bb")) + "=";
             return part + "." + sign(part);
         }()},
        {"payload with a character outside the alphabet", [] {
             // The 133 bytes encode to 178 characters. One more makes 179, a length that unpadded
             // Base64 allows, so the symbol is at fault and not the length.
             const std::string part = b64(payload()) + "+";
             return part + "." + sign(part);
         }()},
        {"payload with non-zero unused bits", [] {
             // A payload whose length leaves unused bits in the last symbol;
             // "B" and "C" both set one of them.
             for (std::string dest = "b";; dest += "b") {
                 std::string part = b64(payload(kNow + 60'000, kSource, dest));
                 // A length divisible by four leaves no spare bits. Destination "b" gives 126
                 // bytes and 168 characters, so it is skipped; "bb" gives 127 bytes and 170
                 // characters, whose last symbol has four unused bits.
                 if (part.size() % 4 == 0) continue;
                 part.back() = part.back() == 'B' ? 'C' : 'B';
                 return part + "." + sign(part);
             }
         }()},
        {"payload not JSON", mint("not json")},
        {"payload truncated JSON", mint(payload().substr(0, 40))},
        {"payload with trailing text", mint(payload() + "x")},
        {"payload an array", mint(R"(["worker-a","b","models",null,null,1750000000001])")},
        {"payload a string", mint(R"("worker-a")")},
        {"payload not UTF-8", mint("{\"sourceNodeId\":\"worker-a\xff" + tail)},
        {"payload a repeated key", mint(R"({"sourceNodeId":"worker-a","sourceNodeId":"worker-a)" + tail)},
        // Required keys.
        {"no sourceNodeId", mint(R"({"destNodeId":"b","kind":"models","expiresAt":1750000000001})")},
        {"no destNodeId", mint(R"({"sourceNodeId":"worker-a","kind":"models","expiresAt":1750000000001})")},
        {"no kind", mint(R"({"sourceNodeId":"worker-a","destNodeId":"b","expiresAt":1750000000001})")},
        {"no expiresAt", mint(R"({"sourceNodeId":"worker-a","destNodeId":"b","kind":"models"})")},
        // Types.
        {"sourceNodeId null", mint(R"({"sourceNodeId":null,"destNodeId":"b","kind":"models","expiresAt":1750000000001})")},
        {"kind a number", mint(R"({"sourceNodeId":"worker-a","destNodeId":"b","kind":1,"expiresAt":1750000000001})")},
        {"destNodeId an array", mint(R"({"sourceNodeId":"worker-a","destNodeId":["b"],"kind":"models","expiresAt":1750000000001})")},
        {"hfRepo a number", mint(R"({"sourceNodeId":"worker-a)" + tail.substr(0, tail.size() - 1) + R"(,"hfRepo":7})")},
        {"revision a boolean", mint(R"({"sourceNodeId":"worker-a)" + tail.substr(0, tail.size() - 1) + R"(,"revision":true})")},
        {"expiresAt a string", mint(R"({"sourceNodeId":"worker-a","destNodeId":"b","kind":"models","expiresAt":"1750000000001"})")},
        {"expiresAt a fraction", mint(R"({"sourceNodeId":"worker-a","destNodeId":"b","kind":"models","expiresAt":1750000000001.0})")},
        {"expiresAt an exponent", mint(R"({"sourceNodeId":"worker-a","destNodeId":"b","kind":"models","expiresAt":2e12})")},
        {"expiresAt negative", mint(R"({"sourceNodeId":"worker-a","destNodeId":"b","kind":"models","expiresAt":-1})")},
        {"expiresAt above 64 bits", mint(R"({"sourceNodeId":"worker-a","destNodeId":"b","kind":"models","expiresAt":18446744073709551616})")},
        {"expiresAt null", mint(R"({"sourceNodeId":"worker-a","destNodeId":"b","kind":"models","expiresAt":null})")},
        // Fields.
        {"another node's sourceNodeId", mint(payload(kNow + 60'000, "worker-z"))},
        {"sourceNodeId differing in case", mint(payload(kNow + 60'000, "Worker-A"))},
        {"sourceNodeId with a blank", mint(payload(kNow + 60'000, "worker-a "))},
        {"destNodeId empty", mint(payload(kNow + 60'000, kSource, ""))},
        {"destNodeId blank", mint(payload(kNow + 60'000, kSource, " \\t\\n "))},
        {"destNodeId Unicode blanks", mint(payload(kNow + 60'000, kSource, "\u00a0\u3000"))},
        {"expired at this millisecond", mint(payload(kNow))},
        {"expired before", mint(payload(kNow - 1))},
        {"expiry zero", mint(payload(0))},
    };
    // Set up before the loop, so that one capture covers every refusal.
    test::LogCapture log;
    for (const auto& c : cases) {
        // The error is one fixed value, so a caller can't learn from it which rule failed; c.why
        // names the row instead.
        EXPECT_EQ(transfer_grant_check(c.token, kKey, kSource, kNow), std::unexpected(TransferGrantRefused{})) << c.why;
    }
    EXPECT_EQ(log.take(), "") << "a refusal is never logged";
}

// A grant holds only while the time is strictly below expiresAt. With an expiry of kNow + 1 it
// passes at kNow and is refused one millisecond later.
TEST(TransferGrant, ExpiryHasNoTolerance) {
    const std::string token = mint(payload(kNow + 1));
    EXPECT_TRUE(transfer_grant_check(token, kKey, kSource, kNow).has_value());
    EXPECT_FALSE(transfer_grant_check(token, kKey, kSource, kNow + 1).has_value());
}

// HMAC-SHA256 first hashes a key longer than its 64-byte block. The 100-byte key is thus replaced
// by its 32-byte digest, and either one verifies what the other signed.
TEST(TransferGrant, ALongKeyAndItsDigestSignAlike) {
    const std::string long_key(100, 'q');
    const auto digest = [&] {
        Sha256 h;
        h.update(long_key);
        const auto d = h.finish();
        // The length is passed because a digest may contain zero bytes, which would cut a string
        // built from a bare pointer.
        return std::string(reinterpret_cast<const char*>(d.data()), d.size());
    }();
    EXPECT_TRUE(transfer_grant_check(mint(payload(), digest), long_key, kSource, kNow).has_value());
    EXPECT_TRUE(transfer_grant_check(mint(payload(), long_key), digest, kSource, kNow).has_value());
    EXPECT_EQ(mint(payload(), long_key), mint(payload(), digest));
    // An empty key is a key like any other.
    EXPECT_TRUE(transfer_grant_check(mint(payload(), ""), "", kSource, kNow).has_value());
    EXPECT_FALSE(transfer_grant_check(mint(payload(), ""), kKey, kSource, kNow).has_value());
}

// The result is unsigned, so a time before the epoch is held at 0; a plain conversion of -1 would
// wrap to 18446744073709551615.
TEST(TransferGrant, TheClockReadsWholeMillisecondsAndNothingBeforeTheEpoch) {
    using namespace std::chrono;
    const system_clock::time_point epoch{};
    EXPECT_EQ(unix_ms_at(epoch), 0u);
    EXPECT_EQ(unix_ms_at(epoch - milliseconds(1)), 0u);
    EXPECT_EQ(unix_ms_at(epoch - hours(24 * 365)), 0u);
    // The 999,999 microseconds hold 999 whole milliseconds and the rest is dropped. Rounding would
    // give 1'750'000'001'000 instead.
    EXPECT_EQ(unix_ms_at(epoch + seconds(1'750'000'000) + microseconds(999'999)), 1'750'000'000'999u);
    EXPECT_EQ(unix_ms_at(epoch + microseconds(999)), 0u);
    // Read before now_unix_ms(), so the second value can't be smaller unless the system clock is
    // set back. Both may fall in the same millisecond, hence the comparison that allows equality.
    const auto before = unix_ms_at(system_clock::now());
    const auto now = now_unix_ms();
    EXPECT_GE(now, before);
    // Catches a wrong unit: the same time counted in seconds would be a thousand times smaller and
    // fall far below this bound.
    EXPECT_GT(now, 1'600'000'000'000u);
}

}  // namespace
}  // namespace corvane::gateway
