/*
 * Parses JSON text into a Boost.JSON value by recursive descent, failing with serde_json's
 * messages, and can also record where values and keys stood. parse() runs the Parser without a
 * map, while parse_document() indexes the newlines first and lets the same Parser fill a
 * SourceMap. Entries are keyed by value address, so a container holds back its children's spans
 * and keys until those children have reached their final place, and the root is registered last.
 * The reading methods share one cursor, i_, and the first error ends the parse.
 */
#include "json/parse.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "base/utf8.h"

namespace corvane::json {

namespace {

// The check decrements before comparing with zero, so 127 nested containers are accepted and the
// 128th is refused.
constexpr int kRecursionLimit = 128;

const char* const kEofValue = "EOF while parsing a value";
const char* const kEofObject = "EOF while parsing an object";
const char* const kEofList = "EOF while parsing a list";
const char* const kEofString = "EOF while parsing a string";
const char* const kExpectedColon = "expected `:`";
const char* const kExpectedListCommaOrEnd = "expected `,` or `]`";
const char* const kExpectedObjectCommaOrEnd = "expected `,` or `}`";
const char* const kExpectedIdent = "expected ident";
const char* const kExpectedValue = "expected value";
const char* const kInvalidEscape = "invalid escape";
const char* const kInvalidNumber = "invalid number";
const char* const kNumberOutOfRange = "number out of range";
const char* const kInvalidUnicode = "invalid unicode code point";
const char* const kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
const char* const kKeyMustBeString = "key must be a string";
const char* const kLoneSurrogate = "lone leading surrogate in hex escape";
const char* const kTrailingComma = "trailing comma";
const char* const kTrailingCharacters = "trailing characters";
const char* const kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
const char* const kRecursionLimitExceeded = "recursion limit exceeded";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point that is not a surrogate; escape() rejects or combines those before calling.
// For example 0xE9 takes the two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

Position position_in(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  auto head = text.substr(0, offset);
  auto last_newline = head.rfind('\n');
  std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  // The counted range ends just past the last newline before the offset, so that newline is
  // included.
  auto lines = static_cast<std::size_t>(std::count(head.begin(), head.begin() + line_start, '\n'));
  return Position{1 + lines, offset - line_start};
}

// The lookup is by address, not by content: a copy of a parsed value has no entry of its own and
// yields null.
const Span* SourceMap::span(const boost::json::value& v) const {
  auto it = entries_.find(&v);
  return it == entries_.end() ? nullptr : &it->second.span;
}

// An unregistered value and a registered non-object both give an empty span.
std::span<const KeyOccurrence> SourceMap::keys(const boost::json::value& object) const {
  auto it = entries_.find(&object);
  if (it == entries_.end()) return {};
  return it->second.keys;
}

// Lists a repeated key once, in the order in which the repeats are met: keys a, b, a, b, a give a,
// b. The cost is quadratic in the number of members.
std::vector<std::string_view> SourceMap::duplicated_keys(const boost::json::value& object) const {
  std::vector<std::string_view> out;
  auto occurrences = keys(object);
  for (std::size_t i = 0; i < occurrences.size(); ++i) {
    auto key = occurrences[i].key;
    bool earlier = std::any_of(occurrences.begin(), occurrences.begin() + static_cast<std::ptrdiff_t>(i),
                               [&](const KeyOccurrence& o) { return o.key == key; });
    if (earlier && std::find(out.begin(), out.end(), key) == out.end()) out.push_back(key);
  }
  return out;
}

Position SourceMap::position(std::size_t offset) const {
  // newlines_ is ascending, so the entries ahead of the bound are the newlines strictly before the
  // offset. A newline's own offset therefore still belongs to the line it ends.
  auto before = std::lower_bound(newlines_.begin(), newlines_.end(), offset);
  auto lines = static_cast<std::size_t>(before - newlines_.begin());
  std::size_t line_start = lines == 0 ? 0 : newlines_[lines - 1] + 1;
  return Position{1 + lines, offset - line_start};
}

// Mirrors serde_json's reader: `peek_error` reports the byte being looked at
// (offset + 1, capped at the end), `error` the offset after what was consumed.
class Parser {
 public:
  Parser(std::string_view text, SourceMap* map) : text_(text), map_(map) {}

