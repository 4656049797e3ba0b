/*
 * Appends JSON text to a growing string by walking a value from its root, with a stack of open
 * containers in place of recursion. Scalars go through write_scalar, which hands strings to
 * append_quoted and finite doubles to format_f64; member keys take the same quoting path. Both
 * float formatters get their digits and exponent from shortest_digits and differ only in when they
 * place the point, pad zeros or switch to an exponent. Nothing is shared between calls.
 */
#include "json/write.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace corvane::json {

namespace {

// The shortest digits that read back to |d| (finite, non-zero) and the
// exponent kk with 10^(kk-1) <= |d| < 10^kk.
struct ShortestDigits {
  std::string digits;
  int kk;
};

// Without a precision, to_chars gives the shortest round-trip form with one digit before the
// point, so 12.34 becomes "1.234e+01". Dropping the point leaves "1234", and the exponent 1 plus
// one gives kk = 2.
ShortestDigits shortest_digits(double d) {
  // A shortest double needs at most 17 digits plus a point and an exponent such as e-308, well
  // under 64 bytes.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  auto e = sci.find('e');
  ShortestDigits out;
  for (char c : sci.substr(0, e)) {
    if (c != '.') out.digits += c;
  }
  out.kk = std::atoi(std::string(sci.substr(e + 1)).c_str()) + 1;
  return out;
}

}  // namespace

std::string format_f64(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string out;
  // signbit rather than d < 0, because -0.0 compares equal to zero yet must keep its sign.
  if (std::signbit(d)) out += '-';
  if (d == 0) return out + "0.0";

  const auto [digits, kk] = shortest_digits(d);
  const int length = static_cast<int>(digits.size());
  const int k = kk - length;  // exponent of the last digit
  // 1e15 has kk = 16 and prints as 1 with fifteen zeros and ".0"; 1e16 has kk = 17 and falls
  // through to "1e16".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // k is negative here, so there are more digits than kk and at least one is left for after the
    // point.
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00001 has digit "1" and kk = -4, giving four zeros before it; 1e-6 has kk = -5 and goes to
    // the exponent form.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    // The exponent belongs to the first digit, hence kk - 1: 1.5e-7 has kk = -6.
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string format_f64_decimal(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string out;
  if (std::signbit(d)) out += '-';
  if (d == 0) return out + "0.0";

  const auto [digits, kk] = shortest_digits(d);
  const int length = static_cast<int>(digits.size());
  // There is no upper bound on kk here, unlike in format_f64, so 1e308 yields 309 digits before
  // ".0".
  if (kk >= length) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  }
  return out;
}

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass the test for
    // control characters below.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

namespace {

void write_scalar(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); break;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case boost::json::kind::double_: {
      double d = v.get_double();
      out += std::isfinite(d) ? format_f64(d) : "null";
      break;
    }
    case boost::json::kind::string: append_quoted(out, v.get_string()); break;
    default: break;
  }
}

// Iterative, with the open containers on a heap stack: values built in memory
// may nest to any depth, and the writer must not take the process down with
// them. A frame's `next` is the index of its next element or member.
void write(std::string& out, const boost::json::value& root, bool pretty) {
  struct Frame {
    const boost::json::value* container;
    std::size_t next;
  };
  std::vector<Frame> open;
  auto newline = [&](std::size_t level) {
    out += '\n';
    out.append(level * 2, ' ');
  };
  // Empty containers are written whole and never pushed, so a frame on the stack has at least one
  // child and its closing bracket can go on a line of its own.
  auto begin = [&](const boost::json::value& v) {
    if (v.is_array()) {
      out += v.get_array().empty() ? "[]" : "[";
      if (!v.get_array().empty()) open.push_back({&v, 0});
    } else if (v.is_object()) {
      out += v.get_object().empty() ? "{}" : "{";
      if (!v.get_object().empty()) open.push_back({&v, 0});
    } else {
      write_scalar(out, v);
    }
  };

  begin(root);
  while (!open.empty()) {
    // With only the root open, level is 1: its children are indented two spaces and its closing
    // bracket, at level - 1, none.
    const std::size_t level = open.size();  // indent of this container's members
    Frame& frame = open.back();
    const boost::json::value& container = *frame.container;
    const bool is_array = container.is_array();
    const std::size_t size = is_array ? container.get_array().size() : container.get_object().size();
    if (frame.next == size) {
      if (pretty) newline(level - 1);
      out += is_array ? ']' : '}';
      open.pop_back();
      continue;
    }
    if (frame.next > 0) out += ',';
    if (pretty) newline(level);
    const boost::json::value* child;
    if (is_array) {
      child = &container.get_array()[frame.next];
    } else {
      const auto& member = container.get_object().begin()[frame.next];
      append_quoted(out, member.key());
      out += pretty ? ": " : ":";
      child = &member.value();
    }
    ++frame.next;  // before begin(), which may reallocate the stack
    begin(*child);
  }
}

}  // namespace

std::string to_compact(const boost::json::value& v) {
  std::string out;
  write(out, v, false);
  return out;
}

std::string to_pretty(const boost::json::value& v) {
  std::string out;
  write(out, v, true);
  return out;
}

}  // namespace corvane::json
