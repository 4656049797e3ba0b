// Whole-repository fetches from nfs-ganesha into a local staging directory:
// what arrives, what a resumed or stale staging directory costs, which
// reader a file's missing bytes go to, the attempts against a broken export,
// and a hostile origin that must not reach outside the staging directory.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/digest.h"
#include "fixtures/hub_builder.h"
#include "fixtures/hub_names.h"
#include "fixtures/log_capture.h"
#include "fixtures/nfs_ganesha.h"
#include "fixtures/runtime.h"
#include "fixtures/temp_dir.h"
#include "modules/staging/nfs_repo_fetch.h"
#include "modules/staging/stage_operation.h"

namespace corvane::staging {
namespace {

namespace fsys = std::filesystem;
using test::NfsGanesha;
using test::read_text;
using test::TempDir;
using test::write_text;

constexpr std::uint64_t kMiB = 1048576;
using corvane::test::kRev;
const std::string kRepoId = "org/m";
// Directory name used for kRepoId on both sides. The served export and the local hub are addressed
// through it, so it must match the folder that write_hub_repo makes for "org/m".
const std::string kFetchFolder = "models--org--m";

manifest::NfsOrigin settings() {
    manifest::NfsOrigin s;
    s.host = "127.0.0.1";
    s.export_path = "/export";
    return s;
}

// The same seed gives the same bytes on each run, and tests pass different seeds so that files
// differ in content and therefore in blob name. Each 64-bit draw is laid down lowest byte first,
// and the check on i + j trims the last draw: for n = 8 MiB - 1 it supplies seven bytes, not
// eight.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; i += 8) {
        const std::uint64_t v = gen();
        for (std::size_t j = 0; j < 8 && i + j < n; ++j) out[i + j] = static_cast<char>(v >> (8 * j));
    }
    return out;
}

// The sink's reports in order, from whichever thread made them.
struct Reports {
    // Guards list only. The hook in also is read without it, so it has to be set before the fetch
    // starts.
    std::mutex mutex;
    std::vector<std::pair<ProgressReport, std::uint64_t>> list;
    std::function<void(ProgressReport, std::uint64_t)> also;

    // The sink holds a bare pointer to this object, so a Reports must outlive the fetch and any
    // file job that can still report to it.
    RepoProgressSink sink() {
        return [this](ProgressReport kind, std::uint64_t bytes) {
            {
                std::lock_guard lock(mutex);
                list.emplace_back(kind, bytes);
            }
            // Called after the lock is released, because a hook may call sum(), which takes the
            // same non-recursive mutex and would deadlock otherwise.
            if (also) also(kind, bytes);
        };
    }
    std::uint64_t sum(ProgressReport kind) {
        std::lock_guard lock(mutex);
        std::uint64_t total = 0;
        for (const auto& [k, n] : list)
            if (k == kind) total += n;
        return total;
    }
    // Returns a copy, so a test can index and iterate it without holding the lock.
    std::vector<std::pair<ProgressReport, std::uint64_t>> all() {
        std::lock_guard lock(mutex);
        return list;
    }
};

// Which reader took each file, keyed by path. A file read again in a later attempt overwrites its
// earlier entry, so the map's size counts distinct files, not reads.
struct ReadLog {
    std::mutex mutex;
    std::map<std::string, NfsFileRead> how;
};

// Pauses between attempts end at once; their lengths are kept.
class PauseClock final : public rt::Clock {
public:
    // Time stands still at the epoch, so a deadline computed from now() is itself the length of
    // the pause; sleep_until relies on this when it subtracts time_point{}.
    time_point now() const override { return time_point{}; }
    std::int64_t unix_millis() const override { return 1'700'000'000'000; }
    boost::asio::awaitable<void> sleep_until(time_point deadline) override {
        {
            std::lock_guard lock(mutex_);
            pauses_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - time_point{}));
        }
        // Run outside the lock, so the hook may itself call pauses().
        if (on_pause) on_pause();
        co_return;
    }
    // Runs during each pause, before the next attempt.
    std::function<void()> on_pause;
    std::vector<std::chrono::milliseconds> pauses() const {
        std::lock_guard lock(mutex_);
        return pauses_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::chrono::milliseconds> pauses_;
};

