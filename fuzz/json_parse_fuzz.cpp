// Feeds arbitrary bytes to both parsers and checks that they agree, that every
// accepted document has a span for each value, and that the compact form of an
// accepted value parses back to the same value.
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/parse.h"
#include "json/write.h"

namespace {

void check_spans(const corvane::json::SourceMap& map, const boost::json::value& v) {
  if (!map.span(v)) std::abort();
  if (v.is_array()) {
    for (const auto& item : v.get_array()) check_spans(map, item);
  } else if (v.is_object()) {
    for (const auto& member : v.get_object()) check_spans(map, member.value());
    for (const auto& occurrence : map.keys(v)) {
      if (!occurrence.value || !map.span(*occurrence.value)) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto plain = corvane::json::parse(text);
  auto doc = corvane::json::parse_document(text);
  if (plain.has_value() != doc.has_value()) std::abort();
  if (!plain) {
    if (!(plain.error() == doc.error())) std::abort();
    return 0;
  }
  if (!(*plain == doc->root())) std::abort();
  check_spans(doc->source(), doc->root());
  auto again = corvane::json::parse(corvane::json::to_compact(*plain));
  if (!again) std::abort();
  // NaN cannot come from text, so equality is exact except for -0.0 == 0.0,
  // which the writer keeps apart anyway.
  if (!(*again == *plain)) std::abort();
  auto pretty = corvane::json::parse(corvane::json::to_pretty(*plain));
  if (!pretty || !(*pretty == *plain)) std::abort();
  return 0;
}
