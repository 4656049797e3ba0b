// Docker's container log streams. A container without a TTY sends its
// standard output and error multiplexed: each frame is an 8-byte header
// (stream byte, three zero bytes, payload length as a big-endian 32-bit
// number) followed by the payload. A container with a TTY sends one raw
// stream. The decoder is plain code fed whatever pieces the connection
// delivers; frames may be split anywhere, headers included.
//
//   LogFrameDecoder decoder(LogStreamMode::Multiplexed);
//   std::vector<LogPiece> pieces;
//   if (auto fed = decoder.feed(bytes, pieces); !fed) ...   // pieces point into `bytes`
//   if (auto end = decoder.finish(); !end) ...              // a frame cut short
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::docker_api {

enum class LogStreamMode : std::uint8_t { Multiplexed, Raw };

// The stream a payload belongs to, as the frame header numbers it; a raw
// stream's bytes count as standard output.
enum class LogStream : std::uint8_t { Stdin = 0, Stdout = 1, Stderr = 2, System = 3 };

inline constexpr std::string_view kMultiplexedStreamType = "application/vnd.docker.multiplexed-stream";
inline constexpr std::string_view kRawStreamType = "application/vnd.docker.raw-stream";

// The mode a Content-Type names (parameters and case ignored), or none when it
// names neither.
std::optional<LogStreamMode> log_stream_mode_from_content_type(std::string_view content_type);

struct LogPiece {
    LogStream stream = LogStream::Stdout;
    std::string_view bytes;  // part of one frame's payload, pointing into the fed input
};

class LogFrameDecoder {
public:
    explicit LogFrameDecoder(LogStreamMode mode) : mode_(mode) {}

    // Appends the payload pieces found in `bytes` to `out`, in order; header
    // bytes are never handed out. After an error the decoder refuses all
    // further input.
    std::expected<void, std::string> feed(std::string_view bytes, std::vector<LogPiece>& out);
    // The stream ended: fails when it ended inside a frame.
    std::expected<void, std::string> finish() const;

private:
    LogStreamMode mode_;
    unsigned char header_[8]{};
    std::size_t header_have_ = 0;
    std::uint32_t payload_left_ = 0;
    LogStream stream_ = LogStream::Stdout;
    std::optional<std::string> failed_;
};

}  // namespace corvane::docker_api
