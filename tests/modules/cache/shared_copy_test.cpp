/*
 * Runs repository copies from a shared cache to a primary one and checks the resulting tree, the
 * reported events and the errors. A copy fills a staging directory beside the destination, marked
 * with the revision it belongs to, and the destination takes its place on success. Tests therefore
 * prepare source, staging or destination, run the copy and compare tree listings. Changes in the
 * middle of a copy are made from the progress sink or the clock, which are called at known points.
 * The last two tests cover link_or_copy_tree, which hard-links on one file system and copies bytes
 * across two.
 */
#include "modules/cache/shared_copy.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "copy_test_support.h"
#include "fixtures/runtime.h"
#include "modules/cache/hub.h"
#include "rt/rt_test_support.h"
#include "rt/task.h"

namespace corvane::cache {
namespace {

namespace stdfs = std::filesystem;
using test::pattern;
using test::read_file;
using test::TempDir;
using test::tree_listing;
using test::write_file;
// The tests that change the limit or the pressure in mid-copy wait for a Written event of exactly
// this size, so they depend on the copy writing in chunks of 1 MiB.
constexpr std::uint64_t kMiB = 1 << 20;
const std::string kRevision = "0123456789abcdef0123456789abcdef01234567";
const std::string kOtherRevision = "fedcba9876543210fedcba9876543210fedcba98";

// Events of one copy, gathered from whichever thread sends them.
struct Events {
    std::mutex mutex;
    std::vector<std::pair<CopyProgressEvent, std::uint64_t>> seen;
    // The returned sink holds a pointer to this object, which therefore has to outlive the copy
    // and stay where it is.
    CopyProgressSink sink() {
        return [this](CopyProgressEvent e, std::uint64_t n) {
            std::lock_guard lock(mutex);
            seen.emplace_back(e, n);
        };
    }
    std::uint64_t sum(CopyProgressEvent kind) {
        std::lock_guard lock(mutex);
        std::uint64_t total = 0;
        for (auto& [e, n] : seen)
            if (e == kind) total += n;
        return total;
    }
    // Unlike sum, this sees events that carry 0 bytes, such as the single Present event of a fresh
    // copy.
    int count(CopyProgressEvent kind) {
        std::lock_guard lock(mutex);
        int c = 0;
        for (auto& [e, n] : seen)
            if (e == kind) ++c;
        return c;
    }
};

// A hub repository: refs/main, a snapshot whose weights link into blobs, an
// empty file, a nested directory.
stdfs::path make_repo(const stdfs::path& hub, const std::string& revision, std::size_t blob_size = 3 * kMiB + 17) {
    const auto repo = hub / "models--org--model";
    write_file(repo / "refs" / "main", revision);
    // The default of 3 MiB + 17 gives three full chunks of 1 MiB and a short last one.
    write_file(repo / "blobs" / "aaaa", pattern(blob_size));
    write_file(repo / "blobs" / "bbbb", "{\"model_type\":\"x\"}");
    const auto snapshot = repo / "snapshots" / revision;
    stdfs::create_directories(snapshot / "sub");
    // Link text is relative to the link's own directory: two steps up from the snapshot is the
    // repository, three from sub. The links thus stay valid when the whole tree is copied
    // elsewhere.
    stdfs::create_symlink("../../blobs/aaaa", snapshot / "model.safetensors");
    stdfs::create_symlink("../../../blobs/bbbb", snapshot / "sub" / "config.json");
    write_file(snapshot / "empty.txt", "");
    write_file(snapshot / "sub" / "tokenizer.txt", pattern(5000, 7));
    return repo;
}

std::expected<void, CopyPublishError> copy(const stdfs::path& source, const stdfs::path& destination, Events& events,
                                           std::shared_ptr<bandwidth::BandwidthLimiter> limiter = nullptr) {
    return corvane::test::run(copy_repo_from_shared_cache(source, destination, std::move(limiter), events.sink()));
}

// The bytes a full copy has to write. Links are left out since is_regular_file and file_size
// follow them, and a linked blob would count twice.
std::uint64_t regular_bytes(const stdfs::path& root) {
    std::uint64_t total = 0;
    for (auto& e : stdfs::recursive_directory_iterator(root))
        if (e.is_regular_file() && !e.is_symlink()) total += e.file_size();
    return total;
}

// Two temporary roots stand for the shared and the primary cache. Members are initialized in the
// order declared: source needs shared, destination needs primary, and staging is built from
// destination, so reordering them could read a member before it is constructed.
class SharedCopy : public ::testing::Test {
protected:
    TempDir shared;
    TempDir primary;
    stdfs::path source = make_repo(shared.path() / "hub", kRevision);
    stdfs::path destination = primary.path() / "hub" / "models--org--model";
    // Has to match the name the copy itself derives, or the tests that leave something in staging
    // would put it where the copy does not look.
    stdfs::path staging = destination.string() + ".staging-tmp-" + kRevision;
    Events events;
};

TEST_F(SharedCopy, CopiesTheRepositoryWithItsLinksAndEmptyFiles) {
    auto copied = copy(source, destination, events);
    ASSERT_TRUE(copied) << copied.error().display();
    EXPECT_EQ(tree_listing(destination), tree_listing(source));
    // symlink_status does not follow links, so this holds for a real empty file and not for a link
    // to one.
    EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(destination / "snapshots" / kRevision / "empty.txt")));
    EXPECT_FALSE(stdfs::exists(staging));
    EXPECT_FALSE(stdfs::exists(destination / ".crvn-staging-revision"));
    EXPECT_EQ(events.sum(CopyProgressEvent::Present), 0u);
    EXPECT_EQ(events.count(CopyProgressEvent::Present), 1);
    EXPECT_EQ(events.sum(CopyProgressEvent::Written), regular_bytes(source));

