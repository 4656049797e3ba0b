/*
 * Checks how the GGUF files of a cached repository are gathered into groups, from the file name up
 * to the JSON record. Two tests feed plain strings to the name helpers, whose results reappear as
 * group keys and labels in the later ones. The walk and grouping tests build real trees in a
 * temporary directory, since links, file sizes and undecodable names matter there. The grouping
 * tests call make_repo first, so refs/main names the current snapshot before anything is grouped.
 */
#include "modules/cache/quant_groups.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/utf8.h"
#include "fixtures/log_capture.h"
#include "fixtures/temp_dir.h"
#include "json/write.h"
#include "modules/weights/gguf_walk.h"

namespace corvane::cache {
namespace {

namespace fsys = std::filesystem;
using test::TempDir;
using test::write_text;

const std::string kCurrent(40, 'c');
const std::string kOlder(40, 'a');

// hub-less repository folder: refs/main naming kCurrent, snapshots as given.
fsys::path make_repo(const fsys::path& root) {
    const fsys::path repo = root / "models--org--gguf";
    write_text(repo / "refs" / "main", kCurrent);
    fsys::create_directories(repo / "snapshots" / kCurrent);
    return repo;
}

// Directory iteration has no fixed order, so lists of files are compared in sorted form.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// The key is the lower-cased path with a "-NNNNN-of-NNNNN" run cut out when it stands right before
// ".gguf". Four digits or a leading underscore do not count, so "m-0001-of-0002.gguf" keeps its
// run. The directory stays in the key, which keeps equal names in different folders apart.
TEST(GgufShardBaseName, LowerCasesAndDropsOnlyFiveDigitShardSuffixes) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"model-Q4_K_M-00001-of-00003.gguf", "model-q4_k_m.gguf"},
        {"Sub/Model-Q4_K_M-00002-of-00003.GGUF", "sub/model-q4_k_m.gguf"},
        {"m-0001-of-0002.gguf", "m-0001-of-0002.gguf"},
        {"Model.Q8_0.gguf", "model.q8_0.gguf"},
        {"-00001-of-00002.gguf", ".gguf"},
        {"x-00001-of-0000a.gguf", "x-00001-of-0000a.gguf"},
        {"x_00001-of-00002.gguf", "x_00001-of-00002.gguf"},
        {"x-00001-of-00002.bin", "x-00001-of-00002.bin"},
        {"README.MD", "readme.md"},
    };
    for (const auto& [path, key] : cases) EXPECT_EQ(gguf_shard_base_name(path), key) << path;
}

// A label counts only between separators or at an end of the stem: "q4model" falls back to the
// whole stem, while "FP32-model" gives FP32. With two candidates the left one wins, so
// "model-Q4_0-f16" gives Q4_0. Upper and lower case stay as in the stem.
TEST(GgufQuantLabel, FirstMatchBetweenSeparatorsElseTheStem) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"model-Q4_K_M-00001-of-00003", "Q4_K_M"},
        {"model.Q8_0", "Q8_0"},
        {"model-f16", "f16"},
        {"Llama-IQ3_XXS", "IQ3_XXS"},
        {"bitnet_TQ1_0", "TQ1_0"},
        {"gpt-oss-MXFP4", "MXFP4"},
        {"model.BF16", "BF16"},
        {"FP32-model", "FP32"},
        {"model-Q4_0-f16", "Q4_0"},
        {"model", "model"},
        {"q4model", "q4model"},
        {"model-f64", "model-f64"},
    };
    for (const auto& [stem, label] : cases) EXPECT_EQ(gguf_quant_label(stem), label) << stem;
}

