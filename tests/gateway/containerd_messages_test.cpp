#include "gateway/containerd_messages.h"

#include <gtest/gtest.h>

namespace corvane::gateway {
namespace {

// Hand-made protobuf bytes: field tags, varints and lengths written out.
std::string b(std::initializer_list<int> bytes) {
    std::string out;
    for (int v : bytes) out.push_back(static_cast<char>(v));
    return out;
}
std::string len_field(int tag_byte, const std::string& payload) {
    return b({tag_byte, static_cast<int>(payload.size())}) + payload;
}

const std::string kDigest = "sha256:" + std::string(64, 'c');
const std::string kDescriptor = len_field(0x12, kDigest);                 // Descriptor { digest: 2 }
const std::string kImage = len_field(0x1a, kDescriptor);                  // ContainerdImage { target: 3 }
const std::string kGetImage = len_field(0x0a, kImage);                    // GetImageResponse { image: 1 }

TEST(ContainerdMessages, RequestsOmitZeroValues) {
    EXPECT_EQ(encode_get_image_request("docker.io/library/app:1"), len_field(0x0a, "docker.io/library/app:1"));
    EXPECT_EQ(encode_get_image_request(""), "");
    EXPECT_EQ(encode_info_request(kDigest), len_field(0x0a, kDigest));
    EXPECT_EQ(encode_read_content_request(kDigest, 0, 0), len_field(0x0a, kDigest));
    EXPECT_EQ(encode_read_content_request("", 300, -1),
              b({0x10, 0xac, 0x02, 0x18, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}));
    EXPECT_EQ(encode_list_images_request(), "");
    // A length of 128 bytes takes a two-byte varint.
    EXPECT_EQ(encode_info_request(std::string(128, 'x')).substr(0, 3), b({0x0a, 0x80, 0x01}));
}

TEST(ContainerdMessages, GetImageOutcomes) {
    struct Case {
        const char* name;
        std::string bytes;
        ImageTarget::Kind kind;
        std::string digest;
    };
    const std::string unknown_fields = b({0x48, 0x96, 0x01}) +           // varint 9
                                       b({0x21, 1, 2, 3, 4, 5, 6, 7, 8}) + // fixed64 4
                                       b({0x2d, 1, 2, 3, 4}) +             // fixed32 5
                                       b({0x33, 0x38, 0x01, 0x34});        // group 6 { varint 7 }
    const std::vector<Case> cases{
        {"empty answer", "", ImageTarget::Kind::NoImage, ""},
        {"image without target", len_field(0x0a, len_field(0x0a, "app")), ImageTarget::Kind::NoTarget, ""},
        {"empty image", len_field(0x0a, ""), ImageTarget::Kind::NoTarget, ""},
        {"target digest", kGetImage, ImageTarget::Kind::Digest, kDigest},
        {"unknown fields at every level",
         unknown_fields + len_field(0x0a, unknown_fields + len_field(0x1a, unknown_fields + kDescriptor)),
         ImageTarget::Kind::Digest, kDigest},
        {"image sent twice merges", len_field(0x0a, kImage) + len_field(0x0a, len_field(0x0a, "name")),
         ImageTarget::Kind::Digest, kDigest},
        {"later digest wins", len_field(0x0a, len_field(0x1a, kDescriptor + len_field(0x12, "sha256:d"))),
         ImageTarget::Kind::Digest, "sha256:d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = decode_get_image_response(c.bytes);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->kind, c.kind);
        EXPECT_EQ(got->digest, c.digest);
    }
}

TEST(ContainerdMessages, InfoAndReadAnswers) {
    EXPECT_EQ(decode_info_response("").value(), std::nullopt);
    EXPECT_EQ(decode_info_response(len_field(0x0a, "")).value(), std::optional<std::int64_t>(0));
    // ContentInfo { digest: 1, size: 2 = 1048576, labels: 5 }
    const std::string info = len_field(0x0a, kDigest) + b({0x10, 0x80, 0x80, 0x40}) + len_field(0x2a, "k");
    EXPECT_EQ(decode_info_response(len_field(0x0a, info)).value(), std::optional<std::int64_t>(1048576));
    // A negative size comes through as it is; callers clamp it.
    const std::string negative = b({0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01});
    EXPECT_EQ(decode_info_response(len_field(0x0a, negative)).value(), std::optional<std::int64_t>(-1));

    // The chunk's data is a view into the bytes decoded.
    const std::string read = b({0x08, 0x05}) + len_field(0x12, "bytes") + b({0x18, 0x01}) + len_field(0x22, "other");
    auto chunk = decode_read_content_response(read);
    ASSERT_TRUE(chunk) << chunk.error();
    EXPECT_EQ(chunk->offset, 5);
    EXPECT_EQ(chunk->data, "bytes");
    EXPECT_EQ(decode_read_content_response("").value().data, "");

    EXPECT_TRUE(decode_list_images_response(len_field(0x0a, len_field(0x0a, "app")) + b({0x10, 0x01})));
}

TEST(ContainerdMessages, MalformedAnswersNameMessageAndField) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;
    };
    const auto image_with = [](const std::string& descriptor) { return len_field(0x0a, len_field(0x1a, descriptor)); };
    const std::vector<Case> get_cases{
        {"digest not UTF-8", image_with(b({0x12, 0x02, 0xc3, 0x28})), "Descriptor.digest: not UTF-8"},
        {"digest as varint", image_with(b({0x10, 0x01})), "Descriptor.digest: wire type 0 where 2 belongs"},
        {"target as varint", len_field(0x0a, b({0x18, 0x01})), "ContainerdImage.target: wire type 0 where 2 belongs"},
        {"image as fixed32", b({0x0d, 1, 2, 3, 4}), "GetImageResponse.image: wire type 5 where 2 belongs"},
        {"truncated tag", b({0x80}), "GetImageResponse: tag: truncated varint"},
        {"tag of eleven bytes", b({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}),
         "GetImageResponse: tag: varint longer than ten bytes"},
        {"field number 0", b({0x02, 0x00}), "GetImageResponse: invalid field number 0"},
        {"truncated length", b({0x0a, 0x80}), "GetImageResponse.image: length: truncated varint"},
        {"length past the end", b({0x0a, 0x05, 0x00}), "GetImageResponse.image: length 5 runs past the message"},
        {"length past the end inside", len_field(0x0a, b({0x1a, 0x09})),
         "ContainerdImage.target: length 9 runs past the message"},
        {"truncated unknown varint", b({0x20, 0xff}), "GetImageResponse field 4: truncated varint"},
        {"truncated fixed64", b({0x21, 1, 2, 3}), "GetImageResponse field 4: truncated"},
        {"truncated fixed32", image_with(b({0x25, 1, 2})), "Descriptor field 4: truncated"},
        {"wire type 6", b({0x26}), "GetImageResponse field 4: invalid wire type 6"},
        {"wire type 7", len_field(0x0a, b({0x27})), "ContainerdImage field 4: invalid wire type 7"},
        {"stray end of group", b({0x24}), "GetImageResponse field 4: end of a group that was not started"},
        {"group not ended", b({0x23, 0x08, 0x01}), "GetImageResponse field 4: group not ended"},
        {"group ended by another field", b({0x23, 0x2c}), "GetImageResponse field 4: group ended by field 5"},
        {"bad field inside a group", b({0x23, 0x0e}), "GetImageResponse field 4: invalid wire type 6"},
    };
    for (const auto& c : get_cases) {
        SCOPED_TRACE(c.name);
        auto got = decode_get_image_response(c.bytes);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.error);
    }
    EXPECT_EQ(decode_info_response(len_field(0x0a, b({0x12, 0x00}))).error(),
              "ContentInfo.size: wire type 2 where 0 belongs");
    EXPECT_EQ(decode_info_response(len_field(0x0a, b({0x10, 0x80}))).error(), "ContentInfo.size: truncated varint");
    EXPECT_EQ(decode_read_content_response(b({0x12, 0x03, 0x61})).error(),
              "ReadContentResponse.data: length 3 runs past the message");
    EXPECT_EQ(decode_read_content_response(b({0x0a, 0x00})).error(),
              "ReadContentResponse.offset: wire type 2 where 0 belongs");
    EXPECT_EQ(decode_list_images_response(b({0x0a, 0x01})).error(),
              "ListImagesResponse.images: length 1 runs past the message");
}

