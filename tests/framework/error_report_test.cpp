/*
 * Pins the rules of the bounded queue that collects error reports until they are sent. Equal
 * reports merge, long texts are cut, and a report that finds no room or a busy lock is turned into
 * a number. That dropped count is the thread through the tests: whatever is lost to eviction,
 * contention or clamping is added to it, and it leaves with the next batch. Each test has its own
 * queue, so none depends on another.
 */
#include "framework/error_report.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvane {
namespace {

using C = ErrorCategory;

// Category, name and message decide whether reports are equal; frames and context do not. Merging
// counts as success, so capture returns true, and the Proxy report stays separate because of its
// category alone.
TEST(ErrorReportQueue, IdenticalReportsMergeKeepingTheFirstFramesAndContext) {
    ErrorReportQueue q;
    EXPECT_TRUE(q.capture(C::Docker, "E", "boom", {"f1"}, boost::json::object{{"a", 1}}));
    EXPECT_TRUE(q.capture(C::Docker, "E", "boom", {"f2"}, boost::json::object{{"a", 2}}));
    EXPECT_TRUE(q.capture(C::Docker, "E", "boom"));
    EXPECT_TRUE(q.capture(C::Proxy, "E", "boom"));
    auto snap = q.snapshot();
    ASSERT_TRUE(snap);
    ASSERT_EQ(snap->size(), 2u);
    EXPECT_EQ((*snap)[0].occurrences, 3u);
    EXPECT_EQ((*snap)[0].frames, std::vector<std::string>{"f1"});
    EXPECT_EQ(*(*snap)[0].context, (boost::json::object{{"a", 1}}));
    EXPECT_EQ((*snap)[1].category, C::Proxy);
}

// The limits are 200 bytes for a name, 4000 for a message, and 8 frames of 400 bytes. In the
// second name, 199 letters plus a three-byte sign make 202 bytes; cutting at 200 would split the
// sign, so it is left out whole and 199 remain.
TEST(ErrorReportQueue, TextsAreCutByBytesOnCharacterBoundaries) {
    ErrorReportQueue q;
    const std::string euro = "\xE2\x82\xAC";
    std::string name(199, 'n');
    name += euro;  // the 200th byte falls inside the euro sign
    std::vector<std::string> frames;
    for (int i = 0; i < 10; ++i) frames.push_back(std::string(1000, static_cast<char>('a' + i)));
    q.capture(C::Unhandled, std::string(201, 'x'), std::string(5000, 'm'), frames, boost::json::value(nullptr));
    q.capture(C::Unhandled, name, "m");
    auto snap = *q.snapshot();
    EXPECT_EQ(snap[0].name, std::string(200, 'x'));
    EXPECT_EQ(snap[0].message.size(), 4000u);
    ASSERT_EQ(snap[0].frames.size(), 8u);
    // The eighth frame is the one filled with 'h', so the first frames are kept and the last two
    // are discarded.
    EXPECT_EQ(snap[0].frames[7], std::string(400, 'h'));
    EXPECT_FALSE(snap[0].context) << "a null context is stored as absent";
    EXPECT_EQ(snap[1].name, std::string(199, 'n'));
}

TEST(ErrorReportQueue, SixtyFifthReportEvictsTheOldestAndCountsItsOccurrences) {
    ErrorReportQueue q;
    for (int i = 0; i < 5; ++i) q.capture(C::Db, "first", "m");
    // One merged report plus 63 new ones fill the 64 places exactly, hence no drop yet.
    for (int i = 1; i < 64; ++i) q.capture(C::Db, "n" + std::to_string(i), "m");
    EXPECT_EQ(q.dropped(), 0u);
    q.capture(C::Db, "last", "m");
    EXPECT_EQ(q.dropped(), 5u);
    auto batch = q.take_for_sending();
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->reports.size(), 64u);
    EXPECT_EQ(batch->reports.front().name, "n1");
    EXPECT_EQ(batch->dropped, 5u);
    // Taking the batch hands over the count and resets it, so it cannot be sent twice.
    EXPECT_EQ(q.dropped(), 0u);
}

