/*
 * Checks how JSON values are decoded into C++ structs, variant indexes and maps, and pins the
 * exact error text for each rejected input. Small decoders built from the library's readers are
 * run by a shared helper over tables of cases. The helper decodes each text twice, once from a
 * document that remembers positions and repeated keys and once from a plain value that has
 * neither, so the two expected messages in a case can differ. Separate tests cover successful
 * decoding, the wording used for unexpected values, and integer limits.
 */
#include "json/decode.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "json/parse.h"

namespace corvane::json {
namespace {

// Target of the record tests, with one member per kind of reader: string, optional u64, u16, bool,
// f64 and list. The initializers matter, because a field absent from the input keeps its default;
// the array test relies on this for `purge`.
struct Limits {
  std::string operation_id;
  std::optional<std::uint64_t> max_bytes;
  std::uint16_t max_connections = 0;
  bool purge = false;
  double ratio = 0;
  std::vector<std::string> tags;
};

// Decodes a `Limits` from either an object or an array. The order of the field table is part of
// the contract: it fixes which array slot feeds which member, and it is the order in which the
// unknown-field message lists the names. Adding or moving an entry changes the "6 elements" count
// or those lists in the expected texts below.
std::expected<Limits, Error> decode_limits(Input in) {
  Limits l;
  // Binds the element reader, so that the list has the same one-argument shape as `read_string`
  // and can be handed to `into`.
  auto tags = [](Input v) { return read_array(v, read_string); };
  // `read_record` returns an optional error, so a true result here means failure. `maxBytes` is
  // `positional`: an object may leave it out, but an array must still fill its slot, if only with
  // null.
  if (auto e = read_record(in, {.name = "Limits", .deny_unknown_fields = true, .positional = true},
                           {{"operationId", Presence::required, into(l.operation_id, read_string)},
                            {"maxBytes", Presence::positional, into_optional(l.max_bytes, read_u64)},
                            {"maxConnections", Presence::required, into(l.max_connections, read_u16)},
                            {"purge", Presence::optional, into(l.purge, read_bool)},
                            {"ratio", Presence::optional, into(l.ratio, read_f64)},
                            {"tags", Presence::optional, into(l.tags, tags)}})) {
    return std::unexpected(*e);
  }
  return l;
}

// The position in this array is the number stored in `Origin::kind`: 0 for `path`, 1 for `nfs`.
// Reordering it would send `decode_origin` into the wrong branch.
constexpr std::array<std::string_view, 2> kOriginKinds{"path", "nfs"};

// Flat holder for both variants. `kind` tells which strings were filled: `host_path` for 0, `host`
// and `export_path` for 1; the others stay empty.
struct Origin {
  std::size_t kind = 0;
  std::string host_path;
  std::string host;
  std::string export_path;
};

// Decodes an internally tagged variant in two passes over the same object: the first finds the tag
// wherever it stands, the second reads the fields that the chosen variant needs. Tag errors carry
// a position, field errors do not.
std::expected<Origin, Error> decode_origin(Input in) {
  Origin o;
  auto kind = read_tag(in, "SharedOrigin", "kind", kOriginKinds);
  if (!kind) return std::unexpected(kind.error());
  o.kind = *kind;
  // The tag has to be read from `in` before this point, since errors raised through `fields` lose
  // their line and column. Only the positions go: a repeated `hostPath` in a document is still
  // reported as a duplicate.
  Input fields = in.without_positions();
  std::optional<Error> e;
  if (o.kind == 0) {
    e = read_record(fields, {.name = "PathOrigin", .tag = "kind"},
                    {{"hostPath", Presence::required, into(o.host_path, read_string)}});
  } else {
    // Reached for kind 1 only, because `read_tag` has already turned any name outside
    // `kOriginKinds` into an error.
    e = read_record(fields, {.name = "NfsOrigin", .tag = "kind"},
                    {{"host", Presence::required, into(o.host, read_string)},
                     {"export", Presence::required, into(o.export_path, read_string)}});
  }
  if (e) return std::unexpected(*e);
  return o;
}

// One failing input with its two expected messages. They differ by more than the position suffix
// when the plain value has lost a repeated key or when the two forms report a problem in different
// words.
struct Case {
  const char* name;
  const char* text;
  const char* from_text;   // error decoding parse_document(text)
  const char* from_value;  // error decoding the plain parsed value; null when it decodes
};

// GoogleTest finds this through argument-dependent lookup and prints the case name in failure
// output; without it the struct would be dumped as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Runs one case through `decode` in both input forms. Decoding from the document must fail in
// every case, while the plain value may succeed. `Decode` can be any callable that takes an
// `Input` and returns a result with `error()`. The fatal assertions return from this function
// only, which is enough because each caller does nothing after it.
template <class Decode>
void check(const Case& c, Decode decode) {
  auto doc = parse_document(c.text);
  ASSERT_TRUE(doc) << doc.error().to_string();
  auto with_positions = decode(Input(*doc));
  ASSERT_FALSE(with_positions);
  EXPECT_EQ(with_positions.error().to_string(), c.from_text);

  // The plain value keeps just the last of several equal keys. For
  // `{"operationId":1,"operationId":"y",...}` the bad 1 is gone by now, so decoding succeeds where
  // the document form reports it.
  auto plain = parse(c.text);
  ASSERT_TRUE(plain);
  auto without = decode(Input(*plain));
  if (c.from_value == nullptr) {
    EXPECT_TRUE(without);
  } else {
    ASSERT_FALSE(without);
    EXPECT_EQ(without.error().to_string(), c.from_value);
    // Comparing the text alone would not show whether a position is stored but left unprinted, so
    // its absence is checked as well.
    EXPECT_FALSE(without.error().position());
  }
}

// Empty fixture that gives the object and array tables below a common suite, so both run through
// the same test body.
class RecordErrors : public testing::TestWithParam<Case> {};

TEST_P(RecordErrors, SerdeTextsWithPositionsOnlyFromText) { check(GetParam(), decode_limits); }

// The column depends on what is at fault. A scalar is reported at its last byte: in
// `out_of_range`, 70000 fills columns 37 to 41, giving 41. A container is reported at the byte
// before its opening bracket, so `["x"]` starting at column 16 gives 15. Unknown and duplicate
// keys point to the closing quote of the key, and a missing field to the closing brace. Members
// are checked in document order: `document_order_decides` stops at `bogus` before it meets the
// wrong type of `operationId` or notices that `maxConnections` is absent.
INSTANTIATE_TEST_SUITE_P(
    Object, RecordErrors,
    testing::Values(
        Case{"out_of_range", R"({"operationId":"x","maxConnections":70000})",
             "invalid value: integer `70000`, expected u16 at line 1 column 41",
             "invalid value: integer `70000`, expected u16"},
        Case{"negative_unsigned", R"({"operationId":"x","maxConnections":-1})",
             "invalid value: integer `-1`, expected u16 at line 1 column 38",
             "invalid value: integer `-1`, expected u16"},
        Case{"float_for_integer", R"({"operationId":"x","maxConnections":1.5})",
             "invalid type: floating point `1.5`, expected u16 at line 1 column 39",
             "invalid type: floating point `1.5`, expected u16"},
        Case{"huge_integer_is_float", R"({"operationId":"x","maxConnections":1,"maxBytes":18446744073709551616})",
             "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 69",
             "invalid type: floating point `18446744073709552000.0`, expected u64"},
        Case{"integer_for_string", R"({"operationId":5,"maxConnections":1})",
             "invalid type: integer `5`, expected a string at line 1 column 16",
             "invalid type: integer `5`, expected a string"},
        Case{"container_reported_at_its_start", R"({"operationId":["x"],"maxConnections":1})",
             "invalid type: sequence, expected a string at line 1 column 15",
             "invalid type: sequence, expected a string"},
        Case{"null_for_required", R"({"operationId":null,"maxConnections":1})",
             "invalid type: null, expected a string at line 1 column 19", "invalid type: null, expected a string"},
        Case{"string_for_flag", R"({"operationId":"x","maxConnections":1,"purge":"y\"es"})",
             "invalid type: string \"y\\\"es\", expected a boolean at line 1 column 53",
             "invalid type: string \"y\\\"es\", expected a boolean"},
        Case{"string_for_float", R"({"operationId":"x","maxConnections":1,"ratio":"1"})",
             "invalid type: string \"1\", expected f64 at line 1 column 49",
             "invalid type: string \"1\", expected f64"},
        Case{"element_of_list", R"({"operationId":"x","maxConnections":1,"tags":["a",true]})",
             "invalid type: boolean `true`, expected a string at line 1 column 54",
             "invalid type: boolean `true`, expected a string"},
        Case{"map_for_list", R"({"operationId":"x","maxConnections":1,"tags":{}})",
             "invalid type: map, expected a sequence at line 1 column 45", "invalid type: map, expected a sequence"},
        Case{"missing", R"({"maxConnections":1})", "missing field `operationId` at line 1 column 20",
             "missing field `operationId`"},
        Case{"duplicate", R"({"operationId":"x","operationId":"y","maxConnections":1})",
             "duplicate field `operationId` at line 1 column 32", nullptr},
        Case{"invalid_first_of_duplicates", R"({"operationId":1,"operationId":"y","maxConnections":1})",
             "invalid type: integer `1`, expected a string at line 1 column 16", nullptr},
        Case{"unknown", R"({"operationId":"x","bogus":1,"maxConnections":1})",
             "unknown field `bogus`, expected one of `operationId`, `maxBytes`, `maxConnections`, `purge`, `ratio`, "
             "`tags` at line 1 column 26",
             "unknown field `bogus`, expected one of `operationId`, `maxBytes`, `maxConnections`, `purge`, `ratio`, "
             "`tags`"},
        Case{"document_order_decides", R"({"bogus":1,"operationId":5})",
             "unknown field `bogus`, expected one of `operationId`, `maxBytes`, `maxConnections`, `purge`, `ratio`, "
             "`tags` at line 1 column 8",
             "unknown field `bogus`, expected one of `operationId`, `maxBytes`, `maxConnections`, `purge`, `ratio`, "
             "`tags`"},
        Case{"multi_line", "{\n  \"operationId\": 7,\n  \"maxConnections\": 1\n}",
             "invalid type: integer `7`, expected a string at line 2 column 18",
             "invalid type: integer `7`, expected a string"},
        Case{"not_a_record", R"("x")", "invalid type: string \"x\", expected struct Limits at line 1 column 3",
             "invalid type: string \"x\", expected struct Limits"}),
    [](const auto& info) { return std::string(info.param.name); });