// A served export and a local hub to fetch into.
struct Site {
    NfsGanesha server;
    TempDir local;

    // Mode 0755 lets accounts other than the owner enter and list the export directory, whatever
    // mode it was created with.
    Site() { ::chmod(server.export_dir().c_str(), 0755); }
    fsys::path remote_repo() const { return server.export_dir() / "hub" / kFetchFolder; }
    fsys::path repo_dir() const { return local.path() / "hub" / kFetchFolder; }
    // Asks the production function for the path, so the tests look exactly where the fetch writes.
    fsys::path staging() const { return nfs_repo_staging_dir(repo_dir()); }
    test::HubRepo publish(const std::vector<test::HubFile>& files) {
        return test::write_hub_repo(server.export_dir(), kRepoId, kRev, files);
    }
    // A staging directory that an earlier attempt of this revision left.
    void mark_staging(const std::string& revision) {
        fsys::create_directories(staging());
        // The marker holds the bare revision with no newline. A matching one makes the next fetch
        // resume from the directory's contents; a different or absent one gets them wiped.
        write_text(staging() / std::string(kStagingRevisionMarker), revision);
    }

    // Builds a new request on each call, so a second call on the same Site behaves like a later
    // fetch that finds whatever the first left on disk. It blocks until the coroutine finishes.
    std::expected<void, std::string> fetch(Reports& reports, std::shared_ptr<StageOperation> op = nullptr,
                                           rt::Clock* clock = nullptr, ReadLog* reads = nullptr) {
        NfsRepoFetch fetch;
        fetch.origin = settings();
        fetch.repo_id = kRepoId;
        fetch.folder_name = kFetchFolder;
        fetch.repo_dir = repo_dir();
        fetch.progress = reports.sink();
        fetch.operation = std::move(op);
        // Assigned only when given, so that a null argument leaves the request's own default clock
        // in place.
        if (clock) fetch.clock = clock;
        if (reads)
            fetch.on_file_read = [reads](const std::string& path, NfsFileRead how) {
                std::lock_guard lock(reads->mutex);
                reads->how[path] = how;
            };
        return test::run(fetch_nfs_repo(std::move(fetch)));
    }
};

// Every entry below `root`: "d" for a directory, "l:" and the target for a
// link, "f:" and the content's hash for a regular file.
std::map<std::string, std::string> tree_of(const fsys::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fsys::recursive_directory_iterator(root); it != fsys::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().lexically_relative(root).string();
        // Tested before is_directory, which follows links: a link to a directory would otherwise
        // be recorded as "d" and pass for a real one.
        if (it->is_symlink())
            out[rel] = "l:" + fsys::read_symlink(it->path()).string();
        else if (it->is_directory())
            out[rel] = "d";
        else
            out[rel] = "f:" + sha256_hex(read_text(it->path()));
    }
    return out;
}

// Links are left out, so a blob counts once even though a snapshot links to it. That makes the sum
// comparable with the bytes a fetch has to transfer.
std::uint64_t file_bytes_of(const fsys::path& root) {
    std::uint64_t total = 0;
    for (auto it = fsys::recursive_directory_iterator(root); it != fsys::recursive_directory_iterator(); ++it)
        if (it->is_regular_file() && !it->is_symlink()) total += it->file_size();
    return total;
}

// Relative to the repository folder, in the form the fetch passes to on_file_read, so it serves
// both as a path under staging() and as a key in ReadLog.
std::string blob_path(const std::string& content) { return "blobs/" + sha256_hex(content); }

