// Feeds arbitrary bytes to the peer file server's request rules as a range
// header and as a request path, and checks what each accepts: a range lies
// inside the file and is what its numbers say, a path's components are
// non-empty UTF-8 free of "/", "\" and NUL and never "." or "..".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "gateway/peer_request_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  // The first eight bytes, when there are that many, give the file size.
  std::uint64_t file_size = 1000;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (size >= 8) {
    std::memcpy(&file_size, data, 8);
    // Small sizes most of the time, so the edges near the end are reached.
    if (file_size & 1) file_size = (file_size >> 1) % 4096;
    text.remove_prefix(8);
  }

  if (const auto range = gateway::peer_byte_range(text, file_size)) {
    if (!range->partial || range->length == 0 || range->first >= file_size) std::abort();
    if (range->length > file_size - range->first) std::abort();
    if (!text.starts_with("bytes=") || text.find(',') != std::string_view::npos) std::abort();
    for (const char c : text)
      if (static_cast<unsigned char>(c) >= 0x7f || (static_cast<unsigned char>(c) < 0x20 && c != '\t')) std::abort();
    const auto dash = text.find('-');
    if (dash == std::string_view::npos) std::abort();
    const std::string_view a = text.substr(6, dash - 6);
    const std::string_view b = text.substr(dash + 1);
    const auto number = [](std::string_view digits) {
      std::uint64_t v = 0;
      for (const char c : digits) {
        if (c < '0' || c > '9') std::abort();
        if (v > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) std::abort();
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      return v;
    };
    const std::uint64_t last = range->first + range->length - 1;
    if (a.empty()) {
      // A suffix ends at the last byte and is at most as long as asked.
      if (last != file_size - 1 || range->length > number(b)) std::abort();
    } else {
      if (range->first != number(a)) std::abort();
      if (b.empty() ? last != file_size - 1 : last != std::min(number(b), file_size - 1)) std::abort();
    }
    const auto content_range = gateway::peer_content_range(*range, file_size);
    if (!content_range.starts_with("bytes ") || !content_range.ends_with("/" + std::to_string(file_size))) std::abort();
  }
  if (!gateway::peer_byte_range(std::nullopt, file_size)) std::abort();

  if (auto component = gateway::peer_path_component(text)) {
    if (component->empty() || *component == "." || *component == ".." || !text::is_valid_utf8(*component))
      std::abort();
    if (component->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) std::abort();
    if (component->size() > text.size()) std::abort();
  }

  const std::string path = std::string(gateway::kPeerFilePrefix) + std::string(text);
  if (const auto components = gateway::peer_file_components(path)) {
    if (components->size() < 2) std::abort();
    // A decoded component without "%" reads back as itself.
    for (const auto& c : *components)
      if (c.find('%') == std::string::npos && gateway::peer_path_component(c) != c) std::abort();
  } else if (components.error() == gateway::PeerPathRefusal::NoRoute) {
    // The only file paths without a route are those of a single component.
    if (text.empty()) return 0;
    if (text.find('/') != std::string_view::npos || !gateway::peer_path_component(text)) std::abort();
  }
  return 0;
}
