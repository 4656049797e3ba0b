// Small text helpers shared by every area: UTF-8 checks, lossy conversion and
// byte-bounded cuts,
// ASCII-only case folding and white-space trimming.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace corvane::text {

// Each invalid sequence (its maximal subpart, utf8.h) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Where the first broken sequence of `bytes` starts, in the words of a
// strict UTF-8 decoder ("invalid utf-8 sequence of 1 bytes from index 3",
// "incomplete utf-8 byte sequence from index 7"); none when it is valid.
std::optional<std::string> utf8_error(std::string_view bytes);

// The longest prefix of at most max_bytes bytes that ends on a UTF-8
// character boundary.
std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes);

// Trims Unicode white space of the ASCII range and the common Unicode spaces,
// as operators' inputs may carry either.
std::string_view trim(std::string_view s);

// The words of `s` between runs of single-byte white space (as trim sees it),
// as commands configured in one line are split into program and arguments.
std::vector<std::string> split_whitespace(std::string_view s);

bool iequals_ascii(std::string_view a, std::string_view b);
std::string to_lower_ascii(std::string_view s);
// Percent escapes ("%2F") decoded to their bytes; a "%" not followed by two
// hexadecimal digits stands for itself.
std::string percent_decode(std::string_view s);

}  // namespace corvane::text