    // Again: the destination holds the revision already.
    Events again;
    ASSERT_TRUE(copy(source, destination, again));
    EXPECT_FALSE(stdfs::exists(staging));
    EXPECT_EQ(tree_listing(destination), tree_listing(source));
}

TEST_F(SharedCopy, ARepositoryCopiedOntoItselfIsLeftAlone) {
    stdfs::create_directories(destination.parent_path());
    // Source and destination are now two names for one directory. Replacing the destination here
    // would work on the source itself, so the copy has to notice before it sends any event.
    stdfs::create_symlink(source, destination);
    const auto before = tree_listing(source);
    ASSERT_TRUE(copy(source, destination, events));
    EXPECT_EQ(tree_listing(source), before);
    EXPECT_FALSE(stdfs::exists(staging));
    EXPECT_TRUE(events.seen.empty());
}

TEST_F(SharedCopy, AnInterruptedCopyResumesWithTheBytesAlreadyThere) {
    const auto blob = read_file(source / "blobs" / "aaaa");
    // The trailing newline must not make the revision look different, or staging would be reset
    // and no bytes would be reported as present.
    write_file(staging / ".crvn-staging-revision", kRevision + "\n");
    // Five bytes past a chunk boundary, so resuming has to start at the real length of the staged
    // file and not at a rounded one.
    write_file(staging / "blobs" / "aaaa", blob.substr(0, kMiB + 5));
    write_file(staging / "blobs" / "bbbb", read_file(source / "blobs" / "bbbb"));
    // A staged file longer than its source is copied again in full.
    const auto tokenizer = staging / "snapshots" / kRevision / "sub" / "tokenizer.txt";
    write_file(tokenizer, pattern(6000, 7));
    // The overlong file counts as present with 5000 bytes, the length of its source, not with the
    // 6000 staged.
    const std::uint64_t present = kMiB + 5 + stdfs::file_size(source / "blobs" / "bbbb") + 5000;

    auto copied = copy(source, destination, events);
    ASSERT_TRUE(copied) << copied.error().display();
    EXPECT_EQ(events.sum(CopyProgressEvent::Present), present);
    EXPECT_EQ(events.sum(CopyProgressEvent::Recopied), 5000u);
    // The 5000 bytes were counted as present and then written after all, so they are added back.
    // By file: the rest of the large blob is 2 MiB + 12 bytes, refs/main is 40 and the tokenizer
    // 5000.
    EXPECT_EQ(events.sum(CopyProgressEvent::Written), regular_bytes(source) - present + 5000);
    EXPECT_EQ(events.count(CopyProgressEvent::StagingReset), 0);
    EXPECT_EQ(tree_listing(destination), tree_listing(source));
}

