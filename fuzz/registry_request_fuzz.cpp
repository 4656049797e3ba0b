// Feeds arbitrary bytes to the LAN registry's request rules as an
// authorization value, a repository name, a request path and a manifest, and
// checks what each accepts: a password comes only from the one canonical
// Basic text for the registry user, a repository name decodes to 1 to 255
// UTF-8 bytes whose hex it was, a route splits its path into non-empty parts
// that rebuild it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/utf8.h"
#include "gateway/registry_rules.h"

namespace {

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kDigits[static_cast<unsigned char>(c) & 15]);
  }
  return out;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto password = gateway::registry_basic_password(text)) {
    if (password->empty() || !text::is_valid_utf8(*password)) std::abort();
    // The one accepted text for these credentials.
    if (text != "Basic " + base64::encode("registry:" + *password)) std::abort();
  }
  // The bytes as credentials: accepted exactly when they are the registry
  // user's with a non-empty UTF-8 password.
  {
    const auto password = gateway::registry_basic_password("Basic " + base64::encode(text));
    const bool expected = text.starts_with("registry:") && text.size() > 9 && text::is_valid_utf8(text);
    if (password.has_value() != expected) std::abort();
    if (password && *password != text.substr(9)) std::abort();
  }

  if (const auto reference = gateway::decode_lan_repository_name(text)) {
    if (reference->empty() || reference->size() > 255 || !text::is_valid_utf8(*reference)) std::abort();
    const std::string_view hex = text.substr(5);
    const std::string expected = hex_lower(*reference);
    if (hex.size() != expected.size()) std::abort();
    for (std::size_t i = 0; i < hex.size(); ++i)
      if (lower(hex[i]) != expected[i]) std::abort();
  }
  // The bytes as a reference: the name made of them decodes back to them.
  {
    const auto decoded = gateway::decode_lan_repository_name("crvn/" + hex_lower(text));
    const bool expected = !text.empty() && text.size() <= 255 && text::is_valid_utf8(text);
    if (decoded.has_value() != expected) std::abort();
    if (decoded && *decoded != text) std::abort();
  }

  if (const auto route = gateway::registry_route(text)) {
    using Kind = gateway::RegistryRoute::Kind;
    if (route->kind == Kind::Base) {
      if (text != "/v2/") std::abort();
    } else {
      if (route->name.empty() || route->reference.empty()) std::abort();
      const std::string_view separator = route->kind == Kind::Manifest ? "/manifests/" : "/blobs/";
      if (text != "/v2/" + std::string(route->name) + std::string(separator) + std::string(route->reference))
        std::abort();
      if (route->kind == Kind::Manifest && route->reference.find("/manifests/") != std::string_view::npos)
        std::abort();
      if (route->kind == Kind::Blob && text.find("/manifests/") != std::string_view::npos) std::abort();
    }
  }

  if (gateway::is_sha256_digest(text) && (text.size() != 71 || !text.starts_with("sha256:"))) std::abort();

  const std::string type = gateway::manifest_media_type(text);
  if (type.size() > text.size() && type != gateway::kDefaultManifestType) std::abort();
  (void)gateway::is_sendable_header_value(type);
  return 0;
}
