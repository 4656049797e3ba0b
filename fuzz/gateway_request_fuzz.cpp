// Feeds arbitrary bytes to the gateway's request rules as a request target,
// an authorization value and a connection header, and checks what each
// accepts: an engine target is the prefix, decimal digits of its port and
// its path, a bearer token is
// a trimmed, non-empty piece of a visible-ASCII value, connection tokens are
// trimmed, lower-case and free of commas.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gateway/request_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  const std::string text(reinterpret_cast<const char*>(data), size);

  if (auto target = gateway::engine_target(text)) {
    if (!target->upstream_path.starts_with("/")) std::abort();
    // The port is the digits between the prefix and the path (leading zeros
    // allowed, as a decimal parse takes them).
    const std::string_view digits = std::string_view(text).substr(8, text.size() - 8 - target->upstream_path.size());
    if (!text.starts_with("/engine/") || !text.ends_with(target->upstream_path) || digits.empty()) std::abort();
    unsigned long value = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') std::abort();
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) std::abort();
    }
    if (value != target->port) std::abort();
  }

  const std::vector<http::Header> headers = {{"authorization", text}, {"connection", text}};
  if (auto token = gateway::bearer_token(headers)) {
    if (token->empty() || token->front() == ' ' || token->back() == ' ') std::abort();
    if (text.find(*token) == std::string::npos) std::abort();
    for (const char c : text) {
      const auto u = static_cast<unsigned char>(c);
      if (!((u >= 0x20 && u < 0x7f) || u == '\t')) std::abort();
    }
  }
  for (const auto& token : gateway::connection_tokens(headers)) {
    if (token.empty() || token.find(',') != std::string::npos || token.front() == ' ' || token.back() == ' ')
      std::abort();
    for (const char c : token)
      if (c >= 'A' && c <= 'Z') std::abort();
    if (!gateway::is_hop_by_hop(token, gateway::connection_tokens(headers))) std::abort();
  }

  if (!gateway::tokens_equal(text, text)) std::abort();
  if (!text.empty() && gateway::tokens_equal(text, text.substr(1))) std::abort();
  return 0;
}
