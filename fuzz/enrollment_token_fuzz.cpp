// Feeds arbitrary text to the enrollment token parser: an accepted token is
// exactly prefix, secret, "_", pin, with both halves base64url of the fixed
// length, and nothing else is accepted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "build_constants.h"
#include "identity/enrollment_token.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto token = corvane::parse_enrollment_token(text);
  if (!token) {
    if (token.error().to_string().empty()) std::abort();
    return 0;
  }
  if (token->token_secret.size() != 43 || token->ca_pin.size() != 43) std::abort();
  if (!corvane::is_base64url(token->token_secret) || !corvane::is_base64url(token->ca_pin)) std::abort();
  if (std::string(CORVANE_TOKEN_VENDOR_PREFIX) + token->token_secret + "_" + token->ca_pin != text) std::abort();
  return 0;
}
