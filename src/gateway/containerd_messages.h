// The few containerd protobuf messages the worker speaks, encoded and decoded
// by hand: only the fields the worker uses are read, every other field of any
// wire type (groups included) is skipped. Plain functions over bytes, so the
// decoders are fuzzed and tested without a socket.
//
// A decode failure names the message and the field it was in, e.g.
// "Descriptor.digest: not UTF-8"; skipped groups may nest, and every message
// the worker decodes counts as one level, to at most kMaxNesting levels.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::gateway {

inline constexpr int kMaxNesting = 100;

// Images/Get: no image, an image without a target, or the target's digest.
struct ImageTarget {
    enum class Kind : std::uint8_t { NoImage, NoTarget, Digest };
    Kind kind = Kind::NoImage;
    std::string digest;
};

// A Content/Read answer message: the chunk's offset (read, not used) and
// its bytes, a view into the decoded message.
struct ContentChunk {
    std::int64_t offset = 0;
    std::string_view data;
};

// Requests; a field holding its zero value is left out.
std::string encode_get_image_request(std::string_view name);
std::string encode_info_request(std::string_view digest);
std::string encode_read_content_request(std::string_view digest, std::int64_t offset, std::int64_t size);
std::string encode_list_images_request();

// Answers.
std::expected<ImageTarget, std::string> decode_get_image_response(std::string_view bytes);
// The record's size, or nothing when there is no record.
std::expected<std::optional<std::int64_t>, std::string> decode_info_response(std::string_view bytes);
std::expected<ContentChunk, std::string> decode_read_content_response(std::string_view bytes);
std::expected<void, std::string> decode_list_images_response(std::string_view bytes);

}  // namespace corvane::gateway