// Array input is matched by slot. `["x"]` fails with length 1 because the `maxBytes` slot is
// needed even though an object may omit that key; `["x",null]` gets past it and fails at length 2
// for `maxConnections`. A short array is reported at its closing bracket. The seventh element of
// `too_many` is at column 25, where the document form speaks of trailing characters while the
// plain form counts the elements.
INSTANTIATE_TEST_SUITE_P(
    Array, RecordErrors,
    testing::Values(Case{"positional_slot_missing", R"(["x"])",
                         "invalid length 1, expected struct Limits with 6 elements at line 1 column 5",
                         "invalid length 1, expected struct Limits with 6 elements"},
                    Case{"required_slot_missing", R"(["x",null])",
                         "invalid length 2, expected struct Limits with 6 elements at line 1 column 10",
                         "invalid length 2, expected struct Limits with 6 elements"},
                    Case{"too_many", R"(["x",null,8,true,1.5,[],9])", "trailing characters at line 1 column 25",
                         "invalid length 7, expected fewer elements in array"},
                    Case{"element_type", R"(["x","big",8])",
                         "invalid type: string \"big\", expected u64 at line 1 column 10",
                         "invalid type: string \"big\", expected u64"}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers the accepted side of the record rules: object keys may come in any order, null leaves an
// optional member empty, and the integer 2 is accepted for the floating point `ratio`.
TEST(Record, DecodesBothFormsAndTreatsNullAsAbsentForOptionals) {
  auto obj = parse(R"({"ratio":2,"maxBytes":null,"maxConnections":8,"operationId":"op","tags":["a"]})");
  ASSERT_TRUE(obj);
  auto l = decode_limits(*obj);
  ASSERT_TRUE(l) << l.error().to_string();
  EXPECT_EQ(l->operation_id, "op");
  EXPECT_EQ(l->max_bytes, std::nullopt);
  EXPECT_EQ(l->max_connections, 8);
  EXPECT_EQ(l->ratio, 2.0);
  EXPECT_EQ(l->tags, std::vector<std::string>{"a"});

  // Three slots are enough, because the three fields after `maxConnections` are optional; `purge`
  // therefore keeps its default of false.
  auto arr = parse(R"(["op",5,8])");
  ASSERT_TRUE(arr);
  auto a = decode_limits(*arr);
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->max_bytes, 5u);
  EXPECT_FALSE(a->purge);
}

// The tail of the unknown-field message has separate wording for zero, one and two known fields;
// the "one of" list for longer tables is covered by the object cases above.
TEST(Record, UnknownFieldListForms) {
  auto v = parse(R"({"x":1})");
  ASSERT_TRUE(v);
  // Dereferences the returned error without checking it, so this helper fits only calls that must
  // fail. The accepted call at the end of the test goes to `read_record` directly for that reason.
  auto run = [&](std::initializer_list<Field> fields) {
    return read_record(*v, {.name = "R", .deny_unknown_fields = true}, fields)->to_string();
  };
  std::string s;
  EXPECT_EQ(run({}), "unknown field `x`, there are no fields");
  EXPECT_EQ(run({{"a", Presence::optional, into(s, read_string)}}), "unknown field `x`, expected `a`");
  EXPECT_EQ(run({{"a", Presence::optional, into(s, read_string)}, {"b", Presence::optional, into(s, read_string)}}),
            "unknown field `x`, expected `a` or `b`");
  // Without `deny_unknown_fields` the member `x` is skipped, and the absent optional `a` is no
  // error either, so the result is empty.
  EXPECT_FALSE(read_record(*v, {.name = "R"}, {{"a", Presence::optional, into(s, read_string)}}));
}

// A suite of its own, since a parameterized test body applies to all cases of its fixture and
// these need `decode_origin`.
class TaggedErrors : public testing::TestWithParam<Case> {};

TEST_P(TaggedErrors, TagAnywhereVariantFieldsWithoutPositions) { check(GetParam(), decode_origin); }

// Errors about the tag have positions in the document form: `"smb"` ends at column 29, and the
// second `"kind"` key ends at column 20. Once the variant is known, field errors have none, which
// is why both strings of `variant_missing_field` are the same. `variant_duplicate_field` shows
// that the repeated key is still noticed there, while the plain value has already merged it and
// decodes. The array starts at the first byte, so it is reported at column 0.
INSTANTIATE_TEST_SUITE_P(
    Origin, TaggedErrors,
    testing::Values(Case{"unknown_variant", R"({"hostPath":"/x","kind":"smb"})",
                         "unknown variant `smb`, expected `path` or `nfs` at line 1 column 29",
                         "unknown variant `smb`, expected `path` or `nfs`"},
                    Case{"missing_tag", R"({"hostPath":"/x"})", "missing field `kind` at line 1 column 17",
                         "missing field `kind`"},
                    Case{"tag_not_string", R"({"kind":1})",
                         "invalid type: integer `1`, expected variant identifier at line 1 column 9",
                         "invalid type: integer `1`, expected variant identifier"},
                    Case{"duplicate_tag", R"({"kind":"nfs","kind":"path","hostPath":"a"})",
                         "duplicate field `kind` at line 1 column 20", nullptr},
                    Case{"variant_missing_field", R"({"host":"h","kind":"nfs"})", "missing field `export`",
                         "missing field `export`"},
                    Case{"variant_duplicate_field", R"({"kind":"path","hostPath":"a","hostPath":"b"})",
                         "duplicate field `hostPath`", nullptr},
                    Case{"not_an_object", R"([1])",
                         "invalid type: sequence, expected internally tagged enum SharedOrigin at line 1 column 0",
                         "invalid type: sequence, expected internally tagged enum SharedOrigin"}),
    [](const auto& info) { return std::string(info.param.name); });

// The tag comes last here, so the variant's fields precede the member that decides how to read
// them. The result 1 is the index of `nfs` in `kOriginKinds`.
TEST(Tagged, SelectsVariantWhereverTheTagStands) {
  auto v = parse(R"({"export":"/e","host":"h","kind":"nfs"})");
  ASSERT_TRUE(v);
  auto o = decode_origin(*v);
  ASSERT_TRUE(o) << o.error().to_string();
  EXPECT_EQ(o->kind, 1u);
  EXPECT_EQ(o->export_path, "/e");
}

// `read_variant` returns an index into this array, so the numbers expected below depend on its
// order.
constexpr std::array<std::string_view, 2> kStorage{"primary", "shared"};

class VariantErrors : public testing::TestWithParam<Case> {};

// The lambda fixes the list of names, giving `check` the one-argument decoder it expects.
TEST_P(VariantErrors, UnitEnum) {
  check(GetParam(), [](Input in) { return read_variant(in, kStorage); });
}

INSTANTIATE_TEST_SUITE_P(
    Storage, VariantErrors,
    testing::Values(
        Case{"unknown", R"("other")", "unknown variant `other`, expected `primary` or `shared` at line 1 column 7",
             "unknown variant `other`, expected `primary` or `shared`"},
        Case{"number", "5", "expected value at line 1 column 1", "invalid type: integer `5`, expected string or map"},
        Case{"map_with_two_keys", R"({"primary":null,"shared":null})", "expected value at line 1 column 15",
             "invalid value: map, expected map with a single key"},
        Case{"white_space_before_second_member", R"({"primary":null ,"shared":null})",
             "expected value at line 1 column 16", "invalid value: map, expected map with a single key"},
        Case{"second_member_on_next_line", "{\"shared\":null\n,\"primary\":null}", "expected value at line 2 column 0",
             "invalid value: map, expected map with a single key"},
        Case{"unknown_first_of_two_keys", R"({"bogus":null,"shared":null})",
             "unknown variant `bogus`, expected `primary` or `shared` at line 1 column 8",
             "invalid value: map, expected map with a single key"},
        Case{"payload_of_first_of_two_keys", R"({"primary":1,"shared":null})",
             "invalid type: integer `1`, expected unit at line 1 column 12",
             "invalid value: map, expected map with a single key"},
        Case{"repeated_key", R"({"primary":null,"primary":null})", "expected value at line 1 column 15", nullptr},
        Case{"empty_map", R"({ })", "expected value at line 1 column 3",
             "invalid value: map, expected map with a single key"},
        Case{"map_with_payload", R"({"shared":1})", "invalid type: integer `1`, expected unit at line 1 column 11",
             "invalid type: integer `1`, expected unit"},
        Case{"map_with_container_payload", R"({"shared":[]})",
             "invalid type: sequence, expected unit at line 1 column 10", "invalid type: sequence, expected unit"}),
    [](const auto& info) { return std::string(info.param.name); });

// A unit variant may be written as its bare name or as a map from that name to null. Comparing the
// result with an index also proves success, since an expected that holds an error never equals a
// value.
TEST(Variant, AcceptsNameOrSingleKeyMap) {
  EXPECT_EQ(read_variant(boost::json::value("shared"), kStorage), 1u);
  auto v = parse(R"({"primary":null})");
  ASSERT_TRUE(v);
  EXPECT_EQ(read_variant(*v, kStorage), 0u);
  // Spaces around the map, the key and the colon must not be taken for a second member, which the
  // document form detects from positions in the text.
  auto doc = parse_document(R"( {"shared" : null } )");
  ASSERT_TRUE(doc);
  EXPECT_EQ(read_variant(Input(*doc), kStorage), 1u);
}

// Inside a tagged variant serde reads from a buffer that keeps every member, so
// a repeated key is a second key there, unlike in a plain value.
TEST(Variant, BufferedMapCountsRepeatedKeys) {
  auto doc = parse_document(R"({"primary":null,"primary":null})");
  ASSERT_TRUE(doc);
  // Both occurrences survive the loss of positions, so the map counts as having two keys. The same
  // text fails with "expected value" when positions are kept, and decodes when it comes from
  // `parse`.
  auto r = read_variant(Input(*doc).without_positions(), kStorage);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid value: map, expected map with a single key");
}

// Floats are written without an exponent and with at least one decimal, so 1e21 is spelled out in
// full and 5.0 cannot be mistaken for the integer 5. The sign of negative zero is kept.
TEST(Unexpected, SerdeForms) {
  EXPECT_EQ(describe_unexpected(boost::json::value(true)), "boolean `true`");
  EXPECT_EQ(describe_unexpected(boost::json::value(-5)), "integer `-5`");
  EXPECT_EQ(describe_unexpected(boost::json::value(1e21)), "floating point `1000000000000000000000.0`");
  EXPECT_EQ(describe_unexpected(boost::json::value(1e-7)), "floating point `0.0000001`");
  EXPECT_EQ(describe_unexpected(boost::json::value(-0.0)), "floating point `-0.0`");
  EXPECT_EQ(describe_unexpected(boost::json::value(5.0)), "floating point `5.0`");
  EXPECT_EQ(describe_unexpected(boost::json::value("a\n\x01\\")), "string \"a\\n\\u{1}\\\\\"");
  EXPECT_EQ(describe_unexpected(boost::json::value(nullptr)), "null");
}

// `text` is a `std::string` rather than a pointer because one case contains a NUL byte, which
// would end a C string early.
struct QuoteCase {
  const char* name;
  std::string text;
  const char* quoted;
};

void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }

