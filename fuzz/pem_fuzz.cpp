// Feeds arbitrary text to the strict PEM reader and what it yields to the
// certificate and key parsers behind it. Every block it accepts was canonical
// base64, so writing the decoded blocks out again as PEM must read back to the
// same blocks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tls/tls.h"

namespace {

std::string base64(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v =
        (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = std::uint8_t(bytes[i]) << 16;
    if (rest == 2) v |= std::uint8_t(bytes[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Lines of 64 like the writers produce, so the reader's white-space skipping
// is exercised on the way back too.
std::string to_pem(const std::vector<std::string>& blocks, std::string_view label) {
  std::string out;
  for (const auto& block : blocks) {
    out += "-----BEGIN " + std::string(label) + "-----\n";
    const std::string body = base64(block);
    for (std::size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
    out += "-----END " + std::string(label) + "-----\n";
  }
  return out;
}

void check_round_trip(std::string_view text, std::string_view label) {
  auto blocks = corvane::tls::pem_blocks(text, label);
  if (corvane::tls::pem_blocks(to_pem(blocks, label), label) != blocks) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_round_trip(text, "CERTIFICATE");
  check_round_trip(text, "PRIVATE KEY");

  auto certs = corvane::tls::pem_certificates(text);
  for (const auto& der : certs) {
    if (auto pin = corvane::tls::spki_pin_from_der(der); pin && pin->size() != 43) std::abort();
  }
  auto pin = corvane::tls::spki_pin_from_pem(text);
  if (pin.has_value() != (!certs.empty() && corvane::tls::spki_pin_from_der(certs.front()).has_value())) std::abort();

  if (auto key = corvane::tls::pem_private_key(text); key && !certs.empty())
    (void)corvane::tls::key_matches_certificate(*key, certs.front());
  return 0;
}