TEST(GgufFilesWalk, ListsModelFilesBelowAndSkipsProjectorsDanglingLinksAndLoops) {
    TempDir dir;
    const fsys::path snap = dir.path() / "snap";
    write_text(snap / "a.gguf", "a");
    write_text(snap / "UPPER.GGUF", "u");
    write_text(snap / "mmproj-model-f16.gguf", "p");
    write_text(snap / "MMPROJ.gguf", "p");
    write_text(snap / "notes.txt", "n");
    write_text(snap / "sub" / "deeper" / "b.gguf", "b");
    fsys::create_symlink("missing.gguf", snap / "dangling.gguf");
    // Links to an ancestor (a cached snapshot may hold one) must not recurse.
    fsys::create_symlink("..", snap / "sub" / "up");
    fsys::create_symlink("../..", snap / "sub" / "deeper" / "top");
    fsys::create_symlink(snap, snap / "self");
    // A link to a file is judged by its target.
    fsys::create_symlink("sub/deeper/b.gguf", snap / "linked.gguf");

    // linked.gguf is listed under its own name beside its target. Upper case sorts first because
    // strings compare by byte value.
    EXPECT_EQ(sorted(weights::gguf_files_walk(snap)),
              (std::vector<std::string>{"UPPER.GGUF", "a.gguf", "linked.gguf", "sub/deeper/b.gguf"}));

    // From below, the link up leads to a directory not yet read: it is
    // listed once, and the way back down is not taken again.
    std::vector<std::string> prefixed{"kept"};
    weights::gguf_files_walk(snap / "sub" / "deeper", "x", prefixed);
    EXPECT_EQ(sorted(prefixed),
              (std::vector<std::string>{"kept", "x/b.gguf", "x/top/UPPER.GGUF", "x/top/a.gguf", "x/top/linked.gguf"}));

    EXPECT_TRUE(weights::gguf_files_walk(dir.path() / "absent").empty());

    // A folder 64 levels down is read, the one below it no longer.
    std::string deep;
    // The path ends in a slash, so file names can be appended to it directly in the comparisons
    // below.
    for (int i = 0; i < 64; ++i) deep += "d/";
    write_text(snap / deep / "last.gguf", "l");
    write_text(snap / deep / "d" / "beyond.gguf", "b");
    const auto found = weights::gguf_files_walk(snap);
    EXPECT_NE(std::find(found.begin(), found.end(), deep + "last.gguf"), found.end());
    EXPECT_EQ(std::find(found.begin(), found.end(), deep + "d/beyond.gguf"), found.end());
}

TEST(GroupGgufQuantFiles, ShardsGroupOneKeyEachAndSortByWeight) {
    TempDir dir;
    const fsys::path repo = make_repo(dir.path());
    const fsys::path snap = repo / "snapshots" / kCurrent;
    // The shards weigh 100, 200 and 300 bytes, so their group must weigh 600.
    for (int i = 1; i <= 3; ++i)
        write_text(snap / fmt::format("model-Q4_K_M-{:05}-of-00003.gguf", i), std::string(100 * i, 'q'));
    write_text(snap / "model.Q8_0.gguf", std::string(50, '8'));
    write_text(snap / "model-f16.gguf", std::string(40, 'f'));
    // No quantization in the name, so the label is the stem; at 700 bytes the group sorts last.
    write_text(snap / "model.gguf", std::string(700, 'm'));
    // At 10 bytes a counted projector would come first and make a fifth group.
    write_text(snap / "mmproj-model-f16.gguf", std::string(10, 'p'));

    const auto groups = group_gguf_quant_files(repo);
    // Fatal on a mismatch, because the lines below index into the vector. The weights ascend: 40,
    // 50, 600, 700.
    ASSERT_EQ(groups.size(), 4u);
    EXPECT_EQ(groups[0].label, "f16");
    EXPECT_EQ(groups[0].group_key, "model-f16.gguf");
    EXPECT_EQ(groups[1].label, "Q8_0");
    EXPECT_EQ(groups[2].label, "Q4_K_M");
    EXPECT_EQ(groups[2].group_key, "model-q4_k_m.gguf");
    EXPECT_EQ(groups[2].weight_bytes, 600u);
    EXPECT_EQ(sorted(groups[2].files),
              (std::vector<std::string>{"model-Q4_K_M-00001-of-00003.gguf", "model-Q4_K_M-00002-of-00003.gguf",
                                        "model-Q4_K_M-00003-of-00003.gguf"}));
    EXPECT_EQ(groups[3].label, "model");
    for (const auto& g : groups) EXPECT_EQ(g.revision, kCurrent);

    const auto json = quant_group_record_json({groups[0]});
    // Doubled braces are fmt's escape for single ones; the one plain pair takes the revision.
    EXPECT_EQ(json::to_compact(json), fmt::format(R"([{{"groupKey":"model-f16.gguf","label":"f16","files":)"
                                                  R"(["model-f16.gguf"],"weightBytes":40,"revision":"{}"}}])",
                                                  kCurrent));
}

