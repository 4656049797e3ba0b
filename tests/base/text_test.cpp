#include "base/text.h"

#include <gtest/gtest.h>

namespace corvane::text {
namespace {

TEST(Text, Utf8PrefixNeverSplitsACharacter) {
    const std::string euro = "\xE2\x82\xAC";  // 3 bytes
    EXPECT_EQ(utf8_prefix("abcdef", 3), "abc");
    EXPECT_EQ(utf8_prefix("ab", 3), "ab");
    EXPECT_EQ(utf8_prefix("ab" + euro, 4), "ab");
    EXPECT_EQ(utf8_prefix("ab" + euro, 5), "ab" + euro);
    EXPECT_EQ(utf8_prefix(euro, 0), "");
}

TEST(Text, Utf8Validity) {
    EXPECT_TRUE(is_valid_utf8("plain \xE2\x82\xAC \xF0\x9F\x98\x80"));
    for (const char* bad : {"\xff", "\xC0\xAF", "\xE2\x82", "\xED\xA0\x80", "\xF4\x90\x80\x80"})
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
}

TEST(Text, TrimRemovesAsciiAndUnicodeSpaces) {
    EXPECT_EQ(trim(" \t\r\n x y \n"), "x y");
    EXPECT_EQ(trim("\xC2\xA0value\xE3\x80\x80"), "value");
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(trim("\xE2\x82\xAC"), "\xE2\x82\xAC");
}

}  // namespace
}  // namespace corvane::text