TEST_F(SharedCopy, AStagingDirectoryOfAnotherRevisionStartsOver) {
    for (const std::string& identity : {std::string(kOtherRevision), std::string()}) {
        SCOPED_TRACE(identity.empty() ? "no identity" : "another revision");
        // The first pass has published this revision. Left in place, it would give the second pass
        // a destination that already holds what is to be copied.
        stdfs::remove_all(destination);
        if (!identity.empty()) write_file(staging / ".crvn-staging-revision", identity);
        write_file(staging / "blobs" / "aaaa", "stale bytes");
        // A file the source lacks; the listing below would show it if staging were topped up
        // instead of emptied.
        write_file(staging / "junk", "x");
        Events seen;
        ASSERT_TRUE(copy(source, destination, seen));
        EXPECT_EQ(seen.count(CopyProgressEvent::StagingReset), 1);
        EXPECT_EQ(seen.sum(CopyProgressEvent::Present), 0u);
        EXPECT_EQ(tree_listing(destination), tree_listing(source));
    }
}

TEST_F(SharedCopy, ADestinationHoldingAnotherRevisionIsAConflictThatTouchesNothing) {
    make_repo(primary.path() / "hub", kOtherRevision, 10);
    const auto before = tree_listing(destination);
    auto copied = copy(source, destination, events);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().kind(), CopyPublishError::Kind::RevisionConflict);
    EXPECT_EQ(copied.error().display(), "publish conflict: destination already holds revision " + kOtherRevision);
    EXPECT_FALSE(copy_publish_error_category(copied.error()));
    EXPECT_EQ(tree_listing(destination), before);
    // The conflict leaves the staging directory on disk; only the destination is compared for
    // changes.
    EXPECT_TRUE(stdfs::is_directory(staging));
}

TEST_F(SharedCopy, AnIncompleteDestinationIsReplacedOnlyWhenOwnedOrEmpty) {
    // Not owned, not empty: an operator's partial download stays.
    write_file(destination / "blobs" / "partial", "operator's bytes");
    auto refused = copy(source, destination, events);
    ASSERT_FALSE(refused);
    // CopyMessage shows its text as it is, while CopyFailed puts "copy failed: " before it.
    EXPECT_EQ(refused.error().kind(), CopyPublishError::Kind::CopyMessage);
    EXPECT_EQ(refused.error().display(), "refusing to write into a model cache not owned by Corvane");
    EXPECT_EQ(read_file(destination / "blobs" / "partial"), "operator's bytes");

    // Owned (the sibling lock): replaced.
    write_file(ownership_lock_path(destination), "{}");
    Events owned;
    ASSERT_TRUE(copy(source, destination, owned));
    EXPECT_EQ(tree_listing(destination), tree_listing(source));

    // Empty: replaced.
    stdfs::remove_all(destination);
    // With the lock still there the directory would count as owned, and emptiness alone would not
    // be tested.
    stdfs::remove(ownership_lock_path(destination));
    stdfs::create_directories(destination);
    Events empty;
    ASSERT_TRUE(copy(source, destination, empty));
    EXPECT_EQ(tree_listing(destination), tree_listing(source));
}

