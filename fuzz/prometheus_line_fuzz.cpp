// Feeds arbitrary text to the Prometheus line parser and to the metric lookup
// over the same text as a body: a parsed line has a non-empty name made of
// name characters that starts the trimmed line, and a finite value; the
// lookup finds only finite values, and finds the parsed value when the text
// is that one line.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "modules/engines/prometheus_text.h"

namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto line = corvane::engines::metrics::prometheus_parse_line(text);
  if (line) {
    if (line->name.empty() || !std::isfinite(line->value)) std::abort();
    for (char c : line->name)
      if (!is_name_char(c)) std::abort();
    // The name views the input.
    if (line->name.data() < text.data() || line->name.data() + line->name.size() > text.data() + text.size())
      std::abort();
  }
  // The same text as a body. Only a text without a newline is the one line
  // the lookup splits it into; then the lookup must find what parsed.
  const bool one_line = text.find('\n') == std::string_view::npos;
  const std::string_view wanted = line && one_line ? line->name : "m";
  const auto value = corvane::engines::metrics::prometheus_metric_value(text, wanted);
  if (value && !std::isfinite(*value)) std::abort();
  if (line && one_line && value != line->value) std::abort();
  return 0;
}
