// Feeds arbitrary bytes to the reader of a probe response echoed by the
// controller, both from text (with positions) and from a plain value. The two
// must agree unless the text repeats a key (the text reader refuses the
// repeat, a plain value has already merged it), and an accepted record must
// survive the encoder: what the probe would send for it reads back as an
// equal record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/json/value.hpp>

#include "json/parse.h"
#include "modules/model_import/probe_response.h"

namespace {

namespace mi = corvane::model_import;

// An earlier occurrence of a repeated key is only reachable through the object
// that repeats it, so a walk of the merged tree finds every repeat.
bool repeats_a_key(const corvane::json::Document& document, const boost::json::value& v) {
  if (const auto* object = v.if_object()) {
    if (!document.source().duplicated_keys(v).empty()) return true;
    for (const auto& member : *object)
      if (repeats_a_key(document, member.value())) return true;
  } else if (const auto* array = v.if_array()) {
    for (const auto& element : *array)
      if (repeats_a_key(document, element)) return true;
  }
  return false;
}

void check_round_trip(const mi::ProbeModelFolderResponse& response) {
  auto again = mi::decode_probe_response(mi::probe_response_json(response));
  if (!again || !(*again == response)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = corvane::json::parse_document(text);
  if (!document) return 0;
  auto from_text = mi::decode_probe_response(corvane::json::Input(*document));
  auto from_value = mi::decode_probe_response(document->root());
  if (from_value) check_round_trip(*from_value);
  if (from_text) check_round_trip(*from_text);
  if (repeats_a_key(*document, document->root())) return 0;
  if (from_text.has_value() != from_value.has_value()) std::abort();
  if (from_text && !(*from_text == *from_value)) std::abort();
  return 0;
}
