// Feeds arbitrary JSON text to the durable LED record reader: an accepted
// record writes back to an object that reads as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/parse.h"
#include "modules/led/effect_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::led;
  auto value = corvane::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  auto record = validate_persisted_effect(*value);
  if (!record) return 0;
  if (record->request.speed && *record->request.speed > 100) std::abort();
  auto written = persisted_effect_json(record->identity, record->request);
  if (!written) std::abort();
  auto again = validate_persisted_effect(boost::json::value(*written));
  if (!again || again->identity != record->identity || again->request != record->request) std::abort();
  return 0;
}
