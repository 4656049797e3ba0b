// Feeds arbitrary text to the download's resume-record decoder: nothing
// crashes, an accepted record tiles its file and survives its own encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "modules/staging/chunked_plan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::staging;
  if (size < 1) return 0;
  // The first byte picks the planned size among the small ones the text
  // can plausibly describe.
  const std::uint64_t planned = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto record = sidecar_decode(text, planned);
  if (!record) return 0;
  std::uint64_t at = 0;
  if (record->parts.empty() || record->parts.size() > kMaxParts) std::abort();
  for (const auto& p : record->parts) {
    if (p.start != at || p.end <= p.start || p.done > p.end - p.start) std::abort();
    at = p.end;
  }
  if (at != planned) std::abort();
  auto again = sidecar_decode(sidecar_encode(*record), planned);
  if (!again || !(*again == *record)) std::abort();
  return 0;
}
