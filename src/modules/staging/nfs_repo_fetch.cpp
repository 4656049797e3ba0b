/*
 * Copies a repository folder from an NFS export into a staging directory beside its destination,
 * keeping partial files so that a retry continues where the last one stopped. fetch_nfs_repo
 * repeats whole attempts; each connects, reads the revision, walks and checks the tree, then
 * creates directories, files and links in that order. File workers share one FetchContext and
 * claim files through its atomic index. A marker holding the revision is written before the first
 * file and removed as the last step, which ties partial bytes to the revision they came from.
 */
#include "modules/staging/nfs_repo_fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/io_error.h"
#include "base/text.h"
#include "fs/fd.h"
#include "fs/file_io.h"
#include "fs/relative_path.h"
#include "log.h"
#include "modules/cache/origin/nfs/origin.h"
#include "modules/cache/origin/nfs/striped_read.h"
#include "rt/blocking.h"
#include "rt/queue.h"
#include "rt/select.h"
#include "rt/task.h"

namespace corvane::staging {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
namespace onfs = cache::origin::nfs;

constexpr std::string_view kLogTarget = "corvane_worker::staging::nfs_fetch";
constexpr std::size_t kMarkerReadMax = 4096;

using Fallible = std::expected<void, std::string>;

// An attempt's failure; a cancelled operation ends the call instead of
// starting the next attempt.
struct AttemptFailure {
    std::string text;
    bool cancelled = false;
};
using AttemptResult = std::expected<void, AttemptFailure>;

AttemptFailure failure(std::string text) { return AttemptFailure{std::move(text), false}; }
AttemptFailure cancelled_failure() { return AttemptFailure{std::string(kTransferCancelled), true}; }

std::string errno_text(int code) { return IoError::from_errno(code).text(); }
std::string ec_text(const std::error_code& ec) { return IoError::from_errno(ec.value()).text(); }

// Looks at the entry itself, so a link is seen as a link and not as its target; the callers depend
// on that to keep writes inside staging. Every lstat failure, not just a missing entry, comes back
// as nothing.
std::optional<struct stat> lstat_entry(const stdfs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

// What the file jobs and the concurrent file fetches share; owned by
// reference count, since a dropped fetch leaves jobs running on the pool.
struct FetchContext {
    // Kept whole because the workers open connections of their own from it.
    manifest::NfsOrigin settings;
    stdfs::path staging;
    // Must not change once the workers run: they hold references to its elements across awaits.
    std::vector<onfs::RepoTreeFile> files;
    RepoProgressSink progress;
    std::shared_ptr<StageOperation> operation;
    // The pool jobs started here hold a copy, directly or through this context, so the permit
    // lasts until the last job is done even if the coroutine that started it was dropped.
    std::shared_ptr<TransferPermit> permit;
    std::function<void(const std::string&, NfsFileRead)> on_file_read;

    // The next unclaimed index into `files`. It runs past the end, since a worker learns that
    // nothing is left by claiming one index too many.
    std::atomic<std::size_t> next_file{0};
    // Set by a worker whose file failed; the others finish or drop their current file but claim no
    // new one.
    std::atomic<bool> stop{false};

    // Without an operation there is nothing that could cancel, so the answer is false.
    bool cancelled() const { return operation && operation->cancelled.load(std::memory_order_acquire); }
    void report(ProgressReport kind, std::uint64_t bytes) const {
        if (progress) progress(kind, bytes);
    }
    // Null without an operation, which leaves the reads unpaced.
    std::shared_ptr<bandwidth::BandwidthLimiter> limiter() const { return operation ? operation->limiter : nullptr; }
};

// Runs `job` on the blocking pool; a job that ended abnormally fails with
// `context` and the join error.
template <class F>
asio::awaitable<Fallible> on_pool(F job, std::string_view context) {
    auto joined_op = rt::spawn_blocking(std::move(job));
    auto joined = co_await std::move(joined_op);
    if (!joined) co_return std::unexpected(fmt::format("{}: {}", context, joined.error().message));
    co_return std::move(*joined);
}

// --- blocking steps --------------------------------------------------------

// Wipes a staging directory of another revision (or without a marker) and
// marks it for `revision`; true when something was wiped.
std::expected<bool, std::string> prepare_staging_blocking(const stdfs::path& staging, const std::string& revision) {
    const auto st = lstat_entry(staging);
    std::optional<std::string> marker;
    // The marker is looked for only in a real directory. A link or file at the staging path
    // therefore yields no marker and is replaced below.
    if (st && S_ISDIR(st->st_mode))
        marker = fs::read_regular_file_no_follow_at_most(staging / kStagingRevisionMarker, kMarkerReadMax);
    // A missing marker counts as a different revision, because partial files of unknown origin
    // must not be continued.
    const bool same_revision = marker && text::trim(*marker) == revision;
    bool wiped = false;
    // When nothing stood there, nothing is wiped and the caller has no reset to report.
    if (st && !same_revision) {
        std::error_code ec;
        stdfs::remove_all(staging, ec);
        if (ec) return std::unexpected("reset stale staging dir: " + ec_text(ec));
        wiped = true;
    }
    auto create = [&staging]() -> Fallible {
        std::error_code ec;
        stdfs::create_directories(staging, ec);
        if (ec) return std::unexpected("create staging dir: " + ec_text(ec));
        return {};
    };
    if (auto made = create(); !made) return std::unexpected(std::move(made.error()));
    fs::AtomicWriteOptions options;
    options.mode = 0644;
    options.create_parent = false;
    options.require_parent_sync = false;
    // Written before any file arrives, so an interrupted transfer leaves its partials beside the
    // revision they belong to.
    if (auto written = fs::atomic_write(staging / kStagingRevisionMarker, revision, options); !written)
        return std::unexpected("write staging identity: " + written.error().text());
    if (auto made = create(); !made) return std::unexpected(std::move(made.error()));
    return wiped;
}

// Sums what can be resumed. A partial counts for at most its remote size: 120 local bytes of a
// 100-byte file count as 100, the same amount fetch_file withdraws when it empties that file.
std::uint64_t bytes_present_blocking(const stdfs::path& staging, const std::vector<onfs::RepoTreeFile>& files) {
    std::uint64_t total = 0;
    for (const auto& file : files) {
        const auto st = lstat_entry(staging / file.path);
        if (!st || !S_ISREG(st->st_mode)) continue;
        const std::uint64_t present = std::min(static_cast<std::uint64_t>(st->st_size), file.size);
        total = total > UINT64_MAX - present ? UINT64_MAX : total + present;
    }
    return total;
}

// Makes `path` a real directory: whatever else stands there (a planted link
// above all) is removed first, so nothing below it can lead outside.
Fallible real_directory_blocking(const stdfs::path& path) {
    if (const auto st = lstat_entry(path)) {
        if (S_ISDIR(st->st_mode)) return {};
        std::error_code ec;
        stdfs::remove_all(path, ec);
        if (ec) return std::unexpected("create dir: " + ec_text(ec));
    }
    // Creates one level only, so the parent has to exist already; the caller works from the top
    // down.
    if (::mkdir(path.c_str(), 0777) != 0) return std::unexpected("create dir: " + errno_text(errno));
    return {};
}

// For "a/b/c" the paths a, a/b and a/b/c are checked in turn. Checking only the last would let a
// link at "a" carry everything below it out of staging. Levels shared with an earlier entry cost
// just an lstat.
Fallible create_directories_blocking(const stdfs::path& staging, const std::vector<std::string>& directories) {
    for (const auto& directory : directories) {
        stdfs::path at = staging;
        for (const auto& component : stdfs::path(directory)) {
            at /= component;
            if (auto made = real_directory_blocking(at); !made) return made;
        }
    }
    return {};
}

// Runs after the files are written, so no file write can pass through one of these links. The
// parents come from the directory step.
Fallible recreate_links_blocking(const stdfs::path& staging, const std::vector<onfs::RepoTreeLink>& links) {
    for (const auto& link : links) {
        const stdfs::path at = staging / link.path;
        std::error_code ignored;
        // symlink() refuses an existing name, so leftovers go first. A failed removal needs no
        // report of its own, since the symlink call then fails and says why.
        stdfs::remove_all(at, ignored);
        if (::symlink(link.target.c_str(), at.c_str()) != 0)
            return std::unexpected("recreate symlink: " + errno_text(errno));
    }
    return {};
}

// A marker that is already gone is no error. Without it, a later fetch into the same staging
// directory wipes the contents and starts over.
Fallible remove_marker_blocking(const stdfs::path& staging) {
    std::error_code ec;
    stdfs::remove(staging / kStagingRevisionMarker, ec);
    if (ec) return std::unexpected("remove staging identity: " + ec_text(ec));
    return {};
}

// The local copy of one file before its bytes are read.
struct LocalFile {
    // Zero both for a missing file and for one that was just emptied.
    std::uint64_t length = 0;
    // The length of an oversized partial that was emptied.
    std::optional<std::uint64_t> reset_from;
};

// A link or anything but a regular file at the path is removed, so the
// write that follows lands in the staging directory; a partial longer than
// the remote file is emptied; an empty remote file gets its empty copy.
std::expected<LocalFile, std::string> inspect_local_blocking(const stdfs::path& path, std::uint64_t remote_size) {
    LocalFile local;
    bool exists = false;
    if (const auto st = lstat_entry(path)) {
        if (S_ISREG(st->st_mode)) {
            exists = true;
            local.length = static_cast<std::uint64_t>(st->st_size);
        } else {
            std::error_code ec;
            stdfs::remove_all(path, ec);
            if (ec) return std::unexpected("open file: " + ec_text(ec));
        }
    }
    // With 120 bytes on disk and 100 at the origin, `reset_from` becomes 120 and `length` 0, so
    // the file is read again from the start. Such a partial cannot be a prefix of the remote file.
    if (local.length > remote_size) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return std::unexpected("reset oversized partial: " + errno_text(errno));
        ::close(fd);
        local.reset_from = local.length;
        local.length = 0;
    }
    // An empty file already has its full length, so fetch_file returns before any reader would
    // create it; it has to be made here.
    if (!exists && remote_size == 0) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) return std::unexpected("open file: " + errno_text(errno));
        ::close(fd);
    }
    return local;
}