TEST_F(SharedCopy, AFifoInTheSourceFailsTheCopyAtOnce) {
    const auto fifo = source / "snapshots" / kRevision / "pipe";
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so the
    // copy has to recognize it without waiting.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto copied = copy(source, destination, events);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().kind(), CopyPublishError::Kind::CopyFailed);
    EXPECT_EQ(copied.error().display(), "copy failed: source entry " + fifo.string() + " is not a regular file");
    EXPECT_EQ(copy_publish_error_category(copied.error()), ErrorCategory::StorageOrigin);
    EXPECT_FALSE(stdfs::exists(destination));
}

TEST_F(SharedCopy, ALinkPlantedAtACopyDestinationLeavesItsTargetAlone) {
    const auto victim = primary.path() / "victim";
    write_file(victim, "do not overwrite");
    // With the matching revision the staging directory is resumed. Another revision would have it
    // emptied, and the links made below would be gone before the copy met them.
    write_file(staging / ".crvn-staging-revision", kRevision);
    stdfs::create_directories(staging / "blobs");
    stdfs::create_symlink(victim, staging / "blobs" / "aaaa");
    // A planted directory link too: the tree below must not land in its target.
    const auto elsewhere = primary.path() / "elsewhere";
    stdfs::create_directories(elsewhere);
    stdfs::create_directories(staging / "snapshots");
    stdfs::create_symlink(elsewhere, staging / "snapshots" / kRevision);

    auto copied = copy(source, destination, events);
    ASSERT_TRUE(copied) << copied.error().display();
    EXPECT_EQ(read_file(victim), "do not overwrite");
    EXPECT_TRUE(stdfs::is_empty(elsewhere));
    EXPECT_EQ(tree_listing(destination), tree_listing(source));
}

// Each link of the pair stays inside by its text alone; through "a/up" (the
// repository itself) the second climbs out to /etc/hostname. Both copies
// refuse it instead of recreating it.
TEST_F(SharedCopy, ALinkThatEscapesThroughAnotherLinkOfTheSourceFailsTheCopy) {
    stdfs::create_directories(source / "a");
    stdfs::create_symlink("..", source / "a" / "up");
    const auto escaping = source / "snapshots" / kRevision / "x";
    // By text the three "a/up" add six levels and the six ".." take them away again, ending at
    // etc/hostname inside the repository. On disk each "a/up" is the repository itself, so the six
    // ".." climb six levels above it.
    stdfs::create_symlink("../../a/up/a/up/a/up/../../../../../../etc/hostname", escaping);
    const std::string refusal = "copy failed: source symlink " + escaping.string() + " escapes the repository";

    auto copied = copy(source, destination, events);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().kind(), CopyPublishError::Kind::CopyFailed);
    EXPECT_EQ(copied.error().display(), refusal);
    EXPECT_FALSE(stdfs::exists(destination));

    const auto linked_copy = primary.path() / "linked";
    auto linked = link_or_copy_tree(source, linked_copy, {});
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().display(), refusal);
    // symlink_status looks at the link itself; following it would make a dangling link count as
    // absent.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(linked_copy / "snapshots" / kRevision / "x")));

    // Without the escaping one, the pair's first link is copied as it is.
    stdfs::remove(escaping);
    ASSERT_TRUE(link_or_copy_tree(source, linked_copy, {}));
    EXPECT_EQ(stdfs::read_symlink(linked_copy / "a" / "up"), "..");
}