TEST(RepoFetchGanesha, RepositoryArrivesWithLinksEmptyFilesAndNoMarker) {
    Site site;
    auto files = test::small_model_files();
    files.push_back({"nested/deeper/tokenizer.json", "{\"v\":1}", {}});
    site.publish(files);
    Reports reports;
    ReadLog reads;
    const auto fetched = site.fetch(reports, nullptr, nullptr, &reads);
    ASSERT_TRUE(fetched) << fetched.error();

    // Equality works in both directions: a missing entry fails it, and so does an extra one, such
    // as a leftover marker or temporary file.
    EXPECT_EQ(tree_of(site.staging()), tree_of(site.remote_repo()));
    const fsys::path snapshot = site.staging() / "snapshots" / kRev;
    EXPECT_TRUE(fsys::is_symlink(snapshot / "config.json"));
    EXPECT_EQ(read_text(snapshot / "nested" / "deeper" / "tokenizer.json"), "{\"v\":1}");
    EXPECT_TRUE(fsys::is_regular_file(snapshot / "empty.txt"));
    EXPECT_FALSE(fsys::exists(site.staging() / std::string(kStagingRevisionMarker)));
    // The rename onto the repository folder is the caller's.
    EXPECT_FALSE(fsys::exists(site.repo_dir()));

    const std::uint64_t total = file_bytes_of(site.remote_repo());
    const auto all = reports.all();
    ASSERT_FALSE(all.empty());
    // Present comes first even when nothing is there yet, with a count of zero.
    EXPECT_EQ(all.front(), std::make_pair(ProgressReport::Present, std::uint64_t{0}));
    EXPECT_EQ(reports.sum(ProgressReport::Transferred), total);
    EXPECT_EQ(reports.sum(ProgressReport::Reset), 0u);
    // This loop would pass on an empty map; the size check after it proves that the callback ran.
    // refs/main is one of the four.
    for (const auto& [path, how] : reads.how) EXPECT_EQ(how, NfsFileRead::Sequential) << path;
    EXPECT_EQ(reads.how.size(), 4u);  // every file with bytes; not the empty one
}

TEST(RepoFetchGanesha, CancelledFetchResumesReadingOnlyTheMissingBytes) {
    Site site;
    std::vector<test::HubFile> files;
    // Four parts of 3 MiB make 12 MiB, so a cancel after 4 MiB falls in the middle of the
    // repository, with more than one part begun.
    for (unsigned i = 0; i < 4; ++i) files.push_back({"part-" + std::to_string(i), random_bytes(3 * kMiB, i), {}});
    site.publish(files);
    const std::uint64_t total = file_bytes_of(site.remote_repo());

    auto op = stage_operation_new(kRepoId, TargetStorage::Primary, std::nullopt, std::nullopt);
    Reports first;
    first.also = [&first, op](ProgressReport kind, std::uint64_t) {
        // Reports that arrive after the threshold satisfy this too, so the operation may be
        // cancelled more than once.
        if (kind == ProgressReport::Transferred && first.sum(ProgressReport::Transferred) >= 4 * kMiB)
            stage_operation_cancel(*op);
    };
    const auto cancelled = site.fetch(first, op);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), kTransferCancelled);
    // File jobs still on the pool hold the operation until they end.
    test::run(stage_operation_wait_drained(*op));
    // The partial staging directory stays, still marked.
    EXPECT_EQ(read_text(site.staging() / std::string(kStagingRevisionMarker)), kRev);
    // The marker is a regular file in the staging directory, so its length is taken off to leave
    // repository bytes only. Measured after the drain: a job still writing would make this number
    // stale.
    const std::uint64_t kept = file_bytes_of(site.staging()) - kRev.size();
    ASSERT_GE(kept, 4 * kMiB);
    ASSERT_LT(kept, total);

    // A cancelled operation stays cancelled, so resuming takes a new one; the end of the test
    // shows the old one refused.
    auto fresh = stage_operation_new(kRepoId, TargetStorage::Primary, std::nullopt, std::nullopt);
    Reports second;
    const auto resumed = site.fetch(second, fresh);
    ASSERT_TRUE(resumed) << resumed.error();
    const auto all = second.all();
    ASSERT_FALSE(all.empty());
    // The resumed fetch must find exactly the bytes measured on disk, and then transfer only the
    // rest.
    EXPECT_EQ(all.front(), std::make_pair(ProgressReport::Present, kept));
    EXPECT_EQ(second.sum(ProgressReport::Transferred), total - kept);
    EXPECT_EQ(tree_of(site.staging()), tree_of(site.remote_repo()));

    // A cancelled operation is refused before anything is read.
    Reports refused;
    const auto after = site.fetch(refused, op);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), kTransferCancelled);
    EXPECT_TRUE(refused.all().empty());
}

