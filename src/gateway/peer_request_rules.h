// The rules the peer file server applies to what a peer sends, as plain
// functions over texts: the byte range it asks for and the file path it
// names. Outside input from hostile peers: each has a fuzz target.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::gateway {

inline constexpr std::string_view kPeerFilePrefix = "/files/models/";

// What to send of a file: `length` bytes from `first`. `partial` answers 206
// with a content range, otherwise the whole file goes with 200.
struct PeerByteRange {
    std::uint64_t first = 0;
    std::uint64_t length = 0;
    bool partial = false;
    friend bool operator==(const PeerByteRange&, const PeerByteRange&) = default;
};

// The range of a file of `size` bytes that a "range" header value asks for;
// none when it is invalid (answered 416 with "bytes */{size}"). Without a
// header the whole file, also when it is empty. One range only, written
// "bytes=a-b", "bytes=a-" or "bytes=-n" with unsigned decimal numbers: a
// last byte past the end is cut to it, a first byte at or past it, a last
// byte before the first and a suffix of 0 are invalid.
std::optional<PeerByteRange> peer_byte_range(std::optional<std::string_view> range_header, std::uint64_t size);

// "bytes {first}-{last}/{size}" for a partial answer.
std::string peer_content_range(const PeerByteRange& range, std::uint64_t size);

// One percent-encoded path component, decoded; none when it is empty, "." or
// "..", has a malformed escape, or decodes to text that is not UTF-8 or holds
// "/", "\" or NUL.
std::optional<std::string> peer_path_component(std::string_view encoded);

enum class PeerPathRefusal : std::uint8_t {
    NoRoute,    // not a file path: 404
    Forbidden,  // a file path with a component that must never reach the disk: 403
};

// The decoded components of a file request's path (the request target
// without its query): "/files/models/" and at least one character, split at
// "/", every component as peer_path_component wants it (any bad one is
// Forbidden), and then at least two of them (the repository folder and a
// path inside the snapshot), else NoRoute.
std::expected<std::vector<std::string>, PeerPathRefusal> peer_file_components(std::string_view path);

}  // namespace corvane::gateway
