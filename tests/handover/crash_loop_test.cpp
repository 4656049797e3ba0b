// The update marker and the crash-loop guard, in a temporary state directory
// with a link standing in for /proc/self/exe.
#include "handover/crash_loop_guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "fixtures/log_capture.h"
#include "fixtures/runtime.h"
#include "fixtures/temp_dir.h"
#include "fixtures/wait.h"
#include "rt/clock.h"
#include "rt/task.h"

namespace corvane::handover {
namespace {

using test::read_text;
using test::write_text;

// The moment of the update in milliseconds. The start times in these tests are offsets from it.
constexpr std::uint64_t kUpdate = 1'700'000'000'000;

// A marker as it stands right after an update, with no start recorded yet. The version matters to
// the tests because the rollback reason quotes it.
UpdateMarker fresh(std::string version = "20260101120000-0123456789abcdef0123456789abcdef01234567") {
    return UpdateMarker{.state = std::string(kMarkerFresh),
                        .version = std::move(version),
                        .updated_at_ms = kUpdate,
                        .boots = {},
                        .rolled_back = false,
                        .rollback_reason = std::nullopt};
}

// Builds an updated installation: a new executable, the previous one beside it as the rollback
// copy, and a link through which the guard finds the executable. The file contents tell the tests
// which build is in place.
struct GuardFixture : ::testing::Test {
    test::TempDir dir;
    // The paths are derived from members declared earlier, so dir has to stay first.
    std::filesystem::path state = dir.path() / "state";
    std::filesystem::path bin = dir.path() / "bin";
    std::filesystem::path exe = bin / "corvane-worker";
    std::filesystem::path link = dir.path() / "exe-link";
    std::uint64_t now = kUpdate;

