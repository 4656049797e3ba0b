/*
 * Checks how file system events under the model hub turn into publications, from the bottom up.
 * The filter comes first, which tells changes in folders the worker holds in use from changes made
 * outside; then the recursive watch, read through its channel; then the whole task. The task tests
 * run on a manual clock: a sentinel directory shows that earlier events were taken in and that the
 * task sleeps, and after that time is moved. The harness records publications, so the tests
 * compare bursts and reasons.
 */
#include "modules/cache/watcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/hub_builder.h"
#include "fixtures/log_capture.h"
#include "fixtures/runtime.h"
#include "fixtures/temp_dir.h"
#include "modules/cache/file_watch.h"
#include "modules/cache/in_use.h"
#include "modules/cache/watch_test_support.h"
#include "modules/engines/process_state.h"
#include "rt/select.h"

namespace corvane::cache {
namespace {

namespace fsys = std::filesystem;
using test::TempDir;
using test::write_text;
using test_support::WatchHarness;

const std::string kRev = "0123456789abcdef0123456789abcdef01234567";

// An event counts as outside when it names a folder under the hub that is not in use. Paths beyond
// the hub or not in UTF-8 are skipped, and an event left with no folder at all counts as outside
// too, so doubt leads to a publication rather than to a missed change.
TEST(CacheWatchEventFilter, TellsOutsideChangesFromTheWorkersOwn) {
    rt::ManualClock clock;
    CacheInUseRegistry registry(clock);
    // org/busy is in use for as long as held lives. org/quiet is released at once but still counts
    // as in use until the clock has moved by the quiet period.
    auto held = registry.acquire("org/busy");
    auto quiet = registry.acquire("org/quiet");
    { auto released = std::move(quiet); }  // released now: quiet for 2 s
    const fsys::path hub = "/cache/hub";
    const std::string bad_utf8 = "models--\xff\xfe";
    struct Case {
        const char* name;
        std::vector<fsys::path> paths;
        bool outside;
    } cases[] = {
        {"file of a busy folder", {"/cache/hub/models--org--busy/blobs/x"}, false},
        {"file of a quiet folder", {"/cache/hub/models--org--quiet/refs/main"}, false},
        {"file of an idle folder", {"/cache/hub/models--org--idle/refs/main"}, true},
        {"busy and idle in one event", {"/cache/hub/models--org--busy/x", "/cache/hub/models--org--idle/x"}, true},
        {"busy folder's lock file", {"/cache/hub/models--org--busy.crvn.lock"}, false},
        {"busy folder's marker", {"/cache/hub/models--org--busy.crvn.manifest.ok"}, false},
        {"busy folder's marker being written", {"/cache/hub/models--org--busy.crvn.manifest.ok.tmp"}, false},
        {"idle folder's lock file", {"/cache/hub/models--org--idle.crvn.lock"}, true},
        {"only one suffix is stripped", {"/cache/hub/models--org--busy.crvn.lock.crvn.lock"}, true},
        {"the busy folder itself", {"/cache/hub/models--org--busy"}, false},
        {"file at hub level", {"/cache/hub/notes.txt"}, true},
        {"hub itself", {"/cache/hub"}, true},
        {"outside the hub only", {"/cache/other/models--org--idle/x"}, true},
        {"outside is skipped beside a busy one", {"/cache/hubby/x", "/cache/hub/models--org--busy/x"}, false},
        {"hub prefix compared by component", {"/cache/hub2/models--org--idle"}, true},
        {"not UTF-8 is skipped", {fsys::path("/cache/hub") / bad_utf8, "/cache/hub/models--org--busy/y"}, false},
        {"trailing separators", {"/cache/hub//models--org--busy/"}, false},
        {"no paths", {}, true},
    };
    // Each case runs twice, with the hub given without and with a trailing slash, since the
    // spelling of the hub path must not change the verdict.
    for (const auto& c : cases) {
        EXPECT_EQ(cache_watch_event_filter(c.paths, hub, registry), c.outside) << c.name;
        EXPECT_EQ(cache_watch_event_filter(c.paths, "/cache/hub/", registry), c.outside) << c.name << " (hub/)";
    }
    // The release of org/quiet now lies a full quiet period back, so a change in its folder counts
    // as outside.
    clock.advance(kCacheInUseQuietPeriod);
    EXPECT_TRUE(cache_watch_event_filter(std::vector<fsys::path>{"/cache/hub/models--org--quiet/x"}, hub, registry));
}

// Empty means that nothing came within ten seconds of real time. A closed channel is turned into
// an error item, so callers can treat it like an error sent by the watch.
std::optional<FileWatchItem> next_item(FileWatchChannel& channel) {
    auto raced = test::run(rt::race(channel.pop(), rt::system_clock().sleep_for(std::chrono::seconds(10))));
    if (raced.index() != 0) return std::nullopt;
    auto& popped = std::get<0>(raced);
    if (!popped) return FileWatchItem(std::unexpected(std::string("closed")));
    return std::move(*popped);
}

// Items until one names `last`; every path on the way.
std::vector<fsys::path> paths_until(FileWatchChannel& channel, const fsys::path& last) {
    std::vector<fsys::path> seen;
    for (;;) {
        auto item = next_item(channel);
        // A timeout, a closed channel and an error item all end the search here, so a missing
        // event fails the test instead of hanging it.
        if (!item || !*item) {
            ADD_FAILURE() << "no item naming " << last;
            return seen;
        }
        seen.insert(seen.end(), (*item)->begin(), (*item)->end());
        if (seen.back() == last || std::ranges::find(**item, last) != (*item)->end()) return seen;
    }
}

bool has(const std::vector<fsys::path>& paths, const fsys::path& p) {
    return std::ranges::find(paths, p) != paths.end();
}

TEST(RecursiveFileWatch, FollowsNewSubtreesAndForgetsOnesMovedAway) {
    TempDir dir;
    const fsys::path watched = dir.path() / "w";
    const fsys::path outside = dir.path() / "outside";
    fsys::create_directories(watched / "old" / "deep");
    write_text(outside / "a" / "b" / "before", "x");

    auto channel = std::make_shared<FileWatchChannel>(kFileWatchChannelCapacity);
    auto watch = RecursiveFileWatch::create_blocking(channel);
    ASSERT_TRUE(watch) << watch.error();
    ASSERT_TRUE((*watch)->watch_recursive_blocking(watched));
    // One watch per directory: w, old and deep.
    EXPECT_EQ((*watch)->watched_count(), 3u);

    // A directory already deep before the watch is watched.
    write_text(watched / "old" / "deep" / "f", "x");
    EXPECT_TRUE(has(paths_until(*channel, watched / "old" / "deep" / "f"), watched / "old" / "deep" / "f"));

    // A tree moved in: its entries are reported, and its directories watched.
    fsys::rename(outside / "a", watched / "a");
    auto moved_in = paths_until(*channel, watched / "a" / "b" / "before");
    EXPECT_TRUE(has(moved_in, watched / "a"));
    EXPECT_TRUE(has(moved_in, watched / "a" / "b"));
    write_text(watched / "a" / "b" / "after", "y");
    EXPECT_TRUE(has(paths_until(*channel, watched / "a" / "b" / "after"), watched / "a" / "b" / "after"));

    // Moved away: what happens there later is no longer reported.
    fsys::rename(watched / "a", outside / "gone");
    // Reads up to the event of the move itself, so that what is read from here on happened after
    // it.
    EXPECT_TRUE(has(paths_until(*channel, watched / "a"), watched / "a"));
    write_text(outside / "gone" / "b" / "later", "z");
    fsys::create_directory(watched / "mark");
    // The file "later" was written before "mark" was made, so its event would come first if the
    // moved tree were still watched. The exact comparison shows that it did not come.
    const auto after_move = paths_until(*channel, watched / "mark");
    EXPECT_EQ(after_move, std::vector<fsys::path>{watched / "mark"});

    // Dropping the watch closes the channel; what is queued stays readable.
    write_text(watched / "last", "q");
    // Something must be queued before the reset, or the drain below would have nothing to prove.
    ASSERT_TRUE(rt::test::eventually([&] { return channel->size() > 0; }));
    watch->reset();
    EXPECT_TRUE(channel->is_closed());
    std::size_t drained = 0;
    while (test::run(channel->pop())) ++drained;
    EXPECT_GT(drained, 0u);
}

TEST(RecursiveFileWatch, ErrorTexts) {
    EXPECT_EQ(file_watch_error_text(ENOSPC), "OS file watch limit reached.");
    EXPECT_EQ(file_watch_error_text(ENOENT), "No path was found.");
    TempDir dir;
    auto channel = std::make_shared<FileWatchChannel>(4);
    auto watch = RecursiveFileWatch::create_blocking(channel);
    ASSERT_TRUE(watch);
    auto missing = (*watch)->watch_recursive_blocking(dir.path() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No path was found.");
}

TEST(RecursiveFileWatch, AFullChannelTurnsLostEventsIntoAnError) {
    TempDir dir;
    auto channel = std::make_shared<FileWatchChannel>(2);
    auto watch = RecursiveFileWatch::create_blocking(channel);
    ASSERT_TRUE(watch);
    ASSERT_TRUE((*watch)->watch_recursive_blocking(dir.path()));
    // Eight files give more events than the channel's two places can hold while nobody reads.
    for (int i = 0; i < 8; ++i) write_text(dir.path() / ("f" + std::to_string(i)), "x");
    // The watch the thread adds for a new directory shows it has handled
    // every event before that one, with nobody reading the channel.
    fsys::create_directory(dir.path() / "last");
    ASSERT_TRUE(rt::test::eventually([&] { return (*watch)->watched_count() == 2; }));
    EXPECT_EQ(channel->size(), 2u);
    bool lost = false;
    // Where the error stands among the items is left open, so up to 64 are taken until it shows;
    // next_item gives up if no more arrive.
    for (int i = 0; i < 64 && !lost; ++i) {
        auto item = next_item(*channel);
        ASSERT_TRUE(item);
        lost = !*item && item->error() == kWatchChannelFull;
    }
    EXPECT_TRUE(lost);
}

class CacheWatchTask : public testing::Test {
protected:
    // A fixture member outlives the harness, which is a local of the test body and ends its task
    // on destruction, so the directory is still there while the watcher runs.
    TempDir dir;
};

TEST_F(CacheWatchTask, AFolderCopiedInByHandPublishesOnceTwoSecondsAfterItsLastEvent) {
    WatchHarness watcher(dir.path() / "cache");
    // Set up before the start, so that the line logged when watching begins is caught.
    test::LogCapture capture;
    watcher.start();
    ASSERT_TRUE(watcher.await_watching());
    // Neither the test nor the harness made this directory; the task creates the hub before it
    // watches it.
    EXPECT_TRUE(fsys::is_directory(watcher.hub()));

    const auto staged = test::write_hub_repo(dir.path() / "staged", "org/m", kRev, test::small_model_files());
    const fsys::path folder = watcher.hub() / "models--org--m";
    fsys::copy(staged.folder, folder, fsys::copy_options::recursive | fsys::copy_options::copy_symlinks);
    watcher.sentinel(folder);

    watcher.clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(rt::test::eventually([&] { return watcher.clock.sleepers() == 1; }));
    EXPECT_TRUE(watcher.bursts().empty());
    EXPECT_TRUE(watcher.reasons().empty());
    watcher.clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(rt::test::eventually([&] { return watcher.bursts().size() == 1; }));
    EXPECT_EQ(watcher.reasons(), std::vector<std::string>{"external"});
    const std::string logs = capture.take();
    EXPECT_NE(logs.find("watching primary model hub"), std::string::npos) << logs;
}

// The watch's destructor joins its reading thread: the task's frame goes
// on a runtime thread, the watch itself on the blocking pool.
TEST_F(CacheWatchTask, AStoppedTaskDropsItsWatchOnTheBlockingPool) {
    WatchHarness watcher(dir.path() / "cache");
    watcher.start();
    ASSERT_TRUE(watcher.await_watching());
    watcher.stop();
    EXPECT_EQ(watcher.await_dropped_on_pool(), std::optional<bool>(true));
}

// A large file copied in by hand is written for far longer than the quiet
// period before it is closed: its writes keep the burst going, so nothing is
// published while the copy is under way.
TEST_F(CacheWatchTask, WritesToAFileStillOpenKeepTheBurstGoing) {
    WatchHarness watcher(dir.path() / "cache");
    watcher.start();
    ASSERT_TRUE(watcher.await_watching());
    const fsys::path folder = watcher.hub() / "models--org--big";
    fsys::create_directory(folder);
    const fsys::path blob = folder / "blob";
    // The descriptor stays open to the end of the test, so the watcher gets no close after writing
    // and has to go by the writes themselves.
    const int fd = ::open(blob.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "a", 1), 1);
    watcher.sentinel(folder);

    watcher.clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(rt::test::eventually([&] { return watcher.clock.sleepers() == 1; }));
    // The blob was already seen when it was made and first written, so only a higher count shows
    // that the second write was taken in.
    const std::size_t before = watcher.seen_count(blob);
    ASSERT_EQ(::write(fd, "b", 1), 1);
    ASSERT_TRUE(rt::test::eventually([&] { return watcher.seen_count(blob) > before; }));
    ASSERT_TRUE(rt::test::eventually([&] { return watcher.clock.sleepers() == 1; }));

    // Two seconds after the sentinel, one after the last write.
    watcher.clock.advance(std::chrono::seconds(1));
    // The write at one second moved the end of the quiet period from two seconds to three, so the
    // task parks again here.
    ASSERT_TRUE(rt::test::eventually([&] { return watcher.clock.sleepers() == 1; }));
    EXPECT_TRUE(watcher.bursts().empty());
    watcher.clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(rt::test::eventually([&] { return watcher.bursts().size() == 1; }));
    EXPECT_EQ(watcher.reasons(), std::vector<std::string>{"external"});
    ::close(fd);
}

TEST_F(CacheWatchTask, WritesIntoAnInUseFolderPublishNothingUnlessTheBurstNamesAnIdleOne) {
    WatchHarness watcher(dir.path() / "cache");
    // Both folders exist before the watch starts, so the first burst holds nothing but the writes
    // below and the sentinel.
    fsys::create_directories(watcher.hub() / "models--org--busy" / "blobs");
    fsys::create_directories(watcher.hub() / "models--org--idle");
    auto held = cache_in_use_acquire("org/busy");
    watcher.start();
    ASSERT_TRUE(watcher.await_watching());

    write_text(watcher.hub() / "models--org--busy" / "blobs" / "one", "1");
    write_text(watcher.hub() / "models--org--busy.crvn.lock", "lock");
    watcher.sentinel(watcher.hub() / "models--org--busy");
    EXPECT_EQ(watcher.quiet(), std::optional<bool>(false));

    // One change in the idle folder is enough to publish the whole burst, though the events before
    // and after it lie in the busy one.
    write_text(watcher.hub() / "models--org--busy" / "blobs" / "two", "2");
    write_text(watcher.hub() / "models--org--idle" / "note", "3");
    watcher.sentinel(watcher.hub() / "models--org--busy");
    EXPECT_EQ(watcher.quiet(), std::optional<bool>(true));
    EXPECT_EQ(watcher.reasons(), std::vector<std::string>{"external"});
}

TEST_F(CacheWatchTask, EventsComingEverySecondPublishOnlyTwoSecondsAfterTheLast) {
    WatchHarness watcher(dir.path() / "cache");
    watcher.start();
    ASSERT_TRUE(watcher.await_watching());
    // The last note comes at nine seconds, and the tenth turn ends at ten with nothing published.
    // A limit counted from the first event would have published long before; here it happens at
    // eleven.
    for (int i = 0; i < 10; ++i) {
        write_text(watcher.hub() / ("note-" + std::to_string(i)), "x");
        watcher.sentinel(watcher.hub());
        watcher.clock.advance(std::chrono::seconds(1));
        ASSERT_TRUE(rt::test::eventually([&] { return watcher.clock.sleepers() == 1; }));
        EXPECT_TRUE(watcher.bursts().empty()) << i;
    }
    watcher.clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(rt::test::eventually([&] { return watcher.bursts().size() == 1; }));
    EXPECT_EQ(watcher.reasons(), std::vector<std::string>{"external"});
}

TEST_F(CacheWatchTask, TheProcessRuntimeReapsAPreviousWorkersStateFirstDockerDoesNot) {
    // A made-up earlier supervisor, different from this process, so a rewritten state file can be
    // told from an untouched one.
    const engines::PersistedProcessState previous{999999, "999999:1", {}};
    for (const bool process : {false, true}) {
        WatchHarness watcher(dir.path() / (process ? "p" : "d"), process);
        const fsys::path state_file = engines::process_state_file_path(watcher.runtime_dir());
        write_text(state_file, engines::encode_process_state(previous));
        fsys::permissions(state_file, fsys::perms::owner_read | fsys::perms::owner_write);
        watcher.start();
        ASSERT_TRUE(watcher.await_watching());
        // Read as soon as watching is reported, so the process runtime must have replaced the old
        // state before that point. Under Docker the file still holds the previous state unchanged.
        auto state = engines::decode_process_state(test::read_text(state_file));
        ASSERT_TRUE(state);
        if (process)
            EXPECT_EQ(state->supervisor_pid, static_cast<std::uint32_t>(::getpid()));
        else
            EXPECT_EQ(*state, previous);
    }
}

}  // namespace
}  // namespace corvane::cache
