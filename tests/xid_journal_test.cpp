#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures/temp_dir.h"
#include "xid_journal.h"

namespace corvane {
namespace {

std::string events_json(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += fmt::format("{}{{\"atMs\":{},\"xid\":79}}", i ? "," : "", i);
    return out;
}

TEST(XidJournalRestore, TakesOnlyAVersionOneFileOfThisBoot) {
    test::TempDir dir;
    const auto path = dir.path() / "xid-journal.json";
    const auto write = [&](const std::string& text) { std::ofstream(path) << text; };
    const std::string gpu = R"({"GPU-a":{"events":[{"atMs":5,"xid":48}],"coverage":[],"losses":[]}})";
    struct Case {
        const char* name;
        std::string file;
        std::optional<std::string> boot;
        std::size_t gpus;
    };
    const Case cases[] = {
        {"this boot", fmt::format(R"({{"bootId":"b1","gpus":{},"version":1}})", gpu), "b1", 1},
        {"another boot", fmt::format(R"({{"bootId":"b0","gpus":{},"version":1}})", gpu), "b1", 0},
        {"boot unknown", fmt::format(R"({{"bootId":"b1","gpus":{},"version":1}})", gpu), std::nullopt, 0},
        {"version 2", fmt::format(R"({{"bootId":"b1","gpus":{},"version":2}})", gpu), "b1", 0},
        {"unparsable", "{\"bootId\":", "b1", 0},
        {"event without xid", R"({"bootId":"b1","gpus":{"g":{"events":[{"atMs":1}]}},"version":1})", "b1", 0},
    };
    for (const auto& c : cases) {
        write(c.file);
        EXPECT_EQ(xid_journal_restore_blocking(path, c.boot).gpus.size(), c.gpus) << c.name;
    }
    std::filesystem::remove(path);
    EXPECT_TRUE(xid_journal_restore_blocking(path, "b1").gpus.empty());
}

TEST(XidJournalRestore, CutsEachGpuToTheJournalLimitsAndTakesAtMost64) {
    test::TempDir dir;
    const auto path = dir.path() / "xid-journal.json";
    std::string coverage, losses, gpus;
    for (int i = 0; i < 40; ++i) {
        coverage += fmt::format("{}{{\"startMs\":{},\"endMs\":{}}}", i ? "," : "", i, i + 1);
        losses += fmt::format("{}{{\"fromMs\":{},\"toMs\":{},\"count\":1}}", i ? "," : "", 1000 + i, 1000 + i);
    }
    gpus =
        fmt::format(R"("GPU-big":{{"events":[{}],"coverage":[{}],"losses":[{}]}})", events_json(300), coverage, losses);
    for (int i = 0; i < 70; ++i) gpus += fmt::format(R"(,"GPU-{:02}":{{}})", i);
    std::ofstream(path) << fmt::format(R"({{"bootId":"b","gpus":{{{}}},"version":1}})", gpus);

    const XidJournal restored = xid_journal_restore_blocking(path, "b");
    ASSERT_EQ(restored.gpus.size(), 64u) << "the first 64 in document order";
    EXPECT_TRUE(restored.gpus.contains("GPU-62"));
    EXPECT_FALSE(restored.gpus.contains("GPU-63"));
    const GpuXidJournal& big = restored.gpus.at("GPU-big");
    ASSERT_EQ(big.events.size(), 256u);
    EXPECT_EQ(big.events.front().at_ms, 44) << "the oldest 44 were evicted";
    ASSERT_EQ(big.coverage.size(), 32u);
    EXPECT_EQ(big.coverage.front().start_ms, 8) << "the newest segments remain";
    // 40 saved + 44 evicted losses merged from the oldest until 32 remain:
    // nothing is lost from the count.
    ASSERT_EQ(big.losses.size(), 32u);
    std::uint64_t total = 0;
    for (const auto& l : big.losses) total += l.count;
    EXPECT_EQ(total, 84u);
    EXPECT_EQ(big.losses.back(), (XidLossRecord{43, 43, 1}));
    EXPECT_EQ(big.losses.front().from_ms, 0);
}

TEST(XidJournalPath, BesideTheManifestElseEtcCorvane) {
    EXPECT_EQ(xid_journal_path("/srv/node/manifest.json"), "/srv/node/xid-journal.json");
    EXPECT_EQ(xid_journal_path("manifest.json"), "/etc/corvane/xid-journal.json");
}

}  // namespace
}  // namespace corvane
