/*
 * Checks that base64 encoding and decoding are exact inverses for both alphabets, with and without
 * padding. A table of short texts is run in both directions, a second table lists texts the
 * decoder must refuse, and a long buffer goes through all four forms. Together they pin a strict
 * decoder: for each form, bytes have a single accepted text, so stray characters, wrong padding
 * and nonzero leftover bits are errors and not tolerated variants.
 */
#include "base/base64.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::base64 {
namespace {

// Pairs the two settings that encode and decode take, so a row can name its form in one word.
struct Form {
    Alphabet alphabet;
    Padding padding;
};
constexpr Form kStandard{Alphabet::Standard, Padding::Padded};
constexpr Form kStandardUnpadded{Alphabet::Standard, Padding::Unpadded};
constexpr Form kUrl{Alphabet::Url, Padding::Padded};
constexpr Form kUrlUnpadded{Alphabet::Url, Padding::Unpadded};

TEST(Base64, CanonicalTextsRoundTrip) {
    struct Case {
        std::string bytes;
        Form form;
        std::string text;
    };
    // Bytes FB FF split into the six-bit values 62, 63 and 60, the last filled up with two zero
    // bits, giving "+/8" or "-_8". FB EF BE is 62 four times, hence "----". The zero bytes need an
    // explicit length, since a plain literal would end at the first one.
    const std::vector<Case> cases = {
        // RFC 4648's vectors.
        {"", kStandard, ""},
        {"f", kStandard, "Zg=="},
        {"fo", kStandard, "Zm8="},
        {"foo", kStandard, "Zm9v"},
        {"foob", kStandard, "Zm9vYg=="},
        {"fooba", kStandard, "Zm9vYmE="},
        {"foobar", kStandard, "Zm9vYmFy"},
        {"f", kStandardUnpadded, "Zg"},
        {"fo", kStandardUnpadded, "Zm8"},
        // The two symbols the alphabets differ in.
        {"\xFB\xFF", kStandard, "+/8="},
        {"\xFB\xFF", kUrl, "-_8="},
        {"\xFB\xFF", kUrlUnpadded, "-_8"},
        {"\xFB\xEF\xBE", kUrlUnpadded, "----"},
        {std::string("\0\0", 2), kUrlUnpadded, "AAA"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode(c.bytes, c.form.alphabet, c.form.padding), c.text) << c.text;
        // The empty text decodes to an empty string, which is a success and distinct from a
        // refusal.
        EXPECT_EQ(decode(c.text, c.form.alphabet, c.form.padding), c.bytes) << c.text;
    }
}

TEST(Base64, NonCanonicalTextsAreRefused) {
    struct Case {
        const char* why;
        std::string text;
        Form form;
    };
    // "Zg" carries 12 bits for one byte, so the last four must be zero; h is one above g and sets
    // the lowest of them. A single leftover symbol has six bits and cannot fill a byte. The NUL
    // and high-byte rows are four characters long, so their length gives no reason to refuse them.
    const std::vector<Case> cases = {
        // Padding.
        {"padding missing", "Zg", kStandard},
        {"padding short", "Zg=", kStandard},
        {"padding too long", "Zg===", kStandard},
        {"only padding", "====", kStandard},
        {"three pads", "Z===", kStandard},
        {"padding inside", "Zg==Zm8=", kStandard},
        {"pad where a symbol belongs", "Zm=v", kStandard},
        {"padding when none is wanted", "Zg==", kUrlUnpadded},
        {"one symbol left over", "Zm9vY", kStandardUnpadded},
        // Unused bits of the last symbol.
        {"bits after one byte", "Zh==", kStandard},
        {"bits after two bytes", "Zm9=", kStandard},
        {"bits after one byte, unpadded", "Zh", kUrlUnpadded},
        // Characters.
        {"leading space", " Zg=", kStandard},
        {"trailing newline", "Zm9v\n", kStandardUnpadded},
        {"space inside", "Zm 9v", kStandardUnpadded},
        {"url symbols in standard", "-_8=", kStandard},
        {"standard symbols in url", "+/8=", kUrl},
        {"dash after the text", "Zm9v-", kStandardUnpadded},
        {"NUL", std::string("Zm9\0", 4), kStandard},
        {"high byte", "Zm9\xC3", kStandard},
    };
    for (const auto& c : cases) EXPECT_FALSE(decode(c.text, c.form.alphabet, c.form.padding)) << c.why;
}

// Long enough to cross the block size of both directions.
TEST(Base64, LongInputsRoundTripInEveryForm) {
    // 200,003 leaves a remainder of 2 when divided by 3, so the padded forms really end in "=",
    // which the check for it below needs.
    std::string bytes(200'003, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
    for (const Form form : {kStandard, kStandardUnpadded, kUrl, kUrlUnpadded}) {
        const std::string text = encode(bytes, form.alphabet, form.padding);
        // Padded, each started group of three bytes takes four symbols: 266,672 here. Unpadded,
        // the bits are rounded up to whole symbols: 266,671.
        EXPECT_EQ(text.size(),
                  form.padding == Padding::Padded ? (bytes.size() + 2) / 3 * 4 : (bytes.size() * 4 + 2) / 3);
        EXPECT_EQ(text.find_first_of(form.alphabet == Alphabet::Url ? "+/" : "-_"), std::string::npos);
        EXPECT_EQ(text.find('=') != std::string::npos, form.padding == Padding::Padded);
        EXPECT_EQ(decode(text, form.alphabet, form.padding), bytes);
    }
}

}  // namespace
}  // namespace corvane::base64
