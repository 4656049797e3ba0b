/*
 * Fetches a byte range of an NFS file through concurrent reader coroutines and writes it in order
 * to a local file. nfs_striped_read_file starts reader 0, opens the file on the blocking pool and
 * awaits write_stripes; readers claim stripe indexes from a shared counter and push buffers, or an
 * error, into a bounded queue. The writer holds back stripes that arrive early, writes consecutive
 * ones, returns their permits and measures throughput to add or retire readers. Permits are what
 * hold the readers back, since a stripe keeps its permit from before its index is claimed until it
 * is on file. Whatever the result, the readers are stopped and awaited before the file is closed.
 */
#include "modules/cache/origin/nfs/striped_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <map>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "base/io_error.h"
#include "log.h"
#include "modules/cache/copy_io.h"
#include "rt/blocking.h"
#include "rt/select.h"
#include "rt/task.h"

namespace corvane::cache::origin::nfs {
namespace {

constexpr std::string_view kLogTarget = "corvane_worker::cache::origin::nfs";

}  // namespace

// Needs index < count(), or the unsigned subtraction wraps and a full stripe comes back. For start
// 0 and end 2621440 there are 3 stripes, and stripe 2 begins at 2097152 and has 524288 bytes.
std::uint64_t StripePlan::length(std::uint64_t index) const {
    const std::uint64_t from = offset(index);
    return std::min(kStripeSize, end - from);
}

// An empty string when no spare is held, so the caller has to size the buffer either way.
std::string StripeShared::take_spare() {
    std::lock_guard lock(spare_mutex_);
    if (spare_.empty()) return {};
    std::string bytes = std::move(spare_.back());
    spare_.pop_back();
    return bytes;
}

// A buffer beyond the cap is simply dropped and its memory freed.
void StripeShared::give_spare(std::string bytes) {
    std::lock_guard lock(spare_mutex_);
    if (spare_.size() < kStripePermits) spare_.push_back(std::move(bytes));
}

// --- the ramp -----------------------------------------------------------

bool ramp_window_due(std::chrono::nanoseconds elapsed, std::uint64_t stripes_left) {
    return elapsed >= kRampMinWindow && stripes_left > 0;
}

RampDecision ramp_evaluate(const RampState& state, const RampWindow& window) {
    RampDecision decision;
    decision.next = state;
    // A window without elapsed time counts as rate 0 rather than dividing by zero.
    decision.rate = window.elapsed_secs > 0 ? static_cast<double>(window.bytes) / window.elapsed_secs : 0.0;
    // A limit of 0 means unlimited and never caps. With a limit of 100 MB/s, a rate from 90 MB/s
    // up counts as capped, since another reader could hardly add anything.
    decision.capped_by_limiter = window.limiter_limit && *window.limiter_limit != 0 &&
                                 decision.rate >= kLimiterCapRatio * static_cast<double>(*window.limiter_limit);
    decision.can_grow = window.stripes_left > kGrowthMinStripesLeft && state.readers < kMaxStripeReaders;
    // A window with a newcomer on trial only settles that trial; growing again waits for the next
    // window. With a best rate of 100 MB/s the newcomer must push the total above 112 MB/s. If it
    // fails, best_rate stays as it was and frozen rules out further growth.
    if (state.judging) {
        decision.next.judging = false;
        if (decision.rate > kNewcomerGain * state.best_rate) {
            decision.next.best_rate = decision.rate;
        } else {
            decision.action = RampAction::Retire;
            decision.next.frozen = true;
            decision.next.readers = state.readers - 1;
        }
        return decision;
    }
    // Outside a trial the best rate only rises, so one slow window does not lower the bar for the
    // next newcomer.
    decision.next.best_rate = std::max(state.best_rate, decision.rate);
    if (!decision.capped_by_limiter && !state.frozen && decision.can_grow) {
        decision.action = RampAction::Grow;
        decision.next.readers = state.readers + 1;
        decision.next.judging = true;
    }
    return decision;
}

// Dividing by 1e4 first leaves hundredths of a MB/s for the rounding: 123456789 becomes 12345.68,
// then 12346, then 123.46.
double rate_mbps(double bytes_per_second) { return std::round(bytes_per_second / 1e4) / 100.0; }

// --- the partial file ----------------------------------------------------

std::expected<PartialFile, std::string> PartialFile::open_blocking(const std::filesystem::path& path,
                                                                   std::uint64_t start) {
    // A resume needs the file it resumes; creating one here would leave an
    // empty file behind a refused call.
    const int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (start == 0 ? O_CREAT | O_TRUNC : 0);
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, so the write
    // cannot land in the link's target.
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) {
        // Saved at once, because later calls may overwrite errno.
        const int err = errno;
        if (start > 0 && err == ENOENT)
            return std::unexpected(fmt::format("open partial file: holds 0 bytes, resume expected {}", start));
        return std::unexpected("open partial file: " + IoError::from_errno(err).text());
    }
    // Takes ownership of the descriptor before the checks below, so their early returns close it.
    PartialFile file(fd);
    if (start > 0) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return std::unexpected("open partial file: " + IoError::last_os_error().text());
        // Resuming from anything but the end of what is there would leave a
        // hole or overwrite bytes that were never checked against this start.
        const auto held = static_cast<std::uint64_t>(st.st_size);
        if (held != start)
            return std::unexpected(fmt::format("open partial file: holds {} bytes, resume expected {}", held, start));
    }
    return file;
}

