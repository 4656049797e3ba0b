/*
 * Pins down the arithmetic and the on-disk record behind a download split into byte ranges. A size
 * and a connection count give a part count, plan_ranges cuts the size into that many adjoining
 * ranges, and PartPlan counts the bytes done in each one. SidecarState carries the same ranges and
 * counts as JSON in a dot file beside the destination, so that a later run can resume if the
 * record still fits the planned size. The file tests run in a fresh temporary directory and also
 * cover links, leftovers and failed removal.
 */
#include "modules/staging/chunked_plan.h"

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures/temp_dir.h"

namespace corvane::staging {
namespace {

constexpr std::uint64_t MiB = 1ull << 20;
constexpr std::uint64_t GiB = 1ull << 30;

// The expected counts follow from a target of 64 MiB a part, raised to the number of connections
// as long as each part keeps at least 16 MiB. 1 GiB on 8 gives 1024 / 64 = 16; 128 MiB on 8 would
// give 2, is raised to 8, and 128 / 16 = 8 allows it; 100 MiB on 8 stops at 6, since 100 / 16 =
// 6.25. Below 64 MiB, or with fewer than two connections, there is one part.
TEST(ChunkedPartCount, FollowsSizeAndConnections) {
    struct Case {
        const char* name;
        std::uint64_t size;
        std::uint64_t connections;
        std::uint64_t parts;
    };
    const Case cases[] = {
        {"one connection never splits", 10 * GiB, 1, 1},
        {"no connection never splits", 10 * GiB, 0, 1},
        {"just below the parallel size", 64 * MiB - 1, 8, 1},
        {"the parallel size on two", 64 * MiB, 2, 2},
        {"1 GiB on 8", GiB, 8, 16},
        {"100 MiB on 8: at least 16 MiB each", 100 * MiB, 8, 6},
        {"70 MiB on 2", 70 * MiB, 2, 2},
        {"256 MiB on 2: target size wins", 256 * MiB, 2, 4},
        {"as many as connections when parts allow", 128 * MiB, 8, 8},
        {"never above 4096", 1ull << 50, 8, 4096},
    };
    for (const auto& c : cases) EXPECT_EQ(chunked_part_count(c.size, c.connections), c.parts) << c.name;
}

TEST(PlanRanges, SpreadsTheRemainderOverTheFirstParts) {
    // 1610 bytes over 16 parts is 100 each with 10 left over, so parts 0 to 9 take 101 and the
    // other six 100: 1010 + 600 = 1610.
    const auto ranges = plan_ranges(16 * 100 + 10, 16);
    ASSERT_EQ(ranges.size(), 16u);
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        // Each range must start where the one before it ended; with the final check on the total
        // this shows that there is no gap and no overlap.
        EXPECT_EQ(ranges[i].start, at);
        EXPECT_EQ(ranges[i].length(), i < 10 ? 101u : 100u) << i;
        at = ranges[i].end;
    }
    EXPECT_EQ(at, 1610u);
    // The end of a range is exclusive: 32 MiB closes the first range and opens the second.
    EXPECT_EQ(plan_ranges(64 * MiB, 2), (std::vector<ByteRange>{{0, 32 * MiB}, {32 * MiB, 64 * MiB}}));
}

TEST(PartPlan, CompletedPrefixStopsAtTheFirstUnfinishedPart) {
    PartPlan plan(300, plan_ranges(300, 3));
    EXPECT_EQ(plan.completed_prefix(), 0u);
    // A done counter holds bytes finished within its own part, not an offset in the file. Part 1
    // is complete here, yet the prefix stays 0 because part 0 has nothing.
    plan.done[1].store(100);
    EXPECT_EQ(plan.completed_prefix(), 0u);
    // With 40 of part 0's 100 bytes done, the prefix ends at 40: bytes 40 to 99 are missing, so
    // the finished part 1 behind them cannot count.
    plan.done[0].store(40);
    EXPECT_EQ(plan.completed_prefix(), 40u);
    plan.done[0].store(100);
    EXPECT_EQ(plan.completed_prefix(), 200u);  // the last range has nothing yet
    plan.done[2].store(100);
    EXPECT_EQ(plan.completed_prefix(), 300u);
    EXPECT_EQ(plan.done_total(), 300u);
}

TEST(Sidecar, EncodesCompactlyInKeyOrder) {
    const SidecarState s{100, {{0, 50, 50}, {50, 100, 12}}};
    // The text is compared byte for byte, so added whitespace or a changed key order fails here
    // even though decoding would still accept it.
    EXPECT_EQ(sidecar_encode(s),
              R"({"size":100,"parts":[{"start":0,"end":50,"done":50},{"start":50,"end":100,"done":12}]})");
    EXPECT_EQ(sidecar_decode(sidecar_encode(s), 100), s);
}

// A usable record has the planned size and 1 to 4096 non-empty parts that cover 0 to size in order
// without gap or overlap, none with more done than its length. Unknown keys and any key order
// pass, while duplicate or missing keys, wrong number types and trailing bytes do not.
TEST(Sidecar, DecodeAcceptsOnlyResumableRecords) {
    // 4097 parts of one byte each cover 0 to 4097 exactly, so the count alone can get this record
    // refused.
    std::string many = R"({"size":4097,"parts":[)";
    for (int i = 0; i < 4097; ++i) many += fmt::format(R"({}{{"start":{},"end":{},"done":0}})", i ? "," : "", i, i + 1);
    many += "]}";
    // The largest accepted count, with every part complete: done equal to the part's length is
    // still in range.
    std::string most = R"({"size":4096,"parts":[)";
    for (int i = 0; i < 4096; ++i) most += fmt::format(R"({}{{"start":{},"end":{},"done":1}})", i ? "," : "", i, i + 1);
    most += "]}";

    struct Case {
        const char* name;
        std::string text;
        // The size the caller expects, which is held against the record's own size field.
        std::uint64_t planned;
        bool usable;
    };
    // Most refused records are wrong in a single respect. In "an empty part", for example, 0 to 0
    // followed by 0 to 10 adjoins correctly and reaches the end, so only the zero length is at
    // fault.
    const Case cases[] = {
        {"the example", R"({"size":100,"parts":[{"start":0,"end":50,"done":50},{"start":50,"end":100,"done":12}]})",
         100, true},
        {"unknown keys are ignored", R"({"v":1,"size":10,"parts":[{"start":0,"end":10,"done":0,"x":[]}]})", 10, true},
        {"keys in another order", R"({"parts":[{"done":3,"end":10,"start":0}],"size":10})", 10, true},
        {"4096 parts", most, 4096, true},
        {"size differs from the plan", R"({"size":100,"parts":[{"start":0,"end":100,"done":0}]})", 101, false},
        {"done beyond its part", R"({"size":10,"parts":[{"start":0,"end":10,"done":11}]})", 10, false},
        {"no parts", R"({"size":0,"parts":[]})", 0, false},
        {"a gap", R"({"size":10,"parts":[{"start":0,"end":4,"done":0},{"start":5,"end":10,"done":0}]})", 10, false},
        {"an overlap", R"({"size":10,"parts":[{"start":0,"end":6,"done":0},{"start":5,"end":10,"done":0}]})", 10,
         false},
        {"an empty part", R"({"size":10,"parts":[{"start":0,"end":0,"done":0},{"start":0,"end":10,"done":0}]})", 10,
         false},
        {"a reversed part", R"({"size":10,"parts":[{"start":10,"end":0,"done":0}]})", 10, false},
        {"does not reach the end", R"({"size":10,"parts":[{"start":0,"end":9,"done":0}]})", 10, false},
        {"does not start at 0", R"({"size":10,"parts":[{"start":1,"end":10,"done":0}]})", 10, false},
        {"over 4096 parts", many, 4097, false},
        {"duplicate key", R"({"size":10,"size":10,"parts":[{"start":0,"end":10,"done":0}]})", 10, false},
        {"duplicate part key", R"({"size":10,"parts":[{"start":0,"end":10,"done":0,"done":1}]})", 10, false},
        {"missing done", R"({"size":10,"parts":[{"start":0,"end":10}]})", 10, false},
        {"negative number", R"({"size":10,"parts":[{"start":0,"end":10,"done":-1}]})", 10, false},
        {"string number", R"({"size":"10","parts":[{"start":0,"end":10,"done":0}]})", 10, false},
        {"truncated", R"({"size":10,"parts":[{"start":0,"end":10,"do)", 10, false},
        {"trailing bytes", R"({"size":10,"parts":[{"start":0,"end":10,"done":0}]}x)", 10, false},
        {"not an object", "[]", 10, false},
        {"empty", "", 10, false},
    };
    for (const auto& c : cases) EXPECT_EQ(sidecar_decode(c.text, c.planned).has_value(), c.usable) << c.name;
}

TEST(Sidecar, LivesBesideTheDestinationUnderADotName) {
    EXPECT_EQ(sidecar_path("/s/sub/model.bin"), std::filesystem::path("/s/sub/.model.bin.crvn-parts"));
    EXPECT_EQ(sidecar_tmp_path("/s/sub/model.bin"), std::filesystem::path("/s/sub/.model.bin.crvn-parts.tmp"));
    // A trailing slash leaves the path without a file name, and "file" takes its place.
    EXPECT_EQ(sidecar_path("/s/sub/"), std::filesystem::path("/s/sub/.file.crvn-parts"));
    // The byte 0xff is not valid UTF-8 and becomes U+FFFD, the bytes EF BF BD. The literals are
    // split before "b" because a hex escape would otherwise take that letter as another digit.
    EXPECT_EQ(sidecar_path(std::string("/s/a\xff") + "b"), std::filesystem::path("/s/.a\xef\xbf\xbd"
                                                                                 "b.crvn-parts"));
}

TEST(Sidecar, SavesLoadsAndResets) {
    test::TempDir dir;
    const auto dest = dir.path() / "w.bin";
    const SidecarState s{100, {{0, 60, 60}, {60, 100, 7}}};
    ASSERT_TRUE(save_sidecar(dest, s));
    // A successful save leaves no temporary sibling behind.
    EXPECT_FALSE(std::filesystem::exists(sidecar_tmp_path(dest)));
    EXPECT_EQ(load_sidecar(dest, 100), s);
    EXPECT_EQ(load_sidecar(dest, 99), std::nullopt);
    EXPECT_TRUE(sidecar_file_present(dest));

    // With the record saved above, all three files now exist: destination, sidecar and temporary
    // sibling. One reset has to remove them all.
    test::write_text(dest, "partial");
    test::write_text(sidecar_tmp_path(dest), "stale");
    ASSERT_TRUE(reset_partial_file(dest));
    EXPECT_FALSE(std::filesystem::exists(dest));
    EXPECT_FALSE(sidecar_file_present(dest));
    EXPECT_FALSE(std::filesystem::exists(sidecar_tmp_path(dest)));
    EXPECT_TRUE(reset_partial_file(dest)) << "nothing to remove is fine";
}

TEST(Sidecar, LinksAreNeitherFollowedNorWrittenThrough) {
    test::TempDir dir;
    const auto dest = dir.path() / "w.bin";
    const auto elsewhere = dir.path() / "elsewhere";
    // The link's target holds a valid, complete record for size 10, so the empty result below can
    // come only from refusing the link.
    test::write_text(elsewhere, R"({"size":10,"parts":[{"start":0,"end":10,"done":10}]})");
    std::filesystem::create_symlink(elsewhere, sidecar_path(dest));
    EXPECT_EQ(load_sidecar(dest, 10), std::nullopt);

    // The target does not exist. Writing through the link would create "victim", which makes its
    // absence the proof that the link was not followed.
    std::filesystem::create_symlink(dir.path() / "victim", sidecar_tmp_path(dest));
    EXPECT_FALSE(save_sidecar(dest, {10, {{0, 10, 0}}}));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "victim"));
    EXPECT_FALSE(std::filesystem::is_symlink(sidecar_tmp_path(dest))) << "the failed sibling is removed";
}

TEST(Sidecar, ResetReportsAFailureOtherThanMissing) {
    // A directory at the destination's path fails unlink even for root.
    test::TempDir dir;
    const auto dest = dir.path() / "w.bin";
    // The child keeps the directory from being empty, so a removal that can delete empty
    // directories fails on it as well.
    std::filesystem::create_directories(dest / "inside");
    auto r = reset_partial_file(dest);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("reset partial file: ")) << r.error();
}

}  // namespace
}  // namespace corvane::staging