TEST(RepoFetchGanesha, StagingDirOfAnotherRevisionOrWithoutMarkerIsWipedFirst) {
    struct Case {
        const char* name;
        std::optional<std::string> marker;
    };
    // Neither directory can be tied to the wanted revision, so both must be treated alike.
    for (const Case& c : {Case{"other revision", std::string(40, 'f')}, Case{"no marker", std::nullopt}}) {
        SCOPED_TRACE(c.name);
        Site site;
        const auto files = test::small_model_files();
        site.publish(files);
        fsys::create_directories(site.staging() / "blobs");
        if (c.marker) write_text(site.staging() / std::string(kStagingRevisionMarker), *c.marker);
        write_text(site.staging() / "stray.bin", "left by another revision");
        // A prefix of a real blob would count as present if it were kept.
        write_text(site.staging() / blob_path(files[0].content), files[0].content.substr(0, 5));

        Reports reports;
        const auto fetched = site.fetch(reports);
        ASSERT_TRUE(fetched) << fetched.error();
        const auto all = reports.all();
        ASSERT_GE(all.size(), 2u);
        // The wipe is reported before the count of present bytes, which is then zero rather than
        // the five bytes of the planted prefix.
        EXPECT_EQ(all[0].first, ProgressReport::Reset);
        EXPECT_EQ(all[1], std::make_pair(ProgressReport::Present, std::uint64_t{0}));
        EXPECT_FALSE(fsys::exists(site.staging() / "stray.bin"));
        EXPECT_EQ(tree_of(site.staging()), tree_of(site.remote_repo()));
    }
}

TEST(RepoFetchGanesha, EightMebibytesStillToReadGoStripedOneByteLessSequential) {
    Site site;
    const std::string exact = random_bytes(8 * kMiB, 11);
    const std::string below = random_bytes(8 * kMiB - 1, 12);
    // Both resumed files are 9 MiB. With 1 MiB kept, 8 MiB is left and the read is striped; with 1
    // MiB + 1 byte kept, 8 MiB - 1 is left and the read is sequential.
    const std::string resumed_striped = random_bytes(9 * kMiB, 13);
    const std::string resumed_sequential = random_bytes(9 * kMiB, 14);
    site.publish({{"exact", exact, {}},
                  {"below", below, {}},
                  {"resumed-striped", resumed_striped, {}},
                  {"resumed-sequential", resumed_sequential, {}}});
    // What is left to read decides, not the file's size.
    site.mark_staging(kRev);
    fsys::create_directories(site.staging() / "blobs");
    write_text(site.staging() / blob_path(resumed_striped), resumed_striped.substr(0, kMiB));
    write_text(site.staging() / blob_path(resumed_sequential), resumed_sequential.substr(0, kMiB + 1));

    Reports reports;
    ReadLog reads;
    const auto fetched = site.fetch(reports, nullptr, nullptr, &reads);
    ASSERT_TRUE(fetched) << fetched.error();
    const std::map<std::string, NfsFileRead> expected{
        {blob_path(exact), NfsFileRead::Striped},
        {blob_path(below), NfsFileRead::Sequential},
        {blob_path(resumed_striped), NfsFileRead::Striped},
        {blob_path(resumed_sequential), NfsFileRead::Sequential},
        {"refs/main", NfsFileRead::Sequential},
    };
    // Compares the whole map, so an unexpected or missing file fails as well as a wrong reader.
    EXPECT_EQ(reads.how, expected);
    // The two partial blobs together: 1 MiB plus 1 MiB + 1.
    EXPECT_EQ(reports.all().front(), std::make_pair(ProgressReport::Present, 2 * kMiB + 1));
    EXPECT_EQ(reports.sum(ProgressReport::Transferred), file_bytes_of(site.remote_repo()) - (2 * kMiB + 1));
    EXPECT_EQ(tree_of(site.staging()), tree_of(site.remote_repo()));
}

