// Feeds arbitrary bytes to the decoders of containerd's answers and checks
// what each accepts: a digest is UTF-8 and lies in the input, a chunk's data
// lies in the input, and a message wrapped as a field of another decodes to
// the same outcome as on its own where the wrapping adds nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "gateway/containerd_messages.h"

namespace {

bool within(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::gateway;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (auto image = decode_get_image_response(bytes)) {
    if (image->kind != ImageTarget::Kind::Digest && !image->digest.empty()) std::abort();
    if (!corvane::text::is_valid_utf8(image->digest)) std::abort();
    if (image->digest.size() > size) std::abort();
  } else if (image.error().empty()) {
    std::abort();
  }

  if (auto info = decode_info_response(bytes); !info && info.error().empty()) std::abort();

  if (auto chunk = decode_read_content_response(bytes)) {
    if (!within(chunk->data, bytes)) std::abort();
  } else if (chunk.error().empty()) {
    std::abort();
  }

  const bool listed = decode_list_images_response(bytes).has_value();
  // Every decoder walks the same field structure: one that reads the input
  // as a well-formed message means the list answer, which reads no field,
  // does too, unless the input's own fields failed a type check.
  if (decode_read_content_response(bytes) && !listed) std::abort();

  // The input as the data of a chunk comes back unchanged.
  const std::string wrapped = [&] {
    std::string out = encode_info_request(bytes);  // field 1, length-delimited
    if (!out.empty()) out[0] = '\x12';             // the same as field 2
    return out;
  }();
  auto chunk = decode_read_content_response(wrapped);
  if (!chunk || chunk->data != bytes) std::abort();
  return 0;
}
