// JSON text -> boost::json::value with the controller's (serde_json's) rules.
//
//   parse(text)           -> std::expected<boost::json::value, Error>
//   parse_document(text)  -> std::expected<Document, Error>
//
// Both accept exactly what serde_json's from_slice accepts and fail with its
// texts and positions (see error.h for the position convention):
// - members keep document order; a key repeated within one object keeps the
//   position of its first occurrence and takes the value of its last;
// - integers stay integers: int64 when they fit, uint64 above INT64_MAX, and
//   double beyond UINT64_MAX; a literal with a fraction or exponent is a
//   double; "-0" is the double -0.0 (serde_json's choice);
// - a float literal whose magnitude overflows is "number out of range", one
//   that underflows is 0.0;
// - strings must be valid UTF-8 ("invalid unicode code point") and escaped
//   surrogates must pair;
// - the 128th nested array or object is refused ("recursion limit exceeded"):
//   serde_json counts its limit of 128 down before checking it, so 127 levels
//   are the most it accepts;
// - only white space may follow the top-level value ("trailing characters").
//
// parse_document additionally keeps a SourceMap: the byte span of every value
// and, for every object, its keys in document order including repeats. Record
// decoders (decode.h) use it to report "duplicate field" and to append
// positions. The text is read in one pass, so a syntax error anywhere wins over
// a decoding error earlier in the text, where serde_json's streaming decoder
// would have reported the decoding error.
//
// Boost's basic_parser is not used: serde_json's messages and positions follow
// from the order in which it peeks and consumes bytes (for example `[1,]` is a
// "trailing comma" at the `]`, `01` an "invalid number" at the `1`), and
// basic_parser folds these faults into a few error codes without those offsets.
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/error.h"

namespace corvane::json {

// Byte offsets into the parsed text: begin is the value's first byte, end is
// one past its last.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

struct KeyOccurrence {
  std::string_view key;
  std::size_t key_end = 0;  // one past the key's closing quote
  // Offset of the `,` or `}` after this occurrence's value (white space
  // skipped): where a reader that wants the object to end after this member
  // finds out that it does not.
  std::size_t after_value = 0;
  // The value this occurrence carried. For the last occurrence of a key it is
  // the member's value; earlier ones point at values kept in the SourceMap.
  const boost::json::value* value = nullptr;
};

class SourceMap {
 public:
  // Null when the value does not belong to the parsed document.
  const Span* span(const boost::json::value& v) const;
  // Empty for values that are not objects of the parsed document.
  std::span<const KeyOccurrence> keys(const boost::json::value& object) const;
  // Keys that occur more than once in the object, each once, in document order.
  std::vector<std::string_view> duplicated_keys(const boost::json::value& object) const;
  Position position(std::size_t offset) const;

 private:
  friend class Parser;
  struct Entry {
    Span span;
    std::vector<KeyOccurrence> keys;
  };
  std::unordered_map<const boost::json::value*, Entry> entries_;
  std::deque<boost::json::value> replaced_;
  std::vector<std::size_t> newlines_;
};

class Document {
 public:
  const boost::json::value& root() const { return *root_; }
  const SourceMap& source() const { return *source_; }

 private:
  friend class Parser;
  // Held by pointer so that the addresses the SourceMap is keyed by survive
  // moving the Document.
  std::unique_ptr<boost::json::value> root_;
  std::unique_ptr<SourceMap> source_;
};

std::expected<boost::json::value, Error> parse(std::string_view text);
std::expected<Document, Error> parse_document(std::string_view text);

// Position of a byte offset in text by the convention of error.h.
Position position_in(std::string_view text, std::size_t offset);

}  // namespace corvane::json