// Links are judged by the set that ends up in the copy. `x` stays inside
// the repository while `sub/up` is a directory and escapes once `sub/up` is
// a link to "..": the second link appears only after the first was copied
// (a writer of the source), or was left in the staging directory by an
// earlier attempt. Either way nothing is published.
TEST_F(SharedCopy, LinksThatEscapeOnlyTogetherFailTheCopy) {
    const auto snapshot = source / "snapshots" / kRevision;
    const auto escaping = snapshot / "x";
    // With sub/up a directory, the four ".." lead through sub, the snapshot and snapshots to the
    // repository, and the target is its refs/main. With sub/up a link to "..", the walk starts at
    // the snapshot instead, and the same four steps end in the parent of hub.
    stdfs::create_symlink("sub/up/../../../../refs/main", escaping);
    // A non-empty file directly in the snapshot, so that a Written event comes while the
    // subdirectories are still to be walked.
    write_file(snapshot / "notes.txt", pattern(100));
    const std::string refusal = "copy failed: source symlink " + escaping.string() + " escapes the repository";
    const auto staged_snapshot = staging / "snapshots" / kRevision;

    for (const bool left_by_earlier_attempt : {false, true}) {
        SCOPED_TRACE(left_by_earlier_attempt ? "left in staging" : "made mid-copy");
        std::error_code ignored;
        // Both passes share one source and one staging path, so the second has to lose what the
        // first left. In the first there may be nothing to remove, hence the ignored error.
        stdfs::remove_all(staging, ignored);
        stdfs::remove(snapshot / "sub" / "up", ignored);
        std::atomic<bool> made{false};
        CopyProgressSink sink = [](CopyProgressEvent, std::uint64_t) {};
        if (left_by_earlier_attempt) {
            write_file(staging / ".crvn-staging-revision", kRevision);
            stdfs::create_directories(staged_snapshot / "sub");
            stdfs::create_symlink("..", staged_snapshot / "sub" / "up");
            made = true;
        } else {
            // A file of the snapshot is written after its links and before
            // its subdirectories are walked.
            sink = [&](CopyProgressEvent event, std::uint64_t) {
                if (event != CopyProgressEvent::Written || made) return;
                // The event may belong to an earlier file, such as a blob. The second link must
                // not appear until x has been copied, because x on its own stays inside the
                // repository and passes.
                if (!stdfs::is_symlink(stdfs::symlink_status(staged_snapshot / "x"))) return;
                stdfs::create_symlink("..", snapshot / "sub" / "up");
                made = true;
            };
        }
        auto copied = corvane::test::run(copy_repo_from_shared_cache(source, destination, nullptr, sink));
        // Shows that the second link really came into being; otherwise the result below would say
        // nothing about the pair.
        ASSERT_TRUE(made);
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error().kind(), CopyPublishError::Kind::CopyFailed);
        EXPECT_EQ(copied.error().display(), refusal);
        EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(destination)));
    }
}

TEST_F(SharedCopy, SourceFaults) {
    stdfs::remove(source / "refs" / "main");
    auto copied = copy(source, destination, events);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().display(), "copy failed: source repo has no valid revision");

    write_file(source / "refs" / "main", kRevision);
    stdfs::path deep = source / "snapshots" / kRevision;
    // With snapshots and the revision above them, the sixteen levels put f 18 directories below
    // the repository.
    for (int i = 0; i < 16; ++i) deep /= "d";
    write_file(deep / "f", "x");
    copied = copy(source, destination, events);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().display(), "copy failed: source tree too deep");
}

// A clock whose sleeps end at once, running `on_sleep` the first time: the
// limiter's pause between chunks is where the source tree is changed.
class SwapOnFirstSleepClock final : public rt::Clock {
public:
    explicit SwapOnFirstSleepClock(std::function<void()> on_sleep) : on_sleep_(std::move(on_sleep)) {}
    // Time stands still, so the limiter sees none of it pass between chunks and has to ask for a
    // sleep.
    time_point now() const override { return time_point{}; }
    std::int64_t unix_millis() const override { return 1'700'000'000'000; }
    boost::asio::awaitable<void> sleep_until(time_point) override {
        // exchange empties on_sleep_ before the callback runs, so later sleeps end at once without
        // running it again.
        if (auto run = std::exchange(on_sleep_, nullptr)) run();
        co_return;
    }

private:
    std::function<void()> on_sleep_;
};

