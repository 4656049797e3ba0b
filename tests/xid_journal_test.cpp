/*
 * Pins down a bounded per-GPU journal of Xid events by driving it through its free functions and
 * comparing exact results. The recording tests fill the event, loss, coverage and GPU lists past
 * their limits and check what is dropped and how each drop is accounted for. The later tests
 * follow a journal through JSON encoding, decoding, persisting and restoring, where the boot id
 * decides whether old data is taken over. The view tests read it through a lock-guarded wrapper,
 * including after an exception has poisoned that wrapper.
 */
#include <fstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures/temp_dir.h"
#include "xid_journal.h"

namespace corvane {
namespace {

using R = XidLossReason;

TEST(XidJournalRecording, ThreeHundredEventsKeepTheNewestAndOneEvictedLoss) {
    GpuJournal gpu;
    for (int i = 0; i < 300; ++i) xid_journal_append_event(gpu, 79, 1000 + i);
    // With a limit of 256, 300 appends push out 44 events, those at 1000 to 1043. That makes 1044
    // the oldest survivor, and one loss entry covers the whole run instead of 44 separate ones.
    ASSERT_EQ(gpu.events.size(), 256u);
    EXPECT_EQ(gpu.events.front().at, 1044);
    EXPECT_EQ(gpu.events.back(), (XidJournalEvent{79, 1299}));
    ASSERT_EQ(gpu.losses.size(), 1u);
    EXPECT_EQ(gpu.losses[0], (XidLoss{1000, 1043, 44, R::Evicted}));
}

TEST(XidJournalRecording, EvictedRunsSeparatedByAnotherLossStayApart) {
    GpuJournal gpu;
    // Two more than the limit, so the events at 0 and 1 are evicted and share one loss.
    for (int i = 0; i < 258; ++i) xid_journal_append_event(gpu, 13, i);
    xid_journal_add_loss(gpu, 500, 500, R::Unattributed);
    // The event list is still full, so each append evicts one more, at 2, 3 and 4. The newest loss
    // is now the unattributed one, so these open a new entry; joining them to the first would hide
    // the order in which losses were recorded.
    for (int i = 0; i < 3; ++i) xid_journal_append_event(gpu, 13, 600 + i);
    ASSERT_EQ(gpu.losses.size(), 3u);
    EXPECT_EQ(gpu.losses[0], (XidLoss{0, 1, 2, R::Evicted}));
    EXPECT_EQ(gpu.losses[1], (XidLoss{500, 500, 1, R::Unattributed}));
    EXPECT_EQ(gpu.losses[2], (XidLoss{2, 4, 3, R::Evicted}));
}

TEST(XidJournalRecording, ThirtyThirdLossCompactsTheTwoOldest) {
    GpuJournal gpu;
    for (int i = 0; i < 32; ++i) xid_journal_add_loss(gpu, 100 + i, 100 + i, R::Unattributed);
    // A count other than 1 shows that compaction adds the counts, 7 + 1 = 8, and does not merely
    // count the two merged entries.
    gpu.losses[0].count = 7;
    xid_journal_add_loss(gpu, 900, 900, R::Unattributed);
    ASSERT_EQ(gpu.losses.size(), 32u);
    EXPECT_EQ(gpu.losses[0], (XidLoss{100, 101, 8, R::Compacted}));
    EXPECT_EQ(gpu.losses[1], (XidLoss{102, 102, 1, R::Unattributed}));
    EXPECT_EQ(gpu.losses.back(), (XidLoss{900, 900, 1, R::Unattributed}));
    // A count at the top saturates instead of wrapping.
    gpu.losses[0].count = std::numeric_limits<std::uint64_t>::max();
    // The list is full again, so this add merges the compacted entry with the one at 102. Plain
    // unsigned addition of 1 to the maximum would give 0.
    xid_journal_add_loss(gpu, 901, 901, R::Unattributed);
    EXPECT_EQ(gpu.losses[0].count, std::numeric_limits<std::uint64_t>::max());
}

TEST(XidJournalRecording, CoverageKeepsTheNewestSegmentsAndGrowsOnlyForWatchedGpus) {
    XidJournal journal;
    GpuJournal* a = xid_journal_gpu(journal, "GPU-a");
    // The pointer to the first GPU is used after this second insertion, so the map must keep its
    // elements at stable addresses.
    GpuJournal* b = xid_journal_gpu(journal, "GPU-b");
    // Starts run from 0 to 390 in steps of 10. Keeping 32 of the 40 drops the eight oldest, 0 to
    // 70, which leaves 80 in front.
    for (int i = 0; i < 40; ++i) xid_journal_start_coverage(*a, i * 10);
    xid_journal_start_coverage(*b, 5);
    ASSERT_EQ(a->coverage.size(), 32u);
    EXPECT_EQ(a->coverage.front().from, 80);
    journal.watched.insert("GPU-a");
    // A watched id without a journal entry must not gain one when coverage is extended.
    journal.watched.insert("GPU-unknown");
    xid_journal_extend_coverage(journal, 1000);
    xid_journal_extend_coverage(journal, 900);  // never moves back
    EXPECT_EQ(a->coverage.back(), (XidCoverageSegment{390, 1000}));
    // A new segment begins with both ends equal, and this GPU is not watched, so its end stays at
    // 5.
    EXPECT_EQ(b->coverage.back(), (XidCoverageSegment{5, 5}));
    EXPECT_FALSE(journal.gpus.contains("GPU-unknown"));
}

TEST(XidJournalRecording, ASixtyFifthGpuIsRefused) {
    XidJournal journal;
    for (int i = 0; i < 64; ++i) ASSERT_NE(xid_journal_gpu(journal, fmt::format("GPU-{:02}", i)), nullptr);
    // At the limit of 64 an unknown id yields a null pointer and adds nothing, so callers have to
    // test the result before recording.
    EXPECT_EQ(xid_journal_gpu(journal, "GPU-new"), nullptr);
    EXPECT_NE(xid_journal_gpu(journal, "GPU-07"), nullptr) << "a known GPU is still found";
    EXPECT_EQ(journal.gpus.size(), 64u);
}

TEST(XidJournalFile, EncodesKeysInDocumentOrderAndDecodesItBack) {
    XidJournal journal;
    journal.boot_id = "b-1";
    GpuJournal& gpu = journal.gpus["GPU-a"];
    gpu.events.push_back({48, 5});
    gpu.coverage.push_back({1, 9});
    gpu.losses.push_back({2, 3, 4, R::Compacted});
    const std::string text = xid_journal_encode(journal);
    // The text is compared whole, so member order, the absence of spaces and the lower-case reason
    // name all belong to the file format.
    EXPECT_EQ(text, R"({"version":1,"bootId":"b-1","gpus":{"GPU-a":{"events":[{"code":48,"at":5}],)"
                    R"("coverage":[{"from":1,"to":9}],"losses":[{"from":2,"to":3,"count":4,"reason":"compacted"}]}}})");
    auto decoded = xid_journal_decode(text);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->boot_id, "b-1");
    EXPECT_EQ(decoded->gpus.at("GPU-a"), gpu);
    // An unknown boot id is written as an explicit null; the member is not left out.
    journal.boot_id.reset();
    EXPECT_NE(xid_journal_encode(journal).find(R"("bootId":null)"), std::string::npos);
}

TEST(XidJournalFile, RefusesDocumentsOutsideTheFormatOrTheBounds) {
    // Builds n comma-separated events with times counting up from 0, to land exactly on or just
    // over the event limit.
    const auto events = [](int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += fmt::format("{}{{\"code\":1,\"at\":{}}}", i ? "," : "", i);
        return out;
    };
    // Wraps one GPU's body in an otherwise valid document, so a refusal can only come from that
    // body. Doubled braces are literal braces to fmt.
    const auto doc = [](const std::string& gpu) {
        return fmt::format(R"({{"version":1,"bootId":"b","gpus":{{"GPU-a":{}}}}})", gpu);
    };
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"truncated", R"({"version":1,"bootId":)"},
        {"not an object", "[]"},
        {"version 2", R"({"version":2,"bootId":"b","gpus":{}})"},
        {"no version", R"({"bootId":"b","gpus":{}})"},
        {"numeric boot id", R"({"version":1,"bootId":7,"gpus":{}})"},
        {"gpus an array", R"({"version":1,"bootId":"b","gpus":[]})"},
        {"gpu without losses", doc(R"({"events":[],"coverage":[]})")},
        {"negative code", doc(R"({"events":[{"code":-1,"at":0}],"coverage":[],"losses":[]})")},
        {"unknown reason", doc(R"({"events":[],"coverage":[],"losses":[{"from":0,"to":0,"count":1,"reason":"x"}]})")},
        {"257 events", doc(fmt::format(R"({{"events":[{}],"coverage":[],"losses":[]}})", events(257)))},
        {"old member names", doc(R"({"events":[{"atMs":1,"xid":79}],"coverage":[],"losses":[]})")},
    };
    for (const auto& c : cases) EXPECT_FALSE(xid_journal_decode(c.text)) << c.name;
    // Exactly 256 events decode, which shows that the 257 case fails on its count and not on the
    // way the text is built.
    EXPECT_TRUE(xid_journal_decode(doc(fmt::format(R"({{"events":[{}],"coverage":[],"losses":[]}})", events(256)))));
}

