// Feeds arbitrary datagrams to the announce reader (as a searching worker sees
// them) and the query reader (as a relay sees them). Whatever either accepts
// must hold the promised invariants and read back the same after the matching
// encoder, so a relay's answer to a query it accepted is readable by the
// worker that asked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "identity/discovery.h"

namespace {

// The cluster the searcher belongs to; the fuzzer finds it in the seeds.
constexpr std::string_view kCluster = "default";

void check_announce(const corvane::DiscoveredController& c, std::string_view cluster) {
  if (c.host.empty() || c.spki_pin.empty() || c.mtls_port == 0) std::abort();
  corvane::LanAnnounce a;
  a.cluster = std::string(cluster);
  a.host = c.host;
  a.mtls_port = c.mtls_port;
  a.spki_pin = c.spki_pin;
  a.enrollment_mode = std::string(corvane::enrollment_mode_text(c.enrollment_mode));
  a.enrollment_expires_at = c.enrollment_expires_at;
  a.manager_version = "0";
  auto back = corvane::lan_announce_parse(corvane::relay_announce_encode(a), cluster);
  if (!back || !(*back == c)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Readers never take more than one receive buffer.
  if (size > corvane::kDatagramLimit) return 0;
  std::string_view datagram(reinterpret_cast<const char*>(data), size);

  if (auto c = corvane::lan_announce_parse(datagram, kCluster)) check_announce(*c, kCluster);

  if (auto q = corvane::relay_query_parse(datagram)) {
    auto back = corvane::relay_query_parse(corvane::lan_query_encode(q->cluster, q->directed_to, 0));
    if (!back || back->v != corvane::kDiscoveryVersion || back->kind != corvane::kQueryKind ||
        back->cluster != q->cluster || back->directed_to != q->directed_to)
      std::abort();
    // A relay answers for the cluster the query names.
    if (auto c = corvane::lan_announce_parse(datagram, q->cluster)) check_announce(*c, q->cluster);
  }
  return 0;
}