// Directories of the source are swapped for links to a secret directory
// while the copy waits for its second chunk: those not yet entered are
// refused, nothing is read through a link.
TEST_F(SharedCopy, DirectoriesSwappedForLinksDuringTheCopyAreNeverReadThrough) {
    const auto secret = shared.path() / "secret";
    write_file(secret / "f", "SECRET");
    std::vector<stdfs::path> dirs;
    // Several directories, because the copy may have been through some of them before its first
    // sleep; the error below needs one that it has not yet entered.
    for (int i = 0; i < 8; ++i) {
        dirs.push_back(source / ("d" + std::to_string(i)));
        write_file(dirs.back() / "f", "content-" + std::to_string(i));
    }
    SwapOnFirstSleepClock clock([&] {
        for (const auto& dir : dirs) {
            stdfs::remove_all(dir);
            stdfs::create_directory_symlink(secret, dir);
        }
    });
    // One byte per second makes the limiter ask for a sleep early in the copy.
    auto copied = copy(source, destination, events, bandwidth::bandwidth_limiter_new(1, clock));
    ASSERT_FALSE(copied);
    // Opened without following, a link is not a directory.
    EXPECT_EQ(copied.error().display(), "copy failed: Not a directory (os error 20)");
    // This covers staging as well, which lies below primary too. The iterator does not enter
    // directory links by default, so it cannot reach the secret file through one.
    for (const auto& e : stdfs::recursive_directory_iterator(primary.path())) {
        if (e.is_regular_file() && !e.is_symlink()) {
            EXPECT_NE(read_file(e.path()), "SECRET") << e.path();
        }
    }
}

TEST_F(SharedCopy, TwoCopiesOfOneRevisionAtOnceBothPublishTheSourceTree) {
    auto runtime = corvane::test::make_runtime();
    Events a, b;
    // Both tasks have the same destination and revision, and so the same staging path. Each has to
    // succeed, whichever publishes first.
    auto first = rt::spawn(runtime->executor(), copy_repo_from_shared_cache(source, destination, nullptr, a.sink()));
    auto second = rt::spawn(runtime->executor(), copy_repo_from_shared_cache(source, destination, nullptr, b.sink()));
    auto one = runtime->block_on(first.join());
    auto two = runtime->block_on(second.join());
    // Two layers: the outer value is the join of the task, the inner one the result of the copy.
    ASSERT_TRUE(one && *one);
    ASSERT_TRUE(two && *two);
    EXPECT_EQ(tree_listing(destination), tree_listing(source));
    EXPECT_FALSE(stdfs::exists(staging));
}

TEST_F(SharedCopy, ALimitedCopyIsPacedChunkByChunk) {
    auto runtime = corvane::test::make_runtime();
    rt::ManualClock clock;
    auto limiter = bandwidth::bandwidth_limiter_new(kMiB, clock);
    auto task =
        rt::spawn(runtime->executor(), copy_repo_from_shared_cache(source, destination, limiter, events.sink()));
    // 3 MiB + 17 bytes of blob and some small files: the copy waits for the
    // clock between chunks, and ends once it has been moved far enough.
    int advances = 0;
    while (!task.is_finished()) {
        // The clock is moved only when the copy is parked on it. An advance while it is still
        // writing would pass before the next deadline is set, and the number of advances would no
        // longer measure the pacing.
        ASSERT_TRUE(rt::test::eventually([&] { return clock.sleepers() == 1 || task.is_finished(); }));
        if (task.is_finished()) break;
        clock.advance(std::chrono::seconds(1));
        ++advances;
        // Bounds the loop, so a copy that never ends fails the test instead of hanging it.
        ASSERT_LT(advances, 100);
    }
    auto result = runtime->block_on(task.join());
    ASSERT_TRUE(result && *result);
    // At 1 MiB per second the large blob alone, at 3 MiB + 17 bytes, accounts for three advances
    // of one second.
    EXPECT_GE(advances, 3);
    EXPECT_EQ(tree_listing(destination), tree_listing(source));
}

