// Feeds arbitrary bytes to the AER attribute reader and the bus-id converter:
// counted values are never 0 in the details, names are unique UTF-8 (they
// become JSON keys), a sum without the kernel's total line covers every
// counter, and a converted bus id is a single path component of address
// characters only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "modules/pcie/aer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto counters = corvane::pcie::parse_aer_counters(text);
  std::set<std::string> names;
  for (const auto& [name, count] : counters.details) {
    if (count == 0 || !corvane::text::is_valid_utf8(name) || !names.insert(name).second) std::abort();
    if (text.find("TOTAL_") == std::string_view::npos && counters.total < count) std::abort();
  }
  (void)corvane::pcie::aer_counters_json(counters);

  const auto bdf = corvane::pcie::pcie_bus_id_to_sysfs_bdf(text);
  if (bdf) {
    std::size_t colons = 0;
    for (char c : *bdf) {
      const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (c == ':')
        ++colons;
      else if (!hex && c != '.')
        std::abort();
    }
    if (colons < 2) std::abort();
  }
  return 0;
}