  // Parses one value and then allows nothing but whitespace; any other byte is reported at its own
  // column.
  std::expected<boost::json::value, Error> run(Span& span) {
    auto v = value(span, nullptr);
    if (!v) return v;
    if (peek_ws()) return std::unexpected(peek_error(kTrailingCharacters));
    return v;
  }

  // Works like run(), but collects the root's keys and builds the Document. The newline offsets
  // are gathered up front, in ascending order as SourceMap::position() needs them.
  static std::expected<Document, Error> document(std::string_view text) {
    Document doc;
    doc.source_ = std::make_unique<SourceMap>();
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') doc.source_->newlines_.push_back(i);
    }
    Parser p(text, doc.source_.get());
    Span span;
    std::vector<KeyOccurrence> keys;
    auto v = p.value(span, &keys);
    if (!v) return std::unexpected(std::move(v.error()));
    if (p.peek_ws()) return std::unexpected(p.peek_error(kTrailingCharacters));
    // The root must be on the heap before it is registered, because its address is the key of the
    // entry. Moving the Document afterwards moves only the pointer, so the entry stays valid.
    doc.root_ = std::make_unique<boost::json::value>(std::move(*v));
    doc.source_->entries_[doc.root_.get()] = SourceMap::Entry{span, std::move(keys)};
    return doc;
  }

 private:
  // What a finished child needs registered once its final address is known.
  struct Pending {
    Span span;
    std::vector<KeyOccurrence> keys;
  };

  Error error_at(std::size_t offset, const char* message) const { return Error(message, position_in(text_, offset)); }
  Error error(const char* message) const { return error_at(i_, message); }
  Error peek_error(const char* message) const { return error_at(std::min(text_.size(), i_ + 1), message); }

  bool at_end() const { return i_ >= text_.size(); }

  // Skips whitespace for good but leaves the byte it returns unread, so a following peek_error()
  // points at that byte.
  std::optional<char> peek_ws() {
    while (i_ < text_.size()) {
      char c = text_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++i_;
    }
    return std::nullopt;
  }

  std::optional<char> peek() const {
    if (at_end()) return std::nullopt;
    return text_[i_];
  }

  // Call this only when v will not move again, since the entry is found by its address.
  void remember(const boost::json::value& v, Pending&& p) {
    if (map_) map_->entries_[&v] = SourceMap::Entry{p.span, std::move(p.keys)};
  }

  // Reads one value at the cursor and sets span to its first byte and one past its last, leaving
  // out the whitespace around it: "  12 " gives 2 and 4. Only an object fills keys; for other
  // values it stays as the caller passed it.
  std::expected<boost::json::value, Error> value(Span& span, std::vector<KeyOccurrence>* keys) {
    auto c = peek_ws();
    if (!c) return std::unexpected(peek_error(kEofValue));
    span.begin = i_;
    std::expected<boost::json::value, Error> out;
    switch (*c) {
      case 'n':
        ++i_;
        out = ident("ull", nullptr);
        break;
      case 't':
        ++i_;
        out = ident("rue", true);
        break;
      case 'f':
        ++i_;
        out = ident("alse", false);
        break;
      case '-':
        ++i_;
        out = number(false);
        break;
      case '"': {
        ++i_;
        auto s = string();
        if (!s) return std::unexpected(std::move(s.error()));
        out = boost::json::value(boost::json::string(*s));
        break;
      }
      case '[':
      case '{':
        // The depth is tested before the bracket is consumed, so the error lands on the bracket
        // itself. The early return leaves the counter lowered, which does not matter because an
        // error ends the parse.
        if (--remaining_depth_ == 0) return std::unexpected(peek_error(kRecursionLimitExceeded));
        ++i_;
        out = *c == '[' ? array() : object(keys);
        ++remaining_depth_;
        break;
      default:
        if (is_digit(*c)) {
          out = number(true);
          break;
        }
        return std::unexpected(peek_error(kExpectedValue));
    }
    span.end = i_;
    return out;
  }

