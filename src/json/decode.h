// Helpers for the hand-written decoders of wire records, one decoder per record
// type, failing with serde's texts:
//   "invalid type: {unexpected}, expected {expected}"
//   "invalid value: {unexpected}, expected {expected}"
//   "invalid length {n}, expected {expected}"
//   "missing field `x`"   "duplicate field `x`"
//   "unknown field `x`, expected {one of}"   "unknown variant `x`, expected {one of}"
// where {unexpected} is `null`, boolean `true`, integer `5`, floating point
// `1.5` (format_f64_decimal), string "abc" (Rust debug quoting), sequence or map.
//
// An Input is a value plus, when it came from parse_document, the SourceMap of
// its text. Errors from an Input with a SourceMap carry a position by the
// convention of error.h, chosen where serde_json reports the same fault:
//   wrong type or value of a scalar      -> after the value (its last byte)
//   wrong type where a container stands  -> before its `[` or `{`
//   unknown or duplicate field           -> after the key's closing quote
//   missing field, too short array form  -> after the closing `}` or `]`
//   array form too long (text)           -> "trailing characters" at the first
//                                           byte of the first extra element
// A plain value (a controller payload, a value built in memory) gives the same
// messages without positions; its duplicate keys were already merged.
//
// Presence of fields: `required` must be present; `optional` may be absent,
// and may be left off the end of the array form; `positional` may be absent
// from the object form but its slot is needed in the array form. Absent fields
// keep whatever the decoder initialised them to. Null is a value like any
// other: into_optional() reads null as absent, into() refuses it with
// "invalid type: null, expected ...".
//
// Walking order follows serde's derived decoders: members in document order
// (repeats included), each field decoded when met, a repeated known field
// failing at its second key; missing fields are checked afterwards in
// declaration order.
//
// Sketch of a decoder:
//   std::expected<Limits, Error> decode_limits(Input in) {
//     Limits l;
//     auto e = read_record(in, {.name = "Limits", .positional = true},
//         {{"operationId", Presence::required, into(l.operation_id, read_string)},
//          {"maxBytes", Presence::positional, into_optional(l.max_bytes, read_u64)}});
//     return finish(std::move(e), std::move(l));
//   }
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/error.h"
#include "json/parse.h"

namespace corvane::json {

// A text in double quotes the way Rust's `{:?}` writes a str: \0 \t \r \n \\ \"
// by name, other control and invisible code points as \u{hex}, malformed
// UTF-8 as U+FFFD. Error texts quote outside input with it.
std::string debug_quoted(std::string_view s);

class Input {
 public:
  Input(const boost::json::value& v) : value_(&v) {}  // NOLINT: a plain value is an Input
  explicit Input(const Document& doc) : value_(&doc.root()), source_(&doc.source()), positions_(true) {}
  Input(const boost::json::value& v, const SourceMap* source, bool positions)
      : value_(&v), source_(source), positions_(positions && source) {}

  const boost::json::value& value() const { return *value_; }
  const boost::json::value* operator->() const { return value_; }
  const SourceMap* source() const { return source_; }
  Input child(const boost::json::value& v) const { return Input(v, source_, positions_); }
  // serde reports faults inside an internally tagged variant without positions.
  Input without_positions() const { return Input(*value_, source_, false); }

  std::optional<Position> position_at(std::size_t offset) const;
  std::optional<Position> begin_position() const;
  std::optional<Position> end_position() const;
  // Members in document order with repeats when a SourceMap is present,
  // otherwise the stored members. Empty for non-objects.
  std::vector<KeyOccurrence> keys() const;

