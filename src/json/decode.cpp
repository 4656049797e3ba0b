#include "json/decode.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>

#include "base/utf8.h"
#include "json/write.h"

namespace corvane::json {

namespace {

struct Range {
  char32_t first;
  char32_t last;
};

bool in_ranges(std::span<const Range> ranges, char32_t c) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), c, [](char32_t v, const Range& r) { return v < r.first; });
  return it != ranges.begin() && c <= std::prev(it)->last;
}

// Code points Rust's Debug for str writes as \u{..}: those it does not count as
// printable (controls, format characters, separators and spaces other than
// U+0020, private use, noncharacters) and those that extend a grapheme
// (combining marks). Rust derives this from the whole Unicode database; the
// tables hold the blocks text is likely to contain: C0/C1 controls and U+007F,
// every Zs/Zl/Zp/Cf code point, private use, the Latin, Cyrillic, Hebrew and
// Arabic combining marks, the generic combining blocks (U+1AB0.., U+1DC0..,
// U+20D0.., U+FE20..), variation selectors, and everything from U+E0000 on
// (tags, variation selectors, private use, unassigned). Not covered:
// unassigned code points elsewhere and the combining marks of other scripts
// (Indic, Thai, ...), which are written as they are.
constexpr Range kEscaped[] = {
    {0x00, 0x1F},        {0x7F, 0xA0},       {0xAD, 0xAD},       {0x300, 0x36F},     {0x483, 0x489},
    {0x591, 0x5BD},      {0x5BF, 0x5BF},     {0x5C1, 0x5C2},     {0x5C4, 0x5C5},     {0x5C7, 0x5C7},
    {0x600, 0x605},      {0x610, 0x61A},     {0x61C, 0x61C},     {0x64B, 0x65F},     {0x670, 0x670},
    {0x6D6, 0x6DD},      {0x6DF, 0x6E4},     {0x6E7, 0x6E8},     {0x6EA, 0x6ED},     {0x70F, 0x70F},
    {0x890, 0x891},      {0x8E2, 0x8E2},     {0x1680, 0x1680},   {0x180E, 0x180E},   {0x1AB0, 0x1AFF},
    {0x1DC0, 0x1DFF},    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},   {0x20D0, 0x20F0},
    {0x3000, 0x3000},    {0x302A, 0x302F},   {0x3099, 0x309A},   {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},
    {0xFE00, 0xFE0F},    {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},   {0xFF9E, 0xFF9F},   {0xFFF0, 0xFFFB},
    {0x110BD, 0x110BD},  {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0000, 0x10FFFF},
};

bool rust_escapes(char32_t c) {
  if ((c & 0xFFFE) == 0xFFFE) return true;  // the two noncharacters at the end of every plane
  return in_ranges(kEscaped, c);
}

// Decodes one UTF-8 sequence at s[i], advancing i. A malformed sequence
// yields U+FFFD for its maximal subpart, as a lossy conversion to a Rust
// string would; a parsed document never holds one.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto seq = text::utf8_sequence(s.substr(i));
  const char32_t c = seq.valid ? text::utf8_code_point(s.substr(i), seq.length) : char32_t{0xFFFD};
  i += seq.length;
  return c;
}

bool is_container(const boost::json::value& v) { return v.is_array() || v.is_object(); }

template <class T>
std::expected<T, Error> read_unsigned(Input in, std::string_view expected) {
  const auto& v = in.value();
  if (v.is_uint64()) {
    if (v.get_uint64() <= std::numeric_limits<T>::max()) return static_cast<T>(v.get_uint64());
    return std::unexpected(invalid_value(in, expected));
  }
  if (v.is_int64()) {
    auto n = v.get_int64();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= std::numeric_limits<T>::max()) return static_cast<T>(n);
    return std::unexpected(invalid_value(in, expected));
  }
  return std::unexpected(invalid_type(in, expected));
}

Error positioned(const Input& in, std::string message, std::optional<std::size_t> offset) {
  return Error(std::move(message), offset ? in.position_at(*offset) : std::nullopt);
}

std::string unknown(std::string_view what, std::string_view name, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown {} `{}`, there are no {}s", what, name, what);
  return fmt::format("unknown {} `{}`, expected {}", what, name, one_of(expected));
}

}  // namespace

// Rust's `{:?}` for str, which serde uses for unexpected strings: \0 \t \r \n
// \\ \" by name, the code points of rust_escapes as \u{hex} (lower case, no
// padding), everything else as is.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const char32_t c = next_code_point(s, i);
    switch (c) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      default:
        if (rust_escapes(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else if (c == 0xFFFD) {
          out += "\xEF\xBF\xBD";  // also stands for a malformed sequence
        } else {
          out += s.substr(start, i - start);
        }
    }
  }
  out += '"';
  return out;
}