TEST(RepoFetchGanesha, FailedAttemptIsResumedByTheNextWithoutCountingPresentBytesAgain) {
    Site site;
    std::vector<test::HubFile> files;
    // Three shards of 2 MiB need 6 MiB, which cannot fit the 4 MiB disk mounted below.
    for (unsigned i = 0; i < 3; ++i)
        files.push_back({"shard-" + std::to_string(i), random_bytes(2 * kMiB, 20 + i), {}});
    site.publish(files);
    // A local disk too small for the repository fails the first attempt
    // part-way; it grows during the pause.
    fsys::create_directories(site.local.path() / "hub");
    const std::string hub = (site.local.path() / "hub").string();
    // Mounting needs the privilege to do so. The mount covers the local hub directory, so it must
    // be in place before the fetch creates anything there.
    ASSERT_EQ(::mount("tmpfs", hub.c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
    PauseClock clock;
    // A remount changes the size limit and keeps the files, so the second attempt finds the
    // partial data of the first.
    clock.on_pause = [&hub] { ::mount("tmpfs", hub.c_str(), "tmpfs", MS_REMOUNT, "size=64m"); };
    Reports reports;
    test::LogCapture log;
    const auto fetched = site.fetch(reports, nullptr, &clock);
    const std::string logged = log.take();
    ASSERT_TRUE(fetched) << fetched.error();
    // One pause means that the second attempt succeeded.
    EXPECT_EQ(clock.pauses().size(), 1u);
    // Cut from the warning onwards, so that earlier log lines cannot satisfy the checks.
    const auto warning = logged.substr(logged.find(kNfsFetchResuming));
    EXPECT_NE(warning.find("attempt=2"), std::string::npos) << logged;
    EXPECT_NE(warning.find("No space left on device"), std::string::npos) << logged;

    std::size_t present_reports = 0;
    for (const auto& [kind, bytes] : reports.all()) present_reports += kind == ProgressReport::Present ? 1 : 0;
    // Present is reported once per fetch, not once per attempt; repeating it would count the first
    // attempt's bytes twice.
    EXPECT_EQ(present_reports, 1u);
    EXPECT_EQ(reports.sum(ProgressReport::Reset), 0u);
    // A write cut short by the full disk leaves bytes no report counted;
    // nothing is counted twice.
    EXPECT_LE(reports.sum(ProgressReport::Transferred), file_bytes_of(site.remote_repo()));
    EXPECT_EQ(tree_of(site.staging()), tree_of(site.remote_repo()));
    ::umount2(hub.c_str(), MNT_DETACH);
}

TEST(RepoFetchGanesha, ExportWithoutHubFailsEveryAttemptWithTwoWarningsAndPauses) {
    // Nothing is published, so the export is served without a hub directory.
    Site site;
    PauseClock clock;
    Reports reports;
    test::LogCapture log;
    const auto fetched = site.fetch(reports, nullptr, &clock);
    const std::string logged = log.take();
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error(), "nfs origin: whole-repo fetch failed after 3 attempts: nfs origin: hub dir not found");
    std::vector<std::string> warnings;
    // Each search starts one character past the last hit, so the loop moves on and ends.
    for (auto at = logged.find(kNfsFetchResuming); at != std::string::npos; at = logged.find(kNfsFetchResuming, at + 1))
        warnings.push_back(logged.substr(at, logged.find('\n', at) - at));
    ASSERT_EQ(warnings.size(), 2u) << logged;
    for (std::size_t i = 0; i < 2; ++i) {
        // A warning names the attempt about to start: 2, then 3. The third failure has no
        // successor, so it brings neither a warning nor a pause, only the returned error.
        EXPECT_NE(warnings[i].find("attempt=" + std::to_string(i + 2)), std::string::npos) << warnings[i];
        EXPECT_NE(warnings[i].find("hub dir not found"), std::string::npos) << warnings[i];
    }
    EXPECT_EQ(clock.pauses(), (std::vector<std::chrono::milliseconds>{kNfsFetchPause, kNfsFetchPause}));
    EXPECT_TRUE(reports.all().empty());
    EXPECT_FALSE(fsys::exists(site.staging()));
}

TEST(RepoFetchGanesha, EscapingLinksFailBeforeAnythingIsWritten) {
    struct Case {
        const char* name;
        std::string link;  // below the snapshot
        std::string target;
    };
    // From snapshots/<revision>, two ".." steps reach the repository folder and a third leaves it;
    // from sub/ it takes four. The third case ends inside the repository again, yet is refused,
    // because the path leaves it on the way.
    const std::vector<Case> cases{
        {"absolute", "passwd", "/etc/passwd"},
        {"climbs out of the snapshot", "out", "../../../elsewhere"},
        {"climbs out then back in", "again", "../../../" + kFetchFolder + "/blobs"},
        {"climbs out from a subdirectory", "sub/out", "../../../../x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Site site;
        const auto repo = site.publish(test::small_model_files());
        // For a link directly in the snapshot the parent already exists and this does nothing;
        // only "sub/out" needs a new directory.
        fsys::create_directories((repo.snapshot / c.link).parent_path());
        fsys::create_symlink(c.target, repo.snapshot / c.link);
        PauseClock clock;
        Reports reports;
        const auto fetched = site.fetch(reports, nullptr, &clock);
        ASSERT_FALSE(fetched);
        // A refused link is retried like other failures, so the error still reports three
        // attempts.
        EXPECT_EQ(fetched.error(),
                  "nfs origin: whole-repo fetch failed after 3 attempts: " + std::string(kSymlinkEscapesRepository));
        EXPECT_FALSE(fsys::exists(site.staging()));
        EXPECT_TRUE(reports.all().empty());
    }
}

TEST(RepoFetchGanesha, LocalDebrisIsReplacedWithoutWritingOutsideTheStagingDir) {
    Site site;
    const auto files = test::small_model_files();
    site.publish(files);
    const std::string config = files[0].content;
    const std::string weight = files[1].content;

    TempDir outside;
    write_text(outside.path() / "victim", "must stay");
    fsys::create_directories(outside.path() / "dir");
    // Without a matching marker the directory would be wiped first, and the debris below would
    // never reach the per-file handling under test.
    site.mark_staging(kRev);
    fsys::create_directories(site.staging() / "blobs");
    // Longer than the remote file: emptied and read again.
    write_text(site.staging() / blob_path(config), std::string(config.size() + 100, 'x'));
    // A link where a file belongs, and one where a directory belongs.
    fsys::create_symlink(outside.path() / "victim", site.staging() / blob_path(weight));
    // If this link were followed, refs/main would be written into the outside directory.
    fsys::create_symlink(outside.path() / "dir", site.staging() / "refs");

    Reports reports;
    const auto fetched = site.fetch(reports);
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(read_text(outside.path() / "victim"), "must stay");
    EXPECT_TRUE(fsys::is_empty(outside.path() / "dir"));
    // tree_of records links as links, so equality also shows that both planted links gave way to a
    // real file and a real directory.
    EXPECT_EQ(tree_of(site.staging()), tree_of(site.remote_repo()));

    // The oversized partial counted only as much as the remote file holds,
    // and exactly that is taken back.
    const auto all = reports.all();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front(), std::make_pair(ProgressReport::Present, std::uint64_t{config.size()}));
    EXPECT_EQ(reports.sum(ProgressReport::Withdrawn), config.size());
    // Present minus Withdrawn is zero here, so the transferred bytes alone must add up to the
    // whole repository.
    EXPECT_EQ(reports.sum(ProgressReport::Transferred), file_bytes_of(site.remote_repo()));
}

}  // namespace
}  // namespace corvane::staging