  // The caller has consumed the first letter. The cursor moves past a mismatching byte before the
  // error is made, so "nulx" fails at column 4, the column of the x.
  std::expected<boost::json::value, Error> ident(std::string_view rest, boost::json::value v) {
    for (char expected : rest) {
      if (at_end()) return std::unexpected(error(kEofValue));
      if (text_[i_++] != expected) return std::unexpected(error(kExpectedIdent));
    }
    return v;
  }

  // Checks the JSON grammar by hand first, then converts the token. The caller has consumed a
  // minus sign but not a leading digit, which is why token_begin steps back one byte for
  // negatives.
  std::expected<boost::json::value, Error> number(bool positive) {
    const std::size_t token_begin = positive ? i_ : i_ - 1;
    if (at_end()) return std::unexpected(error(kEofValue));
    const std::size_t digits_begin = i_;
    char first = text_[i_++];
    if (first == '0') {
      // A leading zero must stand alone: "01" fails at the 1, while "0" and "0.5" go on.
      if (auto c = peek(); c && is_digit(*c)) return std::unexpected(peek_error(kInvalidNumber));
    } else if (first >= '1' && first <= '9') {
      while (peek() && is_digit(*peek())) ++i_;
    } else {
      return std::unexpected(error(kInvalidNumber));
    }
    const std::size_t int_end = i_;
    bool is_float = false;
    if (peek() == '.') {
      ++i_;
      const std::size_t frac_begin = i_;
      while (peek() && is_digit(*peek())) ++i_;
      // At least one digit must follow the point: "1." at the end of the text is an EOF error,
      // "1.x" an invalid number.
      if (i_ == frac_begin) return std::unexpected(peek_error(at_end() ? kEofValue : kInvalidNumber));
      is_float = true;
    }
    const std::size_t mantissa_end = i_;
    auto mantissa = text_.substr(digits_begin, mantissa_end - digits_begin);
    // True when the mantissa has no digit other than zero, as in "0.00". Such a number is zero
    // whatever its exponent, so it must never be reported as out of range.
    bool zero_mantissa = mantissa.find_first_not_of("0.") == std::string_view::npos;
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      bool positive_exp = true;
      if (peek() == '+') {
        ++i_;
      } else if (peek() == '-') {
        ++i_;
        positive_exp = false;
      }
      if (at_end()) return std::unexpected(error(kEofValue));
      char d = text_[i_++];
      if (!is_digit(d)) return std::unexpected(error(kInvalidNumber));
      std::int32_t exp = d - '0';
      while (peek() && is_digit(*peek())) {
        int digit = *peek() - '0';
        ++i_;
        // Tests before multiplying so that exp cannot overflow: 2147483647 still fits, while the
        // last digit of 2147483648 takes this branch.
        if (exp > (INT32_MAX - digit) / 10) {
          // serde_json gives up on an exponent beyond i32: huge means out of
          // range, tiny (or a zero mantissa) means zero.
          if (!zero_mantissa && positive_exp) return std::unexpected(error(kNumberOutOfRange));
          while (peek() && is_digit(*peek())) ++i_;
          return boost::json::value(positive ? 0.0 : -0.0);
        }
        exp = exp * 10 + digit;
      }
      is_float = true;
    }
    // Integers keep full precision where 64 bits allow it: int64 first, then uint64 for larger
    // positive ones. Anything beyond falls through to the double conversion below, so
    // 18446744073709551616 becomes a floating point value.
    if (!is_float) {
      auto digits = text_.substr(digits_begin, int_end - digits_begin);
      std::uint64_t magnitude = 0;
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      if (ec == std::errc() && ptr == digits.data() + digits.size()) {
        if (positive) {
          if (magnitude <= static_cast<std::uint64_t>(INT64_MAX)) {
            return boost::json::value(static_cast<std::int64_t>(magnitude));
          }
          return boost::json::value(magnitude);
        }
        // An integer has no negative zero, so "-0" becomes a double to keep its sign.
        if (magnitude == 0) return boost::json::value(-0.0);
        if (magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
          // The unsigned subtraction wraps to the two's complement pattern: 5 becomes -5, and a
          // magnitude of 2^63 becomes INT64_MIN, which negating a signed value could not reach.
          return boost::json::value(static_cast<std::int64_t>(0 - magnitude));
        }
      }
    }
    auto token = text_.substr(token_begin, i_ - token_begin);
    double d = 0;
    auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), d);
    // from_chars reports too large and too small with the same code, so overflows() has to tell
    // them apart. Too small becomes a signed zero, too large is an error.
    if (ec == std::errc::result_out_of_range) {
      if (zero_mantissa || !overflows(mantissa, token)) return boost::json::value(positive ? 0.0 : -0.0);
      return std::unexpected(error(kNumberOutOfRange));
    }
    if (ec != std::errc() || ptr != token.data() + token.size()) {
      return std::unexpected(error(kInvalidNumber));
    }
    return boost::json::value(d);
  }

  // Decides whether an out-of-range literal is too large rather than too small,
  // from the decimal exponent of its first significant digit.
  static bool overflows(std::string_view mantissa, std::string_view token) {
    // With "1e400" the sum is 1 - 1 - 0 + 400 = 400, so it is too large. With "0.001e-400" the
    // first significant digit has index 3, and 1 - 1 - 3 - 400 = -403 means too small.
    auto dot = mantissa.find('.');
    std::int64_t int_len = static_cast<std::int64_t>(dot == std::string_view::npos ? mantissa.size() : dot);
    std::int64_t first_sig = 0;
    std::int64_t digit_index = 0;
    for (char c : mantissa) {
      if (c == '.') continue;
      if (c != '0') {
        first_sig = digit_index;
        break;
      }
      ++digit_index;
    }
    std::int64_t exp = 0;
    auto e = token.find_first_of("eE");
    if (e != std::string_view::npos) {
      auto digits = token.substr(e + 1);
      bool negative = !digits.empty() && digits[0] == '-';
      // from_chars does not accept a plus sign, so the sign is removed here and a minus is applied
      // afterwards.
      if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
      std::from_chars(digits.data(), digits.data() + digits.size(), exp);
      if (negative) exp = -exp;
    }
    return int_len - 1 - first_sig + exp > 0;
  }

  // Expects the cursor just after the opening quote and leaves it just after the closing one.
  // Plain bytes are copied in runs, and start is reset after each escape so that the escape's own
  // bytes are not copied.
  std::expected<std::string, Error> string() {
    std::string out;
    std::size_t start = i_;
    while (true) {
      while (i_ < text_.size()) {
        char c = text_[i_];
        // The cast matters where char is signed: without it, UTF-8 bytes from 0x80 up would be
        // negative and pass for control characters.
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) break;
        ++i_;
      }
      if (at_end()) return std::unexpected(error_at(text_.size(), kEofString));
      char c = text_[i_];
      out.append(text_.substr(start, i_ - start));
      ++i_;
      if (c == '"') {
        // UTF-8 is checked once over the decoded text, so a malformed byte is reported after the
        // closing quote, not where it stands.
        if (!text::is_valid_utf8(out)) return std::unexpected(error(kInvalidUnicode));
        return out;
      }
      if (c != '\\') return std::unexpected(error(kControlCharacter));
      if (auto e = escape(out)) return std::unexpected(std::move(*e));
      start = i_;
    }
  }

  // Decodes the escape after a backslash already consumed, appends the result to out and returns
  // an error only on failure.
  std::optional<Error> escape(std::string& out) {
    if (at_end()) return error(kEofString);
    char c = text_[i_++];
    switch (c) {
      case '"': out += '"'; return std::nullopt;
      case '\\': out += '\\'; return std::nullopt;
      case '/': out += '/'; return std::nullopt;
      case 'b': out += '\b'; return std::nullopt;
      case 'f': out += '\f'; return std::nullopt;
      case 'n': out += '\n'; return std::nullopt;
      case 'r': out += '\r'; return std::nullopt;
      case 't': out += '\t'; return std::nullopt;
      case 'u': break;
      default: return error(kInvalidEscape);
    }
    auto n = hex4();
    if (!n) return std::move(n.error());
    if (*n >= 0xDC00 && *n <= 0xDFFF) return error(kLoneSurrogate);
    if (*n < 0xD800 || *n > 0xDBFF) {
      append_utf8(out, *n);
      return std::nullopt;
    }
    for (char expected : {'\\', 'u'}) {
      if (at_end()) return error(kEofString);
      if (text_[i_++] != expected) return error(kUnexpectedEndOfHexEscape);
    }
    auto low = hex4();
    if (!low) return std::move(low.error());
    if (*low < 0xDC00 || *low > 0xDFFF) return error(kLoneSurrogate);
    append_utf8(out, 0x10000 + ((*n - 0xD800) << 10) + (*low - 0xDC00));
    return std::nullopt;
  }

  std::expected<std::uint32_t, Error> hex4() {
    if (text_.size() - i_ < 4) {
      // With fewer than four bytes left, the cursor jumps to the end so that the error is placed
      // there.
      i_ = text_.size();
      return std::unexpected(error(kEofString));
    }
    std::uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hex_value(text_[i_++]);
      if (h < 0) return std::unexpected(error(kInvalidEscape));
      n = (n << 4) | static_cast<std::uint32_t>(h);
    }
    return n;
  }

  // Expects the cursor after the opening bracket. A comma is accepted only once an element has
  // been read, so "[,1]" goes on to value() and fails there with "expected value".
  std::expected<boost::json::value, Error> array() {
    boost::json::array arr;
    std::vector<Pending> pending;
    bool first = true;
    while (true) {
      auto c = peek_ws();
      if (!c) return std::unexpected(peek_error(kEofList));
      if (*c == ']') break;
      if (*c == ',' && !first) {
        ++i_;
        c = peek_ws();
      } else if (!first) {
        return std::unexpected(peek_error(kExpectedListCommaOrEnd));
      }
      first = false;
      // Text that ends after a comma lacks a value, whereas text that ends before one lacks the
      // rest of the list, hence the two EOF messages.
      if (!c) return std::unexpected(peek_error(kEofValue));
      if (*c == ']') return std::unexpected(peek_error(kTrailingComma));
      Pending p;
      auto v = value(p.span, map_ ? &p.keys : nullptr);
      if (!v) return v;
      arr.push_back(std::move(*v));
      if (map_) pending.push_back(std::move(p));
    }
    ++i_;
    if (map_) {
      // push_back may relocate earlier elements, so addresses are taken only after the last one.
      // Moving arr into the result hands over its storage, which leaves the elements where they
      // are.
      for (std::size_t k = 0; k < pending.size(); ++k) remember(arr[k], std::move(pending[k]));
    }
    return boost::json::value(std::move(arr));
  }

  std::expected<boost::json::value, Error> object(std::vector<KeyOccurrence>* keys) {
    boost::json::object obj;
    // One record per key as written, repeats included. member is an index because addresses change
    // while obj grows; replaced stays null for the occurrence whose value the object keeps.
    struct Occurrence {
      std::size_t member;
      std::size_t key_end;
      std::size_t after_value;
      const boost::json::value* replaced;
    };
    // pending and last_occurrence are indexed by member, occurrences by document order. They
    // differ in length as soon as a key repeats.
    std::vector<Pending> pending;
    std::vector<Occurrence> occurrences;
    std::vector<std::size_t> last_occurrence;
    bool first = true;
    while (true) {
      auto c = peek_ws();
      if (!c) return std::unexpected(peek_error(kEofObject));
      if (*c == '}') break;
      if (*c == ',' && !first) {
        ++i_;
        c = peek_ws();
      } else if (!first) {
        return std::unexpected(peek_error(kExpectedObjectCommaOrEnd));
      }
      first = false;
      if (!c) return std::unexpected(peek_error(kEofValue));
      if (*c == '}') return std::unexpected(peek_error(kTrailingComma));
      if (*c != '"') return std::unexpected(peek_error(kKeyMustBeString));
      ++i_;
      auto key = string();
      if (!key) return std::unexpected(std::move(key.error()));
      const std::size_t key_end = i_;
      auto colon = peek_ws();
      if (!colon) return std::unexpected(peek_error(kEofObject));
      if (*colon != ':') return std::unexpected(peek_error(kExpectedColon));
      ++i_;
      Pending p;
      auto v = value(p.span, map_ ? &p.keys : nullptr);
      if (!v) return v;
      // Skips ahead so that after_value is the offset of the comma or brace behind the value, not
      // of the whitespace before it.
      peek_ws();
      const std::size_t after_value = i_;
      auto it = obj.find(*key);
      if (it == obj.end()) {
        obj.emplace(*key, std::move(*v));
        if (map_) {
          occurrences.push_back({obj.size() - 1, key_end, after_value, nullptr});
          last_occurrence.push_back(occurrences.size() - 1);
          pending.push_back(std::move(p));
        }
        continue;
      }
      const auto member = static_cast<std::size_t>(it - obj.begin());
      if (map_) {
        // The earlier value stays reachable for decoders that read every
        // occurrence in document order, as serde's derived decoders do.
        map_->replaced_.push_back(std::move(it->value()));
        // The address of this element is stored, so replaced_ must not move its elements when it
        // grows.
        const boost::json::value& kept = map_->replaced_.back();
        // The old span and keys have to be registered before pending[member] is overwritten below.
        // For {"a":1,"a":2}, occurrence 0 then points at the kept 1, and occurrence 1 at the
        // member, which ends up holding 2.
        remember(kept, std::move(pending[member]));
        occurrences[last_occurrence[member]].replaced = &kept;
        occurrences.push_back({member, key_end, after_value, nullptr});
        last_occurrence[member] = occurrences.size() - 1;
        pending[member] = std::move(p);
      }
      it->value() = std::move(*v);
    }
    ++i_;
    if (map_) {
      auto members = obj.begin();
      // Members are never erased, so index k still matches the order of first insertion. This has
      // to wait until the object has stopped growing.
      for (std::size_t k = 0; k < pending.size(); ++k) remember(members[k].value(), std::move(pending[k]));
      if (keys) {
        keys->reserve(occurrences.size());
        for (const auto& o : occurrences) {
          const auto& m = members[o.member];
          keys->push_back({m.key(), o.key_end, o.after_value, o.replaced ? o.replaced : &m.value()});
        }
      }
    }
    return boost::json::value(std::move(obj));
  }

  std::string_view text_;
  // Null when no positions are wanted; the bookkeeping for spans and keys is then skipped.
  SourceMap* map_;
  std::size_t i_ = 0;
  int remaining_depth_ = kRecursionLimit;
};

// Repeated keys are merged here with the last value kept, and no trace of the earlier ones
// remains.
std::expected<boost::json::value, Error> parse(std::string_view text) {
  Parser p(text, nullptr);
  Span span;
  return p.run(span);
}

std::expected<Document, Error> parse_document(std::string_view text) { return Parser::document(text); }

}  // namespace corvane::json
