/*
 * Checks the UTF-8 helpers, trimming and percent-decoding, mostly on malformed or cut-off input.
 * The UTF-8 functions are tested against each other: the same byte strings go through sequence
 * reading, validity and lossy conversion, whose answers must agree. The code point test first
 * reads a sequence and then hands its length on, the order a caller needs.
 */
#include "base/text.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::text {
namespace {

TEST(Text, Utf8PrefixNeverSplitsACharacter) {
    const std::string euro = "\xE2\x82\xAC";  // 3 bytes
    EXPECT_EQ(utf8_prefix("abcdef", 3), "abc");
    EXPECT_EQ(utf8_prefix("ab", 3), "ab");
    // The limit of 4 falls inside the euro sign, which takes bytes 3 to 5, so the cut moves back
    // to 2.
    EXPECT_EQ(utf8_prefix("ab" + euro, 4), "ab");
    EXPECT_EQ(utf8_prefix("ab" + euro, 5), "ab" + euro);
    EXPECT_EQ(utf8_prefix(euro, 0), "");
}

TEST(Text, Utf8Validity) {
    EXPECT_TRUE(is_valid_utf8("plain \xE2\x82\xAC \xF0\x9F\x98\x80"));
    // In order: a byte that starts nothing, an overlong slash, a truncated character, the
    // surrogate U+D800, and U+110000, one above the highest code point.
    for (const char* bad : {"\xff", "\xC0\xAF", "\xE2\x82", "\xED\xA0\x80", "\xF4\x90\x80\x80"})
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
}

// Each broken sequence becomes one U+FFFD covering its longest well-formed
// prefix; the byte that breaks it starts the next sequence.
TEST(Text, Utf8SequenceAndLossyConversion) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string bytes;
        // Length and validity of the first sequence alone; `lossy` covers the whole string.
        std::size_t first_length;
        bool first_valid;
        std::string lossy;
    };
    // After E0 the second byte must be at least A0, so in E0 9F 80 the first sequence ends after
    // one byte, and 9F and 80 are then stray: three replacements. E2 82 is a good start that was
    // cut short, so both bytes share one.
    const std::vector<Case> cases = {
        {"ascii", "ok", 1, true, "ok"},
        {"two bytes", "\xC3\xA9", 2, true, "\xC3\xA9"},
        {"three bytes", "\xE2\x82\xAC", 3, true, "\xE2\x82\xAC"},
        {"four bytes, highest", "\xF4\x8F\xBF\xBF", 4, true, "\xF4\x8F\xBF\xBF"},
        {"invalid lead",
         "\xFF"
         "b",
         1, false, r + "b"},
        {"stray continuation", "\x80\x80", 1, false, r + r},
        {"overlong two bytes", "\xC0\xAF", 1, false, r + r},
        {"overlong three bytes", "\xE0\x9F\x80", 1, false, r + r + r},
        {"overlong four bytes", "\xF0\x8F\x80\x80", 1, false, r + r + r + r},
        {"surrogate", "\xED\xA0\x80", 1, false, r + r + r},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 1, false, r + r + r + r},
        {"lead above F4", "\xF5\x80", 1, false, r + r},
        {"truncated at the end", "\xE2\x82", 2, false, r},
        {"truncated four bytes", "\xF0\x9F\x98", 3, false, r},
        {"cut by ascii",
         "\xE2\x82"
         "a",
         2, false, r + "a"},
        {"cut by a new lead", "\xF0\x9F\xC3\xA9", 2, false, r + "\xC3\xA9"},
    };
    for (const auto& c : cases) {
        const auto seq = utf8_sequence(c.bytes);
        EXPECT_EQ(seq.length, c.first_length) << c.name;
        EXPECT_EQ(seq.valid, c.first_valid) << c.name;
        EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.name;
        // Conversion may change a text only if it is invalid, so an unchanged result and validity
        // must coincide.
        EXPECT_EQ(is_valid_utf8(c.bytes), c.lossy == c.bytes) << c.name;
        // Repeats each row between two letters: a broken sequence must not swallow the z after it.
        EXPECT_EQ(utf8_lossy("a" + c.bytes + "z"), "a" + c.lossy + "z") << c.name;
    }
    EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
    EXPECT_EQ(utf8_lossy("a\xFF"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(utf8_lossy("a\xE2\x82"), "a\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy(""), "");
}

TEST(Text, Utf8CodePoints) {
    for (const auto& [bytes, cp] : std::vector<std::pair<std::string, char32_t>>{{"A", U'A'},
                                                                                 {"\xC2\xA0", 0xA0},
                                                                                 {"\xE2\x82\xAC", 0x20AC},
                                                                                 {"\xF0\x9F\x98\x80", 0x1F600},
                                                                                 {"\xF4\x8F\xBF\xBF", 0x10FFFF}}) {
        const auto seq = utf8_sequence(bytes);
        // The code point is read only from a sequence known to be valid, with the length found for
        // it.
        ASSERT_TRUE(seq.valid) << bytes;
        EXPECT_EQ(utf8_code_point(bytes, seq.length), cp) << bytes;
    }
}

TEST(Text, TrimRemovesAsciiAndUnicodeSpaces) {
    EXPECT_EQ(trim(" \t\r\n x y \n"), "x y");
    // A no-break space in front and an ideographic space behind, of two and three bytes.
    EXPECT_EQ(trim("\xC2\xA0value\xE3\x80\x80"), "value");
    EXPECT_EQ(trim("   "), "");
    // A multibyte character that is no space stays whole, although some Unicode spaces begin with
    // the same byte E2.
    EXPECT_EQ(trim("\xE2\x82\xAC"), "\xE2\x82\xAC");
}


// An escape decodes to its byte whatever the case; a "%" that begins no
// escape, also at the very end, is kept rather than dropped or read past.
TEST(Text, PercentDecodeKeepsWhatIsNoEscape) {
    // In "%%41" the first percent sign is followed by "%4", which is not hex, so it stays and
    // reading resumes at the next character, where %41 gives A. The decoded zero byte needs an
    // explicit length to be compared.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"a%2Fb", "a/b"}, {"%2f%2F", "//"}, {"100%", "100%"}, {"%4", "%4"},
        {"%zz", "%zz"},   {"%%41", "%A"},   {"%00", std::string_view("\0", 1)}, {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(percent_decode(in), want) << in;
}
}  // namespace
}  // namespace corvane::text
