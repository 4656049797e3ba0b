/*
 * Checks the parsing rules that registry requests and manifests go through, by calling the
 * functions directly with strings; no server, socket or containerd takes part. Credentials,
 * repository names and paths are tried in tables in which an empty optional means refusal. Digests
 * and header values get a plain yes or no, and a manifest without a usable type falls back to a
 * default. The table loops trace the row at hand, so a failure names its case.
 */
#include "gateway/registry_rules.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace corvane::gateway {
namespace {

std::string basic(std::string_view credentials) { return "Basic " + base64::encode(credentials); }

TEST(RegistryBasicPassword, OnlyTheCanonicalFormForTheRegistryUser) {
    struct Case {
        const char* why;
        std::string value;
        std::optional<std::string> password;
    };
    // Cutting six characters from this value removes "Basic " and leaves the base64 text, so the
    // scheme and blank rows differ from the accepted value in nothing else.
    const std::string good = basic("registry:grant.sig");
    const std::vector<Case> cases = {
        {"accepted", good, "grant.sig"},
        {"split at the first colon", basic("registry:a:b"), "a:b"},
        {"UTF-8 password", basic("registry:p\xc3\xa4ss"), "p\xc3\xa4ss"},
        {"scheme in lower case", "basic " + good.substr(6), std::nullopt},
        {"scheme in upper case", "BASIC " + good.substr(6), std::nullopt},
        {"two blanks", "Basic  " + good.substr(6), std::nullopt},
        {"tab for the blank", "Basic\t" + good.substr(6), std::nullopt},
        {"no credentials", "Basic ", std::nullopt},
        {"bearer", "Bearer " + good.substr(6), std::nullopt},
        {"padding left out", "Basic " + base64::encode("registry:ab", base64::Alphabet::Standard,
                                                       base64::Padding::Unpadded),
         std::nullopt},
        {"padding inside", "Basic cmVn=aXN0cnk6YWI=", std::nullopt},
        {"URL-safe alphabet", "Basic " + base64::encode("registry:\xfb\xff", base64::Alphabet::Url), std::nullopt},
        {"trailing blank after the text", good + " x", std::nullopt},
        {"not UTF-8", basic("registry:\xff\xfe"), std::nullopt},
        {"no colon", basic("registry"), std::nullopt},
        {"empty password", basic("registry:"), std::nullopt},
        {"another user", basic("admin:grant.sig"), std::nullopt},
        {"user in another case", basic("Registry:grant.sig"), std::nullopt},
        {"empty user", basic(":grant.sig"), std::nullopt},
        {"non-visible byte in the value", good + "\x01", std::nullopt},
        {"byte above ASCII in the value", good + "\x80", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Both sides are optionals, so a refusal cannot pass for an empty password: "registry:"
        // has to give no value, not "".
        EXPECT_EQ(registry_basic_password(c.value), c.password);
    }
}

// After the prefix, two hex digits make one byte, so 510 digits are the longest name accepted. The
// digits may be in either case, the prefix may not.
TEST(LanRepositoryName, HexOfOneTo255UtfEightBytes) {
    struct Case {
        const char* why;
        std::string name;
        std::optional<std::string> reference;
    };
    // In the length rows each pair "66" is the byte 0x66, the letter f: 510 digits give 255 of
    // them, and 512 would give 256, one too many. The NUL row builds its expected string by count
    // because a plain literal would end at the NUL and compare as empty.
    const std::vector<Case> cases = {
        {"lower case", "crvn/6578616d706c652e746573742f617070", "example.test/app"},
        {"upper case", "crvn/6578616D706C652E746573742F617070", "example.test/app"},
        {"one byte", "crvn/61", "a"},
        {"255 bytes", "crvn/" + std::string(510, '6'), std::string(255, 'f')},
        {"256 bytes", "crvn/" + std::string(512, '6'), std::nullopt},
        {"empty", "crvn/", std::nullopt},
        {"odd length", "crvn/616", std::nullopt},
        {"not hex", "crvn/zz", std::nullopt},
        {"hex with a sign", "crvn/+1", std::nullopt},
        {"not UTF-8", "crvn/ff61", std::nullopt},
        {"encoded NUL is valid UTF-8", "crvn/00", std::string(1, '\0')},
        {"no prefix", "6578616d706c65", std::nullopt},
        {"prefix in another case", "CRVN/61", std::nullopt},
        {"a second path level", "crvn/61/62", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(decode_lan_repository_name(c.name), c.reference);
    }
}

// The split only finds the kind, the name and the reference. It leaves the name in hex and accepts
// "sha256:ab", which is too short for a digest, so callers still have to decode the name and check
// the digest themselves.
TEST(RegistryRoute, SplitsAtTheLastSeparator) {
    using Kind = RegistryRoute::Kind;
    struct Case {
        const char* path;
        std::optional<RegistryRoute> route;
    };
    // The bare base path gives a default-constructed route, which differs from an empty optional:
    // the first is a path to answer, the second is no registry path at all.
    const Case cases[] = {
        {"/v2/", RegistryRoute{}},
        {"/v2/crvn/61/manifests/latest", RegistryRoute{Kind::Manifest, "crvn/61", "latest"}},
        {"/v2/crvn/61/blobs/sha256:ab", RegistryRoute{Kind::Blob, "crvn/61", "sha256:ab"}},
        {"/v2/a/manifests/b/manifests/c", RegistryRoute{Kind::Manifest, "a/manifests/b", "c"}},
        // A manifests separator wins over a later blobs one.
        {"/v2/a/manifests/b/blobs/c", RegistryRoute{Kind::Manifest, "a", "b/blobs/c"}},
        {"/v2/a/blobs/b/blobs/c", RegistryRoute{Kind::Blob, "a/blobs/b", "c"}},
        {"/v2/a/manifests/", std::nullopt},
        {"/v2//manifests/x", std::nullopt},
        {"/v2/a/blobs/", std::nullopt},
        {"/v2/_catalog", std::nullopt},
        {"/v2/a/tags/list", std::nullopt},
        {"/v2", std::nullopt},
        {"/v3/a/blobs/b", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(registry_route(c.path), c.route);
    }
}

TEST(RegistryDigest, Sha256AndSixtyFourHexDigits) {
    // The prefix has to be in lower case while the digits may be in either, so a digest that
    // passes here is not necessarily in the form under which content is stored.
    const std::string hex(64, 'a');
    EXPECT_TRUE(is_sha256_digest("sha256:" + hex));
    EXPECT_TRUE(is_sha256_digest("sha256:" + std::string(64, 'F')));
    EXPECT_FALSE(is_sha256_digest("sha256:abc"));
    EXPECT_FALSE(is_sha256_digest("sha256:" + hex + "a"));
    // One digit is dropped before the "g" is added, so the length stays 64 and only the character
    // that is not hex can cause the refusal.
    EXPECT_FALSE(is_sha256_digest("sha256:" + hex.substr(1) + "g"));
    EXPECT_FALSE(is_sha256_digest("SHA256:" + hex));
    EXPECT_FALSE(is_sha256_digest("sha512:" + hex));
    EXPECT_FALSE(is_sha256_digest(""));
}

TEST(ManifestMediaType, TopLevelStringOrTheOciManifestType) {
    struct Case {
        const char* json;
        std::string type;
    };
    const std::string oci(kDefaultManifestType);
    // These are raw literals, so the \n in the last row is a JSON escape that the parser turns
    // into a real line feed. The nested and array rows show that only a member of the top-level
    // object counts.
    const Case cases[] = {
        {R"({"mediaType":"application/vnd.oci.image.index.v1+json"})", "application/vnd.oci.image.index.v1+json"},
        {R"({"schemaVersion":2})", oci},
        {R"({"mediaType":2})", oci},
        {R"({"config":{"mediaType":"x"}})", oci},
        {R"(["mediaType"])", oci},
        {"not json", oci},
        {"", oci},
        // The value goes through as it is; whether it can be sent is the
        // header check's decision.
        {R"({"mediaType":"a\nb"})", "a\nb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(manifest_media_type(c.json), c.type);
    }
    EXPECT_TRUE(is_sendable_header_value("application/vnd.oci.image.index.v1+json"));
    // A tab is fine inside a value but not at its end, and a blank is refused at the start.
    EXPECT_TRUE(is_sendable_header_value("a; b=\"c\"\td"));
    EXPECT_FALSE(is_sendable_header_value("a\nb"));
    EXPECT_FALSE(is_sendable_header_value("a\rb"));
    // The length is given because a plain literal would stop at the NUL and test just "a".
    EXPECT_FALSE(is_sendable_header_value(std::string("a\0b", 3)));
    EXPECT_FALSE(is_sendable_header_value("a\x7f"));
    EXPECT_FALSE(is_sendable_header_value(" a"));
    EXPECT_FALSE(is_sendable_header_value("a\t"));
}

}  // namespace
}  // namespace corvane::gateway