class UnexpectedString : public testing::TestWithParam<QuoteCase> {};

// `quoted` includes the surrounding quotes, so only the word `string` and a space are added before
// comparing.
TEST_P(UnexpectedString, RustDebugQuoting) {
  EXPECT_EQ(describe_unexpected(boost::json::value(GetParam().text)), std::string("string ") + GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnexpectedString,
    testing::Values(QuoteCase{"named_escapes", std::string("a\"b\\\t\r\n\0", 8), R"("a\"b\\\t\r\n\0")"},
                    QuoteCase{"single_quote_and_slash_stay", "'/'", R"("'/'")"},
                    QuoteCase{"other_c0_controls", "\x01\x08\x0c\x1f", R"("\u{1}\u{8}\u{c}\u{1f}")"},
                    QuoteCase{"delete", "\x7f", R"("\u{7f}")"}, QuoteCase{"c1_control", "\xc2\x85", R"("\u{85}")"},
                    QuoteCase{"no_break_space",
                              "a\xc2\xa0"
                              "b",
                              R"("a\u{a0}b")"},
                    QuoteCase{"soft_hyphen", "\xc2\xad", R"("\u{ad}")"},
                    QuoteCase{"precomposed_letter_stays", "\xc3\xa9", "\"\xc3\xa9\""},
                    QuoteCase{"combining_acute", "e\xcc\x81", R"("e\u{301}")"},
                    QuoteCase{"leading_combining_mark", "\xcc\x81x", R"("\u{301}x")"},
                    QuoteCase{"hebrew_point", "\xd7\x90\xd6\xb7", "\"\xd7\x90\\u{5b7}\""},
                    QuoteCase{"zero_width_space_and_joiner", "\xe2\x80\x8b\xe2\x80\x8d", R"("\u{200b}\u{200d}")"},
                    QuoteCase{"line_and_paragraph_separators", "\xe2\x80\xa8\xe2\x80\xa9", R"("\u{2028}\u{2029}")"},
                    QuoteCase{"byte_order_mark", "\xef\xbb\xbfx", R"("\u{feff}x")"},
                    QuoteCase{"variation_selector", "\xe2\x9d\xa4\xef\xb8\x8f", "\"\xe2\x9d\xa4\\u{fe0f}\""},
                    QuoteCase{"private_use", "\xee\x80\x80", R"("\u{e000}")"},
                    QuoteCase{"noncharacter", "\xef\xbf\xbf", R"("\u{ffff}")"},
                    QuoteCase{"last_code_point", "\xf4\x8f\xbf\xbf", R"("\u{10ffff}")"},
                    QuoteCase{"printable_non_ascii_stays", "\xe6\x97\xa5\xf0\x9f\x98\x80\xef\xbf\xbd",
                              "\"\xe6\x97\xa5\xf0\x9f\x98\x80\xef\xbf\xbd\""},
                    QuoteCase{"malformed_byte_built_in_memory", "a\xff", "\"a\xef\xbf\xbd\""}),
    [](const auto& info) { return std::string(info.param.name); });

// Probes the edges of the integer types: 255 fits u8 and 256 does not, 4294967296 is 2^32 and one
// too many for u32, and 9223372036854775808 is 2^63, one above the i64 maximum. These are "invalid
// value" errors, since the kind of number is right and only its size is wrong.
TEST(Readers, IntegerRangesAndFloatAcceptance) {
  EXPECT_EQ(read_u8(boost::json::value(255)), 255u);
  EXPECT_EQ(read_u8(boost::json::value(256)).error().to_string(), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(read_u32(boost::json::value(4294967296)).error().to_string(),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(read_u64(boost::json::value(std::uint64_t{18446744073709551615u})), 18446744073709551615u);
  EXPECT_EQ(read_i64(boost::json::value(std::uint64_t{9223372036854775808u})).error().to_string(),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(read_f64(boost::json::value(std::uint64_t{7})), 7.0);
}

class MapErrors : public testing::TestWithParam<Case> {};

// Unlike a record, a map accepts repeated keys, but a document still has the value of each
// occurrence decoded, including those that a later one replaces.
TEST_P(MapErrors, EveryOccurrenceIsDecoded) {
  check(GetParam(), [](Input in) { return read_map(in, read_u64); });
}

// In the first case the string under the earlier `a` ends at column 8 and fails, although the
// later 1 would be valid; the plain value holds only that 1 and decodes. In the second case the
// bad -3 is the last occurrence, so it survives in both forms and both fail.
INSTANTIATE_TEST_SUITE_P(U64, MapErrors,
                         testing::Values(Case{"earlier_value_of_repeated_key", R"({"a":"x","a":1})",
                                              "invalid type: string \"x\", expected u64 at line 1 column 8", nullptr},
                                         Case{"later_value_of_repeated_key", R"({"a":1,"b":2,"a":-3})",
                                              "invalid value: integer `-3`, expected u64 at line 1 column 19",
                                              "invalid value: integer `-3`, expected u64"},
                                         Case{"not_a_map", R"([])",
                                              "invalid type: sequence, expected a map at line 1 column 0",
                                              "invalid type: sequence, expected a map"}),
                         [](const auto& info) { return std::string(info.param.name); });

// `b` appears as 1 and then 3, and the result holds 3. Together with the error cases above, this
// shows that earlier values are decoded and then overwritten, not skipped.
TEST(Maps, LastRepeatedValueStays) {
  auto doc = parse_document(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(doc);
  auto m = read_map(Input(*doc), read_u64);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (std::map<std::string, std::uint64_t>{{"a", 2}, {"b", 3}}));
}

}  // namespace
}  // namespace corvane::json
