/*
 * Downloads one file of a known size, either as byte ranges written in parallel into a
 * preallocated file or as a single stream appended to a growing one. download_chunked tries the
 * parallel way through download_parallel, which inspects what lies on disk, takes connection
 * slots, builds or restores a plan and hands it to run_parts; a source that ignores ranges leads
 * to download_single_stream. The two ways record progress differently: the parallel one in a
 * sidecar file, because its file has full length from the start, the single one in the file's
 * length itself. File work goes to the blocking pool while coroutines wait. A successful result
 * may carry a SHA-256 digest, and an empty one leaves the hashing to the caller.
 */
#include "modules/staging/chunked_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <span>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/io_error.h"
#include "fs/fd.h"
#include "fs/file_io.h"
#include "log.h"
#include "modules/staging/chunked_plan.h"
#include "modules/staging/peer/file_hash.h"
#include "modules/staging/peer/range_request.h"
#include "modules/staging/write_behind.h"
#include "rt/blocking.h"
#include "rt/interval.h"
#include "rt/queue.h"
#include "rt/select.h"
#include "rt/task.h"

namespace corvane::staging {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLogTarget = "corvane_worker::staging::download";
// A process that dies suddenly loses about this much progress, since the record on disk is as old
// as the last tick.
constexpr auto kSidecarPeriod = 2s;
// The longest the hash task sleeps before it looks again for newly finished bytes.
constexpr auto kHashPoll = 150ms;

using Buffer = std::shared_ptr<std::vector<std::byte>>;
using SharedFd = std::shared_ptr<fs::UniqueFd>;

ChunkedDownloadError failed(std::string text) { return ChunkedDownloadError::failed(std::move(text)); }

// A request without a clock runs on the system clock. Waits and retry budgets below go through
// this, so a clock supplied in the request governs them.
rt::Clock& clock_of(const FileDownload& r) { return r.clock ? *r.clock : rt::system_clock(); }

// Reads errno, so it must run before another call can overwrite it.
std::string os_error_text() { return IoError::last_os_error().text(); }

// Writes all of `data` at `offset`, retrying short writes and interruptions.
std::expected<void, std::string> pwrite_all(int fd, const std::byte* data, std::size_t size, std::uint64_t offset) {
    // After a short write the pointer, the remaining size and the file offset move together: 10
    // bytes at offset 100 of which 4 were written continue as 6 bytes at offset 104.
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text());
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

// The destination's length; none when there is nothing (or no regular file
// that may be read) at its path.
std::optional<std::uint64_t> file_length_blocking(const std::filesystem::path& path) {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link counts as no file here, in line with the
    // O_NOFOLLOW of the opens below.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// Closing a file can flush it (NFS writes back on close), so the last owner
// of a destination descriptor never closes it on an async thread: one
// dropped there (a failure, a cancelled download) is closed by a pool job.
SharedFd pool_closed_fd(int fd) {
    // The deleter runs when the last shared owner lets go, which may be a coroutine being
    // destroyed. On a blocking thread, or with no valid descriptor, held simply goes out of scope
    // here; otherwise it moves into a detached job. Exceptions stop inside because a deleter must
    // not throw.
    return SharedFd(new fs::UniqueFd(fd), [](fs::UniqueFd* owned) {
        std::unique_ptr<fs::UniqueFd> held(owned);
        if (!held->valid() || rt::on_blocking_thread()) return;
        try {
            auto close_job = [held = std::move(held)]() mutable { held.reset(); };
            rt::spawn_blocking_detached(std::move(close_job));
        } catch (...) {
            // No pool thread could start: the job, and with it the
            // descriptor, is gone already.
        }
    });
}

// Closes the descriptor on the pool; the error is the close's.
asio::awaitable<std::expected<void, std::string>> close_on_pool(SharedFd fd) {
    auto close_job = [fd]() -> std::expected<void, std::string> {
        // release() gives up ownership before close, so the deleter cannot close the same number
        // again after another file has received it. That holds after a failed close too, which is
        // why it is not retried. A descriptor already released counts as success.
        if (!fd->valid() || ::close(fd->release()) == 0) return {};
        return std::unexpected(os_error_text());
    };
    auto closing = rt::spawn_blocking(std::move(close_job));
    auto closed = co_await std::move(closing);
    if (!closed) co_return std::unexpected(closed.error().message);
    co_return std::move(*closed);
}

// A body that fell below the client's minimum rate is a failed request,
// whatever it stored, and it ends this source: crossing the floor takes a
// whole rate window of waiting (300 s) within the attempt, which already
// spends the retry window, so no retry would be granted anyway.
std::string slow_body_failure(const std::optional<std::string>& why) {
    return fmt::format("request failed: {}", why.value_or(std::string()));
}

// Sets the count of bytes already on disk. It is also called with 0 when a partial file is thrown
// away, so the sink's progress starts again with the file.
void report_resumed(const FileDownload& r, std::uint64_t n) {
    if (r.sink) r.sink->set_resumed(n);
}

// Called after bytes were written, not when they arrive, so progress does not run ahead of the
// file.
void report_bytes(const FileDownload& r, std::uint64_t n) {
    if (r.sink) r.sink->add_bytes(n);
}

// --- preparing the partial file ----------------------------------------------

struct Found {
    // True when the file has exactly the planned length, which says nothing about whether its
    // bytes have been fetched. The two fields below decide that.
    bool preallocated = false;
    // Kept apart from the loaded record: a record that exists but did not load means a fresh
    // start, while no record at all beside a full-length file means a finished download.
    bool sidecar_present = false;
    std::optional<SidecarState> sidecar;
};

// Runs on the pool and changes nothing on disk; download_parallel draws the conclusions.
Found inspect_blocking(const std::filesystem::path& destination, std::uint64_t size) {
    Found f;
    const auto length = file_length_blocking(destination);
    f.preallocated = length && *length == size;
    f.sidecar_present = sidecar_file_present(destination);
    if (f.sidecar_present) f.sidecar = load_sidecar(destination, size);
    return f;
}

// A fresh start: the record first (nothing done), then the full-length file.
// fallocate reserves the blocks without writing them; a file system without
// it gets a sparse file of the right length instead.
std::expected<void, std::string> create_preallocated_blocking(const std::filesystem::path& destination,
                                                              const SidecarState& zero) {
    // Clears what an earlier attempt left before the new record is written.
    if (auto reset = reset_partial_file(destination); !reset) return reset;
    auto give_up = [&](std::string text) -> std::expected<void, std::string> {
        remove_sidecar_files(destination);
        ::unlink(destination.c_str());
        return std::unexpected(std::move(text));
    };
    // The record must exist before the file reaches its full length. If the process died between
    // the two steps in the opposite order, the next call would find a full-length file without a
    // record and take the unfetched file as complete.
    if (auto saved = save_sidecar(destination, zero); !saved)
        return give_up(fmt::format("create destination file: {}", saved.error()));
    fs::UniqueFd fd(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    // The error text is built as the argument, before give_up runs its own file calls and changes
    // errno.
    if (!fd.valid()) return give_up(fmt::format("create destination file: {}", os_error_text()));
    // fallocate rejects a length of zero, and an empty file already has its right length after the
    // open.
    if (zero.size > 0) {
        int rc;
        do rc = ::fallocate(fd.get(), 0, 0, static_cast<off_t>(zero.size));
        while (rc != 0 && errno == EINTR);
        // Just the missing support for fallocate falls back to ftruncate. Another error, such as a
        // full disk, is reported at once instead of surfacing in the middle of the download.
        if (rc != 0 && errno == EOPNOTSUPP) rc = ::ftruncate(fd.get(), static_cast<off_t>(zero.size));
        if (rc != 0) return give_up(fmt::format("preallocate destination file: {}", os_error_text()));
    }
    // Closing by hand rather than through the destructor lets a failed close end the preparation.
    if (::close(fd.release()) != 0) return give_up(fmt::format("preallocate destination file: {}", os_error_text()));
    return {};
}

// --- the parallel download ----------------------------------------------------

struct PartDone {
    std::size_t index = 0;
    std::expected<void, ChunkedDownloadError> result;
};

// State that the workers and their coordinator hold in common. Workers claim parts through
// next_part and report through finished, while the byte counts live in the plan, where the hash
// task and the sidecar saves read them as well.
struct Shared {
    FileDownload request;
    std::shared_ptr<PartPlan> plan;
    // The next part to hand out. It runs past the number of parts once the workers find nothing
    // left.
    std::atomic<std::size_t> next_part{0};
    // Workers active at this moment, used for the highest number seen in the request's counters.
    std::atomic<std::uint64_t> running{0};
    // Has room for one result per part, so a worker can report without waiting for the
    // coordinator.
    std::shared_ptr<rt::BoundedQueue<PartDone>> finished;
};

// Fetches one part, with as many requests as the retry budget grants. Each round asks for what is
// still missing, so bytes stored by a failed attempt are kept. The references stay valid because
// part_worker owns their targets and awaits this coroutine.
asio::awaitable<std::expected<void, ChunkedDownloadError>> run_part(Shared& s, std::size_t i, const Buffer& buffer) {
    const FileDownload& r = s.request;
    rt::Clock& clock = clock_of(r);
    const ByteRange range = s.plan->ranges[i];
    const std::uint64_t length = range.length();
    std::atomic<std::uint64_t>& done = s.plan->done[i];
    RetryBudget budget(clock);
    for (;;) {
        // A part that a resumed plan lists as complete ends here without a request.
        if (done.load(std::memory_order_acquire) >= length) co_return std::expected<void, ChunkedDownloadError>();
        // Ranges are half open while the request's end is inclusive: a part from 100 to 200 with
        // 30 bytes done asks for bytes 130 to 199.
        const std::uint64_t from = range.start + done.load(std::memory_order_acquire);
        RangeRequest request{.url = r.url,
                             .authorization = r.authorization,
                             .start = from,
                             .end = range.end - 1,
                             .follow_redirects = r.follow_redirects};
        auto sending = send_range_request(*r.client, std::move(request));
        RangeOutcome outcome = co_await std::move(sending);
        // Checked before the kind of outcome, because a source with another file size makes the
        // plan's ranges meaningless and no retry would help.
        if (source_size_differs(outcome, r.planned_size))
            co_return std::unexpected(failed(std::string(kSourceSizeDiffers)));
        // Transport failures and throttling can pass and are retried within the budget. A refused
        // grant, an ignored range or another HTTP status ends the part, and the ignored range
        // makes the coordinator stop the whole parallel attempt.
        switch (outcome.kind) {
            case RangeOutcome::Kind::Unauthorized: co_return std::unexpected(ChunkedDownloadError::grant_rejected());
            case RangeOutcome::Kind::RangeNotHonoured: co_return std::unexpected(ChunkedDownloadError::range_ignored());
            case RangeOutcome::Kind::HttpStatus: co_return std::unexpected(failed(http_status_failure(outcome.status)));
            case RangeOutcome::Kind::Transport:
            case RangeOutcome::Kind::Throttled: {
                // Either the pause before the next attempt or, with the budget spent, the text of
                // the final error.
                auto pause = retry_after_failure(budget, outcome);
                if (!pause) co_return std::unexpected(failed(pause.error()));
                auto sleeping = clock.sleep_for(*pause);
                co_await std::move(sleeping);
                continue;
            }
            case RangeOutcome::Kind::Body: break;
        }
        // The body is moved out first because the response that held it is dropped on the next
        // line.
        http::Body body = std::move(outcome.response->body);
        outcome.response.reset();

        auto open_job = [path = r.destination]() -> std::expected<SharedFd, std::string> {
            // There is no O_CREAT, so a file removed meanwhile is an error rather than a new file
            // with holes, and no O_TRUNC, because the other parts have bytes in it.
            auto fd = pool_closed_fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
            if (!fd->valid()) return std::unexpected(fmt::format("open destination part: {}", os_error_text()));
            return fd;
        };
        auto opened_job = rt::spawn_blocking(std::move(open_job));
        auto opened = co_await std::move(opened_job);
        if (!opened)
            co_return std::unexpected(failed(fmt::format("open destination part: {}", opened.error().message)));
        if (!*opened) co_return std::unexpected(failed(opened->error()));
        SharedFd fd = std::move(**opened);

        bool progressed = false;
        std::optional<std::string> stream_error;
        for (;;) {
            // The one buffer can be filled again because the previous write has been awaited by
            // the time the loop comes back here.
            auto reading = body.next_chunk(std::span<std::byte>(buffer->data(), buffer->size()));
            auto got = co_await std::move(reading);
            if (!got) {
                stream_error = std::move(got.error());
                break;
            }
            if (*got == 0) break;
            // This worker alone advances the count of its part, so the value stays correct until
            // the store below.
            const std::uint64_t at = done.load(std::memory_order_acquire);
            // A complete part reads once more so that a body ending where it
            // should frees its connection for the pool; anything else past
            // the end is dropped with the connection.
            if (at >= length) break;
            // Bytes past the end of the part are dropped.
            const std::uint64_t keep = std::min<std::uint64_t>(*got, length - at);
            // The wait comes before the write and covers just the kept bytes; the dropped tail of
            // an overlong chunk is not charged.
            if (r.limiter) {
                auto granting = bandwidth::bandwidth_limiter_acquire(*r.limiter, keep);
                co_await std::move(granting);
            }
            // The job owns the descriptor and the buffer through shared pointers. A coroutine
            // cancelled while pwrite runs therefore cannot free the memory or close the file under
            // it.
            auto write_job = [fd, buffer, keep, offset = range.start + at]() {
                return pwrite_all(fd->get(), buffer->data(), keep, offset);
            };
            auto writing = rt::spawn_blocking(std::move(write_job));
            auto written = co_await std::move(writing);
            if (!written)
                co_return std::unexpected(failed(fmt::format("write destination part: {}", written.error().message)));
            if (!*written)
                co_return std::unexpected(failed(fmt::format("write destination part: {}", written->error())));
            // Published after the write has succeeded. The hash task reads the file up to these
            // counts and the sidecar saves them, so an earlier store would let them take unwritten
            // bytes as present.
            done.store(at + keep, std::memory_order_release);
            report_bytes(r, keep);
            progressed = true;
        }
        // The writes went straight to the file; closing is all the flushing
        // there is, and a close error is the flush's.
        auto closing = close_on_pool(std::move(fd));
        if (auto closed = co_await std::move(closing); !closed)
            co_return std::unexpected(failed(fmt::format("flush destination part: {}", closed.error())));
        // The count decides and not how the body ended: a stream error after the last needed byte
        // is no failure.
        if (done.load(std::memory_order_acquire) >= length) co_return std::expected<void, ChunkedDownloadError>();
        if (body.too_slow()) co_return std::unexpected(failed(slow_body_failure(stream_error)));
        // Tells the budget whether the attempt stored anything. When it grants no further attempt,
        // the part fails with the stream's error, or with a text for a body that ended cleanly but
        // too early.
        if (!budget.after_attempt(progressed)) {
            if (stream_error)
                co_return std::unexpected(failed(fmt::format("response stream failed: {}", *stream_error)));
            co_return std::unexpected(failed("source ended before the end of its byte range"));
        }
        // After progress the next request goes out at once from the new position. The growing
        // pause is for attempts that brought nothing.
        if (!progressed) {
            auto sleeping = clock.sleep_for(retry_backoff(budget.retries()));
            co_await std::move(sleeping);
        }
    }
}

// Takes parts in order until none is left; its connection slot goes with it.
asio::awaitable<void> part_worker(std::shared_ptr<Shared> s, ConnectionSlots slot) {
    // fetch_add returns the old value, so adding one makes this worker count itself.
    const std::uint64_t now_running = s->running.fetch_add(1) + 1;
    if (s->request.counters) {
        auto& most = s->request.counters->max_workers;
        std::uint64_t seen = most.load();
        // Raises the maximum without a lock. A failed exchange reloads seen, and the loop ends
        // once the stored value is at least as high: with 3 stored and 4 running it becomes 4,
        // with 5 stored it stays.
        while (seen < now_running && !most.compare_exchange_weak(seen, now_running)) {
        }
    }
    // A part whose worker ends without a result (it threw) still counts as
    // ended, so the coordinator never waits for it.
    struct Unreported {
        // A plain pointer is enough, as the worker's own shared pointer is a parameter of the
        // coroutine and outlives this object.
        Shared* shared;
        std::size_t index;
        bool reported = false;
        ~Unreported() {
            if (!reported)
                (void)shared->finished->try_push(PartDone{index, std::unexpected(failed("part worker failed"))});
        }
    };
    // One buffer per worker, reused from part to part, so memory grows with the number of
    // connections and not with the number of parts.
    auto buffer = std::make_shared<std::vector<std::byte>>(kDownloadBufferSize);
    for (;;) {
        // The atomic increment gives each part to exactly one worker. A worker whose part failed
        // still goes on to the next, which saves bytes for a later resume.
        const std::size_t i = s->next_part.fetch_add(1);
        if (i >= s->plan->count()) break;
        // Set up before the part starts, so its destructor reports for a coroutine that is left by
        // an exception.
        Unreported pending{s.get(), i};
        auto running = run_part(*s, i, buffer);
        auto result = co_await std::move(running);
        pending.reported = true;
        (void)s->finished->try_push(PartDone{i, std::move(result)});
    }
    s->running.fetch_sub(1);
    slot.release();
}

// How the hashing ended. NoDigest is not a failed download: run_parts then succeeds without a
// digest. Cancelled alone turns into an error.
enum class HashEnd : std::uint8_t { Digest, NoDigest, Cancelled };
struct HashOutcome {
    HashEnd end = HashEnd::NoDigest;
    std::string digest;
};

// Hashes the finished prefix of the file as the parts fill it.
asio::awaitable<HashOutcome> prefix_hash_task(std::shared_ptr<PartPlan> plan, FileDownload r,
                                              std::shared_ptr<std::atomic<bool>> stop,
                                              std::shared_ptr<rt::Notify> wake) {
    rt::Clock& clock = clock_of(r);
    // Shared with the pool job, which may still be reading after this coroutine has been aborted.
    auto state = std::make_shared<Sha256>();
    auto buffer = std::make_shared<std::vector<std::byte>>(kPrefixHashReadSize);
    // A running read can be stopped from two sides: by the sink's cancellation, when there is a
    // sink, and by run_parts through stop.
    const HashStopFlags flags{r.sink ? r.sink->cancel_flag() : nullptr, stop};
    std::uint64_t hashed = 0;
    for (;;) {
        // SHA-256 needs the bytes in order, so parts finished behind a gap have to wait until the
        // gap is filled.
        const std::uint64_t prefix = plan->completed_prefix();
        if (prefix > hashed) {
            // The permit is scoped to this block and so covers one read; it is given back before
            // the task sleeps.
            std::optional<TransferPermit> permit;
            if (r.sink) {
                auto entered = r.sink->enter_transfer();
                // An answer that holds no permit means cancelled. No answer at all lets the read
                // go on without a permit.
                if (entered && !*entered) co_return HashOutcome{HashEnd::Cancelled, {}};
                if (entered) permit.emplace(std::move(**entered));
            }
            // Reads just the new piece: after 100 hashed bytes and a prefix of 140, it takes 40
            // bytes at offset 100 and adds them to the running state.
            auto job = [path = r.destination, hashed, length = prefix - hashed, state, buffer, flags]() {
                return hash_file_range_blocking(path, hashed, length, *state, *buffer, flags);
            };
            auto reading = rt::spawn_blocking(std::move(job));
            auto read = co_await std::move(reading);
            if (!read) co_return HashOutcome{};
            if (!*read) {
                // A read can end for another reason at the moment of a cancellation, so the sink
                // is asked as well.
                const bool cancelled =
                    read->error().end == RangeHashEnd::Cancelled || (r.sink && r.sink->is_cancelled());
                co_return HashOutcome{cancelled ? HashEnd::Cancelled : HashEnd::NoDigest, {}};
            }
            if (r.counters) r.counters->hash_read_bytes.fetch_add(prefix - hashed);
            hashed = prefix;
            continue;
        }
        // Bytes already fed to the hash cannot be taken out again, so a prefix that shrank leaves
        // no usable digest.
        if (prefix < hashed) co_return HashOutcome{};
        if (hashed == plan->size) {
            const auto bytes = state->finish();
            co_return HashOutcome{HashEnd::Digest, hex_lower(bytes)};
        }
        // Looked at after new bytes and completion, so a task that already has the whole file
        // still delivers its digest.
        if (stop->load(std::memory_order_acquire)) co_return HashOutcome{};
        // The poll, or the owner's word that the parts have ended.
        auto sleeping = clock.sleep_for(kHashPoll);
        // The condition compares with the hashed length, so a wake-up without new bytes does not
        // end the wait.
        auto woken = wake->wait_until([plan, hashed] { return plan->completed_prefix() != hashed; });
        auto racing = rt::race(std::move(sleeping), std::move(woken));
        co_await std::move(racing);
    }
}

// Saves the plan's progress and ignores a failure, since a stale or absent record costs repeated
// fetching but not this download. The snapshot is taken before the job starts and lists written
// bytes only, so a record does not claim more than the file received.
asio::awaitable<void> save_sidecar_quietly(const FileDownload& r, const PartPlan& plan) {
    auto job = [path = r.destination, state = plan.snapshot()]() { (void)save_sidecar(path, state); };
    auto saving = rt::spawn_blocking(std::move(job));
    co_await std::move(saving);
}

// The parallel attempt on a ready plan: `workers` slots, one per worker.
asio::awaitable<DownloadResult> run_parts(const FileDownload& r, std::shared_ptr<PartPlan> plan,
                                          std::vector<ConnectionSlots> worker_slots) {
    auto executor = co_await asio::this_coro::executor;
    // Held by shared pointer because the hash task and its pool read may outlast this coroutine.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    StopOnDrop stop_on_drop(stop);
    auto wake = std::make_shared<rt::Notify>();
    auto hash_body = prefix_hash_task(plan, r, stop, wake);
    auto hash = rt::spawn(executor, std::move(hash_body));

    auto shared = std::make_shared<Shared>();
    shared->request = r;
    shared->plan = plan;
    // The capacity equals the number of parts, and each part is reported once, so try_push does
    // not meet a full queue.
    shared->finished = std::make_shared<rt::BoundedQueue<PartDone>>(plan->count());
    std::vector<rt::JoinHandle<void>> workers;
    workers.reserve(worker_slots.size());
    for (auto& slot : worker_slots) {
        auto body = part_worker(shared, std::move(slot));
        workers.push_back(rt::spawn(executor, std::move(body)));
    }

    rt::Interval tick(kSidecarPeriod, rt::MissedTicks::Skip, clock_of(r));
    auto first_tick = tick.tick();
    // The first tick is used up before the loop, so the saves inside it come from the ticks after
    // it.
    co_await std::move(first_tick);
    std::optional<ChunkedDownloadError> first_error;
    // Counts ended parts and not workers: with 3 workers and 8 parts it waits for 8 results,
    // failed ones included.
    for (std::size_t ended = 0; ended < plan->count();) {
        auto ticking = tick.tick();
        auto popping = shared->finished->pop();
        auto racing = rt::race(std::move(ticking), std::move(popping));
        auto next = co_await std::move(racing);
        // Index 0 is the timer. Saving here keeps the record's writes in one coroutine, so two
        // saves of this attempt do not overlap.
        if (next.index() == 0) {
            auto saving = save_sidecar_quietly(r, *plan);
            co_await std::move(saving);
            continue;
        }
        auto part = std::move(std::get<1>(next));
        if (!part) break;
        ++ended;
        if (part->result) continue;
        if (part->result.error().kind() == ChunkedDownloadError::Kind::RangeIgnored) {
            // The flag reaches a read already running on the pool, while abort ends the task at
            // its current wait. Both are needed before the file is reset for the single stream.
            stop->store(true, std::memory_order_release);
            hash.abort();
            auto saving = save_sidecar_quietly(r, *plan);
            co_await std::move(saving);
            // The siblings stop at their current await; once they have, no
            // request of theirs is still going out and their slots are back
            // before the one stream starts.
            for (auto& w : workers) w.abort();
            for (auto& w : workers) {
                auto ending = w.finished();
                co_await std::move(ending);
            }
            co_return std::unexpected(ChunkedDownloadError::range_ignored());
        }
        // The first failure is the one returned. The other parts run to their end meanwhile, and
        // what they store shortens the next attempt.
        if (!first_error) first_error = std::move(part->result.error());
    }
    // A worker reports its last part before it gives its slot back; the
    // caller (and the next file of the operation) counts on the slots being
    // free once this returns.
    for (auto& w : workers) {
        auto ending = w.finished();
        co_await std::move(ending);
    }

    // Comes after the workers have ended, so a failed attempt leaves a record with their final
    // counts for the next call.
    auto saving = save_sidecar_quietly(r, *plan);
    co_await std::move(saving);
    if (first_error) co_return std::unexpected(std::move(*first_error));
    if (plan->done_total() != plan->size) co_return std::unexpected(failed("parts ended before the planned file size"));

    // Happens after the total has matched the planned size, because a full-length file without a
    // record is what download_parallel accepts as finished.
    auto removing_job = [path = r.destination]() { remove_sidecar_files(path); };
    auto removing = rt::spawn_blocking(std::move(removing_job));
    co_await std::move(removing);
    // All parts are in, so the hash task only has the tail left to read.
    wake->notify_waiters();
    // A hash task that has already ended needs no verifying phase shown; otherwise the remaining
    // time is spent on its last reads.
    if (r.sink && !hash.is_finished()) r.sink->mark_verifying_now();
    auto joining = hash.join();
    auto hashed = co_await std::move(joining);
    // A hash task that ended abnormally costs the digest, not the download, and the caller hashes
    // the file instead.
    if (!hashed) co_return std::optional<std::string>();
    if (hashed->end == HashEnd::Cancelled) co_return std::unexpected(ChunkedDownloadError::cancelled());
    if (hashed->end == HashEnd::Digest) co_return std::optional<std::string>(std::move(hashed->digest));
    co_return std::optional<std::string>();
}

// Everything up to the fallback: slots, the choice of plan, the parts.
asio::awaitable<DownloadResult> download_parallel(const FileDownload& r, std::optional<ConnectionSlots>& first) {
    // Without a gate this stays at one connection, and a resumed plan then works through its parts
    // one after another.
    std::uint64_t connections = 1;
    if (r.gate) {
        auto acquiring = connection_gate_acquire_one(r.gate);
        // Stored in the caller's variable, so the slot outlives this coroutine and is still held
        // when the fallback starts.
        first.emplace(co_await std::move(acquiring));
        // The free slots are counted here but not reserved, so another download may take them
        // before the request for extra slots below.
        connections = 1 + connection_gate_free(*r.gate);
    }

    auto inspect_job = [path = r.destination, size = r.planned_size]() { return inspect_blocking(path, size); };
    auto inspecting = rt::spawn_blocking(std::move(inspect_job));
    auto inspected = co_await std::move(inspecting);
    if (!inspected)
        co_return std::unexpected(failed(fmt::format("create destination file: {}", inspected.error().message)));
    Found found = std::move(*inspected);
    // Written in full by an earlier call that ended before removing nothing
    // but its record: the caller's hash decides.
    if (found.preallocated && !found.sidecar_present) co_return std::optional<std::string>();

    // Both halves are needed. A record beside a file of another length, or a full-length file
    // whose record did not load, starts afresh.
    const bool resume = found.preallocated && found.sidecar.has_value();
    std::uint64_t parts = resume ? found.sidecar->parts.size() : chunked_part_count(r.planned_size, connections);
    std::optional<ConnectionSlots> extra;
    if (r.gate && parts >= 2) {
        // One slot is already held, hence the subtraction: 8 parts and 5 possible connections ask
        // for 4 more. Fewer may be granted, so connections is set again from the real count.
        extra.emplace(connection_gate_acquire_up_to(r.gate, std::min(parts, connections) - 1));
        connections = 1 + extra->count();
    } else {
        connections = 1;
    }
    if (!resume) {
        // The first number rested on slots that were merely free. It is computed again from those
        // obtained, and with fewer than two parts the extra slots go back and one stream does the
        // work.
        parts = chunked_part_count(r.planned_size, connections);
        if (parts < 2) {
            extra.reset();
            auto single = download_single_stream(r);
            co_return co_await std::move(single);
        }
    }

    std::shared_ptr<PartPlan> plan;
    if (resume) {
        // The borders come from the record and are not planned again, because the saved counts
        // belong to these ranges and another number of connections could cut the file differently.
        std::vector<ByteRange> ranges;
        ranges.reserve(found.sidecar->parts.size());
        for (const auto& p : found.sidecar->parts) ranges.push_back({p.start, p.end});
        plan = std::make_shared<PartPlan>(r.planned_size, std::move(ranges));
        for (std::size_t i = 0; i < plan->count(); ++i) {
            const std::uint64_t saved = found.sidecar->parts[i].done;
            const std::uint64_t length = plan->ranges[i].length();
            // An unfinished part steps back by resume_rewind and fetches its last bytes again; one
            // that had not got beyond that distance starts at 0, which also keeps the unsigned
            // subtraction from wrapping. A complete part keeps its count.
            const std::uint64_t rewound =
                saved >= length
                    ? saved
                    : (saved > ChunkPlanSettings::resume_rewind ? saved - ChunkPlanSettings::resume_rewind : 0);
            plan->done[i].store(rewound);
        }
        // Reported after the rewind, so bytes fetched a second time are not counted twice.
        report_resumed(r, plan->done_total());
    } else {
        // The snapshot of the untouched plan becomes the first sidecar record, written before a
        // worker starts.
        plan = std::make_shared<PartPlan>(r.planned_size, plan_ranges(r.planned_size, parts));
        auto create_job = [path = r.destination, zero = plan->snapshot()]() {
            return create_preallocated_blocking(path, zero);
        };
        auto creating = rt::spawn_blocking(std::move(create_job));
        auto created = co_await std::move(creating);
        if (!created)
            co_return std::unexpected(failed(fmt::format("create destination file: {}", created.error().message)));
        if (!*created) co_return std::unexpected(failed(created->error()));
        report_resumed(r, 0);
    }

    // No more workers than parts or connections: 8 parts on 5 connections give 5 workers, and the
    // remaining 3 parts are picked up as workers become free.
    const std::uint64_t workers = std::max<std::uint64_t>(std::min<std::uint64_t>(plan->count(), connections), 1);
    std::vector<ConnectionSlots> worker_slots;
    worker_slots.reserve(workers);
    // The first worker rides on the call's own slot (kept for a fallback);
    // each further one holds one of the extra slots.
    worker_slots.emplace_back(r.gate, 0);
    // Enough slots are there: more than one worker requires connections above one, which is one
    // plus the count of extra.
    for (std::uint64_t w = 1; w < workers; ++w) worker_slots.push_back(extra->split(1));
    auto running = run_parts(r, std::move(plan), std::move(worker_slots));
    co_return co_await std::move(running);
}

// --- one stream ---------------------------------------------------------------

struct StreamStart {
    // Set when an existing partial file was given up, so the caller puts the sink's progress back
    // to 0.
    bool discarded = false;
    std::optional<std::string> error;
};

StreamStart single_stream_start_blocking(const std::filesystem::path& destination, std::uint64_t size) {
    StreamStart s;
    // A usable record means holes from a parallel download; a file longer
    // than planned cannot be resumed either.
    const bool holes = load_sidecar(destination, size).has_value();
    const auto length = file_length_blocking(destination);
    if (holes || (length && *length > size)) {
        s.discarded = true;
        if (auto reset = reset_partial_file(destination); !reset) s.error = reset.error();
    }
    return s;
}

}  // namespace

// Fetches the file from its current end onwards, without a sidecar. A digest is returned when one
// body delivered the whole file from byte 0; a resumed file yields none, because its earlier bytes
// did not pass through the hash. The request is taken by value, so it lives in the coroutine's
// frame.
asio::awaitable<DownloadResult> download_single_stream(FileDownload r) {
    rt::Clock& clock = clock_of(r);
    auto start_job = [path = r.destination, size = r.planned_size]() {
        return single_stream_start_blocking(path, size);
    };
    auto starting = rt::spawn_blocking(std::move(start_job));
    auto started = co_await std::move(starting);
    if (!started) co_return std::unexpected(failed(fmt::format("reset partial file: {}", started.error().message)));
    if (started->error) co_return std::unexpected(failed(*started->error));
    if (started->discarded) report_resumed(r, 0);

    RetryBudget budget(clock);
    // Restarts from byte 0 are counted apart from the budget: progress made
    // between them resets the budget, so a source whose body always ends
    // short of the plan would otherwise be fetched again for ever.
    std::uint32_t restarts = 0;
    std::optional<std::string> stream_error;
    for (;;) {
        // Measured anew for each attempt, because the file's length is the one record of what the
        // previous attempt stored.
        auto length_job = [path = r.destination]() { return file_length_blocking(path); };
        auto measuring = rt::spawn_blocking(std::move(length_job));
        auto measured = co_await std::move(measuring);
        // A measurement that failed is handled like an absent file, and the download begins at
        // byte 0.
        const bool present = measured && measured->has_value();
        const std::uint64_t offset = present ? **measured : 0;
        // Reached by a file that is already complete, which returns without a digest, and by a
        // planned size of 0, where the file may not exist yet.
        if (offset == r.planned_size) {
            if (!present) {
                // Nothing to fetch for an empty file, but the caller checks
                // the file next, so it must exist.
                auto create_job = [path = r.destination]() -> std::expected<void, std::string> {
                    fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
                    if (!fd.valid()) return std::unexpected(fmt::format("open partial file: {}", os_error_text()));
                    return {};
                };
                auto creating = rt::spawn_blocking(std::move(create_job));
                auto created = co_await std::move(creating);
                if (!created)
                    co_return std::unexpected(failed(fmt::format("open partial file: {}", created.error().message)));
                if (!*created) co_return std::unexpected(failed(created->error()));
            }
            co_return std::optional<std::string>();
        }
        // A digest of the whole file is possible only when this attempt starts at the first byte.
        const bool hashing = offset == 0;
        // No end is given: the request runs from the offset to the end of the source.
        RangeRequest request{
            .url = r.url, .authorization = r.authorization, .start = offset, .follow_redirects = r.follow_redirects};
        auto sending = send_range_request(*r.client, std::move(request));
        RangeOutcome outcome = co_await std::move(sending);
        if (source_size_differs(outcome, r.planned_size))
            co_return std::unexpected(failed(std::string(kSourceSizeDiffers)));
        switch (outcome.kind) {
            case RangeOutcome::Kind::Unauthorized: co_return std::unexpected(ChunkedDownloadError::grant_rejected());
            case RangeOutcome::Kind::RangeNotHonoured: {
                // The source did not answer with the bytes asked for, so nothing can be appended.
                // The partial file goes, and the next round measures a length of 0.
                auto reset_job = [path = r.destination]() { return reset_partial_file(path); };
                auto resetting = rt::spawn_blocking(std::move(reset_job));
                auto reset = co_await std::move(resetting);
                if (!reset)
                    co_return std::unexpected(failed(fmt::format("reset partial file: {}", reset.error().message)));
                if (!*reset) co_return std::unexpected(failed(reset->error()));
                report_resumed(r, 0);
                const bool granted = budget.allow();
                // Restarts are counted once the budget has agreed. With kMaxRetries at 3, three
                // restarts would go ahead and the fourth would fail.
                if (!granted || ++restarts > kMaxRetries)
                    co_return std::unexpected(failed("source keeps restarting the file"));
                continue;
            }
            case RangeOutcome::Kind::HttpStatus: co_return std::unexpected(failed(http_status_failure(outcome.status)));
            case RangeOutcome::Kind::Transport:
            case RangeOutcome::Kind::Throttled: {
                auto pause = retry_after_failure(budget, outcome);
                if (!pause) co_return std::unexpected(failed(pause.error()));
                auto sleeping = clock.sleep_for(*pause);
                co_await std::move(sleeping);
                continue;
            }
            case RangeOutcome::Kind::Body: break;
        }
        http::Body body = std::move(outcome.response->body);
        outcome.response.reset();

        auto open_job = [path = r.destination, offset]() -> std::expected<SharedFd, std::string> {
            // O_APPEND continues at the measured end, which is the offset requested. O_TRUNC
            // removes leftovers when the file starts again from byte 0.
            const int mode = offset > 0 ? O_APPEND : O_TRUNC;
            auto fd = pool_closed_fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | mode, 0666));
            if (!fd->valid()) return std::unexpected(fmt::format("open partial file: {}", os_error_text()));
            return fd;
        };
        auto opening = rt::spawn_blocking(std::move(open_job));
        auto opened = co_await std::move(opening);
        if (!opened) co_return std::unexpected(failed(fmt::format("open partial file: {}", opened.error().message)));
        if (!*opened) co_return std::unexpected(failed(opened->error()));
        SharedFd fd = std::move(**opened);
        // Writing, and hashing when wanted, run behind the reads, so the next chunk can be
        // received while earlier ones are still on their way to disk.
        WriteBehind behind = WriteBehind::start(fd, hashing);

        std::uint64_t stored = 0;
        // Collects the bytes written since the last look and passes them on as progress. It is
        // called after each wait on the writer, as writes finish in the meantime.
        auto report_written = [&] {
            const std::uint64_t fresh = behind.take_written();
            stored += fresh;
            if (fresh > 0) report_bytes(r, fresh);
        };
        // Counts bytes received, whereas stored counts bytes written; the gap between them is
        // still with the writer.
        std::uint64_t written = 0;
        for (;;) {
            // Waits for a free buffer before reading. A failed earlier write shows up here as the
            // slot's error, so the source is not read on in vain.
            auto freeing = behind.slot();
            auto slot = co_await std::move(freeing);
            report_written();
            if (!slot) co_return std::unexpected(failed(fmt::format("write partial file: {}", slot.error())));
            auto reading = body.next_chunk(*slot);
            auto got = co_await std::move(reading);
            if (!got) {
                stream_error = std::move(got.error());
                break;
            }
            if (*got == 0) break;
            const std::uint64_t n = *got;
            written += n;
            // The new chunk is counted before it is handed over: with 1000 planned, an offset of
            // 600, 300 received and a chunk of 150, the sum is 1050 and the chunk is not written.
            if (offset + written > r.planned_size) {
                // What was handed over before is written first, so nothing
                // lands in the file after it is removed. A write of it that
                // failed is the error, as it was before this chunk was read.
                auto draining = behind.finish();
                auto drained = co_await std::move(draining);
                report_written();
                if (!drained)
                    co_return std::unexpected(failed(fmt::format("write partial file: {}", drained.error())));
                auto closing = close_on_pool(std::move(fd));
                (void)co_await std::move(closing);
                // The bytes come from a source that does not match the plan, so they are removed
                // rather than left for a later call to resume from.
                auto reset_job = [path = r.destination]() { (void)reset_partial_file(path); };
                auto resetting = rt::spawn_blocking(std::move(reset_job));
                co_await std::move(resetting);
                report_resumed(r, 0);
                co_return std::unexpected(failed("source sent more bytes than planned"));
            }
            if (r.limiter) {
                auto granting = bandwidth::bandwidth_limiter_acquire(*r.limiter, n);
                co_await std::move(granting);
            }
            behind.submit(n);
        }
        // Must come before the close. Outstanding writes still use the descriptor, and the last of
        // them may bring an error or complete the digest.
        auto draining = behind.finish();
        auto drained = co_await std::move(draining);
        report_written();
        if (!drained) co_return std::unexpected(failed(fmt::format("write partial file: {}", drained.error())));
        // Rests on bytes written, so an attempt that received data but stored none counts as one
        // without progress.
        const bool progressed = stored > 0;
        auto closing = close_on_pool(std::move(fd));
        if (auto closed = co_await std::move(closing); !closed)
            co_return std::unexpected(failed(fmt::format("flush partial file: {}", closed.error())));

        // The length on disk decides about completion, not the sum of received bytes, and the next
        // attempt would start from the same measurement.
        auto length_after_job = [path = r.destination]() { return file_length_blocking(path); };
        auto remeasuring = rt::spawn_blocking(std::move(length_after_job));
        auto after = co_await std::move(remeasuring);
        if (after && *after && **after == r.planned_size) {
            if (hashing) co_return std::optional<std::string>(behind.digest());
            co_return std::optional<std::string>();
        }
        if (body.too_slow()) co_return std::unexpected(failed(slow_body_failure(stream_error)));
        // With another attempt granted, the loop goes back to measuring and asks for the rest.
        // Otherwise the error names the stream's failure or an early end.
        if (!budget.after_attempt(progressed)) {
            if (stream_error)
                co_return std::unexpected(failed(fmt::format("response stream failed: {}", *stream_error)));
            co_return std::unexpected(failed("source ended before the planned file size"));
        }
        if (!progressed) {
            auto sleeping = clock.sleep_for(retry_backoff(budget.retries()));
            co_await std::move(sleeping);
        }
    }
}