// The copy starts unpaced; a limit set once the first 1 MiB of the large blob
// has landed paces the rest of that file and every file after it, and no
// byte is written or counted twice.
TEST_F(SharedCopy, ALimitAppearingMidCopyPacesTheRest) {
    auto runtime = corvane::test::make_runtime();
    rt::ManualClock clock;
    auto limiter = bandwidth::bandwidth_limiter_new(std::nullopt, clock);
    auto inner = events.sink();
    CopyProgressSink sink = [&, inner](CopyProgressEvent e, std::uint64_t n) {
        inner(e, n);
        // The limit is set from inside the progress call for the first full chunk. Later full
        // chunks store the same value again, which changes nothing.
        if (e == CopyProgressEvent::Written && n == kMiB) limiter->limit.store(kMiB);
    };
    auto task = rt::spawn(runtime->executor(), copy_repo_from_shared_cache(source, destination, limiter, sink));
    int advances = 0;
    while (!task.is_finished()) {
        ASSERT_TRUE(rt::test::eventually([&] { return clock.sleepers() == 1 || task.is_finished(); }));
        if (task.is_finished()) break;
        clock.advance(std::chrono::seconds(1));
        ++advances;
        ASSERT_LT(advances, 100);
    }
    auto result = runtime->block_on(task.join());
    ASSERT_TRUE(result && *result) << (result && !*result ? result->error().display() : "");
    // Two of the three full chunks are still to be written when the limit appears, at one second
    // each.
    EXPECT_GE(advances, 2);
    EXPECT_EQ(tree_listing(destination), tree_listing(source));
    EXPECT_EQ(events.sum(CopyProgressEvent::Written), regular_bytes(source));
}

// An unlimited copy still answers to inference pressure: pressure that comes
// on mid-file stops the one-job copy at the next chunk, the copy waits for
// the pause to end, and no byte is written or counted twice.
TEST_F(SharedCopy, PressureAppearingMidCopyPausesAnUnlimitedCopy) {
    auto runtime = corvane::test::make_runtime();
    rt::ManualClock clock;
    bandwidth::InferencePressureState pressure;
    inference_pressure_apply(pressure, {false, "strict", std::nullopt});
    auto limiter = bandwidth::bandwidth_limiter_new(std::nullopt, clock, pressure);
    std::atomic<bool> pressed{false};
    auto inner = events.sink();
    CopyProgressSink sink = [&, inner](CopyProgressEvent e, std::uint64_t n) {
        inner(e, n);
        // exchange lets the pressure be applied once. Later full chunks, written after the test
        // has lifted it, would otherwise switch it on again, and the copy would wait for an end
        // that nobody signals.
        if (e == CopyProgressEvent::Written && n == kMiB && !pressed.exchange(true))
            inference_pressure_apply(pressure, {true, "strict", std::nullopt});
    };
    auto task = rt::spawn(runtime->executor(), copy_repo_from_shared_cache(source, destination, limiter, sink));
    ASSERT_TRUE(rt::test::eventually([&] { return pressed.load() || task.is_finished(); }));
    EXPECT_FALSE(task.is_finished());
    // The clock is never advanced in this test, so it is this call and not the passing of time
    // that lets the copy go on.
    inference_pressure_apply(pressure, {false, "strict", std::nullopt});
    auto result = runtime->block_on(task.join());
    ASSERT_TRUE(result && *result) << (result && !*result ? result->error().display() : "");
    EXPECT_EQ(clock.sleepers(), 0u);
    EXPECT_EQ(tree_listing(destination), tree_listing(source));
    EXPECT_EQ(events.sum(CopyProgressEvent::Written), regular_bytes(source));
}

