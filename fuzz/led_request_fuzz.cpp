// Feeds arbitrary JSON text to the LED request reader: it never fails other
// than with a bad payload, and what it accepts keeps the request's limits
// (1 to 32 distinct batch indices, percentages up to 100).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/parse.h"
#include "modules/led/request.h"

namespace {

void check_effect(const corvane::rgb::EffectRequest& e) {
  if (e.effect.empty()) std::abort();
  if (e.speed && *e.speed > 100) std::abort();
  if (e.brightness && *e.brightness > 100) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::led;
  auto value = corvane::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  auto request = parse_led_request(*value);
  if (!request) {
    if (request.error().kind() != corvane::ModuleError::Kind::BadPayload) std::abort();
    return 0;
  }
  if (const auto* batch = std::get_if<EffectBatchRequest>(&*request)) {
    auto indices = batch->gpu_indices;
    if (indices.empty() || indices.size() > kMaxBatchGpus) std::abort();
    std::sort(indices.begin(), indices.end());
    if (std::adjacent_find(indices.begin(), indices.end()) != indices.end()) std::abort();
    check_effect(batch->effect);
  } else if (const auto* effect = std::get_if<EffectCommand>(&*request)) {
    check_effect(effect->effect);
  } else if (const auto* locate = std::get_if<LocateRequest>(&*request); locate && locate->restore_effect) {
    check_effect(*locate->restore_effect);
  }
  return 0;
}