// Entries are taken over only when the file and the caller both know the boot id and the two are
// equal. Every other case gives an empty journal, not an error.
TEST(XidJournalRestore, TakesOverOnlyAJournalOfTheSameBoot) {
    test::TempDir dir;
    const auto path = dir.path() / "xid-journal.json";
    const std::string gpu = R"({"GPU-a":{"events":[{"code":48,"at":5}],"coverage":[],"losses":[]}})";
    struct Case {
        const char* name;
        std::string file;
        std::optional<std::string> boot;
        std::size_t gpus;
    };
    const Case cases[] = {
        {"same boot", fmt::format(R"({{"version":1,"bootId":"b1","gpus":{}}})", gpu), "b1", 1},
        {"another boot", fmt::format(R"({{"version":1,"bootId":"b0","gpus":{}}})", gpu), "b1", 0},
        {"boot unknown now", fmt::format(R"({{"version":1,"bootId":"b1","gpus":{}}})", gpu), std::nullopt, 0},
        {"file without boot", fmt::format(R"({{"version":1,"bootId":null,"gpus":{}}})", gpu), "b1", 0},
        {"unparsable", "{\"version\":1,", "b1", 0},
    };
    for (const auto& c : cases) {
        // The temporary stream truncates the previous case's content and closes at the end of the
        // statement, so the data is on disk before the restore reads it.
        std::ofstream(path) << c.file;
        const XidJournal restored = xid_journal_restore_blocking(path, c.boot);
        EXPECT_EQ(restored.gpus.size(), c.gpus) << c.name;
        EXPECT_EQ(restored.boot_id, c.boot) << c.name << ": the journal carries the current boot";
        EXPECT_TRUE(restored.watched.empty());
    }
    EXPECT_TRUE(std::filesystem::exists(path)) << "the old file stays until the first persist";
    std::filesystem::remove(path);
    EXPECT_TRUE(xid_journal_restore_blocking(path, "b1").gpus.empty());
}