std::optional<Position> Input::position_at(std::size_t offset) const {
  if (!positions_) return std::nullopt;
  return source_->position(offset);
}

std::optional<Position> Input::begin_position() const {
  const Span* s = source_ ? source_->span(*value_) : nullptr;
  return s ? position_at(s->begin) : std::nullopt;
}

std::optional<Position> Input::end_position() const {
  const Span* s = source_ ? source_->span(*value_) : nullptr;
  return s ? position_at(s->end) : std::nullopt;
}

std::vector<KeyOccurrence> Input::keys() const {
  if (!value_->is_object()) return {};
  if (source_) {
    auto recorded = source_->keys(*value_);
    if (!recorded.empty() || value_->get_object().empty()) return {recorded.begin(), recorded.end()};
  }
  std::vector<KeyOccurrence> out;
  out.reserve(value_->get_object().size());
  for (const auto& m : value_->get_object()) out.push_back({m.key(), 0, 0, &m.value()});
  return out;
}

std::string describe_unexpected(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return fmt::format("boolean `{}`", v.get_bool());
    case boost::json::kind::int64: return fmt::format("integer `{}`", v.get_int64());
    case boost::json::kind::uint64: return fmt::format("integer `{}`", v.get_uint64());
    case boost::json::kind::double_: return fmt::format("floating point `{}`", format_f64_decimal(v.get_double()));
    case boost::json::kind::string: return "string " + debug_quoted(v.get_string());
    case boost::json::kind::array: return "sequence";
    case boost::json::kind::object: return "map";
  }
  return "";
}

std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return "";
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
  }
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

Error invalid_type(const Input& in, std::string_view expected) {
  // serde_json consumes a scalar before judging it but judges a container by
  // its opening bracket.
  auto pos = is_container(in.value()) ? in.begin_position() : in.end_position();
  return Error(fmt::format("invalid type: {}, expected {}", describe_unexpected(in.value()), expected), pos);
}

Error invalid_value(const Input& in, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", describe_unexpected(in.value()), expected),
               in.end_position());
}

std::expected<std::string, Error> read_string(Input in) {
  if (!in->is_string()) return std::unexpected(invalid_type(in, "a string"));
  return std::string(in->get_string());
}

std::expected<bool, Error> read_bool(Input in) {
  if (!in->is_bool()) return std::unexpected(invalid_type(in, "a boolean"));
  return in->get_bool();
}

std::expected<std::int64_t, Error> read_i64(Input in) {
  if (in->is_int64()) return in->get_int64();
  if (in->is_uint64()) return std::unexpected(invalid_value(in, "i64"));
  return std::unexpected(invalid_type(in, "i64"));
}

std::expected<std::uint64_t, Error> read_u64(Input in) { return read_unsigned<std::uint64_t>(in, "u64"); }
std::expected<std::uint32_t, Error> read_u32(Input in) { return read_unsigned<std::uint32_t>(in, "u32"); }
std::expected<std::uint16_t, Error> read_u16(Input in) { return read_unsigned<std::uint16_t>(in, "u16"); }
std::expected<std::uint8_t, Error> read_u8(Input in) { return read_unsigned<std::uint8_t>(in, "u8"); }

std::expected<double, Error> read_f64(Input in) {
  if (in->is_double()) return in->get_double();
  if (in->is_int64()) return static_cast<double>(in->get_int64());
  if (in->is_uint64()) return static_cast<double>(in->get_uint64());
  return std::unexpected(invalid_type(in, "f64"));
}

std::expected<std::size_t, Error> read_variant(Input in, std::span<const std::string_view> variants) {
  auto lookup = [&](std::string_view name, std::optional<std::size_t> offset) -> std::expected<std::size_t, Error> {
    auto it = std::find(variants.begin(), variants.end(), name);
    if (it == variants.end()) return std::unexpected(positioned(in, unknown("variant", name, variants), offset));
    return static_cast<std::size_t>(it - variants.begin());
  };
  auto unit = [](Input payload) -> std::optional<Error> {
    if (payload->is_null()) return std::nullopt;
    return invalid_type(payload, "unit");
  };

  if (in.begin_position()) {
    // From text serde_json reads the enum as it streams: a string is the name;
    // after `{` it reads one key as the name, then the unit value, then wants
    // `}`. Anything else where the enum should start, a `}` where the name
    // should be, or a second member where the `}` should be, is a syntax error.
    const Span& span = *in.source()->span(in.value());
    if (in->is_string()) return lookup(in->get_string(), span.end);
    if (!in->is_object()) return std::unexpected(positioned(in, "expected value", span.begin + 1));
    auto keys = in.keys();
    if (keys.empty()) return std::unexpected(positioned(in, "expected value", span.end));
    const auto& first = keys.front();
    auto index = lookup(first.key, first.key_end);
    if (!index) return index;
    if (auto e = unit(in.child(*first.value))) return std::unexpected(std::move(*e));
    if (keys.size() > 1) return std::unexpected(positioned(in, "expected value", first.after_value));
    return index;
  }
  // From a value serde checks the shape first. A map with repeated keys counts
  // each occurrence where they were kept (a buffered tagged variant); a plain
  // value has merged them already.
  if (in->is_string()) return lookup(in->get_string(), std::nullopt);
  if (!in->is_object()) return std::unexpected(invalid_type(in, "string or map"));
  auto keys = in.keys();
  if (keys.size() != 1) return std::unexpected(invalid_value(in, "map with a single key"));
  auto index = lookup(keys.front().key, std::nullopt);
  if (!index) return index;
  if (auto e = unit(in.child(*keys.front().value))) return std::unexpected(std::move(*e));
  return index;
}

