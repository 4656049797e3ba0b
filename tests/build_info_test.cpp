/*
 * Checks the build constants compiled into the program and the hashing of an executable image. One
 * test takes the record from build_info, matches its fields against each other and then against
 * the JSON made from it. The others write files into a temporary directory and compare file hashes
 * with sha256_hex of the same bytes, so that helper is the common reference.
 */
#include "build_info.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <fstream>

#include "base/digest.h"
#include "fixtures/temp_dir.h"

namespace corvane {
namespace {

void write_file(const std::filesystem::path& p, const std::string& content) {
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before a caller hashes it. Opening also truncates, which lets a second call replace the
    // content.
    std::ofstream(p, std::ios::binary) << content;
}

TEST(BuildInfo, ConstantsAgreeAndKeysComeInOrder) {
    auto info = build_info();
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_TRUE(re2::RE2::FullMatch(info->build_id, R"(\d{14}-[0-9a-f]{40})")) << info->build_id;
    // Offset 15 skips the 14 digits and the dash, leaving the 40 hex digits of the commit.
    EXPECT_EQ(info->build_id.substr(15), info->commit);
    EXPECT_TRUE(re2::RE2::FullMatch(info->built_at, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")) << info->built_at;
    // The stamp and the RFC 3339 form name the same second.
    const std::string& s = info->build_id;
    EXPECT_EQ(info->built_at, s.substr(0, 4) + "-" + s.substr(4, 2) + "-" + s.substr(6, 2) + "T" + s.substr(8, 2) +
                                  ":" + s.substr(10, 2) + ":" + s.substr(12, 2) + "Z");
    EXPECT_TRUE(re2::RE2::FullMatch(info->artifact_sha256, "[0-9a-f]{64}"));
    EXPECT_TRUE(re2::RE2::FullMatch(info->protocol_revision, "[0-9a-f]{64}"));
    EXPECT_EQ(build_id(), info->build_id);

    const auto json = info->to_json();
    std::vector<std::string> keys;
    for (const auto& m : json) keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"buildId", "buildProfile", "builtAt", "commit", "dirty", "artifactSha256",
                                              "protocolRevision"}));
    EXPECT_TRUE(json.at("dirty").is_bool());
    const auto profile = json.at("buildProfile").as_string();
    EXPECT_TRUE(profile == "release" || profile == "debug");

    auto again = build_info();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->to_json(), json);
}

TEST(BuildInfo, HashIsCachedOnlyAfterSuccess) {
    test::TempDir dir;
    const auto exe = dir.path() / "image";
    ArtifactHashCache cache;
    // This failed call comes first on purpose: the same cache must still be able to read the file
    // once it exists.
    EXPECT_FALSE(cache.get_blocking(exe)) << "a missing file is an I/O error";
    write_file(exe, "first");
    auto first = cache.get_blocking(exe);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, sha256_hex("first"));
    // Replacing the file (a self-update) does not change the cached value.
    write_file(exe, "second");
    EXPECT_EQ(cache.get_blocking(exe).value(), *first);
    std::filesystem::remove(exe);
    EXPECT_EQ(cache.get_blocking(exe).value(), *first) << "the second call reads nothing";
}

TEST(BuildInfo, FileHashStreamsLargeFiles) {
    test::TempDir dir;
    const auto f = dir.path() / "big";
    std::string content(200'000, 'z');
    write_file(f, content);
    EXPECT_EQ(sha256_of_file_blocking(f).value(), sha256_hex(content));
    // A fixed digest checks sha256_hex itself, because the comparison above would also hold if
    // both functions were wrong in the same way.
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace corvane