TEST(XidJournalRestore, TakesTheFirstSixtyFourGpusInMapOrder) {
    test::TempDir dir;
    const auto path = dir.path() / "xid-journal.json";
    std::string gpus;
    // Ids are written from 69 down to 00. Taking the first 64 in file order would keep 69 to 06,
    // so the expected 00 to 63 proves selection by sorted key; zero padding makes text order match
    // numeric order.
    for (int i = 69; i >= 0; --i)
        gpus += fmt::format(R"({}"GPU-{:02}":{{"events":[],"coverage":[],"losses":[]}})", i == 69 ? "" : ",", i);
    std::ofstream(path) << fmt::format(R"({{"version":1,"bootId":"b","gpus":{{{}}}}})", gpus);
    const XidJournal restored = xid_journal_restore_blocking(path, "b");
    ASSERT_EQ(restored.gpus.size(), 64u);
    EXPECT_EQ(restored.gpus.begin()->first, "GPU-00");
    EXPECT_EQ(restored.gpus.rbegin()->first, "GPU-63");
}

TEST(XidJournalPersist, WritesTheFileAtomicallyOwnerOnlyAndReportsFailures) {
    test::TempDir dir;
    // The "state" directory does not exist yet, so persisting has to create it.
    const auto path = dir.path() / "state" / "xid-journal.json";
    XidJournal journal;
    journal.boot_id = "b";
    xid_journal_append_event(journal.gpus["GPU-a"], 31, 7);
    ASSERT_TRUE(xid_journal_persist(path, journal));
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "state" / "xid-journal.json.tmp"));
    EXPECT_EQ(xid_journal_restore_blocking(path, "b").gpus.at("GPU-a").events.front(), (XidJournalEvent{31, 7}));

    EXPECT_EQ(xid_journal_persist("xid-journal.json", journal).error(), "journal path has no parent");
    // A regular file stands where the parent directory should be, which fails even for root,
    // unlike a permission error.
    std::ofstream(dir.path() / "file") << "x";
    EXPECT_FALSE(xid_journal_persist(dir.path() / "file" / "xid-journal.json", journal));
}

