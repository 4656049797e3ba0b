// Feeds arbitrary bytes to the NFS client's reply decoders: the RPC reply
// header, then the results of the procedure the first byte picks. Any input
// must give a value or an error, never read outside the input; views the
// decoders hand back must lie inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "modules/cache/origin/nfs/nfs3_codec.h"
#include "modules/cache/origin/nfs/rpc.h"

namespace {

using namespace corvane::cache::origin::nfs;

void inside(std::span<const std::uint8_t> view, std::span<const std::uint8_t> input) {
  if (view.empty()) return;
  if (view.data() < input.data() || view.data() + view.size() > input.data() + input.size()) std::abort();
}

void results(std::uint8_t which, std::span<const std::uint8_t> res) {
  switch (which % 16) {
    case 0: (void)decode_getport_res(res); break;
    case 1: (void)decode_mnt_res(res); break;
    case 2: (void)decode_getattr_res(res); break;
    case 3: (void)decode_lookup_res(res); break;
    case 4: (void)decode_readlink_res(res); break;
    case 5: {
      constexpr std::size_t kAsked = 1 << 20;
      auto r = decode_read_res(res, kAsked);
      if (r && *r) {
        inside((*r)->data, res);
        if ((*r)->data.size() != (*r)->count) std::abort();
      }
      // A reply whose head the client takes for whole has its data received
      // straight into the caller's buffer; the full decoder must agree on it.
      auto head = decode_read_res_head(res);
      if (head) {
        if (head->size > res.size()) std::abort();
        const std::size_t padded = std::size_t{head->data_length} + (4 - head->data_length % 4) % 4;
        const bool whole = head->count == head->data_length && head->data_length <= kAsked &&
                           head->size + padded == res.size();
        if (whole && !(r && *r && (*r)->count == head->count && (*r)->eof == head->eof)) std::abort();
      }
      break;
    }
    case 6: (void)decode_write_res(res); break;
    case 7: (void)decode_new_object_res(res); break;
    case 8: (void)decode_wcc_res(res); break;
    case 9: (void)decode_rename_res(res); break;
    case 10: {
      auto r = decode_readdirplus_res(res);
      if (r && *r)
        for (const auto& e : (*r)->entries)
          if (e.handle && e.handle->bytes.size() > kMaxHandleSize) std::abort();
      break;
    }
    case 11: (void)decode_fsinfo_res(res); break;
    case 12: (void)decode_fsstat_res(res); break;
    case 13: (void)decode_commit_res(res); break;
    default: (void)decode_call(res); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  (void)reply_xid(input);
  auto body = decode_reply(input);
  if (body) inside(*body, input);
  // The results decoders also see the raw input, so they are reached
  // without the fuzzer first building a valid header.
  results(data[0], body ? *body : input);
  return 0;
}
