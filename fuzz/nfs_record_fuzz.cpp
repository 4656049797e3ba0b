// Feeds arbitrary bytes to the RPC record reassembler in pieces the input
// chooses (first byte: piece size; second: the limit in KiB) and checks that
// the records do not depend on the cuts, that no record exceeds the limit,
// and that the records never hold more bytes than were fed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "modules/cache/origin/nfs/rpc.h"

namespace {

struct Outcome {
  std::vector<std::vector<std::uint8_t>> records;
  bool ok = true;
};

Outcome reassemble(std::span<const std::uint8_t> input, std::size_t piece, std::size_t limit) {
  corvane::cache::origin::nfs::RecordReader reader(limit);
  Outcome out;
  while (out.ok && !input.empty()) {
    auto part = input.first(std::min(piece, input.size()));
    std::size_t used = 0;
    while (used < part.size()) {
      auto n = reader.feed(part.subspan(used));
      if (!n) {
        out.ok = false;
        break;
      }
      if (*n == 0) std::abort();  // every feed of unread bytes makes progress
      used += *n;
      if (auto r = reader.take()) {
        if (r->size() > limit) std::abort();
        out.records.push_back(std::move(*r));
      }
    }
    input = input.subspan(part.size());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = data[0] + 1;
  const std::size_t limit = (std::size_t{data[1]} + 1) * 1024 / 8;
  const std::span<const std::uint8_t> input(data + 2, size - 2);
  const Outcome cut = reassemble(input, piece, limit);
  const Outcome whole = reassemble(input, input.size() + 1, limit);
  if (cut.ok != whole.ok || cut.records != whole.records) std::abort();
  std::size_t total = 0;
  for (const auto& r : whole.records) total += r.size();
  if (total > input.size()) std::abort();
  return 0;
}