// Groups nest one level per group on top of the decoded messages: the
// answer is level 1, so 99 groups inside it reach the bound, 100 pass it.
std::string nested_groups(int depth) {
    std::string out;
    for (int i = 0; i < depth; ++i) out += b({0x23});  // start group 4
    for (int i = 0; i < depth; ++i) out += b({0x24});  // end group 4
    return out;
}

TEST(ContainerdMessages, NestingIsBoundedAtAHundredLevels) {
    EXPECT_TRUE(decode_get_image_response(nested_groups(99)));
    EXPECT_EQ(decode_get_image_response(nested_groups(100)).error(),
              "GetImageResponse field 4: nested deeper than 100 levels");
    // Inside the descriptor (level 3), 97 groups are the most.
    const auto wrap = [](int tag, const std::string& payload) {
        std::string out = b({tag});
        std::size_t n = payload.size();
        while (n >= 0x80) {
            out.push_back(static_cast<char>((n & 0x7f) | 0x80));
            n >>= 7;
        }
        out.push_back(static_cast<char>(n));
        return out + payload;
    };
    const auto descriptor_groups = [&](int depth) { return wrap(0x0a, wrap(0x1a, nested_groups(depth))); };
    EXPECT_TRUE(decode_get_image_response(descriptor_groups(97)));
    EXPECT_EQ(decode_get_image_response(descriptor_groups(98)).error(),
              "Descriptor field 4: nested deeper than 100 levels");
    // Far past the bound, the decoder still answers (no unbounded recursion).
    EXPECT_FALSE(decode_get_image_response(nested_groups(100000)));
}

}  // namespace
}  // namespace corvane::gateway
