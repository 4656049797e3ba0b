// boost::json::value -> JSON text as serde_json writes it.
//
//   to_compact(v)  no white space: {"a":1,"b":[true,null]}
//   to_pretty(v)   two-space indent, one member or element per line,
//                  `"key": value`, `[]` and `{}` for empty containers, no
//                  newline at the end
//   format_f64(d)  the float text used by both
//   format_f64_decimal(d)
//                  the float text of serde's "floating point `...`" in error
//                  messages
//
// Any nesting depth is written: a value built in memory is not bound by the
// parser's limit, so the writers keep their place on the heap, not the stack.
// Members are written in stored order. Strings escape `"`, `\`, \b \f \n \r \t
// and other bytes below 0x20 as \u00xx (lower-case hex); everything else,
// including `/` and non-ASCII UTF-8, is written as is.
//
// Floats take the shortest digits that read back to the same double, laid out
// as serde_json (ryu) does: with d digits and the value below 10^k,
//   0 <= exponent of the last digit and k <= 16 -> integer digits then ".0"   (100.0)
//   0 < k <= 16                                 -> plain decimal              (12.34)
//   -5 < k <= 0                                 -> "0." zeros digits          (0.0001)
//   otherwise                                   -> scientific, no '+', no
//                                                  padding, ".digits" only
//                                                  when d > 1                 (1e21, 1.5e-7)
// Zero is "0.0" or "-0.0". A non-finite double is written as null by the
// writers; format_f64 renders it "NaN", "inf" or "-inf" as ryu does.
//
// Error messages print the float as serde does: Rust's Display for f64, which
// lays the same shortest digits out in plain decimal whatever the magnitude
// (1e21 -> "1000000000000000000000", 1e-7 -> "0.0000001"), followed by ".0"
// when that text has no decimal point. format_f64_decimal returns exactly that,
// and "NaN", "inf" or "-inf" (without ".0") for non-finite values.
#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace corvane::json {

std::string to_compact(const boost::json::value& v);
std::string to_pretty(const boost::json::value& v);
std::string format_f64(double d);
std::string format_f64_decimal(double d);
// Appends s as a quoted JSON string.
void append_quoted(std::string& out, std::string_view s);

}  // namespace corvane::json
