/*
 * Checks how a peer's file request is read: which bytes a range header selects, and which
 * components a file path may hold. A header is resolved against the file size, and an accepted
 * partial range is then formatted as the content range of the answer. A path has to match a fixed
 * prefix, is split at its slashes and yields decoded components or one of two refusals. The tables
 * pair inputs with exact results, so a change in what is accepted shows up as a failing row.
 */
#include "gateway/peer_request_rules.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/gateway_error.h"

namespace corvane::gateway {
namespace {

using Components = std::vector<std::string>;

TEST(PeerByteRange, RangesOfAThousandByteFile) {
    constexpr std::uint64_t kSize = 1000;
    struct Case {
        // No value means that the request has no range header, which selects the whole file with
        // partial unset. The text is a std::string so that a row can carry an embedded NUL, as the
        // one built with an explicit length of 10 does.
        std::optional<std::string> header;
        // No value here means that the header is refused, not that the whole file is sent.
        std::optional<PeerByteRange> range;
        std::string content_range = {};
    };
    // Ranges are stored as start, length and partial, while the header names first and last byte
    // inclusively. For 990-2000 the last byte is clamped to 999, which leaves 10 bytes, and a
    // suffix of 100 starts at 1000 - 100 = 900. Leading zeros stay decimal, so 007-010 is 7 to 10,
    // four bytes. A last byte of 2^64 - 1 must be clamped before 1 is added, or the length would
    // wrap; one more no longer fits 64 bits and is refused.
    const std::vector<Case> cases = {
        {std::nullopt, PeerByteRange{0, 1000, false}},
        {"bytes=0-", PeerByteRange{0, 1000, true}, "bytes 0-999/1000"},
        {"bytes=-100", PeerByteRange{900, 100, true}, "bytes 900-999/1000"},
        {"bytes=990-2000", PeerByteRange{990, 10, true}, "bytes 990-999/1000"},
        {"bytes=0-0", PeerByteRange{0, 1, true}, "bytes 0-0/1000"},
        {"bytes=999-", PeerByteRange{999, 1, true}, "bytes 999-999/1000"},
        {"bytes=5-5", PeerByteRange{5, 1, true}, "bytes 5-5/1000"},
        {"bytes=-1000", PeerByteRange{0, 1000, true}, "bytes 0-999/1000"},
        {"bytes=-5000", PeerByteRange{0, 1000, true}, "bytes 0-999/1000"},
        {"bytes=0-18446744073709551615", PeerByteRange{0, 1000, true}, "bytes 0-999/1000"},
        {"bytes=007-010", PeerByteRange{7, 4, true}, "bytes 7-10/1000"},
        // Past the end, backwards, several, empty suffix.
        {"bytes=1000-", std::nullopt},
        {"bytes=5-3", std::nullopt},
        {"bytes=0-1,5-6", std::nullopt},
        {"bytes=-0", std::nullopt},
        {"bytes=18446744073709551615-", std::nullopt},
        // Not a range in the one form read.
        {"", std::nullopt},
        {"bytes=", std::nullopt},
        {"bytes=-", std::nullopt},
        {"bytes=5", std::nullopt},
        {"Bytes=0-1", std::nullopt},
        {"bytes =0-1", std::nullopt},
        {"items=0-1", std::nullopt},
        {"bytes=a-1", std::nullopt},
        {"bytes=0-b", std::nullopt},
        {"bytes=+1-2", std::nullopt},
        {"bytes=1-+2", std::nullopt},
        {"bytes=--1", std::nullopt},
        {"bytes=1-2-3", std::nullopt},
        {"bytes= 0-1", std::nullopt},
        {"bytes=0-1 ", std::nullopt},
        {"bytes=0x1-2", std::nullopt},
        {"bytes=0-18446744073709551616", std::nullopt},
        {"bytes=18446744073709551616-", std::nullopt},
        {"bytes=-18446744073709551616", std::nullopt},
        {"bytes=0-1,", std::nullopt},
        {"bytes=0-\x80", std::nullopt},
        {"bytes=0-1\x7f", std::nullopt},
        {std::string("bytes=0-1\0", 10), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto header = c.header ? std::optional<std::string_view>(*c.header) : std::nullopt;
        const auto range = peer_byte_range(header, kSize);
        EXPECT_EQ(range, c.range) << c.header.value_or("(none)");
        // Whole-file and refused rows leave content_range at its default, so only partial ranges
        // are formatted.
        if (range && range->partial) {
            EXPECT_EQ(peer_content_range(*range, kSize), c.content_range) << *c.header;
        }
    }
}

// A file of size 0 has no byte that a range could start at, so even a suffix is refused, although
// longer files clamp an oversized suffix to the whole file.
TEST(PeerByteRange, AnEmptyFileHasOnlyTheWholeAnswer) {
    EXPECT_EQ(peer_byte_range(std::nullopt, 0), (PeerByteRange{0, 0, false}));
    for (const std::string_view header : {"bytes=0-", "bytes=0-0", "bytes=0-5", "bytes=-1", "bytes=-5"})
        EXPECT_EQ(peer_byte_range(header, 0), std::nullopt) << header;
    // The refusal of a range names the size it was refused for.
    const auto answer = gateway_error_response(GatewayError::invalid_range(0));
    EXPECT_EQ(answer.status, 416);
    // The search compares names exactly, so the response has to carry this header name in lower
    // case.
    const auto found = std::ranges::find(answer.headers, std::string_view("content-range"), &http::Header::name);
    ASSERT_NE(found, answer.headers.end());
    EXPECT_EQ(found->value, "bytes */0");
}

// At the largest 64-bit size the last byte is kMax - 1, so offsets and lengths still fit, but any
// step that goes one past the size would wrap to 0.
TEST(PeerByteRange, HugeFilesKeepTheirLastByte) {
    constexpr std::uint64_t kMax = 18446744073709551615u;
    EXPECT_EQ(peer_byte_range("bytes=-1", kMax), (PeerByteRange{kMax - 1, 1, true}));
    EXPECT_EQ(peer_byte_range("bytes=0-", kMax), (PeerByteRange{0, kMax, true}));
    constexpr std::uint64_t k4GiB = 4ull << 30;
    // Start and last byte sit just below 2^32 while the size is 2^32 itself, so a size cut to 32
    // bits would become 0. The range covers the final 296 bytes.
    const auto tail = peer_byte_range("bytes=4294967000-", k4GiB);
    ASSERT_TRUE(tail);
    EXPECT_EQ(peer_content_range(*tail, k4GiB), "bytes 4294967000-4294967295/4294967296");
}

// The checks apply to the decoded text, which is why %2e is refused just like a plain dot. Only
// the exact names of one or two dots are refused; three dots or a leading dot pass.
TEST(PeerPathComponent, DecodesAndRefuses) {
    struct Case {
        std::string encoded;
        std::optional<std::string> decoded;
    };
    // Decoding happens once and takes hex digits in either case, so %25 gives a plain percent
    // sign. A plus sign stays a plus and does not become a space. Separators and NUL are refused
    // whether they arrive raw or escaped, since a component must remain a single name.
    const std::vector<Case> cases = {
        {"config.json", "config.json"},
        {"models--org--name", "models--org--name"},
        {"a%20b", "a b"},
        {"%25", "%"},
        {"%41%62", "Ab"},
        {"%c3%a9t%C3%A9", "\xc3\xa9t\xc3\xa9"},
        {"...", "..."},
        {".hidden", ".hidden"},
        {"a+b", "a+b"},
        {"%2e", std::nullopt},
        {"%2e%2e", std::nullopt},
        {"%2E%2E", std::nullopt},
        {".%2e", std::nullopt},
        {".", std::nullopt},
        {"..", std::nullopt},
        {"", std::nullopt},
        {"%2F", std::nullopt},
        {"a%2fb", std::nullopt},
        {"%5C", std::nullopt},
        {"a\\b", std::nullopt},
        {"%00", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
        // Not UTF-8 once decoded: a lone continuation, an overlong "/", a
        // surrogate, a truncated sequence, raw high bytes.
        {"%80", std::nullopt},
        {"%c0%af", std::nullopt},
        {"%ed%a0%80", std::nullopt},
        {"%e2%82", std::nullopt},
        {"\xff", std::nullopt},
        // Malformed escapes.
        {"%", std::nullopt},
        {"a%", std::nullopt},
        {"%4", std::nullopt},
        {"%zz", std::nullopt},
        {"%g0", std::nullopt},
        {"%%41", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(peer_path_component(c.encoded), c.decoded) << c.encoded;
}

TEST(PeerFileComponents, SplitsTheFilePath) {
    struct Case {
        std::string path;
        // Holds either the decoded components or the reason for the refusal, so a row fails when
        // the path is refused for the wrong reason too.
        std::expected<Components, PeerPathRefusal> result;
    };
    const auto no_route = std::unexpected(PeerPathRefusal::NoRoute);
    const auto forbidden = std::unexpected(PeerPathRefusal::Forbidden);
    // The split comes before the decoding: a%2F..%2F..%2Fb is one component, refused for the
    // slashes it decodes to, and never becomes several. Doubled or trailing slashes leave an empty
    // component, which is forbidden, but nothing at all after the prefix is no route. A valid path
    // needs the repository folder and at least one component below it.
    const std::vector<Case> cases = {
        {"/files/models/models--org--name/config.json", Components{"models--org--name", "config.json"}},
        {"/files/models/models--org--name/sub/dir/model%2D1.safetensors",
         Components{"models--org--name", "sub", "dir", "model-1.safetensors"}},
        // Not file paths.
        {"/files/models/", no_route},
        {"/files/models", no_route},
        {"/files/other/x/y", no_route},
        {"files/models/x/y", no_route},
        {"/FILES/models/x/y", no_route},
        {"", no_route},
        // Only the repository folder.
        {"/files/models/models--org--name", no_route},
        // A bad component wins over the count.
        {"/files/models/%2e%2e", forbidden},
        {"/files/models/..", forbidden},
        {"/files/models/models--org--name/", forbidden},
        {"/files/models//config.json", forbidden},
        {"/files/models/models--org--name//config.json", forbidden},
        {"/files/models/models--org--name/a/../b", forbidden},
        {"/files/models/models--org--name/a/./b", forbidden},
        {"/files/models/models--org--name/%2e%2e/%2e%2e/etc/passwd", forbidden},
        {"/files/models/models--org--name/a%2F..%2F..%2Fb", forbidden},
        {"/files/models/models--org--name/a%5C..%5Cb", forbidden},
        {"/files/models/models--org--name/a%00.json", forbidden},
        {"/files/models/models--org--name/%ff", forbidden},
        {"/files/models/models--org--name/a%", forbidden},
    };
    for (const auto& c : cases) EXPECT_EQ(peer_file_components(c.path), c.result) << c.path;
}

}  // namespace
}  // namespace corvane::gateway
