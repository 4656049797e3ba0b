#include "json/write.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace corvane::json {

namespace {

// The shortest digits that read back to |d| (finite, non-zero) and the
// exponent kk with 10^(kk-1) <= |d| < 10^kk.
struct ShortestDigits {
  std::string digits;
  int kk;
};

ShortestDigits shortest_digits(double d) {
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
  if (std::signbit(d)) out += '-';
  if (d == 0) return out + "0.0";

  const auto [digits, kk] = shortest_digits(d);
  const int length = static_cast<int>(digits.size());
  const int k = kk - length;  // exponent of the last digit
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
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

// indent < 0 selects the compact form; containers nest at most as deep as the
// parser allows, so recursion depth is bounded for parsed values.
void write(std::string& out, const boost::json::value& v, int indent) {
  const bool pretty = indent >= 0;
  auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  if (v.is_array()) {
    const auto& arr = v.get_array();
    out += '[';
    if (arr.empty()) {
      out += ']';
      return;
    }
    bool first = true;
    for (const auto& item : arr) {
      if (!first) out += ',';
      first = false;
      if (pretty) newline(indent + 1);
      write(out, item, pretty ? indent + 1 : -1);
    }
    if (pretty) newline(indent);
    out += ']';
  } else if (v.is_object()) {
    const auto& obj = v.get_object();
    out += '{';
    if (obj.empty()) {
      out += '}';
      return;
    }
    bool first = true;
    for (const auto& member : obj) {
      if (!first) out += ',';
      first = false;
      if (pretty) newline(indent + 1);
      append_quoted(out, member.key());
      out += pretty ? ": " : ":";
      write(out, member.value(), pretty ? indent + 1 : -1);
    }
    if (pretty) newline(indent);
    out += '}';
  } else {
    write_scalar(out, v);
  }
}

}  // namespace

std::string to_compact(const boost::json::value& v) {
  std::string out;
  write(out, v, -1);
  return out;
}

std::string to_pretty(const boost::json::value& v) {
  std::string out;
  write(out, v, 0);
  return out;
}

}  // namespace corvane::json