TEST(GroupGgufQuantFiles, CurrentRevisionWinsAndEqualWeightsOrderByLabel) {
    TempDir dir;
    const fsys::path repo = make_repo(dir.path());
    const fsys::path current = repo / "snapshots" / kCurrent;
    const fsys::path older = repo / "snapshots" / kOlder;
    write_text(current / "m-Q4_0.gguf", std::string(10, 'x'));
    // The same file name in the older snapshot, with another size: 10 bytes in the result show
    // that the current one replaced it, where a sum would give 109.
    write_text(older / "m-Q4_0.gguf", std::string(99, 'x'));
    write_text(older / "m-Q2_K.gguf", std::string(10, 'x'));
    // A snapshot name that is not text is passed over.
    write_text(repo / "snapshots" / "bad\xff" / "m-Q3_K.gguf", "x");

    // Both groups weigh 10 bytes, so the label decides and Q2_K comes before Q4_0. A quantization
    // found just in the older snapshot is still reported, with that snapshot's revision.
    const auto groups = group_gguf_quant_files(repo);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].label, "Q2_K");
    EXPECT_EQ(groups[0].revision, kOlder);
    EXPECT_EQ(groups[1].label, "Q4_0");
    EXPECT_EQ(groups[1].revision, kCurrent);
    EXPECT_EQ(groups[1].weight_bytes, 10u);
    EXPECT_EQ(groups[1].files, std::vector<std::string>{"m-Q4_0.gguf"});
}

TEST(GroupGgufQuantFiles, PathsThatAreNotTextAreSkippedWithAWarning) {
    TempDir dir;
    const fsys::path repo = make_repo(dir.path());
    const fsys::path snap = repo / "snapshots" / kCurrent;
    write_text(snap / "m-Q4_0.gguf", std::string(10, 'x'));
    write_text(snap / "m-Q8_0-\xff.gguf", std::string(20, 'x'));
    // Here the file name is fine but its directory is not; the relative path as a whole has to be
    // text.
    write_text(snap / "sub\xfe" / "m-Q2_K.gguf", std::string(30, 'x'));
    // Shards of one group where only one shard's name is broken.
    write_text(snap / "s-Q6_K-00001-of-00002.gguf", std::string(40, 'x'));
    // 0xc3 opens a two-byte UTF-8 sequence, and the dot after it is no continuation byte.
    write_text(snap / "s-Q6_K-00002-of-00002\xc3.gguf", std::string(50, 'x'));

    test::LogCapture capture;
    const auto groups = group_gguf_quant_files(repo);
    const std::string logs = capture.take();
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].files, std::vector<std::string>{"m-Q4_0.gguf"});
    EXPECT_EQ(groups[1].files, std::vector<std::string>{"s-Q6_K-00001-of-00002.gguf"});
    // The 50 bytes of the shard with the broken name are not counted.
    EXPECT_EQ(groups[1].weight_bytes, 40u);
    // What the inventory sends stays text.
    const std::string json = json::to_compact(quant_group_record_json(groups));
    EXPECT_TRUE(text::is_valid_utf8(json)) << json;
    std::size_t warnings = 0;
    // Each search resumes one character past the last hit, so this counts occurrences: one for
    // each of the three paths with bad bytes.
    for (std::size_t at = logs.find(kGgufNameNotUtf8); at != std::string::npos;
         at = logs.find(kGgufNameNotUtf8, at + 1))
        ++warnings;
    EXPECT_EQ(warnings, 3u) << logs;
}

TEST(GroupGgufQuantFiles, KeepsTheThirtyTwoSmallestAndNothingWithoutSnapshots) {
    TempDir dir;
    const fsys::path repo = make_repo(dir.path());
    // Forty distinct names make forty groups weighing 400 down to 361 bytes. The 32 lightest run
    // from 361 (i = 39) to 392 (i = 8); the eight from 393 to 400 fall away.
    for (int i = 0; i < 40; ++i)
        write_text(repo / "snapshots" / kCurrent / fmt::format("m{:02}-Q{}_0.gguf", i, i % 10),
                   std::string(static_cast<std::size_t>(400 - i), 'w'));
    const auto groups = group_gguf_quant_files(repo);
    ASSERT_EQ(groups.size(), 32u);
    EXPECT_EQ(groups.front().weight_bytes, 361u);
    EXPECT_EQ(groups.back().weight_bytes, 392u);

    TempDir empty;
    EXPECT_TRUE(group_gguf_quant_files(empty.path() / "models--none").empty());
}

}  // namespace
}  // namespace corvane::cache
