/*
 * Chooses the log framing from a Content-Type and cuts a multiplexed stream into payload pieces.
 * The decoder carries a partial header, the current stream and the unread payload length from one
 * feed to the next; finish, called after the last feed, checks that nothing was left open.
 */
#include "modules/docker_api/log_frames.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"

namespace corvane::docker_api {

std::optional<LogStreamMode> log_stream_mode_from_content_type(std::string_view content_type) {
    const auto semicolon = content_type.find(';');
    const std::string_view media = text::trim(content_type.substr(0, semicolon));
    if (text::iequals_ascii(media, kMultiplexedStreamType)) return LogStreamMode::Multiplexed;
    if (text::iequals_ascii(media, kRawStreamType)) return LogStreamMode::Raw;
    return std::nullopt;
}

// Pieces are views into `bytes`, so they must be used before that buffer goes away. Pieces
// appended before a bad header stay in `out` when the call fails.
std::expected<void, std::string> LogFrameDecoder::feed(std::string_view bytes, std::vector<LogPiece>& out) {
    if (failed_) return std::unexpected(*failed_);
    if (mode_ == LogStreamMode::Raw) {
        if (!bytes.empty()) out.push_back({LogStream::Stdout, bytes});
        return {};
    }
    while (!bytes.empty()) {
        if (payload_left_ > 0) {
            const std::size_t take = std::min<std::size_t>(payload_left_, bytes.size());
            out.push_back({stream_, bytes.substr(0, take)});
            bytes.remove_prefix(take);
            payload_left_ -= static_cast<std::uint32_t>(take);
            continue;
        }
        // Collects the header across calls: with 5 bytes held, at most 3 more are taken.
        const std::size_t take = std::min(sizeof header_ - header_have_, bytes.size());
        std::copy_n(bytes.data(), take, header_ + header_have_);
        header_have_ += take;
        bytes.remove_prefix(take);
        if (header_have_ < sizeof header_) break;
        header_have_ = 0;
        // A raw stream taken for a multiplexed one shows here: text bytes
        // where the stream number and the zero padding belong.
        if (header_[0] > 3 || header_[1] != 0 || header_[2] != 0 || header_[3] != 0) {
            failed_ = fmt::format("invalid log frame header {:02x} {:02x} {:02x} {:02x}", header_[0], header_[1],
                                  header_[2], header_[3]);
            return std::unexpected(*failed_);
        }
        // The check above limits the byte to 0 to 3, the values LogStream defines.
        stream_ = static_cast<LogStream>(header_[0]);
        // Length bytes 00 00 01 02 give 258. A length of 0 yields no piece, and the next byte
        // starts a new header.
        payload_left_ = (std::uint32_t{header_[4]} << 24) | (std::uint32_t{header_[5]} << 16) |
                        (std::uint32_t{header_[6]} << 8) | std::uint32_t{header_[7]};
    }
    return {};
}

std::expected<void, std::string> LogFrameDecoder::finish() const {
    if (failed_) return std::unexpected(*failed_);
    if (header_have_ > 0) return std::unexpected(std::string("log stream ended inside a frame header"));
    if (payload_left_ > 0)
        return std::unexpected(fmt::format("log stream ended {} bytes before the end of a frame", payload_left_));
    return {};
}

}  // namespace corvane::docker_api
