// Feeds arbitrary text to the update marker decoder: nothing crashes, every
// refusal has a reason, and an accepted marker survives its own encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "handover/update_marker.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::handover;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto marker = decode_update_marker(text);
  if (!marker) {
    if (marker.error().empty()) std::abort();
    return 0;
  }
  auto again = decode_update_marker(encode_update_marker(*marker));
  if (!again || !(*again == *marker)) std::abort();
  return 0;
}
