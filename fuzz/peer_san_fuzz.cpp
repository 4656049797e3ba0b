// Feeds arbitrary bytes as a client certificate's DER to the peer node
// identity: whatever it accepts is a non-empty UTF-8 text without "/" or
// "\", and a certificate that does not parse gives none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "gateway/peer_identity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  const std::string_view der(reinterpret_cast<const char*>(data), size);
  const auto identity = gateway::peer_node_identity_from_der(der);
  if (!identity) return 0;
  if (identity->empty() || !text::is_valid_utf8(*identity)) std::abort();
  if (identity->find('/') != std::string::npos || identity->find('\\') != std::string::npos) std::abort();
  return 0;
}