    void SetUp() override {
        write_text(exe, "new build");
        write_text(rollback_backup_path(exe), "old build");
        std::filesystem::create_symlink(exe, link);
    }
    // Plays one worker start at the given time. Repeated calls share the state directory, so the
    // marker carries the earlier starts from one call to the next, as it would between real
    // processes.
    CrashLoopVerdict start_at(std::uint64_t at) {
        now = at;
        // The clock callback reads the member through this, so the guard sees the time set on the
        // line above.
        return crash_loop_guard_blocking({.state_dir = state, .exe_link = link, .now_ms = [this] { return now; }});
    }
    std::filesystem::path marker() const { return update_marker_path(state); }
};

// Starts at 0, 50 and 110 s. At the third, all three lie within 120 s, which is what triggers the
// rollback.
TEST_F(GuardFixture, ThirdStartWithinTheWindowRollsBack) {
    ASSERT_TRUE(update_marker_write(marker(), fresh()));
    EXPECT_FALSE(start_at(kUpdate).rolled_back);
    const auto second = start_at(kUpdate + 50'000);
    EXPECT_FALSE(second.rolled_back);
    // While the update is on probation, the verdict carries its timestamp, the value that
    // update_probation later takes to recognise the same update.
    EXPECT_EQ(second.probation_updated_at_ms, kUpdate);
    // Capture begins after the first two starts, so the message found below comes from the third.
    test::LogCapture logs;
    const auto third = start_at(kUpdate + 110'000);
    ASSERT_TRUE(third.rolled_back);
    const std::string reason =
        "3 restarts within 120s of update to 20260101120000-0123456789abcdef0123456789abcdef01234567";
    EXPECT_EQ(third.reason, reason);
    EXPECT_EQ(read_text(exe), "old build");
    // The copy is moved into place, so it is gone afterwards and cannot be restored a second time.
    EXPECT_FALSE(std::filesystem::exists(rollback_backup_path(exe)));
    const auto m = update_marker_read(marker());
    ASSERT_TRUE(m);
    // Leaving the fresh state matters: with a rolled_back marker the guard no longer acts on
    // starts, so the restored build is not rolled back in turn.
    EXPECT_EQ(m->state, kMarkerRolledBack);
    EXPECT_TRUE(m->rolled_back);
    EXPECT_EQ(m->rollback_reason, reason);
    EXPECT_NE(logs.take().find("rolled back a crash-looping self-update; restarting"), std::string::npos);
}

TEST_F(GuardFixture, WindowEdges) {
    // 0, 130, 140 s: the first start left the window.
    ASSERT_TRUE(update_marker_write(marker(), fresh()));
    for (std::uint64_t at : {0, 130'000, 140'000}) EXPECT_FALSE(start_at(kUpdate + at).rolled_back);
    // At 130 s the start at 0 is already 130 s old and is dropped. At 140 s the two remaining
    // starts have ages 10 s and 0, one short of a rollback.
    EXPECT_EQ(update_marker_read(marker())->boots, (std::vector<std::uint64_t>{kUpdate + 130'000, kUpdate + 140'000}));

    // An entry exactly 120000 ms old still counts; one stamped in the future
    // counts as age 0.
    auto m = fresh("");
    // With the start at 120 s the ages are 120 s, 0 for the future entry, and 0 for the start
    // itself, which makes three.
    m.boots = {kUpdate, kUpdate + 200'000};
    ASSERT_TRUE(update_marker_write(marker(), m));
    const auto verdict = start_at(kUpdate + 120'000);
    ASSERT_TRUE(verdict.rolled_back);
    // An empty version is shown as "(unknown)" in the reason.
    EXPECT_EQ(verdict.reason, "3 restarts within 120s of update to (unknown)");
}

TEST_F(GuardFixture, OtherStatesAreWrittenBackUnchanged) {
    for (const char* state : {"stable", "rolled_back", "from-a-newer-build"}) {
        auto m = fresh();
        m.state = state;
        // Enough recent starts to cause a rollback if the state were fresh, so the state alone
        // holds the guard back.
        m.boots = {kUpdate, kUpdate + 1, kUpdate + 2};
        ASSERT_TRUE(update_marker_write(marker(), m));
        // Comparing the whole text also catches a start added to the list, which the verdict would
        // not show.
        const auto before = read_text(marker());
        for (int i = 0; i < 3; ++i) {
            const auto verdict = start_at(kUpdate + 3);
            EXPECT_FALSE(verdict.rolled_back) << state;
            EXPECT_EQ(verdict.probation_updated_at_ms, std::nullopt);
        }
        EXPECT_EQ(read_text(marker()), before) << state;
    }
}

TEST_F(GuardFixture, RollbackThatCannotBeDoneGoesOn) {
    auto looping = fresh();
    // Two starts are already recorded, so the single start in each case below is the third.
    looping.boots = {kUpdate, kUpdate + 1};

    // The rollback copy is a directory: the rename fails, the start goes on.
    std::filesystem::remove(rollback_backup_path(exe));
    std::filesystem::create_directory(rollback_backup_path(exe));
    ASSERT_TRUE(update_marker_write(marker(), looping));
    {
        test::LogCapture logs;
        EXPECT_FALSE(start_at(kUpdate + 2).rolled_back);
        EXPECT_NE(logs.take().find("crash-loop rollback: cannot restore .bak"), std::string::npos);
    }
    EXPECT_EQ(read_text(exe), "new build");
    // The marker is closed even though the restore failed and the new build stays. Later starts
    // then run on without trying the rollback again.
    EXPECT_EQ(update_marker_read(marker())->state, kMarkerRolledBack);

    // No rollback copy at all.
    std::filesystem::remove(rollback_backup_path(exe));
    // The failed attempt left the marker rolled_back, so it has to be put back to fresh or the
    // guard would do nothing here.
    ASSERT_TRUE(update_marker_write(marker(), looping));
    {
        test::LogCapture logs;
        EXPECT_FALSE(start_at(kUpdate + 2).rolled_back);
        EXPECT_NE(logs.take().find("crash-loop detected but no .bak to restore"), std::string::npos);
    }
}

TEST_F(GuardFixture, DeletedSuffixIsDroppedFromTheExecutablePath) {
    const auto deleted_link = dir.path() / "deleted-link";
    // Linux adds this suffix to the target of /proc/self/exe once the running file has been
    // unlinked. The link may dangle, since only its text is read.
    std::filesystem::create_symlink(exe.string() + " (deleted)", deleted_link);
    EXPECT_EQ(current_executable_path(deleted_link), exe);
    EXPECT_EQ(rollback_backup_path("/usr/local/bin/corvane-worker"), "/usr/local/bin/corvane-worker.bak");
    // An existing extension is replaced, while a name without one gets .bak appended.
    EXPECT_EQ(rollback_backup_path("/opt/worker.new"), "/opt/worker.bak");
}

TEST_F(GuardFixture, GarbageOrMissingMarkerIsNoMarkerAndStaysUntouched) {
    // A start without a marker must not create one.
    EXPECT_FALSE(start_at(kUpdate).rolled_back);
    EXPECT_FALSE(std::filesystem::exists(marker()));
    // In turn: text that is not JSON, a missing updated_at_ms, a state of the wrong type, and an
    // array in place of an object.
    for (const char* garbage :
         {"not json", R"({"state":"fresh","version":"v"})", R"({"state":1,"version":"v","updated_at_ms":1})", "[]"}) {
        write_text(marker(), garbage);
        EXPECT_FALSE(start_at(kUpdate).rolled_back);
        EXPECT_EQ(read_text(marker()), garbage);
    }
}

TEST(UpdateMarker, EncodingDecodingAndWriter) {
    test::TempDir dir;
    // The directory "deep" does not exist yet, so the writer has to create it.
    const auto path = dir.path() / "deep" / "workerd-update.json";
    auto m = fresh();
    m.boots = {1, 2};
    m.rollback_reason = "why";
    ASSERT_TRUE(update_marker_write(path, m));
    // The marker is written indented by two spaces, unlike the compact handover record.
    EXPECT_EQ(read_text(path).substr(0, 4), "{\n  ");
    EXPECT_EQ(update_marker_read(path), m);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nothing staged is left beside it.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);

    // Optional keys may be absent, unknown keys are skipped.
    const auto minimal = decode_update_marker(R"({"state":"odd","version":"","updated_at_ms":5,"extra":[1]})");
    ASSERT_TRUE(minimal) << minimal.error();
    // The decoder keeps a state it does not know instead of refusing it. The guard relies on this
    // to leave such markers alone.
    EXPECT_EQ(minimal->state, "odd");
    EXPECT_TRUE(minimal->boots.empty());
    EXPECT_FALSE(minimal->rolled_back);
    EXPECT_EQ(minimal->rollback_reason, std::nullopt);

    // A bare file name has no parent directory, and the write is refused.
    EXPECT_FALSE(update_marker_write("workerd-update.json", m));
}

TEST(UpdateMarker, PlantedLinkAtTheMarkerIsReplacedNotFollowed) {
    test::TempDir dir;
    const auto victim = dir.path() / "victim";
    write_text(victim, "keep");
    const auto path = dir.path() / "workerd-update.json";
    std::filesystem::create_symlink(victim, path);
    ASSERT_TRUE(update_marker_write(path, fresh()));
    EXPECT_EQ(read_text(victim), "keep");
    // The link itself gives way to a regular file. Opening the marker path for writing would have
    // gone through the link and overwritten the victim.
    EXPECT_FALSE(std::filesystem::is_symlink(path));
}

TEST(UpdateMarker, MarkRolledBackOnlyTouchesAnExistingMarker) {
    test::TempDir dir;
    const auto path = dir.path() / "workerd-update.json";
    update_marker_mark_rolled_back(path, "handover failed");
    // With no marker there is nothing to mark, and none is made up.
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_TRUE(update_marker_write(path, fresh()));
    update_marker_mark_rolled_back(path, "handover failed");
    const auto m = update_marker_read(path);
    EXPECT_EQ(m->state, kMarkerRolledBack);
    EXPECT_TRUE(m->rolled_back);
    EXPECT_EQ(m->rollback_reason, "handover failed");
}

TEST(UpdateProbation, SurvivingMarksStableUnlessANewUpdateCame) {
    test::TempDir dir;
    const auto path = dir.path() / "workerd-update.json";
    auto m = fresh();
    // One recorded start, so that the clearing of the list on success can be seen.
    m.boots = {kUpdate};
    ASSERT_TRUE(update_marker_write(path, m));
    // Time stands still until advance is called, so the 120 s of probation pass without real
    // waiting. The task holds on to the clock, which must outlive it.
    rt::ManualClock clock;
    auto& runtime = test::test_runtime();
    auto task = rt::spawn(runtime.executor(), update_probation(path, kUpdate, clock));
    // Time moves only once the probation sleep has begun.
    ASSERT_TRUE(corvane::test::wait_until([&] { return clock.sleepers() != 0; }, "the probation sleep begins"));
    clock.advance(std::chrono::seconds(119));
    // One second short of the limit the marker is still fresh. The next advance completes the 120
    // s.
    EXPECT_EQ(update_marker_read(path)->state, kMarkerFresh);
    clock.advance(std::chrono::seconds(1));
    // Joining lets the task finish its write before the marker is read.
    test::run(task.join());
    const auto stable = update_marker_read(path);
    EXPECT_EQ(stable->state, kMarkerStable);
    EXPECT_TRUE(stable->boots.empty());
    EXPECT_EQ(stable->version, m.version);

    // Another update rewrote the marker meanwhile: nothing is written.
    auto newer = fresh();
    // The timestamp identifies the update: kUpdate + 1 is another one, whose own probation must
    // not be ended by the older task.
    newer.updated_at_ms = kUpdate + 1;
    ASSERT_TRUE(update_marker_write(path, newer));
    const auto before = read_text(path);
    // Calls the step after the sleep directly, so no clock is needed for this case.
    update_probation_finish_blocking(path, kUpdate);
    EXPECT_EQ(read_text(path), before);
}

}  // namespace
}  // namespace corvane::handover