 private:
  const boost::json::value* value_;
  const SourceMap* source_ = nullptr;
  bool positions_ = false;
};

// The {unexpected} part of the texts above: how serde names the value it found.
std::string describe_unexpected(const boost::json::value& v);
// serde's list of names: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

Error invalid_type(const Input& in, std::string_view expected);
Error invalid_value(const Input& in, std::string_view expected);

std::expected<std::string, Error> read_string(Input in);
std::expected<bool, Error> read_bool(Input in);
std::expected<std::int64_t, Error> read_i64(Input in);
std::expected<std::uint64_t, Error> read_u64(Input in);
std::expected<std::uint32_t, Error> read_u32(Input in);
std::expected<std::uint16_t, Error> read_u16(Input in);
std::expected<std::uint8_t, Error> read_u8(Input in);
// Integers are accepted and converted.
std::expected<double, Error> read_f64(Input in);

template <class Reader>
using read_result_t = typename std::invoke_result_t<Reader, Input>::value_type;

template <class Reader>
std::expected<std::vector<read_result_t<Reader>>, Error> read_array(Input in, Reader element) {
  if (!in->is_array()) return std::unexpected(invalid_type(in, "a sequence"));
  std::vector<read_result_t<Reader>> out;
  out.reserve(in->get_array().size());
  for (const auto& item : in->get_array()) {
    auto v = element(in.child(item));
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

// A repeated key is not an error in a map: the last value stays. serde still
// decodes every occurrence in document order, so an earlier value of the wrong
// type fails even though a later one would have replaced it.
template <class Reader>
std::expected<std::map<std::string, read_result_t<Reader>>, Error> read_map(Input in, Reader element) {
  if (!in->is_object()) return std::unexpected(invalid_type(in, "a map"));
  std::map<std::string, read_result_t<Reader>> out;
  for (const auto& occurrence : in.keys()) {
    auto v = element(in.child(*occurrence.value));
    if (!v) return std::unexpected(std::move(v.error()));
    out.insert_or_assign(std::string(occurrence.key), std::move(*v));
  }
  return out;
}

// An enum of unit variants, written as the variant's name (or, as serde also
// accepts, {"name": null}). Returns the index into variants. From text the
// object form is read like serde_json's stream: the first key is the name, its
// value must be null, and a second member is "expected value" at its comma,
// even when it repeats the first key. From a value the map must have exactly
// one key ("invalid value: map, expected map with a single key").
std::expected<std::size_t, Error> read_variant(Input in, std::span<const std::string_view> variants);

// The tag of an internally tagged enum ("struct-like variants chosen by a key
// that may stand anywhere among the keys"). Returns the index into variants.
// Decode the variant's fields afterwards with read_record on
// in.without_positions() and Record::tag set, as serde reads them from a buffer.
std::expected<std::size_t, Error> read_tag(Input in, std::string_view enum_name, std::string_view tag,
                                           std::span<const std::string_view> variants);

enum class Presence { required, optional, positional };

using FieldReader = std::function<std::optional<Error>(Input)>;

struct Field {
  std::string_view name;
  Presence presence;
  FieldReader read;
};

struct Record {
  std::string_view name;             // "StageEngine" -> "struct StageEngine"
  bool deny_unknown_fields = false;  // otherwise unknown keys are skipped
  bool positional = false;           // also accept the array form
  std::string_view tag = {};         // key to pass over (the tag of a tagged variant)
};

std::optional<Error> read_record(Input in, const Record& record, std::span<const Field> fields);
inline std::optional<Error> read_record(Input in, const Record& record, std::initializer_list<Field> fields) {
  return read_record(in, record, std::span<const Field>(fields.begin(), fields.size()));
}

template <class T, class Reader>
FieldReader into(T& out, Reader reader) {
  return [&out, reader](Input in) -> std::optional<Error> {
    auto v = reader(in);
    if (!v) return std::move(v.error());
    out = std::move(*v);
    return std::nullopt;
  };
}

template <class T, class Reader>
FieldReader into_optional(std::optional<T>& out, Reader reader) {
  return [&out, reader](Input in) -> std::optional<Error> {
    if (in->is_null()) {
      out.reset();
      return std::nullopt;
    }
    auto v = reader(in);
    if (!v) return std::move(v.error());
    out = std::move(*v);
    return std::nullopt;
  };
}

// The tail of a record decoder: the fault read_record reported, or the record
// it filled. With map_error, the fault in the caller's own error type.
template <class T>
std::expected<std::remove_cvref_t<T>, Error> finish(std::optional<Error> error, T&& value) {
  if (error) return std::unexpected(std::move(*error));
  return std::forward<T>(value);
}

template <class T, class MapError>
std::expected<std::remove_cvref_t<T>, std::invoke_result_t<MapError, Error>> finish(std::optional<Error> error,
                                                                                    T&& value, MapError map_error) {
  if (error) return std::unexpected(std::invoke(map_error, std::move(*error)));
  return std::forward<T>(value);
}

// Rust's debug form of a text, quotes included: "a\"b\n" for a"b and a line
// break. Messages that show a value as the controller's own code would
// (Some("Locate"), unknown RGB effect "x") use it.
std::string debug_quoted(std::string_view s);

// Lookups for code that reads single keys of a value it does not decode whole.
const boost::json::value* find(const boost::json::value& object, std::string_view key);
std::optional<std::string_view> get_string(const boost::json::value& object, std::string_view key);

}  // namespace corvane::json
