// Feeds arbitrary text to the minisign key and signature decoders and to the
// whole verification: nothing crashes, every refusal has a reason, and what
// decodes re-encodes to the very text it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "release/minisign.h"

namespace {

std::string_view bytes_of(const auto& array) {
  return std::string_view(reinterpret_cast<const char*>(array.data()), array.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto key = release::decode_minisign_public_key(text)) {
    const std::string raw = "Ed" + std::string(bytes_of(key->key_id)) + std::string(bytes_of(key->key));
    if (base64::encode(raw) != text) std::abort();
  } else if (key.error().empty()) {
    std::abort();
  }

  if (auto sig = release::decode_minisign_signature(text)) {
    if (text.find(sig->trusted_comment) == std::string_view::npos) std::abort();
    const std::string raw = std::string(sig->prehashed ? "ED" : "Ed") + std::string(bytes_of(sig->key_id)) +
                            std::string(bytes_of(sig->signature));
    if (text.find(base64::encode(raw)) == std::string_view::npos) std::abort();
    if (text.find(base64::encode(bytes_of(sig->global_signature))) == std::string_view::npos) std::abort();
  } else if (sig.error().empty()) {
    std::abort();
  }

  // The input split into key, signature and artifact: nothing verifies by
  // chance, and every refusal carries its text.
  const std::size_t a = size / 3, b = 2 * size / 3;
  auto verified = release::release_signature_verify(text.substr(0, a), text.substr(b), text.substr(a, b - a),
                                                    "corvane-worker", text.substr(b));
  if (verified || verified.error().empty()) std::abort();
  return 0;
}