std::expected<std::size_t, Error> read_tag(Input in, std::string_view enum_name, std::string_view tag,
                                           std::span<const std::string_view> variants) {
  if (!in->is_object()) return std::unexpected(invalid_type(in, fmt::format("internally tagged enum {}", enum_name)));
  const Span* span = in.source() ? in.source()->span(in.value()) : nullptr;
  std::optional<std::size_t> found;
  for (const auto& occurrence : in.keys()) {
    if (occurrence.key != tag) continue;
    if (found) {
      return std::unexpected(positioned(in, fmt::format("duplicate field `{}`", tag),
                                        span ? std::optional(occurrence.key_end) : std::nullopt));
    }
    Input value = in.child(*occurrence.value);
    if (!value->is_string()) return std::unexpected(invalid_type(value, "variant identifier"));
    auto name = std::string_view(value->get_string());
    auto it = std::find(variants.begin(), variants.end(), name);
    if (it == variants.end()) {
      const Span* value_span = span ? in.source()->span(value.value()) : nullptr;
      return std::unexpected(positioned(in, unknown("variant", name, variants),
                                        value_span ? std::optional(value_span->end) : std::nullopt));
    }
    found = static_cast<std::size_t>(it - variants.begin());
  }
  if (!found) {
    return std::unexpected(
        positioned(in, fmt::format("missing field `{}`", tag), span ? std::optional(span->end) : std::nullopt));
  }
  return *found;
}

std::optional<Error> read_record(Input in, const Record& record, std::span<const Field> fields) {
  const Span* span = in.source() ? in.source()->span(in.value()) : nullptr;
  auto at = [&](std::size_t offset) { return span ? std::optional(offset) : std::nullopt; };

  if (in->is_array() && record.positional) {
    const auto& arr = in->get_array();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < arr.size()) {
        if (auto e = fields[i].read(in.child(arr[i]))) return e;
      } else if (fields[i].presence != Presence::optional) {
        return positioned(
            in, fmt::format("invalid length {}, expected struct {} with {} elements", i, record.name, fields.size()),
            at(span ? span->end : 0));
      }
    }
    if (arr.size() > fields.size()) {
      // From text serde_json stops reading after the last field and finds the
      // next element where the closing bracket should be.
      if (span) {
        const Span* extra = in.source()->span(arr[fields.size()]);
        return positioned(in, "trailing characters", extra->begin + 1);
      }
      return Error(fmt::format("invalid length {}, expected fewer elements in array", arr.size()));
    }
    return std::nullopt;
  }
  if (!in->is_object()) return invalid_type(in, fmt::format("struct {}", record.name));

  std::vector<bool> seen(fields.size(), false);
  for (const auto& occurrence : in.keys()) {
    if (!record.tag.empty() && occurrence.key == record.tag) continue;
    auto it = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name == occurrence.key; });
    if (it == fields.end()) {
      if (!record.deny_unknown_fields) continue;
      std::vector<std::string_view> names;
      names.reserve(fields.size());
      for (const auto& f : fields) names.push_back(f.name);
      return positioned(in, unknown("field", occurrence.key, names), at(occurrence.key_end));
    }
    auto index = static_cast<std::size_t>(it - fields.begin());
    if (seen[index]) return positioned(in, fmt::format("duplicate field `{}`", it->name), at(occurrence.key_end));
    seen[index] = true;
    if (auto e = it->read(in.child(*occurrence.value))) return e;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && fields[i].presence == Presence::required) {
      return positioned(in, fmt::format("missing field `{}`", fields[i].name), at(span ? span->end : 0));
    }
  }
  return std::nullopt;
}

const boost::json::value* find(const boost::json::value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  return object.get_object().if_contains(key);
}

std::optional<std::string_view> get_string(const boost::json::value& object, std::string_view key) {
  const auto* v = find(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

}  // namespace corvane::json