// Filing must not block the failing code, so a held lock costs the report. The dropped count
// remains readable and writable while the lock is held.
TEST(ErrorReportQueue, BusyLockDropsAndCountsInsteadOfWaiting) {
    ErrorReportQueue q;
    q.capture(C::Db, "kept", "m");
    {
        const auto held = q.hold_lock_for_tests();
        ASSERT_TRUE(held.owns_lock());
        // Filing from another thread and from the holding thread itself both
        // see a busy queue and never wait.
        bool filed = true;
        // filed starts as true, so only a refused capture can make it false.
        std::thread([&] { filed = q.capture(C::Db, "x", "m"); }).join();
        EXPECT_FALSE(filed);
        EXPECT_FALSE(q.capture(C::Db, "y", "m"));
        EXPECT_EQ(q.dropped(), 2u);
        EXPECT_FALSE(q.take_for_sending()) << "a busy queue drains nothing";
        // Adds the 7 occurrences of the returned report and the 1 passed along to the 2 already
        // counted, which gives 10.
        q.requeue({ErrorReport{C::Db, "back", "m", {}, {}, 7}}, 1);
        EXPECT_EQ(q.dropped(), 10u) << "requeue into a busy queue counts the reports as dropped";
    }
    EXPECT_EQ(q.snapshot()->size(), 1u);
}

TEST(ErrorReportQueue, SendingClampsCountsAndKeepsTheExcess) {
    ErrorReportQueue q;
    q.capture(C::Db, "hot", "m");
    // Raise the count through requeue, the only way besides filing.
    auto batch = q.take_for_sending();
    batch->reports[0].occurrences = 1'499'999;
    q.requeue(std::move(batch->reports), 0);
    batch = q.take_for_sending();
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->reports[0].occurrences, 1'000'000u);
    EXPECT_EQ(batch->dropped, 499'999u);

    q.capture(C::Db, "hot", "m");
    batch = q.take_for_sending();
    // Both numbers are clamped: 2,600,000 leaves an excess of 1,600,000, of which one batch
    // carries 1,000,000 and 600,000 stays behind.
    batch->reports[0].occurrences = 2'600'000;
    q.requeue(std::move(batch->reports), 0);
    batch = q.take_for_sending();
    EXPECT_EQ(batch->dropped, 1'000'000u);
    EXPECT_EQ(q.dropped(), 600'000u) << "the excess waits for later passes";
}

TEST(ErrorReportQueue, EmptyQueueKeepsTheDroppedCountAndRequeueLinesUpBehindNewReports) {
    ErrorReportQueue q;
    q.requeue({}, 3);
    // A count without reports has no message to travel in, so it is kept until a report arrives.
    EXPECT_FALSE(q.take_for_sending());
    EXPECT_EQ(q.dropped(), 3u);

    q.capture(C::Db, "a", "m");
    auto batch = *q.take_for_sending();
    EXPECT_EQ(batch.dropped, 3u);
    q.capture(C::Db, "b", "m");
    q.capture(C::Db, "a", "m");
    // "a" was filed again after "b" while the batch was out. The returned "a" merges into that
    // entry, giving two occurrences, and does not move ahead of "b".
    q.requeue(std::move(batch.reports), 0);
    auto snap = *q.snapshot();
    ASSERT_EQ(snap.size(), 2u);
    EXPECT_EQ(snap[0].name, "b");
    EXPECT_EQ(snap[1].name, "a");
    EXPECT_EQ(snap[1].occurrences, 2u);
}

// These texts become the "tag" of a sent report, so the receiver depends on their exact spelling:
// a dot after the group, underscores inside a name.
TEST(ErrorReportQueue, CategoryWireTexts) {
    EXPECT_EQ(error_category_wire(C::Unhandled), "unhandled");
    EXPECT_EQ(error_category_wire(C::GpuUnknownModel), "gpu.unknown_model");
    EXPECT_EQ(error_category_wire(C::StorageDisk), "storage.disk");
    EXPECT_EQ(error_category_wire(C::CentralLink), "central.link");
}

}  // namespace
}  // namespace corvane
