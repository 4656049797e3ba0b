/*
 * Runs the log frame decoder over hand-built Docker log streams and compares the bytes of each
 * stream and the first error with what is expected. `frame` builds the input, `decode` feeds it to
 * a fresh decoder in pieces and gathers the result, and the table test repeats that at many cut
 * points, since a decoder has to carry a half-read header or payload from one feed to the next.
 * The second test checks how a content type picks the decoding mode.
 */
#include "modules/docker_api/log_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::docker_api {
namespace {

// Builds one frame: the stream number in byte 0, three zero bytes, the payload length in bytes 4
// to 7 with the highest byte first, then the payload.
std::string frame(unsigned char stream, std::string_view payload) {
    std::string out(8, '\0');
    out[0] = static_cast<char>(stream);
    const auto n = static_cast<std::uint32_t>(payload.size());
    out[4] = static_cast<char>(n >> 24);
    out[5] = static_cast<char>(n >> 16);
    out[6] = static_cast<char>(n >> 8);
    out[7] = static_cast<char>(n);
    return out + std::string(payload);
}

struct Decoded {
    std::string out, err;
    // Holds the first error met, be it from a feed or from the finish; later ones do not replace
    // it.
    std::optional<std::string> error;
};

// Feeds `input` in pieces cut at `cuts` and gathers what each stream got.
Decoded decode(LogStreamMode mode, std::string_view input, const std::vector<std::size_t>& cuts) {
    LogFrameDecoder decoder(mode);
    Decoded d;
    std::vector<LogPiece> pieces;
    std::size_t at = 0;
    auto feed = [&](std::string_view piece) {
        // Emptied before each feed so that pieces of an earlier feed are not gathered a second
        // time.
        pieces.clear();
        auto fed = decoder.feed(piece, pieces);
        for (const auto& p : pieces) {
            EXPECT_GE(p.bytes.data(), piece.data());  // views into the fed bytes
            (p.stream == LogStream::Stderr ? d.err : d.out).append(p.bytes);
        }
        // The pieces are gathered before the error is looked at, so bytes handed out by the very
        // feed that fails still show in the result.
        if (!fed && !d.error) d.error = fed.error();
    };
    // Cuts are ascending offsets into the whole input: {3, 5} on 9 bytes feeds bytes 0-2, then
    // 3-4, and the call after the loop feeds 5-8.
    for (std::size_t cut : cuts) {
        feed(input.substr(at, cut - at));
        at = cut;
    }
    feed(input.substr(at));
    // A stream that stops inside a frame is no error to a feed, which may just be waiting for
    // more; it shows at the finish.
    if (auto end = decoder.finish(); !end && !d.error) d.error = end.error();
    return d;
}

struct Case {
    std::string name;
    LogStreamMode mode;
    std::string input;
    std::string out, err;
    std::optional<std::string> error;
};

// Every case holds at every split point, one cut and byte by byte: frame
// boundaries never line up with reads.
TEST(LogFrames, DecodeWhereverTheStreamIsCut) {
    // 70000 is 0x11170, so the length bytes are 00 01 11 70 and a decoder that read just the low
    // ones would come up short.
    const std::string big(70000, 'x');
    // The payload cut at 11 bytes keeps the 8 header bytes and "abc" of "abcdef", hence 3 bytes
    // missing at the end.
    const std::vector<Case> cases{
        {"empty", LogStreamMode::Multiplexed, "", "", "", std::nullopt},
        {"one frame", LogStreamMode::Multiplexed, frame(1, "hello\n"), "hello\n", "", std::nullopt},
        {"streams interleaved", LogStreamMode::Multiplexed, frame(1, "a") + frame(2, "b") + frame(1, "c"), "ac", "b",
         std::nullopt},
        {"empty frame", LogStreamMode::Multiplexed, frame(1, "") + frame(2, "e"), "", "e", std::nullopt},
        {"stdin and system frames", LogStreamMode::Multiplexed, frame(0, "i") + frame(3, "s"), "is", "", std::nullopt},
        {"length beyond one byte", LogStreamMode::Multiplexed, frame(2, big), "", big, std::nullopt},
        {"raw", LogStreamMode::Raw, "plain text\x01\x00\n", "plain text\x01\x00\n", "", std::nullopt},
        {"raw text read as frames", LogStreamMode::Multiplexed, "HTTP/1.1 200 OK", "", "",
         "invalid log frame header 48 54 54 50"},
        {"unknown stream", LogStreamMode::Multiplexed, frame(4, "x"), "", "", "invalid log frame header 04 00 00 00"},
        {"padding not zero", LogStreamMode::Multiplexed, std::string("\x01\x00\x01\x00\x00\x00\x00\x01x", 9), "", "",
         "invalid log frame header 01 00 01 00"},
        {"ends in a header", LogStreamMode::Multiplexed, frame(1, "ok") + std::string("\x01\x00\x00", 3), "ok", "",
         "log stream ended inside a frame header"},
        {"ends in a payload", LogStreamMode::Multiplexed, frame(1, "abcdef").substr(0, 11), "abc", "",
         "log stream ended 3 bytes before the end of a frame"},
        {"error stops further input", LogStreamMode::Multiplexed, frame(9, "") + frame(1, "late"), "", "",
         "invalid log frame header 09 00 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Short inputs are cut at each offset. The 70000-byte one would take too many runs, so it
        // is cut at 1, 998, 1995 and so on.
        const bool small = c.input.size() < 64;
        // The first entry has no cuts: the whole input goes in with one feed.
        std::vector<std::vector<std::size_t>> splits{{}};
        for (std::size_t i = 1; i < c.input.size(); i += small ? 1 : 997) splits.push_back({i});
        std::vector<std::size_t> every;
        for (std::size_t i = 1; small && i < c.input.size(); ++i) every.push_back(i);
        splits.push_back(every);
        for (const auto& cuts : splits) {
            const Decoded d = decode(c.mode, c.input, cuts);
            ASSERT_EQ(d.error, c.error) << "cuts " << cuts.size() << (cuts.empty() ? 0 : cuts[0]);
            // The name prefix "ends" picks the truncated streams, whose bytes before the end must
            // still come out. Renaming such a case changes which checks it gets.
            if (!c.error || c.name.starts_with("ends")) {
                ASSERT_EQ(d.out, c.out) << "cut at " << (cuts.empty() ? 0 : cuts[0]);
                ASSERT_EQ(d.err, c.err);
            }
            // Nothing after the fault is handed out.
            if (c.error && !c.name.starts_with("ends")) {
                EXPECT_EQ(d.out, "");
                EXPECT_EQ(d.err, "");
            }
        }
    }
}

// Letter case and parameters after the semicolon do not matter, but the type must match in full:
// one extra "s" gives no mode, as does an empty or unrelated type.
TEST(LogFrames, ModeFromContentType) {
    EXPECT_EQ(log_stream_mode_from_content_type("application/vnd.docker.multiplexed-stream"),
              LogStreamMode::Multiplexed);
    EXPECT_EQ(log_stream_mode_from_content_type("Application/Vnd.Docker.Raw-Stream; charset=x"), LogStreamMode::Raw);
    for (std::string_view other : {"", "application/json", "text/plain", "application/vnd.docker.raw-streams"})
        EXPECT_FALSE(log_stream_mode_from_content_type(other).has_value()) << other;
}

}  // namespace
}  // namespace corvane::docker_api
