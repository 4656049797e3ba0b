// Feeds arbitrary bytes to the transfer grant check, either as the whole
// token (the shapes of parts and signatures) or, so that the decoder behind
// the signature is reached, as a payload the harness signs itself. Whatever
// is accepted must carry a matching signature, the expected source, a
// receiver that is not blank and an expiry after now; the same grant must
// be refused at its expiry and under another key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/digest.h"
#include "base/text.h"
#include "gateway/transfer_grant.h"

namespace {

constexpr std::string_view kKey = "fuzz-key";
constexpr std::string_view kSource = "worker-a";
constexpr std::uint64_t kNow = 1000;

std::string b64(std::string_view bytes) {
  using namespace corvane;
  return base64::encode(bytes, base64::Alphabet::Url, base64::Padding::Unpadded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string token;
  if (data[0] & 1) {
    const std::string payload_part = b64(rest);
    const auto mac = hmac_sha256(kKey, payload_part);
    token = payload_part + "." + b64(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
  } else {
    token = std::string(rest);
  }

  const auto grant = gateway::transfer_grant_check(token, kKey, kSource, kNow);
  if (!grant) return 0;
  const auto dot = token.find('.');
  if (dot == std::string::npos || token.find('.', dot + 1) != std::string::npos) std::abort();
  const auto mac = hmac_sha256(kKey, std::string_view(token).substr(0, dot));
  const auto signature = base64::decode(std::string_view(token).substr(dot + 1), base64::Alphabet::Url,
                                        base64::Padding::Unpadded);
  if (!signature || *signature != std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()))
    std::abort();
  if (grant->source_node_id != kSource || text::trim(grant->dest_node_id).empty() || grant->expires_at <= kNow)
    std::abort();
  if (gateway::transfer_grant_check(token, kKey, kSource, grant->expires_at)) std::abort();
  if (gateway::transfer_grant_check(token, "another-key", kSource, kNow)) std::abort();
  if (gateway::transfer_grant_check(token, kKey, "worker-b", kNow)) std::abort();
  return 0;
}