class LinkOrCopy : public ::testing::Test {
protected:
    void make_tree(const stdfs::path& root) {
        write_file(root / "blobs" / "aaaa", pattern(2 * kMiB + 3));
        write_file(root / "blobs" / "empty", "");
        // A mode other than the common 0644, so a copy that ignored the permissions of the source
        // would show.
        stdfs::permissions(root / "blobs" / "aaaa", stdfs::perms(0640));
        stdfs::create_directories(root / "snapshots" / "r");
        stdfs::create_symlink("../../blobs/aaaa", root / "snapshots" / "r" / "w.bin");
    }
};

TEST_F(LinkOrCopy, AcrossFileSystemsItCopiesBytesAndPermissions) {
    if (!stdfs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    const stdfs::path shm = stdfs::path("/dev/shm") / ("corvane-loc-" + std::to_string(::getpid()));
    // The destructor removes the tree on each way out of the test, including a failed ASSERT,
    // which returns early.
    struct Cleanup {
        stdfs::path p;
        ~Cleanup() { stdfs::remove_all(p); }
    } cleanup{shm};
    make_tree(shm);
    TempDir dest;
    ASSERT_TRUE(link_or_copy_tree(shm, dest.path() / "copy", {}));
    EXPECT_EQ(tree_listing(dest.path() / "copy"), tree_listing(shm));
    struct stat a {
    }, b{};
    ::stat((shm / "blobs" / "aaaa").c_str(), &a);
    ::stat((dest.path() / "copy" / "blobs" / "aaaa").c_str(), &b);
    // Confirms that the two trees lie on different file systems. On a single one a hard link would
    // meet the other checks, and the byte copy would go untested.
    EXPECT_NE(a.st_dev, b.st_dev);
    EXPECT_EQ(b.st_mode & 07777, 0640u);

    // Across file systems a FIFO reaches the byte copy and is refused.
    ASSERT_EQ(::mkfifo((shm / "pipe").c_str(), 0600), 0);
    auto refused = link_or_copy_tree(shm, dest.path() / "copy2", {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "copy failed: source entry " + (shm / "pipe").string() + " is not a regular file");
}

TEST_F(LinkOrCopy, OnOneFileSystemItLinksAndARerunNeverTruncatesTheSource) {
    TempDir dir;
    make_tree(dir.path() / "src");
    const auto before = tree_listing(dir.path() / "src");
    // After the first run the files in dst share their inodes with src. A second run that opened
    // them for writing with truncation would empty the source as well.
    for (int run = 0; run < 2; ++run) {
        ASSERT_TRUE(link_or_copy_tree(dir.path() / "src", dir.path() / "dst", {}));
        EXPECT_EQ(tree_listing(dir.path() / "src"), before);
        EXPECT_EQ(tree_listing(dir.path() / "dst"), before);
    }
    // equivalent compares device and inode, so this tells a hard link from a copy with equal
    // bytes.
    EXPECT_TRUE(stdfs::equivalent(dir.path() / "src" / "blobs" / "aaaa", dir.path() / "dst" / "blobs" / "aaaa"));

    // A link planted where a file goes is replaced, its target untouched.
    write_file(dir.path() / "victim", "keep");
    // The name has to be free, since create_symlink fails on an existing one. Removing one hard
    // link leaves the blob in src as it was.
    stdfs::remove(dir.path() / "dst" / "blobs" / "aaaa");
    stdfs::create_symlink(dir.path() / "victim", dir.path() / "dst" / "blobs" / "aaaa");
    ASSERT_TRUE(link_or_copy_tree(dir.path() / "src", dir.path() / "dst", {}));
    EXPECT_EQ(read_file(dir.path() / "victim"), "keep");
    EXPECT_EQ(tree_listing(dir.path() / "dst"), before);

    // The flag is set before the call begins, so even a run that would just make links has to look
    // at it.
    std::atomic<bool> cancel{true};
    auto cancelled = link_or_copy_tree(dir.path() / "src", dir.path() / "dst3", {&cancel, nullptr, 0});
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().display(), "copy failed: Model transfer cancelled by the operator");
}

}  // namespace
}  // namespace corvane::cache
