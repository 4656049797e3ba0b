/*
 * Pins down how a node's image list becomes the payload of a worker event. Three tests go through
 * the payload or message builder, and one calls the digest lookup by itself. Expected payloads are
 * mostly compared as compact JSON text, so key order and left-out keys count as much as the
 * values.
 */
#include "gateway/images_event.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "json/write.h"

namespace corvane::gateway {
namespace {

std::string compact(const boost::json::value& v) { return json::to_compact(v); }

TEST(ImagesEvent, RecordsNamedTagsWithTheirOwnRepositoryDigest) {
    // The first image has a negative size, reported as 0, and a registry port whose colon must not
    // be taken for the start of the tag. The second has only the placeholder tag and so yields no
    // entry. The third has no digests, so its entry lacks manifestDigest.
    const std::vector<ImageSummary> images = {
        {"sha256:a",
         {"registry.local:5000/team/app:1.2", "<none>:<none>", "app"},
         {"other/app@sha256:other", "registry.local:5000/team/app@sha256:mine", "app@sha256:bare"},
         -5},
        {"sha256:b", {"<none>:<none>"}, {"x@sha256:x"}, 10},
        {"sha256:c", {"busybox:latest"}, {}, 42},
    };
    EXPECT_EQ(
        compact(images_event_payload("n1", images)),
        R"({"nodeId":"n1","images":[)"
        R"({"ref":"registry.local:5000/team/app:1.2","imageId":"sha256:a","sizeBytes":0,"manifestDigest":"sha256:mine"},)"
        R"({"ref":"app","imageId":"sha256:a","sizeBytes":0,"manifestDigest":"sha256:bare"},)"
        R"({"ref":"busybox:latest","imageId":"sha256:c","sizeBytes":42}]})");
}

TEST(ImagesEvent, ManifestDigestNeedsTheWholeRepositoryName) {
    const std::vector<std::string> digests = {"team/appx@sha256:1", "team/app", "team/app@sha256:2"};
    EXPECT_EQ(manifest_digest_for_tag("team/app:v1", digests), "sha256:2");
    // team/ap is a prefix of every entry here, but none has an "@" right after it, so no digest is
    // found.
    EXPECT_EQ(manifest_digest_for_tag("team/ap:v1", digests), std::nullopt);
    const std::vector<std::string> with_at = {"r@sha256:d@e"};
    EXPECT_EQ(manifest_digest_for_tag("r:1", with_at), "sha256:d@e");
    // The digest starts after the entry's first "@", even where the repository holds one.
    const std::vector<std::string> at_in_repository = {"r@x@sha256:f"};
    EXPECT_EQ(manifest_digest_for_tag("r@x:1", at_in_repository), "x@sha256:f");
}

TEST(ImagesEvent, AtMost256TagsAndTruncatedOnlyWhenMoreFollow) {
    for (const std::size_t tags : {std::size_t{256}, std::size_t{257}, std::size_t{300}}) {
        SCOPED_TRACE(tags);
        // Spread over images, with an untagged one at the boundary, which must not count.
        std::vector<ImageSummary> images;
        for (std::size_t i = 0; i < tags; ++i) {
            if (i % 10 == 0) images.push_back({fmt::format("sha256:{}", i), {}, {}, 1});
            images.back().repo_tags.push_back(fmt::format("img:{}", i));
            // With 256 tags this placeholder is the very last tag, after the limit is reached, and
            // must not set truncated. With 257 it stands between img:255 and img:256.
            if (i == 255) images.back().repo_tags.push_back("<none>:<none>");
        }
        const auto payload = images_event_payload("n", images).as_object();
        ASSERT_EQ(payload.at("images").as_array().size(), 256u);
        EXPECT_EQ(payload.at("images").as_array().back().at("ref"), "img:255");
        if (tags > 256) {
            EXPECT_EQ(payload.at("truncated"), true);
        } else {
            EXPECT_FALSE(payload.contains("truncated"));
        }
    }
}

TEST(ImagesEvent, EnvelopeHasTheTypeAndNoRequestId) {
    const auto message = images_event_message("n", {});
    EXPECT_EQ(message.type, "worker:images_event");
    EXPECT_FALSE(message.request_id);
    EXPECT_GT(message.timestamp, 0);
    EXPECT_EQ(compact(message.payload), R"({"nodeId":"n","images":[]})");
}

}  // namespace
}  // namespace corvane::gateway
