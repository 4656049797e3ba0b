// Feeds arbitrary bytes to the reader of a probe response echoed by the
// controller, both from text (with positions) and from a plain value. The two
// must agree, and an accepted record must survive the encoder: what the probe
// would send for it reads back as an equal record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/parse.h"
#include "modules/model_import/probe_response.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace mi = corvane::model_import;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = corvane::json::parse_document(text);
  if (!document) return 0;
  auto from_text = mi::decode_probe_response(corvane::json::Input(*document));
  auto from_value = mi::decode_probe_response(document->root());
  if (from_text.has_value() != from_value.has_value()) std::abort();
  if (!from_text) return 0;
  if (!(*from_text == *from_value)) std::abort();

  auto again = mi::decode_probe_response(mi::probe_response_json(*from_text));
  if (!again || !(*again == *from_text)) std::abort();
  return 0;
}