// The entry point: the parallel attempt first, then one stream if the source does not serve
// ranges. Other errors go to the caller unchanged, and the partial file stays for a later resume
// where the failing step left one.
asio::awaitable<DownloadResult> download_chunked(FileDownload r) {
    // Declared here so that the slot taken inside download_parallel is kept through the fallback,
    // which needs a connection and does not acquire one itself.
    std::optional<ConnectionSlots> first;
    auto parallel = download_parallel(r, first);
    DownloadResult result = co_await std::move(parallel);
    if (result || result.error().kind() != ChunkedDownloadError::Kind::RangeIgnored) co_return result;

    CRVN_WARN(kLogTarget, kNoRangeFallback, {"url", r.url});
    // The parallel attempt left a full-length file with holes, and the single stream reads length
    // as progress. The file and its record must be gone before it starts.
    auto reset_job = [path = r.destination]() { return reset_partial_file(path); };
    auto resetting = rt::spawn_blocking(std::move(reset_job));
    auto reset = co_await std::move(resetting);
    if (!reset) co_return std::unexpected(failed(fmt::format("reset partial file: {}", reset.error().message)));
    if (!*reset) co_return std::unexpected(failed(reset->error()));
    report_resumed(r, 0);
    auto single = download_single_stream(r);
    co_return co_await std::move(single);
}

}  // namespace corvane::staging