// Bytes are written at their own offsets rather than appended: a write job
// of a dropped fetch that finishes late then puts the same bytes where they
// belong instead of after what a later attempt already wrote.
std::expected<std::shared_ptr<fs::UniqueFd>, std::string> open_for_write_blocking(const stdfs::path& path,
                                                                                  std::uint64_t length) {
    // Truncates only when starting at zero; a resumed file must keep its first `length` bytes.
    // O_APPEND is left out because on Linux it makes pwrite ignore the offset.
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (length > 0 ? 0 : O_TRUNC);
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) return std::unexpected("open file: " + errno_text(errno));
    // Shared, so that a write job still running keeps the descriptor open after its coroutine is
    // gone.
    return std::make_shared<fs::UniqueFd>(fd);
}

Fallible write_at_blocking(int fd, std::uint64_t offset, std::string_view data) {
    while (!data.empty()) {
        // pwrite may take less than it was offered: if 4 of 10 bytes at offset 100 are written,
        // the next round writes the other 6 at 104.
        const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
        if (n < 0) {
            // An interrupted call wrote nothing, so the same piece is tried again.
            if (errno == EINTR) continue;
            return std::unexpected("write file: " + errno_text(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

Fallible close_file_blocking(fs::UniqueFd& file) {
    // Ownership is given up before the close, so the destructor cannot close the same number
    // again, even when close() reports an error. Afterwards valid() is false, which
    // read_sequential uses to see whether a close is still due.
    const int fd = file.release();
    if (::close(fd) != 0) return std::unexpected("flush file: " + errno_text(errno));
    return {};
}

// --- one file ----------------------------------------------------------------

// A worker's connection, kept from one sequential file to the next: a mount
// per small file (portmapper, MNT, a fresh NFS connection, FSINFO, UMNT)
// costs more than reading the file itself.
using KeptOrigin = std::optional<onfs::NfsOrigin>;

// Does nothing when no connection is held. `kept` is emptied before the await, so the next
// sequential read connects afresh.
asio::awaitable<void> close_kept(KeptOrigin& kept) {
    if (!kept) co_return;
    onfs::NfsOrigin origin = std::move(*kept);
    kept.reset();
    auto closing_op = onfs::nfs_origin_close(std::move(origin));
    co_await std::move(closing_op);
}

// Reads the file from `length` to its end, one piece at a time, each written before the next is
// requested. On success the connection stays in `kept` for the next file; on failure it is closed,
// because its state is no longer known to be usable.
asio::awaitable<AttemptResult> read_sequential(std::shared_ptr<FetchContext> ctx, const onfs::RepoTreeFile& file,
                                               stdfs::path path, std::uint64_t length, KeptOrigin& kept) {
    // Connected on first need, so a worker that meets only complete or striped files opens no
    // connection here.
    if (!kept) {
        auto connected_op = onfs::nfs_origin_connect(ctx->settings);
        auto connected = co_await std::move(connected_op);
        if (!connected) co_return std::unexpected(failure(std::move(connected.error())));
        kept.emplace(std::move(*connected));
    }
    onfs::NfsOrigin& origin = *kept;
    // The open runs on the pool like every touch of the file.
    auto open_job = [path, length, permit = ctx->permit] { return open_for_write_blocking(path, length); };
    auto open_op = rt::spawn_blocking(std::move(open_job));
    auto opened = co_await std::move(open_op);
    // Failures from here on are recorded instead of returned, because the file and the connection
    // still have to be closed, and those closes are awaited further down.
    std::optional<AttemptFailure> failed;
    std::shared_ptr<fs::UniqueFd> out;
    if (!opened)
        failed = failure("open file: " + opened.error().message);
    else if (!*opened)
        failed = failure(std::move(opened->error()));
    else
        out = std::move(**opened);
    const auto limiter = ctx->limiter();
    // Set when the fate of a write job is unknown; the close after the loop is then left to the
    // descriptor's last owner.
    bool job_unsettled = false;
    while (!failed && length < file.size) {
        if (ctx->cancelled()) {
            failed = cancelled_failure();
            break;
        }
        // With a read size of 1000 and 2500 bytes missing, the pieces are 1000, 1000 and 500, and
        // only the third is the last. Offset and progress advance by `count`, so a successful read
        // has to deliver exactly that many bytes.
        const std::uint64_t count = std::min<std::uint64_t>(origin.read_size(), file.size - length);
        auto read_op = onfs::nfs_origin_read_range(origin, file.handle, length, count);
        auto bytes = co_await std::move(read_op);
        if (!bytes) {
            failed = failure(std::move(bytes.error()));
            break;
        }
        // Charged after the read and before the write, so a tight limit delays the next request to
        // the origin.
        if (limiter) {
            auto paced_op = bandwidth::bandwidth_limiter_acquire(*limiter, count);
            co_await std::move(paced_op);
        }
        // The last piece closes the file in the same pool job: one hand-off
        // less per small file, which is most of them. The piece counts as
        // transferred once written, whether or not the flush then fails.
        const bool last = length + count == file.size;
        // Kept apart because they have different effects: a failed write counts no progress, while
        // a failed close comes after the piece was counted.
        struct PieceWritten {
            Fallible wrote;
            Fallible closed;
        };
        auto write_job = [out, offset = length, data = std::move(*bytes), last,
                          permit = ctx->permit]() -> PieceWritten {
            PieceWritten r{write_at_blocking(out->get(), offset, data), {}};
            if (r.wrote && last) r.closed = close_file_blocking(*out);
            return r;
        };
        auto write_op = rt::spawn_blocking(std::move(write_job));
        auto written = co_await std::move(write_op);
        if (!written) {
            // The job may still hold the descriptor: it closes with the job's
            // last reference, never under a job still writing to it.
            job_unsettled = true;
            failed = failure(fmt::format("write file: {}", written.error().message));
            break;
        }
        if (!written->wrote) {
            failed = failure(std::move(written->wrote.error()));
            break;
        }
        // Reported only once the bytes are in the file. A later attempt then starts behind them
        // and does not report them a second time.
        ctx->report(ProgressReport::Transferred, count);
        length += count;
        if (!written->closed) {
            failed = failure(std::move(written->closed.error()));
            break;
        }
    }
    // Reached with an open file when the loop stopped early; after the last piece the job has
    // already closed it. A close error is kept only if nothing failed before, so the first cause
    // is the one reported.
    if (out && out->valid() && !job_unsettled) {
        auto close_job = [out, permit = ctx->permit] { return close_file_blocking(*out); };
        auto close_op = on_pool(std::move(close_job), "flush file");
        auto closed = co_await std::move(close_op);
        if (!closed && !failed) failed = failure(std::move(closed.error()));
    }
    if (failed) {
        auto closing_op = close_kept(kept);
        co_await std::move(closing_op);
        co_return std::unexpected(std::move(*failed));
    }
    co_return AttemptResult{};
}

// Hands the missing range to the striped reader, which gets the origin's settings instead of a
// connection. Its progress reports go through the shared context, like those of the sequential
// path.
asio::awaitable<AttemptResult> read_striped(std::shared_ptr<FetchContext> ctx, const onfs::RepoTreeFile& file,
                                            stdfs::path path, std::uint64_t length) {
    auto progress = [ctx](std::uint64_t bytes) { ctx->report(ProgressReport::Transferred, bytes); };
    auto read_op = onfs::nfs_striped_read_file(ctx->settings, file.handle, length, file.size, std::move(path),
                                               file.path, ctx->limiter(), std::move(progress), {});
    // Without an operation nothing can cancel, so the read is awaited on its own.
    if (!ctx->operation) {
        auto read = co_await std::move(read_op);
        if (!read) co_return std::unexpected(failure(std::move(read.error())));
        co_return AttemptResult{};
    }
    // The striped reader knows nothing of the operation: a cancellation
    // stops it at its current await.
    auto cancelled_op = stage_operation_cancelled(*ctx->operation);
    auto raced_op = rt::race_biased(std::move(read_op), std::move(cancelled_op));
    auto raced = co_await std::move(raced_op);
    // Index 1 is the second contestant, the cancellation.
    if (raced.index() == 1) co_return std::unexpected(cancelled_failure());
    auto& read = std::get<0>(raced);
    if (!read) co_return std::unexpected(failure(std::move(read.error())));
    co_return AttemptResult{};
}

// Brings one file to its full length: the local copy is inspected and repaired first, then only
// the missing tail is read, by the method that suits its size. `kept` belongs to the calling
// worker and may come back open, closed or replaced.
asio::awaitable<AttemptResult> fetch_file(std::shared_ptr<FetchContext> ctx, const onfs::RepoTreeFile& file,
                                          KeptOrigin& kept) {
    if (ctx->cancelled()) co_return std::unexpected(cancelled_failure());
    const stdfs::path path = ctx->staging / file.path;
    auto inspect_job = [path, size = file.size, permit = ctx->permit] { return inspect_local_blocking(path, size); };
    auto inspect_op = rt::spawn_blocking(std::move(inspect_job));
    auto inspected = co_await std::move(inspect_op);
    if (!inspected) co_return std::unexpected(failure("open file: " + inspected.error().message));
    if (!*inspected) co_return std::unexpected(failure(std::move(inspected->error())));
    const LocalFile local = **inspected;
    // Only what the present report can have counted of this file is taken
    // back, so the other files' resumed bytes stay counted.
    if (local.reset_from) ctx->report(ProgressReport::Withdrawn, std::min(*local.reset_from, file.size));
    // Length alone decides that a file is complete; the contents are not compared. That is enough
    // because prepare_staging_blocking discards files of another revision. Empty files end here
    // too.
    if (local.length == file.size) co_return AttemptResult{};
    const std::uint64_t missing = file.size - local.length;
    // What is still missing decides, not the file's size, so a huge file that lacks only its tail
    // is read sequentially.
    const NfsFileRead how = missing >= kNfsStripedThreshold ? NfsFileRead::Striped : NfsFileRead::Sequential;
    if (ctx->on_file_read) ctx->on_file_read(file.path, how);
    if (how == NfsFileRead::Striped) {
        // Not left idle through a long striped read, where a server may
        // drop it.
        auto closing_op = close_kept(kept);
        co_await std::move(closing_op);
        auto read_op = read_striped(ctx, file, path, local.length);
        co_return co_await std::move(read_op);
    }
    auto read_op = read_sequential(ctx, file, path, local.length, kept);
    co_return co_await std::move(read_op);
}

using WorkerMessage = AttemptResult;
using WorkerResults = rt::BoundedQueue<WorkerMessage>;

// Each worker says exactly once how it ended; one that ends without saying
// (a panic unwinding its frame) still counts, so the fetch never waits for
// a message that cannot come.
class WorkerEnd {
public:
    explicit WorkerEnd(std::shared_ptr<WorkerResults> results) : results_(std::move(results)) {}
    WorkerEnd(const WorkerEnd&) = delete;
    WorkerEnd& operator=(const WorkerEnd&) = delete;
    ~WorkerEnd() {
        // Also runs when an aborted worker's frame is destroyed. try_push does not wait, which a
        // destructor could not do.
        if (!said_) (void)results_->try_push(std::unexpected(failure("nfs origin: a file fetch ended abnormally")));
    }
    void say(WorkerMessage message) {
        // Set before the push, so the destructor cannot add a second message for the same worker.
        said_ = true;
        (void)results_->try_push(std::move(message));
    }

private:
    std::shared_ptr<WorkerResults> results_;
    bool said_ = false;
};

// Takes the next file in listing order until none is left or a fetch failed.
asio::awaitable<void> file_worker(std::shared_ptr<FetchContext> ctx, std::shared_ptr<WorkerResults> results) {
    // Declared before `kept` and so destroyed after it: if the frame unwinds, the connection
    // object is gone before the message goes out.
    WorkerEnd end(std::move(results));
    KeptOrigin kept;
    for (;;) {
        if (ctx->stop.load(std::memory_order_acquire)) break;
        // The atomic increment gives each worker an index of its own, so no two write the same
        // file.
        const std::size_t index = ctx->next_file.fetch_add(1, std::memory_order_acq_rel);
        if (index >= ctx->files.size()) break;
        auto fetched_op = fetch_file(ctx, ctx->files[index], kept);
        auto fetched = co_await std::move(fetched_op);
        if (!fetched) {
            // Raised before the connection is closed, so the other workers start no further files
            // during that wait.
            ctx->stop.store(true, std::memory_order_release);
            auto closing_op = close_kept(kept);
            co_await std::move(closing_op);
            end.say(std::move(fetched));
            co_return;
        }
    }
    auto closing_op = close_kept(kept);
    co_await std::move(closing_op);
    // Reached both when the files run out and when another worker raised `stop`. Either way this
    // worker reports success; the error travels in the message of the one that failed.
    end.say(WorkerMessage{});
}

// Waits for the tasks themselves, not for their messages, so aborted workers are covered as well.
// The vector must outlive the wait.
asio::awaitable<void> all_finished(std::vector<rt::JoinHandle<void>>& workers) {
    for (auto& worker : workers) {
        if (worker.is_finished()) continue;
        auto ended = worker.finished();
        co_await std::move(ended);
    }
}

asio::awaitable<AttemptResult> fetch_files(std::shared_ptr<FetchContext> ctx) {
    // Three files get at most three workers; more would find nothing to claim.
    const std::size_t count = std::min(kNfsFilesInFlight, ctx->files.size());
    if (count == 0) co_return AttemptResult{};
    // One slot per worker and one message from each, so try_push does not find the queue full.
    auto results = std::make_shared<WorkerResults>(count);
    const auto executor = co_await asio::this_coro::executor;
    std::vector<rt::JoinHandle<void>> workers;
    workers.reserve(count);
    for (std::size_t i = 0; i < count; ++i) workers.push_back(rt::spawn(executor, file_worker(ctx, results)));
    std::optional<AttemptFailure> failed;
    // Counts ended workers, not files, and stops listening at the first failure.
    for (std::size_t ended = 0; ended < count && !failed; ++ended) {
        auto popped_op = results->pop();
        auto popped = co_await std::move(popped_op);
        if (!popped) break;
        if (!*popped) failed = std::move(popped->error());
    }
    // The first failure drops the fetches still in flight.
    if (failed)
        for (auto& worker : workers) worker.abort();
    // Awaited after an abort too, so no worker of this attempt is still running when the next one
    // starts on the same staging directory.
    auto ended_op = all_finished(workers);
    co_await std::move(ended_op);
    if (failed) co_return std::unexpected(std::move(*failed));
    co_return AttemptResult{};
}

// --- one attempt -------------------------------------------------------------

// The blocking steps below share one form: a value or the step's text.
std::expected<bool, std::string> done_flag(Fallible done) {
    // blocking_step has to move a value out of its result, which a void result cannot offer; a
    // plain `true` stands in.
    if (!done) return std::unexpected(std::move(done.error()));
    return true;
}

// Lives in fetch_nfs_repo and outlasts the single attempts, unlike FetchContext, which is made
// anew for each.
struct CallState {
    bool present_reported = false;
};

// Folds both kinds of failure, a job that ended abnormally and a job that returned an error, into
// an AttemptFailure that allows a retry. The callers name T themselves, since it cannot be deduced
// from a lambda.
template <class T>
asio::awaitable<std::expected<T, AttemptFailure>> blocking_step(std::function<std::expected<T, std::string>()> job,
                                                                std::string_view context) {
    auto joined_op = rt::spawn_blocking(std::move(job));
    auto joined = co_await std::move(joined_op);
    if (!joined) co_return std::unexpected(failure(fmt::format("{}: {}", context, joined.error().message)));
    if (!*joined) co_return std::unexpected(failure(std::move(joined->error())));
    co_return std::move(**joined);
}

// Runs one attempt over a connection that run_attempt owns and closes, so each early return here
// may simply leave. Nothing on disk is touched until the listing has been read and checked.
asio::awaitable<AttemptResult> attempt_on(onfs::NfsOrigin& origin, const NfsRepoFetch& fetch,
                                          const std::shared_ptr<TransferPermit>& permit, CallState& call) {
    const onfs::FileHandle root = origin.root_handle();
    auto hub_op = onfs::nfs_origin_lookup_dir(origin, root, "hub");
    auto hub = co_await std::move(hub_op);
    if (!hub) co_return std::unexpected(failure(std::move(hub.error())));
    // The outer result carries a failed lookup, the inner one a directory that is not there. Both
    // end the attempt, but with different texts; the repository and revision lookups follow the
    // same pattern.
    if (!*hub) co_return std::unexpected(failure("nfs origin: hub dir not found"));
    const onfs::FileHandle hub_handle = (*hub)->handle;
    auto repo_op = onfs::nfs_origin_lookup_dir(origin, hub_handle, fetch.folder_name);
    auto repo = co_await std::move(repo_op);
    if (!repo) co_return std::unexpected(failure(std::move(repo.error())));
    if (!*repo) co_return std::unexpected(failure(fmt::format("nfs origin: repo {} not found", fetch.folder_name)));
    const onfs::FileHandle repo_handle = (*repo)->handle;
    auto revision_op = onfs::nfs_origin_read_ref_revision(origin, repo_handle);
    auto revision_read = co_await std::move(revision_op);
    if (!revision_read) co_return std::unexpected(failure(std::move(revision_read.error())));
    if (!*revision_read)
        co_return std::unexpected(failure(fmt::format("nfs origin: repo {} has no valid revision", fetch.folder_name)));
    const std::string revision = **revision_read;

    onfs::RepoTreeListing listing;
    auto walk_op = onfs::nfs_origin_walk_repo_tree(origin, repo_handle, "", 0, listing);
    auto walked = co_await std::move(walk_op);
    if (!walked) co_return std::unexpected(failure(std::move(walked.error())));
    // Has to come before the paths are used, because the later steps join them to the staging
    // directory without checking them again.
    if (auto checked = nfs_repo_listing_check(listing); !checked)
        co_return std::unexpected(failure(std::move(checked.error())));

    // A fresh context resets the file index and the stop flag that a failed attempt left behind.
    auto ctx = std::make_shared<FetchContext>();
    ctx->settings = fetch.origin;
    ctx->staging = nfs_repo_staging_dir(fetch.repo_dir);
    // Only the files are taken here; the directories and links stay in `listing` until their own
    // jobs take them.
    ctx->files = std::move(listing.files);
    ctx->progress = fetch.progress;
    ctx->operation = fetch.operation;
    ctx->permit = permit;
    ctx->on_file_read = fetch.on_file_read;
    // The last chance to leave before an existing staging directory may be wiped.
    if (ctx->cancelled()) co_return std::unexpected(cancelled_failure());

    std::function<std::expected<bool, std::string>()> prepare_job = [staging = ctx->staging, revision, permit] {
        return prepare_staging_blocking(staging, revision);
    };
    auto prepare_op = blocking_step<bool>(std::move(prepare_job), "create staging dir");
    auto wiped = co_await std::move(prepare_op);
    if (!wiped) co_return std::unexpected(std::move(wiped.error()));
    // Sent before the present bytes are counted, so the count describes the emptied directory. If
    // a later attempt finds a new revision, the reset alone is enough, as nothing is left to
    // count.
    if (*wiped) ctx->report(ProgressReport::Reset, 0);

    // Suppose 300 bytes were present and the first attempt added 200 before failing. The second
    // finds 500 on disk, but all of them have been reported already, so counting again would
    // double them.
    if (!call.present_reported) {
        std::function<std::expected<std::uint64_t, std::string>()> present_job = [ctx] {
            return std::expected<std::uint64_t, std::string>(bytes_present_blocking(ctx->staging, ctx->files));
        };
        auto present_op = blocking_step<std::uint64_t>(std::move(present_job), "create staging dir");
        auto present = co_await std::move(present_op);
        if (!present) co_return std::unexpected(std::move(present.error()));
        // Set only after the count succeeded, so an attempt that failed earlier leaves it to the
        // next.
        call.present_reported = true;
        ctx->report(ProgressReport::Present, *present);
    }

    // Must precede the files, because opening a file for writing does not create its parent.
    std::function<std::expected<bool, std::string>()> dirs_job = [staging = ctx->staging,
                                                                  dirs = std::move(listing.directories), permit] {
        return done_flag(create_directories_blocking(staging, dirs));
    };
    auto dirs_op = blocking_step<bool>(std::move(dirs_job), "create dir");
    auto dirs = co_await std::move(dirs_op);
    if (!dirs) co_return std::unexpected(std::move(dirs.error()));

    auto files_op = fetch_files(ctx);
    auto files = co_await std::move(files_op);
    // Staging and its marker stay as they are, which is what lets the next attempt resume.
    if (!files) co_return files;
    if (ctx->cancelled()) co_return std::unexpected(cancelled_failure());

    // Links and marker removal share one job, with the marker last: if a link fails, the marker
    // survives and the next attempt keeps the finished files.
    std::function<std::expected<bool, std::string>()> finish_job = [staging = ctx->staging,
                                                                    links = std::move(listing.symlinks), permit] {
        if (auto linked = recreate_links_blocking(staging, links); !linked)
            return std::expected<bool, std::string>(std::unexpected(std::move(linked.error())));
        return done_flag(remove_marker_blocking(staging));
    };
    auto finish_op = blocking_step<bool>(std::move(finish_job), "recreate symlink");
    auto finished = co_await std::move(finish_op);
    if (!finished) co_return std::unexpected(std::move(finished.error()));
    co_return AttemptResult{};
}

// This connection serves the lookups and the tree walk. The outcome is held back until it is
// closed, so success and failure both pass through the close.
asio::awaitable<AttemptResult> run_attempt(const NfsRepoFetch& fetch, const std::shared_ptr<TransferPermit>& permit,
                                           CallState& call) {
    auto connected_op = onfs::nfs_origin_connect(fetch.origin);
    auto connected = co_await std::move(connected_op);
    if (!connected) co_return std::unexpected(failure(std::move(connected.error())));
    onfs::NfsOrigin origin = std::move(*connected);
    auto attempt_op = attempt_on(origin, fetch, permit, call);
    auto outcome = co_await std::move(attempt_op);
    auto closed_op = onfs::nfs_origin_close(std::move(origin));
    co_await std::move(closed_op);
    co_return outcome;
}

}  // namespace

stdfs::path nfs_repo_staging_dir(const stdfs::path& repo_dir) {
    // Appended to the text instead of joined as a component, which makes it a sibling:
    // "models--a--b" gives "models--a--b.staging-tmp". A `repo_dir` ending in a slash would put it
    // inside the folder instead.
    return stdfs::path(repo_dir.string() + std::string(kStagingTmpSuffix));
}

bool nfs_link_target_stays_inside(std::string_view link_path, std::string_view target) {
    // No lookup for other links is passed, so the target is judged by its own text;
    // nfs_repo_listing_check passes one.
    return cache::link_target_stays_inside(link_path, target, nullptr);
}

Fallible nfs_repo_listing_check(const onfs::RepoTreeListing& listing) {
    // Both sets hold views into the listing's own strings, which stay put while this function
    // runs.
    std::set<std::string_view> directories;
    std::set<std::string_view> seen;
    auto check = [&](const std::string& path, bool directory) -> Fallible {
        if (auto valid = cache::validate_canonical_relative_path(path, kNfsOriginPathLabel); !valid) return valid;
        // A name holding "/" shows as a path whose parent was never listed.
        const auto slash = path.rfind('/');
        // A single entry named "x/y" is refused unless a directory "x" was listed before it.
        // Directories therefore have to come with parents ahead of their children.
        if (slash != std::string::npos && !directories.contains(std::string_view(path).substr(0, slash)))
            return std::unexpected(std::string(onfs::kInvalidEntryName));
        // One set serves all three kinds, so a path cannot be both a file and a link, where the
        // later step would replace the earlier one's result.
        if (!seen.insert(path).second) return std::unexpected(std::string(onfs::kInvalidEntryName));
        if (directory) directories.insert(path);
        return {};
    };
    // Directories go first because the files and links are checked against them as parents.
    for (const auto& directory : listing.directories)
        if (auto ok = check(directory, true); !ok) return ok;
    for (const auto& file : listing.files)
        if (auto ok = check(file.path, false); !ok) return ok;
    // Filled completely before any target is judged, since a link may lead through one that is
    // listed after it. If a points to b and b points outside, a looks harmless until b is
    // followed.
    std::map<std::string_view, std::string_view> links;
    for (const auto& link : listing.symlinks) {
        if (auto ok = check(link.path, false); !ok) return ok;
        links.emplace(link.path, link.target);
    }
    // Judged through the listed links, since the staged copy resolves its
    // links through each other as the origin's did.
    const cache::LinkTargetOf listed_link = [&links](const std::string& path) -> std::optional<std::string> {
        auto it = links.find(path);
        if (it == links.end()) return std::nullopt;
        return std::string(it->second);
    };
    for (const auto& link : listing.symlinks)
        if (!cache::link_target_stays_inside(link.path, link.target, listed_link))
            return std::unexpected(std::string(kSymlinkEscapesRepository));
    return {};
}

// `fetch` is taken by value and lives in this frame, so the attempts can refer to it across their
// awaits.
asio::awaitable<std::expected<void, std::string>> fetch_nfs_repo(NfsRepoFetch fetch) {
    std::shared_ptr<TransferPermit> permit;
    if (fetch.operation) {
        // Entered once for all attempts and before any work; an operation that refuses entry ends
        // the call without an attempt.
        auto entered = stage_operation_try_enter(fetch.operation);
        if (!entered) co_return std::unexpected(std::move(entered.error()));
        permit = std::make_shared<TransferPermit>(std::move(*entered));
    }
    rt::Clock& clock = fetch.clock ? *fetch.clock : rt::system_clock();
    auto is_cancelled = [&fetch] { return fetch.operation && fetch.operation->cancelled.load(); };
    CallState call;
    std::string last;
    for (std::uint32_t attempt = 1; attempt <= kNfsFetchAttempts; ++attempt) {
        if (attempt > 1) {
            CRVN_WARN(kLogTarget, kNfsFetchResuming, {"attempt", attempt}, {"error", last});
            auto paused_op = clock.sleep_for(kNfsFetchPause);
            co_await std::move(paused_op);
        }
        // Checked after the pause, so a cancellation that arrived meanwhile starts no further
        // attempt, though the pause itself runs its full length.
        if (is_cancelled()) co_return std::unexpected(std::string(kTransferCancelled));
        auto attempt_op = run_attempt(fetch, permit, call);
        auto outcome = co_await std::move(attempt_op);
        if (outcome) co_return std::expected<void, std::string>{};
        // Returned as it is, without the count of attempts that wraps an ordinary failure.
        if (outcome.error().cancelled) co_return std::unexpected(std::move(outcome.error().text));
        last = std::move(outcome.error().text);
    }
    // Only the last attempt's error is returned; the earlier ones were logged before each retry.
    // Partials left in staging remain for a later call to resume.
    co_return std::unexpected(
        fmt::format("nfs origin: whole-repo fetch failed after {} attempts: {}", kNfsFetchAttempts, last));
}

}  // namespace corvane::staging