TEST(XidJournalView, AnswersInRequestOrderOnceEachWithLiveAndSince) {
    rt::Guarded<XidJournal> guarded;
    {
        // The guard lives only in this inner block, so the lock is free again before the view
        // needs the journal.
        auto g = *guarded.lock();
        g->boot_id = "b";
        GpuJournal& a = g->gpus["GPU-a"];
        xid_journal_append_event(a, 13, 100);
        xid_journal_append_event(a, 79, 200);
        xid_journal_start_coverage(a, 50);
        xid_journal_add_loss(a, 150, 150, R::Unattributed);
        g->watched.insert("GPU-a");
    }
    // The repeated unknown id is answered once, at its first position, as not live and with empty
    // lists.
    const std::vector<std::string> uuids = {"GPU-x", "GPU-a", "GPU-x"};
    const XidJournalView view = xid_journal_view(guarded, uuids, 150, 999);
    EXPECT_EQ(boost::json::serialize(xid_journal_view_json(view)),
              R"({"bootId":"b","sampledAt":999,"eventsSince":150,"gpus":[)"
              R"({"uuid":"GPU-x","live":false,"events":[],"coverage":[],"losses":[]},)"
              R"({"uuid":"GPU-a","live":true,"events":[{"code":79,"at":200}],"coverage":[{"from":50,"to":50}],)"
              R"("losses":[{"from":150,"to":150,"count":1,"reason":"unattributed"}]}]})");

    // A since value beyond every event empties the event list only; coverage and losses come back
    // whole, so a reader can still tell silence from missing data.
    const XidJournalView future = xid_journal_view(guarded, uuids, 10'000, 999);
    ASSERT_EQ(future.gpus.size(), 2u);
    EXPECT_TRUE(future.gpus[1].events.empty());
    EXPECT_EQ(future.gpus[1].coverage.size(), 1u);
    EXPECT_EQ(future.gpus[1].losses.size(), 1u);
}

TEST(XidJournalView, APoisonedJournalAnswersAsAnEmptyJournalOfTheCurrentBoot) {
    test::TempDir proc;
    std::filesystem::create_directories(proc.path() / "sys/kernel/random");
    std::ofstream(proc.path() / "sys/kernel/random/boot_id") << "  boot-now\n";
    rt::Guarded<XidJournal> guarded;
    (*guarded.lock())->gpus["GPU-a"].events.push_back({1, 1});
    try {
        // The guard must be alive while the exception unwinds, because that is what marks the
        // journal as poisoned.
        auto g = *guarded.lock();
        throw std::runtime_error("half-updated");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(guarded.is_poisoned());
    const std::vector<std::string> uuids = {"GPU-a"};
    // Since is 0, so the event at 1 would pass the filter; its absence comes from the poisoning.
    // The boot id was never set in the journal, so it is read from the given proc root and
    // trimmed.
    const XidJournalView view = xid_journal_view(guarded, uuids, 0, 5, proc.path());
    EXPECT_EQ(view.boot_id, "boot-now");
    ASSERT_EQ(view.gpus.size(), 1u);
    EXPECT_TRUE(view.gpus[0].events.empty());
}

TEST(XidJournalBootId, TrimmedContentOrNoneWhenMissingOrBlank) {
    test::TempDir proc;
    EXPECT_EQ(monitor_read_boot_id(proc.path()), std::nullopt);
    std::filesystem::create_directories(proc.path() / "sys/kernel/random");
    std::ofstream(proc.path() / "sys/kernel/random/boot_id") << " \n";
    EXPECT_EQ(monitor_read_boot_id(proc.path()), std::nullopt);
    std::ofstream(proc.path() / "sys/kernel/random/boot_id") << "6f1c-22\n";
    EXPECT_EQ(monitor_read_boot_id(proc.path()), "6f1c-22");
}

TEST(XidJournalPath, BesideTheManifestElseEtcCorvane) {
    EXPECT_EQ(xid_journal_path("/srv/node/manifest.json"), "/srv/node/xid-journal.json");
    // A bare file name has no parent directory, so the fixed directory is used. Persisting refuses
    // such a bare path, which makes this fallback necessary.
    EXPECT_EQ(xid_journal_path("manifest.json"), "/etc/corvane/xid-journal.json");
}

}  // namespace
}  // namespace corvane
