// Feeds arbitrary text to the handover record decoder: nothing crashes, every
// refusal has a reason, and an accepted record survives its own encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "handover/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::handover;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = decode_handover_record(text);
  if (!record) {
    if (record.error().empty()) std::abort();
    return 0;
  }
  auto again = decode_handover_record(encode_handover_record(*record));
  if (!again || !(*again == *record)) std::abort();
  return 0;
}
