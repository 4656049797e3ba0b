/*
 * Pins the exact text the JSON writer gives: two double formatters are fed from tables of value
 * and expected text, and the compact and indented serialisers run on values built by hand. A
 * further test sends formatted doubles back through the parser. The depth test builds its values
 * on a monotonic resource and serialises them on a thread with a small stack, so the resource has
 * to outlive the values and the thread is joined before its result is compared.
 */
#include "json/write.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <pthread.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "json/parse.h"

namespace corvane::json {
namespace {

struct FloatCase {
  double value;
  std::string text;
};

class FormatF64 : public testing::TestWithParam<FloatCase> {};

// Text is compared, not numbers: as doubles -0.0 equals 0.0 and NaN differs from itself, so those
// rows can be told apart or matched only as strings. 12345678901234567 is no double, as neighbours
// are 2 apart there; it is stored as ...568, which is what the row expects.
TEST_P(FormatF64, MatchesRyuLayout) { EXPECT_EQ(format_f64(GetParam().value), GetParam().text); }

// Every layout branch and its boundary: integer digits up to 10^16, decimals,
// up to four leading zeros after the point, scientific beyond.
INSTANTIATE_TEST_SUITE_P(
    Table, FormatF64,
    testing::Values(FloatCase{0.0, "0.0"}, FloatCase{-0.0, "-0.0"}, FloatCase{100.0, "100.0"}, FloatCase{1.0, "1.0"},
                    FloatCase{-2.5, "-2.5"}, FloatCase{0.1, "0.1"}, FloatCase{0.3, "0.3"}, FloatCase{1234.5, "1234.5"},
                    FloatCase{1e15, "1000000000000000.0"}, FloatCase{1e16, "1e16"}, FloatCase{1.5e16, "1.5e16"},
                    FloatCase{123456789012345680.0, "1.2345678901234568e17"},
                    FloatCase{12345678901234567.0, "1.2345678901234568e16"},
                    FloatCase{1234567890123456.7, "1234567890123456.8"}, FloatCase{1e21, "1e21"},
                    FloatCase{1.5e300, "1.5e300"}, FloatCase{0.0001, "0.0001"}, FloatCase{0.00001, "0.00001"},
                    FloatCase{0.000012, "0.000012"}, FloatCase{1e-6, "1e-6"}, FloatCase{1e-7, "1e-7"},
                    FloatCase{1.5e-7, "1.5e-7"}, FloatCase{5e-324, "5e-324"},
                    FloatCase{1.7976931348623157e308, "1.7976931348623157e308"},
                    FloatCase{std::numeric_limits<double>::infinity(), "inf"},
                    FloatCase{-std::numeric_limits<double>::infinity(), "-inf"}, FloatCase{std::nan(""), "NaN"}));

// A type of its own gives this formatter its own table: 1e16 is "1e16" for format_f64 but
// "10000000000000000.0" here.
class FormatF64Decimal : public testing::TestWithParam<FloatCase> {};

// The zero counts in the extreme rows follow from the exponent: 1.7976931348623157e308 has 309
// integer digits, 17 of them given, which leaves 292 zeros; the 5 of 5e-324 stands in the 324th
// decimal place, after 323 zeros.
TEST_P(FormatF64Decimal, MatchesSerdeFloatInMessages) {
  EXPECT_EQ(format_f64_decimal(GetParam().value), GetParam().text);
}

// The same shortest digits as format_f64, never in exponent form, ".0" added
// only when the digits leave no fraction.
INSTANTIATE_TEST_SUITE_P(
    Table, FormatF64Decimal,
    testing::Values(FloatCase{0.0, "0.0"}, FloatCase{-0.0, "-0.0"}, FloatCase{1.0, "1.0"}, FloatCase{1.5, "1.5"},
                    FloatCase{-2.5, "-2.5"}, FloatCase{100.0, "100.0"}, FloatCase{0.1, "0.1"},
                    FloatCase{1234567890123456.7, "1234567890123456.8"}, FloatCase{1e16, "10000000000000000.0"},
                    FloatCase{1.5e16, "15000000000000000.0"}, FloatCase{1e21, "1000000000000000000000.0"},
                    FloatCase{-1e21, "-1000000000000000000000.0"},
                    FloatCase{1.8446744073709552e19, "18446744073709552000.0"},
                    FloatCase{123456789012345680.0, "123456789012345680.0"}, FloatCase{0.0001, "0.0001"},
                    FloatCase{1e-5, "0.00001"}, FloatCase{1e-7, "0.0000001"}, FloatCase{1.5e-7, "0.00000015"},
                    FloatCase{-1.25e-10, "-0.000000000125"},
                    FloatCase{1.7976931348623157e308, "17976931348623157" + std::string(292, '0') + ".0"},
                    FloatCase{5e-324, "0." + std::string(323, '0') + "5"},
                    FloatCase{std::numeric_limits<double>::infinity(), "inf"},
                    FloatCase{-std::numeric_limits<double>::infinity(), "-inf"}, FloatCase{std::nan(""), "NaN"}));

// The table above registers as Table/FormatF64, so this plain test under the bare name is a
// separate suite and does not use the fixture class.
TEST(FormatF64, ReadsBackToTheSameDouble) {
  for (double d : {0.1, 1.0 / 3, 2.0 / 3e-10, 6.02214076e23, 4.9406564584124654e-324, 2.2250738585072014e-308}) {
    auto v = parse(format_f64(d));
    ASSERT_TRUE(v);
    // Exact equality without a tolerance: one digit too few would read back as a neighbouring
    // double. The last two inputs are the smallest subnormal and the smallest normal double.
    EXPECT_EQ(v->as_double(), d);
  }
}

TEST(Write, EscapesLikeSerdeJson) {
  boost::json::value v = "\"\\\n\r\t\b\f\x01\x1f/\xc3\xa9\x7f";
  EXPECT_EQ(to_compact(v), "\"\\\"\\\\\\n\\r\\t\\b\\f\\u0001\\u001f/\xc3\xa9\x7f\"");
}

TEST(Write, NonFiniteFloatsAreNull) {
  // format_f64 gives "NaN" and "inf" for these, which JSON does not allow, so the writer must
  // single out non-finite values instead of printing that text.
  boost::json::value v = {std::nan(""), std::numeric_limits<double>::infinity(), 1.0};
  EXPECT_EQ(to_compact(v), "[null,null,1.0]");
}

TEST(Write, CompactAndPrettyKeepStoredOrder) {
  boost::json::object obj;
  obj["z"] = 1;
  obj["a"] = boost::json::array{1, boost::json::object{{"c", nullptr}}};
  obj["d"] = boost::json::object{};
  obj["e"] = boost::json::array{};
  obj["f"] = -1.5;
  // The largest 64-bit unsigned value, beyond any signed one: printed through a signed type it
  // would come out as -1.
  obj["g"] = std::uint64_t{18446744073709551615u};
  boost::json::value v = std::move(obj);
  EXPECT_EQ(to_compact(v), R"({"z":1,"a":[1,{"c":null}],"d":{},"e":[],"f":-1.5,"g":18446744073709551615})");
  // Empty containers stay closed on one line, without a line break or indent inside, and the text
  // ends without a newline.
  EXPECT_EQ(to_pretty(v),
            "{\n"
            "  \"z\": 1,\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": null\n"
            "    }\n"
            "  ],\n"
            "  \"d\": {},\n"
            "  \"e\": [],\n"
            "  \"f\": -1.5,\n"
            "  \"g\": 18446744073709551615\n"
            "}");
  EXPECT_EQ(to_pretty(boost::json::value(true)), "true");
}

// Runs f on a thread with a 256 KiB stack: a writer that recursed per level
// would overflow it at the depths below.
void on_small_stack(std::function<void()> f) {
  pthread_attr_t attr;
  // A failed ASSERT returns from this helper only. The caller carries on, and its comparison then
  // fails on a string that was never filled.
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  auto run = [](void* p) -> void* {
    (*static_cast<std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &f), 0);
  // The thread uses f and what f captured by reference, so it must end before this function
  // returns.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Nested arrays, innermost empty. A monotonic resource lets the value be
// dropped without Boost walking it recursively.
boost::json::value nested_arrays(std::size_t depth, boost::json::storage_ptr sp) {
  // This is already depth 1, which is why the loop starts at 1; a depth of 0 gives the same single
  // array.
  boost::json::value v(boost::json::array(sp), sp);
  for (std::size_t i = 1; i < depth; ++i) {
    // Built on the same resource as v, so the move below hands over the storage. With different
    // resources Boost would copy the whole nested value at each level.
    boost::json::array outer(sp);
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

TEST(Write, NestingBuiltInMemoryHasNoDepthLimit) {
  boost::json::monotonic_resource resource;
  const std::size_t deep = 200000;
  auto v = nested_arrays(deep, &resource);
  std::string compact;
  on_small_stack([&] { compact = to_compact(v); });
  EXPECT_EQ(compact, std::string(deep, '[') + std::string(deep, ']'));

  // Indentation makes the text grow with the square of the depth: 3000 levels give about 18 MB,
  // 200000 would give about 80 GB.
  const std::size_t depth = 3000;
  auto w = nested_arrays(depth, &resource);
  std::string expected;
  // For a depth of 3 the loops build "[\n  [\n    []\n  ]\n]": two opening lines, the empty
  // innermost array, then the closing brackets with the indent shrinking from 2 to 0.
  for (std::size_t level = 0; level + 1 < depth; ++level) expected += "[\n" + std::string((level + 1) * 2, ' ');
  expected += "[]";
  for (std::size_t level = depth - 1; level-- > 0;) expected += "\n" + std::string(level * 2, ' ') + "]";
  std::string pretty;
  on_small_stack([&] { pretty = to_pretty(w); });
  EXPECT_EQ(pretty, expected);
}

}  // namespace
}  // namespace corvane::json
