// Feeds arbitrary text to the colour parser: it accepts exactly six ASCII
// hexadecimal digits, gives back what they spell, and otherwise names the
// input unchanged in its error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rgb/color.h"

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  bool valid = size == 6;
  for (std::size_t i = 0; valid && i < size; ++i) valid = is_hex(text[i]);
  const auto parsed = corvane::rgb::parse_rgb_color(text);
  if (parsed.has_value() != valid) std::abort();
  if (parsed) {
    const int r = hex(text[0]) * 16 + hex(text[1]);
    const int g = hex(text[2]) * 16 + hex(text[3]);
    const int b = hex(text[4]) * 16 + hex(text[5]);
    if (parsed->r != r || parsed->g != g || parsed->b != b) std::abort();
  } else {
    if (parsed.error().kind() != corvane::rgb::RgbError::Kind::InvalidColor) std::abort();
    if (parsed.error().text() != "expected 6 hex digits without '#', got " + std::string(text)) std::abort();
  }
  return 0;
}
