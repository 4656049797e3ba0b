// Feeds arbitrary bytes to the Docker log frame decoder, cut into pieces the
// input itself chooses (first byte: mode and piece size), and checks that the
// decoder's answer does not depend on the cuts: the same bytes fed whole give
// the same payload, stream by stream, and the same verdict.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "modules/docker_api/log_frames.h"

namespace {

struct Outcome {
  std::string streams[4];
  bool ok = true;
};

Outcome decode(corvane::docker_api::LogStreamMode mode, std::string_view input, std::size_t piece) {
  corvane::docker_api::LogFrameDecoder decoder(mode);
  std::vector<corvane::docker_api::LogPiece> pieces;
  Outcome outcome;
  while (outcome.ok && !input.empty()) {
    const std::string_view part = input.substr(0, piece);
    pieces.clear();
    outcome.ok = decoder.feed(part, pieces).has_value();
    for (const auto& p : pieces) {
      // Pieces lie inside what was fed.
      if (p.bytes.data() < part.data() || p.bytes.data() + p.bytes.size() > part.data() + part.size()) std::abort();
      outcome.streams[static_cast<int>(p.stream)].append(p.bytes);
    }
    input.remove_prefix(part.size());
  }
  if (outcome.ok) outcome.ok = decoder.finish().has_value();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto mode = (data[0] & 1) ? corvane::docker_api::LogStreamMode::Raw : corvane::docker_api::LogStreamMode::Multiplexed;
  const std::size_t piece = (data[0] >> 1) + 1;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const Outcome cut = decode(mode, input, piece);
  const Outcome whole = decode(mode, input, input.size() + 1);
  if (cut.ok != whole.ok) std::abort();
  std::size_t total = 0;
  for (int i = 0; i < 4; ++i) {
    // A failing stream may stop at different points; an accepted one may not.
    if (cut.ok && cut.streams[i] != whole.streams[i]) std::abort();
    total += whole.streams[i].size();
  }
  if (total > input.size()) std::abort();
  return 0;
}
