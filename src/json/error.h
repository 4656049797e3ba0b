// Error value of the JSON layer.
//
// An Error holds a message in serde_json's wording and, when the input was JSON
// text, the position of the fault. to_string() renders
// "{message} at line {line} column {column}" when a position is present and the
// bare message otherwise, which is what serde_json's Display prints.
//
// Position convention (serde_json's): line is 1-based; column counts the bytes
// (not characters) between the start of the line and the reported offset, so it
// is the 1-based column of the byte just before that offset, and 0 when the
// offset is the start of a line. Which offset is reported depends on the fault:
// a syntax error found by looking at a byte reports that byte's own column, a
// fault found after consuming a token reports the column of its last byte.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace corvane::json {

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

class Error {
 public:
  explicit Error(std::string message, std::optional<Position> position = std::nullopt)
      : message_(std::move(message)), position_(position) {}

  const std::string& message() const { return message_; }
  const std::optional<Position>& position() const { return position_; }
  std::string to_string() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::optional<Position> position_;
};

}  // namespace corvane::json
