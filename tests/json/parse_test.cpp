/*
 * Checks the JSON parser itself: which texts it rejects and with what message and position, which
 * values it builds, and what a document remembers about its source. Rejected texts go through both
 * `parse` and `parse_document`, which must agree on the error. Accepted values are compared
 * through `to_compact`, so those tests also depend on the writer. The last tests look up spans and
 * key occurrences by the values inside a parsed document.
 */
#include "json/parse.h"

#include <gtest/gtest.h>

#include <string>

#include "json/write.h"

namespace corvane::json {
namespace {

// Shared by the failing and the succeeding suites, which is why `expected` has two meanings.
// `text` is a `std::string` so that the depth cases can build their input from a repeat count.
struct ParseCase {
  const char* name;
  std::string text;
  std::string expected;  // compact form of the parsed value, or the rendered error

  friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
};
}  // namespace

// Has to be outside the unnamed namespace: argument-dependent lookup searches the namespace of
// `Position` and does not follow the implicit using-directive into an unnamed one, so GoogleTest
// would miss it there.
void PrintTo(const Position& p, std::ostream* os) { *os << p.line << ':' << p.column; }

namespace {

class ParseErrors : public testing::TestWithParam<ParseCase> {};

// If parsing unexpectedly succeeds, the failure message shows the value that was built. The second
// half compares whole errors, so the two entry points cannot drift apart in message or position.
TEST_P(ParseErrors, MessageAndPositionMatchSerdeJson) {
  const auto& c = GetParam();
  auto v = parse(c.text);
  ASSERT_FALSE(v) << to_compact(*v);
  EXPECT_EQ(v.error().to_string(), c.expected);
  auto doc = parse_document(c.text);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error(), v.error());
}

// Input that ends too early is reported at the last byte read, with column 0 if the line has none.
// The message depends on what was open: after `[1` the list is unfinished, but after `[1,` a value
// is due. In `hex_escape` the closing quote falls within the four bytes that the escape needs, so
// the text runs out at column 6 and the quote does not end the string.
INSTANTIATE_TEST_SUITE_P(
    Truncated, ParseErrors,
    testing::Values(ParseCase{"empty", "", "EOF while parsing a value at line 1 column 0"},
                    ParseCase{"blank", " \n ", "EOF while parsing a value at line 2 column 1"},
                    ParseCase{"open_list", "[", "EOF while parsing a list at line 1 column 1"},
                    ParseCase{"list_after_item", "[1", "EOF while parsing a list at line 1 column 2"},
                    ParseCase{"list_after_comma", "[1,", "EOF while parsing a value at line 1 column 3"},
                    ParseCase{"open_object", "{", "EOF while parsing an object at line 1 column 1"},
                    ParseCase{"after_key", "{\"a\"", "EOF while parsing an object at line 1 column 4"},
                    ParseCase{"after_colon", "{\"a\":", "EOF while parsing a value at line 1 column 5"},
                    ParseCase{"after_member", "{\"a\":1", "EOF while parsing an object at line 1 column 6"},
                    ParseCase{"string", "\"abc", "EOF while parsing a string at line 1 column 4"},
                    ParseCase{"escape", "\"\\", "EOF while parsing a string at line 1 column 2"},
                    ParseCase{"hex_escape", "\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
                    ParseCase{"ident", "tru", "EOF while parsing a value at line 1 column 3"},
                    ParseCase{"minus", "-", "EOF while parsing a value at line 1 column 1"},
                    ParseCase{"fraction", "1.", "EOF while parsing a value at line 1 column 2"},
                    ParseCase{"exponent", "1e+", "EOF while parsing a value at line 1 column 3"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Syntax, ParseErrors,
    testing::Values(
        ParseCase{"bad_ident", "trux", "expected ident at line 1 column 4"},
        ParseCase{"list_separator", "[1 2]", "expected `,` or `]` at line 1 column 4"},
        ParseCase{"object_separator", "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        ParseCase{"colon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
        ParseCase{"key_not_string", "{1:2}", "key must be a string at line 1 column 2"},
        ParseCase{"list_trailing_comma", "[1,]", "trailing comma at line 1 column 4"},
        ParseCase{"object_trailing_comma", "{\"a\":1,}", "trailing comma at line 1 column 8"},
        ParseCase{"trailing_comma_next_line", "[\n1,\n]", "trailing comma at line 3 column 1"},
        ParseCase{"leading_comma", "[,1]", "expected value at line 1 column 2"},
        ParseCase{"plus", "+1", "expected value at line 1 column 1"},
        ParseCase{"leading_zero", "01", "invalid number at line 1 column 2"},
        ParseCase{"minus_letter", "[-x]", "invalid number at line 1 column 3"},
        ParseCase{"fraction_letter", "1.x", "invalid number at line 1 column 3"},
        ParseCase{"exponent_letter", "1e+x", "invalid number at line 1 column 4"},
        ParseCase{"overflow", "[1e400]", "number out of range at line 1 column 6"},
        ParseCase{"exponent_beyond_i32", "1e99999999999", "number out of range at line 1 column 12"},
        ParseCase{"bad_escape", "\"\\x\"", "invalid escape at line 1 column 3"},
        ParseCase{"bad_hex", "\"\\u12g4\"", "invalid escape at line 1 column 6"},
        ParseCase{"trailing_surrogate_alone", "\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        ParseCase{"leading_surrogate_unpaired", "\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
        ParseCase{"leading_surrogate_bad_pair", "\"\\ud800\\u0041\"",
                  "lone leading surrogate in hex escape at line 1 column 13"},
        ParseCase{"control_character", "\"a\x01\"",
                  "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        ParseCase{"raw_newline_in_string", "\"a\nb\"",
                  "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        ParseCase{"invalid_utf8", "\"\xff\"", "invalid unicode code point at line 1 column 3"},
        ParseCase{"encoded_surrogate", "\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
        ParseCase{"trailing_value", "1 2", "trailing characters at line 1 column 3"},
        ParseCase{"trailing_after_object", "{}x", "trailing characters at line 1 column 3"},
        ParseCase{"too_deep", std::string(128, '['), "recursion limit exceeded at line 1 column 128"}),
    [](const auto& info) { return std::string(info.param.name); });

class ParseValues : public testing::TestWithParam<ParseCase> {};

// Comparing the written form checks number kind and member order at once: a float is written with
// a decimal point or an exponent, so `5.0` read as an integer would come out as `5`.
TEST_P(ParseValues, KeepsSerdeJsonNumberKindsAndOrder) {
  const auto& c = GetParam();
  auto v = parse(c.text);
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(to_compact(*v), c.expected);
}

// Integers stay exact from the i64 minimum to the u64 maximum; one step beyond either end turns
// the number into a float. `-0` becomes a float because an integer cannot hold its sign. A value
// too small to represent becomes a zero that keeps its sign, whereas one too large is an error in
// the table above. `0e99999999999` is accepted despite its huge exponent, since its digits are
// zero.
INSTANTIATE_TEST_SUITE_P(
    Numbers, ParseValues,
    testing::Values(ParseCase{"integer", "5", "5"}, ParseCase{"float_fraction", "5.0", "5.0"},
                    ParseCase{"float_exponent", "5e0", "5.0"}, ParseCase{"negative_zero_is_float", "-0", "-0.0"},
                    ParseCase{"i64_max", "9223372036854775807", "9223372036854775807"},
                    ParseCase{"u64", "18446744073709551615", "18446744073709551615"},
                    ParseCase{"beyond_u64_is_float", "18446744073709551616", "1.8446744073709552e19"},
                    ParseCase{"i64_min", "-9223372036854775808", "-9223372036854775808"},
                    ParseCase{"below_i64_is_float", "-9223372036854775809", "-9.223372036854776e18"},
                    ParseCase{"underflow_is_zero", "[1e-400,-1e-400,1e-99999999999,0e99999999999]",
                              "[0.0,-0.0,0.0,0.0]"},
                    ParseCase{"subnormal", "5e-324", "5e-324"}, ParseCase{"upper_exponent", "1E+2", "100.0"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Structure, ParseValues,
    testing::Values(ParseCase{"document_order", R"({"z":1,"a":2,"m":3})", R"({"z":1,"a":2,"m":3})"},
                    ParseCase{"repeat_keeps_first_position_last_value", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
                    ParseCase{"escapes", R"(["\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"])",
                              "[\"\\\"\\\\/\\b\\f\\n\\r\\t\xc3\xa9\xf0\x9f\x98\x80\"]"},
                    ParseCase{"white_space", " \t\r\n[ true , false , null ] \n", "[true,false,null]"},
                    ParseCase{"deepest_accepted", std::string(127, '[') + std::string(127, ']'),
                              std::string(127, '[') + std::string(127, ']')}),
    [](const auto& info) { return std::string(info.param.name); });

// Uses a text with a repeated key, a nested object and several lines, so that live values, a
// replaced value and line counting are all covered by one document.
TEST(ParseDocument, RecordsSpansAndKeyOccurrences) {
  const std::string text = "{\n  \"a\": [1, 22],\n  \"b\": {\"c\": true},\n  \"a\": \"x\"\n}";
  auto doc = parse_document(text);
  ASSERT_TRUE(doc) << doc.error().to_string();
  const auto& src = doc->source();
  const auto& root = doc->root();

  // `keys` lists three occurrences although the object itself has only two members.
  auto keys = src.keys(root);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].key, "a");
  EXPECT_EQ(keys[1].key, "b");
  EXPECT_EQ(keys[2].key, "a");
  EXPECT_EQ(to_compact(*keys[0].value), "[1,22]");
  // Pointer equality shows that the last occurrence refers to the live member in the tree, not to
  // a copy. The first occurrence refers to the replaced list, which the document still keeps.
  EXPECT_EQ(keys[2].value, &root.at("a"));
  EXPECT_EQ(src.position(keys[2].key_end), (Position{4, 5}));
  EXPECT_EQ(src.duplicated_keys(root), std::vector<std::string_view>{"a"});

  // Positions name the byte before the offset: a value's begin reports the
  // column of the byte before it, its end the column of its last byte.
  // The replaced value keeps its own positions, down to its elements.
  const auto& first_a = keys[0].value->get_array();
  ASSERT_NE(src.span(first_a[1]), nullptr);
  EXPECT_EQ(src.position(src.span(first_a[1])->end), (Position{2, 13}));

  const auto& c = root.at("b").at("c");
  ASSERT_NE(src.span(c), nullptr);
  // In `  "b": {"c": true},` the word `true` fills columns 14 to 17. Its begin therefore reports
  // 13, the space before it, and its end reports 17.
  EXPECT_EQ(src.position(src.span(c)->begin), (Position{3, 13}));
  EXPECT_EQ(src.position(src.span(c)->end), (Position{3, 17}));
  EXPECT_EQ(src.position(src.span(root)->end), (Position{5, 1}));

  // Moving the document keeps the map valid.
  Document moved = std::move(*doc);
  // Queried through `moved` only, because `src` and `root` were taken from the document that has
  // just been moved from.
  EXPECT_NE(moved.source().span(moved.root().at("b")), nullptr);
}

// An array that grows while being parsed may move its elements in memory. With 200 objects, spans
// recorded for earlier elements would be lost if they were not carried along, and so would those
// of the values nested inside.
TEST(ParseDocument, GrowingContainersKeepEveryElementsSpan) {
  std::string text = "[";
  for (int i = 0; i < 200; ++i) text += (i ? ",{\"k\":" : "{\"k\":") + std::to_string(i) + "}";
  text += "]";
  auto doc = parse_document(text);
  ASSERT_TRUE(doc);
  const auto& arr = doc->root().get_array();
  // Iterates by reference so that the lookup gets the element stored in the document; a copy would
  // be a different object from the one whose span was recorded.
  for (const auto& item : arr) {
    ASSERT_NE(doc->source().span(item), nullptr);
    ASSERT_NE(doc->source().span(item.at("k")), nullptr);
    ASSERT_EQ(doc->source().keys(item).size(), 1u);
  }
}

}  // namespace
}  // namespace corvane::json