// The source is left with -1, so exactly one object closes the descriptor.
PartialFile::PartialFile(PartialFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PartialFile& PartialFile::operator=(PartialFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// Covers the paths that never reach flush_blocking; a failure of this close goes unreported.
PartialFile::~PartialFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> PartialFile::write_at_blocking(std::uint64_t offset, const std::string& bytes) {
    // flush_blocking leaves -1 behind, so a write after it is refused here instead of reaching a
    // descriptor number that may since belong to another file.
    if (fd_ < 0) return std::unexpected(std::string("write partial file: already closed"));
    auto written = write_all_at_blocking(fd_, std::as_bytes(std::span(bytes.data(), bytes.size())), offset);
    if (!written) return std::unexpected("write partial file: " + written.error().text());
    return {};
}

std::expected<void, std::string> PartialFile::flush_blocking() {
    // The member is cleared before the close, so the destructor cannot close the same number again
    // even when the close fails. A second call finds -1 and succeeds without doing anything.
    const int fd = std::exchange(fd_, -1);
    if (fd < 0) return {};
    // The last chance to hear of a delayed write failure (a full or failing
    // disk) before the caller trusts the file's length.
    if (::close(fd) != 0) return std::unexpected("flush partial file: " + IoError::last_os_error().text());
    return {};
}

// --- readers -------------------------------------------------------------

namespace {

// Counts the reader out when its frame ends, however it ends (aborted
// included); the last one closes the results so the writer learns that
// nobody is left.
struct ReaderLife {
    std::shared_ptr<StripeShared> shared;
    ~ReaderLife() {
        // fetch_sub returns the count before the subtraction, so 1 identifies the last reader.
        // This works only because whoever spawns a reader has already counted it.
        if (shared->live_readers.fetch_sub(1, std::memory_order_acq_rel) == 1) shared->results.close();
    }
};

// False when the writer is gone (the queue closed).
bool send(StripeShared& shared, StripeMessage message) {
    return shared.results.try_push(std::move(message)).has_value();
}

// The parameter lives in this coroutine's frame, which keeps the origin alive until the close has
// finished.
boost::asio::awaitable<void> close_origin(NfsOrigin origin) {
    auto closing = nfs_origin_close(std::move(origin));
    co_await std::move(closing);
}

}  // namespace

// Reader k, counted from 0, works as long as k < target. The arguments are taken by value because
// the task runs on independently of the expression that spawned it. A connect or read failure is
// sent to the writer and ends the task without the orderly close at the bottom.
boost::asio::awaitable<void> stripe_reader_task(std::shared_ptr<StripeShared> shared, std::size_t k,
                                                manifest::NfsOrigin settings, FileHandle file, ConnectOptions options) {
    // Declared first and so destroyed last among the locals: the reader is counted out only after
    // its origin and any permit it still holds are gone.
    ReaderLife life{shared};
    auto connect_op = nfs_origin_connect(std::move(settings), std::move(options));
    auto origin = co_await std::move(connect_op);
    if (!origin) {
        send(*shared, std::unexpected(std::move(origin.error())));
        co_return;
    }
    const StripePlan& plan = shared->plan;
    const std::uint64_t count = plan.count();
    for (;;) {
        // A retired newcomer leaves here, before its next stripe.
        if (k >= shared->target.load(std::memory_order_acquire)) break;
        // The permit must come before the index. The writer frees permits only in stripe order, so
        // if indexes were claimed first, later stripes could hold all 32 permits while the reader
        // of the lowest one waited for a permit forever.
        auto permit_op = shared->permits.acquire();
        auto permit = co_await std::move(permit_op);
        if (!permit) break;  // the writer is done
        // Claiming an index is a promise to deliver it, since no other reader will fetch that
        // stripe; every voluntary exit therefore lies before this line or in the check below.
        // Relaxed order is enough because only uniqueness matters here, and the data itself
        // travels through the queue.
        const std::uint64_t index = shared->next_stripe.fetch_add(1, std::memory_order_relaxed);
        // The counter runs past the plan, by at most one step per reader. With 3 stripes, a reader
        // that draws 3 or more has nothing left to do and hands its permit back.
        if (index >= count) {
            permit->release();
            break;
        }
        std::string bytes = shared->take_spare();
        // Every byte is received before the stripe is sent, so none is zeroed.
        uninitialized_resize(bytes, plan.length(index));
        // A view into the buffer, so the string must not be resized or moved until the read has
        // finished.
        auto into = std::as_writable_bytes(std::span(bytes.data(), bytes.size()));
        auto read_op = nfs_origin_read_range_into(*origin, file, plan.offset(index), into);
        auto read = co_await std::move(read_op);
        if (!read) {
            send(*shared, std::unexpected(std::move(read.error())));
            co_return;
        }
        // The permit travels with the bytes, so a stripe waiting in the queue or with the writer
        // still counts against the 32.
        if (!send(*shared, StripeResult{index, std::move(bytes), std::move(*permit)})) co_return;
    }
    // Reached through the breaks only: retired, permits closed or plan exhausted.
    auto closing = close_origin(std::move(*origin));
    co_await std::move(closing);
}

// --- the writer ----------------------------------------------------------

namespace {

double seconds_of(rt::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Consecutive stripes from `offset` on, written in order by one pool job.
struct StripeRun {
    std::uint64_t offset = 0;
    std::vector<std::string> bytes;
};

// How many stripes of a run reached the file whole, and the failure that
// stopped the rest.
struct RunWritten {
    std::size_t stripes = 0;
    std::optional<std::string> failure;
    // The run's buffers, handed back for the readers.
    std::vector<std::string> bytes;
};

// The job owns the run and a share of the file, so both stay valid on the pool even if the
// awaiting coroutine is destroyed first.
boost::asio::awaitable<RunWritten> write_run(std::shared_ptr<PartialFile> file, StripeRun run) {
    auto job = [file = std::move(file), run = std::move(run)]() mutable {
        RunWritten written;
        std::uint64_t offset = run.offset;
        for (const std::string& bytes : run.bytes) {
            // Stopping at the first failure keeps the counted stripes a gapless prefix of the run.
            if (auto wrote = file->write_at_blocking(offset, bytes); !wrote) {
                written.failure = std::move(wrote.error());
                break;
            }
            offset += bytes.size();
            ++written.stripes;
        }
        written.bytes = std::move(run.bytes);
        return written;
    };
    auto write_op = rt::spawn_blocking(std::move(job));
    auto joined = co_await std::move(write_op);
    // The job itself gave no result, so no stripe is counted as written.
    if (!joined) {
        RunWritten failed;
        failed.failure = "write partial file: " + joined.error().message;
        co_return failed;
    }
    co_return std::move(*joined);
}

}  // namespace

// Runs as a single coroutine, so the pending map, counters and ramp need no lock. It returns on
// the first failure and leaves stopping the readers and closing the file to its caller.
boost::asio::awaitable<std::expected<void, std::string>> write_stripes(StripeWriterEnv env) {
    StripeShared& shared = *env.shared;
    rt::Clock& clock = *env.clock;
    const StripePlan plan = shared.plan;
    const std::uint64_t count = plan.count();

    // Stripes that arrived ahead of their turn. Each holds a permit, so there are at most 32. If
    // 2, 0, 1 arrive in that order, 2 waits, 0 is written alone, and then 1 and 2 go out as one
    // run.
    std::map<std::uint64_t, StripeResult> pending;
    // The lowest index not yet in the file; everything below it has been written.
    std::uint64_t next_index = 0;
    std::uint64_t written = 0;
    // Starts at one reader, matching reader 0 and the initial target of 1.
    RampState ramp;
    auto window_start = clock.now();
    std::uint64_t window_bytes = 0;

    while (written < count) {
        // Set anew for each wait, so time spent pacing or writing does not count towards the stall
        // limit.
        const auto deadline = rt::deadline_after(clock.now(), kStripeStallLimit);
        auto pop = shared.results.pop();
        auto stall = clock.sleep_until(deadline);
        auto raced = co_await rt::race_biased(std::move(pop), std::move(stall));
        if (raced.index() == 1) co_return std::unexpected(std::string(kStripedReadersStalled));
        auto message = std::move(std::get<0>(raced));
        // The queue was closed by the last reader to end while stripes are still missing.
        if (!message) co_return std::unexpected(std::string(kStripedReadersStoppedEarly));
        if (!*message) co_return std::unexpected(std::move(message->error()));
        StripeResult& result = **message;
        // Readers take each index once from the counter; anything else would
        // be a fault of this code, and must not land in the file.
        if (result.index >= count || result.index < next_index || pending.contains(result.index))
            co_return std::unexpected(fmt::format("nfs origin: stripe {} delivered out of plan", result.index));
        const std::uint64_t index = result.index;
        pending.emplace(index, std::move(result));

        for (;;) {
            // Without a limiter every stripe ready in order goes to the file in
            // one pool job, one hand-off per run rather than per stripe. A
            // limiter paces each stripe before its own write.
            StripeRun run;
            run.offset = plan.offset(next_index);
            std::vector<rt::Semaphore::Permit> permits;
            // The index sought moves on with the size of the run. With next_index 4 and stripes 4,
            // 5 and 7 pending, the run takes 4 and 5 and stops at the missing 6.
            for (auto it = pending.find(next_index); it != pending.end();
                 it = pending.find(next_index + run.bytes.size())) {
                run.bytes.push_back(std::move(it->second.bytes));
                permits.push_back(std::move(it->second.permit));
                pending.erase(it);
                if (env.limiter) break;
            }
            if (run.bytes.empty()) break;
            // Noted before the run is moved into the write, because progress and the window need
            // the sizes afterwards.
            std::vector<std::uint64_t> sizes;
            sizes.reserve(run.bytes.size());
            for (const auto& bytes : run.bytes) sizes.push_back(bytes.size());
            if (env.limiter) {
                // With a limiter the run holds exactly one stripe, so the first size is the whole
                // run. Its permit stays taken during the wait, which is how the limit slows the
                // readers too.
                auto paced = bandwidth::bandwidth_limiter_acquire(*env.limiter, sizes.front());
                co_await std::move(paced);
            }
            auto write_op = write_run(env.file, std::move(run));
            auto wrote = co_await std::move(write_op);
            // Runs before the failure check, so stripes that reached the file ahead of a failure
            // are still reported as progress. Sizes, permits and the run share one order, so i
            // refers to the same stripe in each.
            for (std::size_t i = 0; i < wrote.stripes; ++i) {
                if (env.progress) env.progress(sizes[i]);
                window_bytes += sizes[i];
                permits[i].release();
                ++next_index;
                ++written;
            }
            if (wrote.failure) co_return std::unexpected(std::move(*wrote.failure));
            for (auto& bytes : wrote.bytes) shared.give_spare(std::move(bytes));
        }

        // Checked only after a stripe has been handled, so a window may last longer than the
        // minimum.
        const auto now = clock.now();
        const std::uint64_t left = count - written;
        if (!ramp_window_due(now - window_start, left)) continue;
        RampWindow window;
        window.bytes = window_bytes;
        window.elapsed_secs = seconds_of(now - window_start);
        window.stripes_left = left;
        // Loaded for each window, so a limit changed during the read takes effect.
        if (env.limiter) window.limiter_limit = env.limiter->limit.load(std::memory_order_acquire);
        const RampDecision decision = ramp_evaluate(ramp, window);
        CRVN_INFO(kLogTarget, "nfs origin stripe: window measured", {"file", env.label}, {"readers", ramp.readers},
                  {"rate_mbps", rate_mbps(decision.rate)}, {"capped_by_limiter", decision.capped_by_limiter},
                  {"can_grow", decision.can_grow});
        switch (decision.action) {
            case RampAction::Keep: break;
            case RampAction::Retire:
                CRVN_INFO(kLogTarget, "nfs origin stripe: newcomer bought no gain — retired, ramp frozen",
                          {"file", env.label}, {"readers_before", ramp.readers},
                          {"readers_after", decision.next.readers},
                          {"rate_with_newcomer_mbps", rate_mbps(decision.rate)},
                          {"best_rate_before_mbps", rate_mbps(ramp.best_rate)});
                // Going from 3 to 2 makes reader 2 leave at its next target check; a stripe it has
                // already claimed is still delivered and written.
                shared.target.store(decision.next.readers, std::memory_order_release);
                break;
            case RampAction::Grow:
                CRVN_INFO(kLogTarget,
                          "nfs origin stripe: growing the fan-out — judging the newcomer on the next window",
                          {"file", env.label}, {"readers_before", ramp.readers},
                          {"readers_after", decision.next.readers}, {"rate_mbps", rate_mbps(decision.rate)});
                // The target first: a newcomer checks it before its first stripe.
                shared.target.store(decision.next.readers, std::memory_order_release);
                // Counted before the spawn; otherwise the other readers could end first, bring the
                // count to zero and close the queue on the newcomer.
                shared.live_readers.fetch_add(1, std::memory_order_acq_rel);
                // The old count is the newcomer's number: with readers 0 and 1 running it becomes
                // reader 2, below the new target of 3.
                env.spawn_reader(ramp.readers);
                break;
        }
        ramp = decision.next;
        // The new window starts before the newcomer has connected, so its connecting time is part
        // of the window that judges it.
        window_start = now;
        window_bytes = 0;
    }
    co_return std::expected<void, std::string>{};
}

// --- the whole read ------------------------------------------------------

namespace {

// Waiting one after another takes as long as the slowest reader. The vector must not grow
// meanwhile, as the loop holds references into it.
boost::asio::awaitable<void> all_finished(std::vector<rt::JoinHandle<void>>& readers) {
    for (auto& reader : readers) {
        if (reader.is_finished()) continue;
        auto ended = reader.finished();
        co_await std::move(ended);
    }
}

// Readers left after the last stripe only close their connections; they get
// the unmount bound and a little more to do so, then are aborted. After a
// failure they are aborted at once.
boost::asio::awaitable<void> stop_readers(StripeShared& shared, std::vector<rt::JoinHandle<void>>& readers,
                                          rt::Clock& clock, bool graceful) {
    // Wakes readers waiting for a permit; they get none and leave by their closing path.
    shared.permits.close();
    if (graceful) {
        auto ended = all_finished(readers);
        auto bound = clock.sleep_for(std::chrono::seconds(kUnmountBoundSecs + 1));
        auto raced = co_await rt::race_biased(std::move(ended), std::move(bound));
        (void)raced;
    }
    // After a graceful stop this matters only for readers that outlasted the bound. The wait that
    // follows ensures that none is still running when the caller goes on.
    for (auto& reader : readers) reader.abort();
    auto ended = all_finished(readers);
    co_await std::move(ended);
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> nfs_striped_read_file(
    manifest::NfsOrigin settings, FileHandle file, std::uint64_t start, std::uint64_t end,
    std::filesystem::path partial_path, std::string label, std::shared_ptr<bandwidth::BandwidthLimiter> limiter,
    StripeProgress progress, ConnectOptions options) {
    using Result = std::expected<void, std::string>;
    // The plan's unsigned arithmetic relies on this; a reversed range would wrap to a huge stripe
    // count.
    if (end < start)
        co_return std::unexpected(fmt::format("nfs origin: read range ends at {} before its start {}", end, start));
    // Must precede the first spawn, since each reader receives a copy of these options and has to
    // run on the same clock as the writer.
    if (options.clock == nullptr) options.clock = &rt::system_clock();
    rt::Clock& clock = *options.clock;
    auto shared = std::make_shared<StripeShared>(StripePlan{start, end});
    const auto executor = co_await boost::asio::this_coro::executor;

    std::vector<rt::JoinHandle<void>> readers;
    readers.reserve(kMaxStripeReaders);
    // Captures this coroutine's locals by reference. The copy handed to the writer stays valid
    // because the writer is awaited here, while each reader gets its own copies of the settings,
    // handle and options.
    auto spawn_reader = [&readers, &shared, &settings, &file, &options, &executor](std::size_t k) {
        readers.push_back(rt::spawn(executor, stripe_reader_task(shared, k, settings, file, options)));
    };
    // Reader 0 begins connecting while the file is being opened. An empty range spawns no reader:
    // the file is still opened and checked, the writer returns at once and the file is closed.
    if (shared->plan.count() > 0) {
        shared->live_readers.fetch_add(1, std::memory_order_acq_rel);
        spawn_reader(0);
    }

    auto open_job = [partial_path, start] { return PartialFile::open_blocking(partial_path, start); };
    auto open_op = rt::spawn_blocking(std::move(open_job));
    auto opened = co_await std::move(open_op);
    std::optional<std::string> failure;
    // Two layers of result: the outer one says whether the pool job ran, the inner one whether the
    // file could be opened as required.
    if (!opened)
        failure = "open partial file: " + opened.error().message;
    else if (!*opened)
        failure = std::move(opened->error());
    if (failure) {
        auto stopping = stop_readers(*shared, readers, clock, false);
        co_await std::move(stopping);
        co_return std::unexpected(std::move(*failure));
    }
    // Shared, because each pool job that touches the file holds its own reference.
    auto partial = std::make_shared<PartialFile>(std::move(**opened));

    StripeWriterEnv env;
    env.shared = shared;
    env.file = partial;
    env.label = std::move(label);
    env.limiter = std::move(limiter);
    env.progress = std::move(progress);
    env.spawn_reader = spawn_reader;
    env.clock = &clock;
    auto writing = write_stripes(std::move(env));
    auto wrote = co_await std::move(writing);
    // Only a successful write gives the readers time to close their connections; after a failure
    // they may be in the middle of a read and are aborted.
    auto stopping = stop_readers(*shared, readers, clock, wrote.has_value());
    co_await std::move(stopping);
    if (!wrote) {
        // Closed on the pool like every other touch of the file; the read's
        // own failure is the one reported.
        auto close_job = [partial] { (void)partial->flush_blocking(); };
        auto close_op = rt::spawn_blocking(std::move(close_job));
        co_await std::move(close_op);
        co_return std::unexpected(std::move(wrote.error()));
    }

    // Every write has finished by now. An error reported by this close still fails the whole read,
    // although all stripes were written.
    auto flush_job = [partial] { return partial->flush_blocking(); };
    auto flush_op = rt::spawn_blocking(std::move(flush_job));
    auto flushed = co_await std::move(flush_op);
    if (!flushed) co_return std::unexpected("flush partial file: " + flushed.error().message);
    if (!*flushed) co_return std::unexpected(std::move(flushed->error()));
    co_return Result{};
}

}  // namespace corvane::cache::origin::nfs
