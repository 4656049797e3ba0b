/*
 * Changes an NFS origin: creates, writes and removes entries, uploads local folders, and sorts
 * failures into the kinds of NfsOriginError. An upload runs from nfs_origin_upload_tree through
 * upload_dir, once per directory level, to upload_file for each file. Local file system calls run
 * on the blocking pool, and below the top folder they work relative to the parent's open
 * descriptor. Remote calls are awaited one after another, except that upload_file sends several
 * WRITEs before it collects their replies. A repeated upload continues an earlier one: existing
 * directories are reused, files of equal size are skipped and shorter ones are resumed, which
 * relies on the order in which upload_file lets its last chunk go.
 */
#include "modules/cache/origin/nfs/write.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/io_error.h"
#include "base/text.h"
#include "framework/join_errors.h"
#include "fs/descriptor.h"
#include "fs/fd.h"
#include "rt/blocking.h"

namespace corvane::cache::origin::nfs {
namespace {

namespace fsys = std::filesystem;

// Callers pass a form with two placeholders, the object first and the error text second; the
// overload below takes forms with the error text alone.
NfsOriginError remote_call_error(const CallError& error, std::string_view form, std::string_view object) {
    return NfsOriginError::remote(call_error_text(error, form, object));
}
NfsOriginError remote_call_error(const CallError& error, std::string_view form) {
    return NfsOriginError::remote(call_error_text(error, form));
}

// Names are byte strings that need not be valid UTF-8. This form is for messages only; the calls
// to the server keep the original bytes.
std::string shown(std::string_view name) { return text::utf8_lossy(name); }

// WRITE of `data` at `offset` in chunks of the write size: short writes are
// continued where the server stopped, a weaker commitment than FILE_SYNC is
// followed by a COMMIT before the next chunk. A COMMIT whose verifier is not
// the WRITE's means the server restarted in between and may have dropped the
// unstable bytes: the chunk is written again, kWriteTries times at most.
// `tries_spent` counts writes of the first chunk already made elsewhere.
boost::asio::awaitable<NfsOriginResult<void>> write_span(NfsOrigin& origin, const FileHandle& file,
                                                         std::uint64_t offset, std::span<const std::uint8_t> data,
                                                         int tries_spent = 0) {
    using Result = NfsOriginResult<void>;
    // Empty data never enters the loop and succeeds without a WRITE. The span is not copied, so
    // its bytes must stay in place until this coroutine has finished.
    std::size_t sent = 0;
    while (sent < data.size()) {
        // With a write size of 1000 and 2500 bytes, the chunks are 1000, 1000 and 500. If the
        // first reply accepts only 600, the next chunk starts at 600 and is 1000 long again.
        const std::size_t chunk = std::min<std::size_t>(origin.write_size(), data.size() - sent);
        std::uint32_t accepted = 0;
        // The exchange gives tries_spent to the first chunk only and later chunks start at 1.
        // tries includes the write about to be made, so a caller passing 1 leaves kWriteTries - 1
        // writes for that chunk.
        for (int tries = std::exchange(tries_spent, 0) + 1;; ++tries) {
            auto reply_op = nfs_call_write(origin, file, offset + sent, data.subspan(sent, chunk));
            auto reply = co_await std::move(reply_op);
            if (!reply) co_return std::unexpected(remote_call_error(reply.error(), "nfs origin write: {}"));
            // A zero count would leave sent where it is, and the same WRITE would repeat without
            // end.
            if (reply->count == 0)
                co_return std::unexpected(NfsOriginError::remote("nfs origin write: server accepted zero bytes"));
            // A count beyond what was sent would skip bytes that never arrived.
            if (reply->count > chunk)
                co_return std::unexpected(
                    NfsOriginError::remote("nfs origin write: server accepted more bytes than sent"));
            accepted = reply->count;
            if (reply->file_sync) break;
            auto committed_op = nfs_call_commit(origin, file);
            auto committed = co_await std::move(committed_op);
            if (!committed) co_return std::unexpected(remote_call_error(committed.error(), "nfs origin commit: {}"));
            // Equal verifiers mean the server has not restarted since the WRITE, so the accepted
            // bytes are now on stable storage. Otherwise the loop sends the whole chunk again and
            // accepted is taken from the new reply.
            if (*committed == reply->verifier) break;
            if (tries == kWriteTries)
                co_return std::unexpected(
                    NfsOriginError::remote("nfs origin commit: server restarted; write verifier changed"));
        }
        sent += accepted;
    }
    co_return Result{};
}

// A failed stat is kept with its entry instead of failing the listing; upload_dir stops with that
// error when it reaches the entry.
struct LocalEntry {
    std::string name;
    // The entry's own type (links not followed), or why it could not be read.
    std::expected<mode_t, IoError> type;
};

using SharedFd = std::shared_ptr<const fs::UniqueFd>;

// Blocking: opens the top of an upload; the folder itself may be reached
// through a link (a hub kept on another disk), nothing below it is.
std::expected<SharedFd, IoError> open_local_top_blocking(const fsys::path& dir) {
    fs::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(IoError::last_os_error());
    return std::make_shared<const fs::UniqueFd>(std::move(fd));
}

// Blocking: a directory entry of `parent` opened as a directory, refusing a
// link swapped in since the listing (ELOOP) or anything else (ENOTDIR).
std::expected<SharedFd, IoError> open_local_subdir_blocking(const SharedFd& parent, const std::string& name) {
    fs::UniqueFd fd(::openat(parent->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(IoError::last_os_error());
    return std::make_shared<const fs::UniqueFd>(std::move(fd));
}

// Blocking: lists the directory and lstats each entry, both through its
// descriptor.
std::expected<std::vector<LocalEntry>, IoError> list_local_dir_blocking(const SharedFd& dir) {
    // fdopendir takes over the descriptor it is given: hand it a copy.
    const int own = ::fcntl(dir->get(), F_DUPFD_CLOEXEC, 0);
    if (own < 0) return std::unexpected(IoError::last_os_error());
    // The duplicate shares its read position with the original descriptor, so the rewind below is
    // what makes a listing start at the first entry even if the directory was read before. From
    // here on closedir closes the copy, while dir stays open for the later openat calls.
    DIR* listing = ::fdopendir(own);
    if (listing == nullptr) {
        // Taken before close, which may overwrite errno.
        const IoError error = IoError::last_os_error();
        ::close(own);
        return std::unexpected(error);
    }
    ::rewinddir(listing);
    std::vector<LocalEntry> entries;
    while (true) {
        // readdir returns null both at the end and on failure, and only errno tells them apart, so
        // it must be cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            // Saved before closedir, which may change errno.
            const int code = errno;
            ::closedir(listing);
            if (code != 0) return std::unexpected(IoError::from_errno(code));
            break;
        }
        // Copied because the dirent buffer may be reused by the next readdir and is gone after
        // closedir.
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // Only the file type bits are kept, so upload_dir can compare the value directly with
        // S_IFDIR and S_IFLNK.
        if (::fstatat(::dirfd(listing), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            entries.push_back({std::move(name), std::unexpected(IoError::last_os_error())});
        else
            entries.push_back({std::move(name), st.st_mode & S_IFMT});
    }
    return entries;
}

// Blocking: reads the link's target bytes.
std::expected<std::string, IoError> read_link_blocking(const SharedFd& dir, const std::string& name) {
    auto target = fs::link_target_at(dir->get(), name.c_str());
    if (!target) return std::unexpected(IoError::from_errno(target.error()));
    return std::move(*target);
}

// size is the length at the time of opening. It decides whether to skip, resume or replace the
// origin file and which chunk must wait for the others; where the data really ends is found by
// reading.
struct OpenedLocalFile {
    std::shared_ptr<fs::UniqueFd> fd;
    std::uint64_t size = 0;
};

// Blocking: opens the entry of `dir` without following a link swapped in
// since the listing and without blocking on a FIFO or device, and refuses
// anything but a regular file, checked on the opened descriptor.
NfsOriginResult<OpenedLocalFile> open_local_file_blocking(const SharedFd& dir, const std::string& name) {
    fs::UniqueFd fd(::openat(dir->get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY));
    if (!fd.valid())
        return std::unexpected(
            NfsOriginError::local(fmt::format("open local file: {}", IoError::last_os_error().text())));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(
            NfsOriginError::local(fmt::format("stat local file: {}", IoError::last_os_error().text())));
    if (!S_ISREG(st.st_mode)) return std::unexpected(NfsOriginError::local("open local file: not a regular file"));
    return OpenedLocalFile{std::make_shared<fs::UniqueFd>(std::move(fd)), static_cast<std::uint64_t>(st.st_size)};
}

// A limit of 0 never counts as slow. The value is loaded afresh on each call, so a limit changed
// during an upload takes effect at the next chunk.
bool paced_below_send_ahead(const bandwidth::BandwidthLimiter& limiter) {
    const std::uint64_t limit = limiter.limit.load(std::memory_order_relaxed);
    return limit != 0 && limit < kSendAheadMinPace;
}

// Covers a blocking job that could not deliver its result at all; errors the job itself returned
// are handled separately by the callers. The form is checked only at run time and may hold at most
// one placeholder, since fmt throws when an argument is missing.
NfsOriginError local_join_error(std::string_view form, const rt::JoinError& e) {
    return NfsOriginError::local(fmt::format(fmt::runtime(form), io_error_from_join(e).text()));
}

// Uploads one file in three steps: open it locally, compare its size with the origin's to choose
// between skip, resume and a new file, then send it through a ring of buffers with several WRITEs
// in flight. dir and name are references held across suspensions, so the caller must keep both
// alive until the upload is awaited to its end.
boost::asio::awaitable<NfsOriginResult<void>> upload_file(NfsOrigin& origin, SharedFd local_dir, const FileHandle& dir,
                                                          const std::string& name,
                                                          const std::shared_ptr<bandwidth::BandwidthLimiter>& limiter) {
    using Result = NfsOriginResult<void>;
    auto open_job = [local_dir, name] { return open_local_file_blocking(local_dir, name); };
    auto opened_op = rt::spawn_blocking(std::move(open_job));
    auto opened = co_await std::move(opened_op);
    if (!opened) co_return std::unexpected(local_join_error("open local file: {}", opened.error()));
    if (!*opened) co_return std::unexpected(std::move(opened->error()));
    const OpenedLocalFile file = std::move(**opened);

    auto existing_op = nfs_origin_lookup(origin, dir, name);
    auto existing = co_await std::move(existing_op);
    if (!existing) co_return std::unexpected(NfsOriginError::remote(std::move(existing.error())));
    std::uint64_t offset = 0;
    std::optional<FileHandle> handle;
    if (*existing) {
        // Missing attributes count as size 0, so a local file with content is then written over
        // the existing one from the start.
        const std::uint64_t origin_size = (*existing)->attributes ? (*existing)->attributes->size : 0;
        // Only sizes are compared, not contents. This holds as a sign of completeness because the
        // loop below sends the chunk that reaches full size last.
        if (origin_size == file.size) co_return Result{};
        // If the window were 100 bytes, an origin file of 250 would be resumed at 150 and one of
        // 80 at 0.
        if (origin_size < file.size) {
            // WRITEs go ahead of one another (kUploadWindowBytes), so bytes
            // below the origin's end may be missing when one before them
            // failed or was lost: the last window is written again.
            offset = origin_size > kUploadWindowBytes ? origin_size - kUploadWindowBytes : 0;
            handle = std::move((*existing)->handle);
        } else {
            // A longer origin file cannot be overwritten in place: with 900 bytes there and 700
            // here, the last 200 old bytes would remain. It is removed, and handle stays empty so
            // that a new file is created below.
            auto removed_op = nfs_origin_remove_entry(origin, dir, name);
            auto removed = co_await std::move(removed_op);
            if (!removed) co_return removed;
        }
    }
    if (!handle) {
        auto created_op = nfs_origin_create_file(origin, dir, name);
        auto created = co_await std::move(created_op);
        if (!created) co_return std::unexpected(std::move(created.error()));
        handle = std::move(*created);
    }

    // One ring buffer per file, shared with the read jobs so a cancelled
    // upload cannot free it under a read still running on the pool: a slot
    // per WRITE in flight, each kept until its reply is in, since a short or
    // unstable reply sends its bytes again.
    const std::size_t slot_size = origin.write_size();
    const std::uint64_t left = file.size > offset ? file.size - offset : 0;
    // A server with a small write size fills the window with more writes
    // than the connection keeps awaited.
    const std::uint64_t most_slots =
        std::max<std::uint64_t>(1, std::min<std::uint64_t>(kUploadWindowBytes / slot_size, kMaxWritesAhead));
    // With slots of 1000 bytes and 2500 left, 2500 / 1000 + 1 asks for 3 slots, so a small file
    // does not allocate the whole window. A write size above the window makes the division 0, and
    // the maximum with 1 still leaves one slot. As long as a slot fits the window, the bytes in
    // flight stay within kUploadWindowBytes, which is why a resume steps back by exactly that
    // much; the two must change together.
    const std::size_t slots = static_cast<std::size_t>(std::clamp<std::uint64_t>(left / slot_size + 1, 1, most_slots));
    std::shared_ptr<std::uint8_t[]> ring(new std::uint8_t[slots * slot_size]);

    // One WRITE whose reply has not been taken yet. xid finds the reply, and data points into the
    // ring, so its slot must not be refilled while the entry is queued.
    struct InFlight {
        std::uint32_t xid = 0;
        std::uint64_t offset = 0;
        std::span<const std::uint8_t> data;
    };
    std::deque<InFlight> flight;
    // Every exit leaves no write awaited: a reply still to come is dropped.
    struct ForgetOnExit {
        NfsOrigin& origin;
        std::deque<InFlight>& flight;
        // The guard is declared after flight, so it runs while the deque still exists. After a
        // complete upload the deque is empty and nothing is forgotten.
        ~ForgetOnExit() {
            for (const auto& w : flight) origin.mount().forget_write(w.xid);
        }
    } forget{origin, flight};

    // Takes the reply of the oldest write in flight and finishes its chunk
    // as a one-at-a-time write does: an unstable reply is committed (the
    // chunk written again under a changed verifier), the rest of a short one
    // sent after it.
    auto finish_oldest = [&origin, &handle, &flight]() -> boost::asio::awaitable<Result> {
        // A copy, since pop_front destroys the queued entry while its offset and data are needed
        // to the end.
        const InFlight w = flight.front();
        auto reply_op = nfs_call_write_receive(origin, w.xid);
        auto reply = co_await std::move(reply_op);
        // Removed only once the reply has been received: if the wait is abandoned, the entry is
        // still queued and ForgetOnExit drops its reply. After this point there is no reply left
        // to forget, whatever the reply says.
        flight.pop_front();
        if (!reply) co_return std::unexpected(remote_call_error(reply.error(), "nfs origin write: {}"));
        if (reply->count == 0)
            co_return std::unexpected(NfsOriginError::remote("nfs origin write: server accepted zero bytes"));
        if (reply->count > w.data.size())
            co_return std::unexpected(NfsOriginError::remote("nfs origin write: server accepted more bytes than sent"));
        // The usual case: everything accepted and already on stable storage, so neither a COMMIT
        // nor another WRITE is needed.
        if (reply->file_sync && reply->count == w.data.size()) co_return Result{};
        std::size_t accepted = reply->count;
        if (!reply->file_sync) {
            auto committed_op = nfs_call_commit(origin, *handle);
            auto committed = co_await std::move(committed_op);
            if (!committed) co_return std::unexpected(remote_call_error(committed.error(), "nfs origin commit: {}"));
            if (*committed != reply->verifier) {
                // The whole chunk goes again, not just the accepted part, because the restarted
                // server may have lost any of it. The WRITE already made counts as the first try.
                // write_span returns only when all bytes are written, so nothing is left for the
                // step below.
                auto again_op = write_span(origin, *handle, w.offset, w.data, 1);
                auto again = co_await std::move(again_op);
                if (!again) co_return again;
                accepted = w.data.size();
            }
        }
        // For a chunk of 1000 at offset 4000 with 600 accepted, the remaining 400 are written at
        // 4600.
        if (accepted < w.data.size()) {
            auto rest_op = write_span(origin, *handle, w.offset + accepted, w.data.subspan(accepted));
            auto rest = co_await std::move(rest_op);
            if (!rest) co_return rest;
        }
        co_return Result{};
    };

    std::size_t next_slot = 0;
    bool at_end = false;
    while (true) {
        // Entries leave the queue in the order they joined and slots are handed out in a circle,
        // so while fewer than slots writes are in flight, the slot at next_slot is free. Finishing
        // older writes inside this loop does not touch it either.
        while (!at_end && flight.size() < slots) {
            std::uint8_t* slot = ring.get() + next_slot * slot_size;
            auto read_job = [fd = file.fd, ring, slot, slot_size, offset]() -> std::expected<std::size_t, IoError> {
                while (true) {
                    // pread takes an explicit offset, so the jobs do not depend on a shared file
                    // position. A short read is fine, since offset later advances by n and the
                    // next read continues there. Only an interrupted call is repeated.
                    const ssize_t n = ::pread(fd->get(), slot, slot_size, static_cast<off_t>(offset));
                    if (n >= 0) return static_cast<std::size_t>(n);
                    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
                }
            };
            auto read_op = rt::spawn_blocking(std::move(read_job));
            auto read = co_await std::move(read_op);
            if (!read) co_return std::unexpected(local_join_error("read local file: {}", read.error()));
            if (!*read)
                co_return std::unexpected(
                    NfsOriginError::local(fmt::format("read local file: {}", read->error().text())));
            const std::size_t n = **read;
            // The end is where a read returns nothing, not where file.size says. The writes still
            // in flight are collected by the outer loop.
            if (n == 0) {
                at_end = true;
                break;
            }
            if (limiter) {
                // At a slow pace the grants, not the round trips, set the
                // speed: the writes in flight are finished first, so what has
                // reached the server keeps in step with what was granted.
                while (paced_below_send_ahead(*limiter) && !flight.empty()) {
                    auto finished_op = finish_oldest();
                    auto finished = co_await std::move(finished_op);
                    if (!finished) co_return finished;
                }
                // Acquired after the read, so the grant covers the bytes really read and the empty
                // read at the end takes none.
                auto grant = bandwidth::bandwidth_limiter_acquire(*limiter, n);
                co_await std::move(grant);
            }
            // The chunk that gives the origin file its full size goes only
            // once every write below it is confirmed: a file of full size is
            // taken as complete by the next attempt, so it must hold no gap.
            if (offset + n >= file.size) {
                while (!flight.empty()) {
                    auto finished_op = finish_oldest();
                    auto finished = co_await std::move(finished_op);
                    if (!finished) co_return finished;
                }
            }
            const std::span<const std::uint8_t> data(slot, n);
            // Only sends; the reply is taken later by finish_oldest under the returned xid. If
            // sending fails, the writes already queued are forgotten by the guard.
            auto sent_op = nfs_call_write_send(origin, *handle, offset, data);
            auto sent = co_await std::move(sent_op);
            if (!sent) co_return std::unexpected(remote_call_error(sent.error(), "nfs origin write: {}"));
            flight.push_back({*sent, offset, data});
            offset += n;
            next_slot = (next_slot + 1) % slots;
        }
        // There is at least one slot, so the loop above leaves the queue empty only after it has
        // reached the end of the file. Empty here therefore means all data was read and every
        // reply was taken.
        if (flight.empty()) break;
        // Finishing one write frees one slot, which the next round fills again, so the window
        // stays full until the end of the file.
        auto finished_op = finish_oldest();
        auto finished = co_await std::move(finished_op);
        if (!finished) co_return finished;
    }
    co_return Result{};
}

}  // namespace

// Keeps the original error instead of its text, so display() and category() can ask it directly.
NfsOriginError NfsOriginError::copy(CopyPublishError error) {
    NfsOriginError e(Kind::Copy, {});
    e.copy_ = std::move(error);
    return e;
}

// The last error is held through a pointer because a class cannot contain itself by value. Being
// shared and const, it can be used by several copies of this error.
NfsOriginError NfsOriginError::exhausted(std::uint32_t attempts, NfsOriginError last) {
    NfsOriginError e(Kind::Exhausted, {});
    e.attempts_ = attempts;
    e.inner_ = std::make_shared<const NfsOriginError>(std::move(last));
    return e;
}

NfsOriginError NfsOriginError::wrapped(NfsOriginError inner) {
    NfsOriginError e(Kind::Wrapped, {});
    e.inner_ = std::make_shared<const NfsOriginError>(std::move(inner));
    return e;
}

// Each kind reads only the member its factory filled: copy_ for Copy, inner_ for Exhausted and
// Wrapped. A new way to build one of these kinds must set that member, or the access here is
// undefined. Three attempts ending in an error shown as "x" give "nfs origin: seed failed after 3
// attempts: x".
std::string NfsOriginError::display() const {
    switch (kind_) {
        case Kind::Copy: return copy_->display();
        case Kind::Exhausted:
            return fmt::format("nfs origin: seed failed after {} attempts: {}", attempts_, inner_->display());
        case Kind::Wrapped: return inner_->display();
        default: return text_;
    }
}

// Exhausted and Wrapped have no category of their own and pass on that of the error inside,
// through any number of layers. Conflict has none, so callers must expect an empty result.
std::optional<ErrorCategory> NfsOriginError::category() const {
    switch (kind_) {
        case Kind::Remote: return ErrorCategory::StorageOrigin;
        case Kind::Local: return ErrorCategory::StorageDisk;
        case Kind::Transfer: return ErrorCategory::ModelTransfer;
        case Kind::Copy: return copy_publish_error_category(*copy_);
        case Kind::Conflict: return std::nullopt;
        case Kind::Exhausted:
        case Kind::Wrapped: return inner_->category();
    }
    return std::nullopt;
}

// parent is held by reference across the calls and must outlive the await; name is the coroutine's
// own copy.
boost::asio::awaitable<NfsOriginResult<FileHandle>> nfs_origin_mkdir(NfsOrigin& origin, const FileHandle& parent,
                                                                     std::string name) {
    using Result = NfsOriginResult<FileHandle>;
    auto made_op = nfs_call_mkdir(origin, parent, name, kNewDirectoryMode);
    auto made = co_await std::move(made_op);
    if (!made) co_return std::unexpected(remote_call_error(made.error(), "nfs origin mkdir {}: {}", shown(name)));
    // NFSv3 lets a server create the directory without returning its handle. The name is then
    // looked up, and only if it is not found either does the call fail.
    if (*made) co_return Result{std::move(**made)};
    auto found_op = nfs_origin_lookup(origin, parent, name);
    auto found = co_await std::move(found_op);
    if (!found) co_return std::unexpected(NfsOriginError::remote(std::move(found.error())));
    if (!*found)
        co_return std::unexpected(
            NfsOriginError::remote(fmt::format("nfs origin mkdir {}: no handle returned", shown(name))));
    co_return Result{std::move((*found)->handle)};
}

// Follows the same pattern as nfs_origin_mkdir: the handle from the CREATE reply if there is one,
// otherwise a lookup of the name.
boost::asio::awaitable<NfsOriginResult<FileHandle>> nfs_origin_create_file(NfsOrigin& origin, const FileHandle& dir,
                                                                           std::string name) {
    using Result = NfsOriginResult<FileHandle>;
    auto made_op = nfs_call_create(origin, dir, name, kNewFileMode);
    auto made = co_await std::move(made_op);
    if (!made) co_return std::unexpected(remote_call_error(made.error(), "nfs origin create {}: {}", shown(name)));
    if (*made) co_return Result{std::move(**made)};
    auto found_op = nfs_origin_lookup(origin, dir, name);
    auto found = co_await std::move(found_op);
    if (!found) co_return std::unexpected(NfsOriginError::remote(std::move(found.error())));
    if (!*found)
        co_return std::unexpected(
            NfsOriginError::remote(fmt::format("nfs origin create {}: no handle returned", shown(name))));
    co_return Result{std::move((*found)->handle)};
}

boost::asio::awaitable<NfsOriginResult<void>> nfs_origin_write_file(NfsOrigin& origin, const FileHandle& dir,
                                                                    std::string name, std::string bytes) {
    auto created_op = nfs_origin_create_file(origin, dir, std::move(name));
    auto created = co_await std::move(created_op);
    if (!created) co_return std::unexpected(std::move(created.error()));
    // bytes is a by-value parameter and lives in the coroutine frame, so this view stays valid
    // until write_span has finished. Empty bytes leave just the created file.
    const auto data = std::as_bytes(std::span(bytes));
    auto written_op =
        write_span(origin, *created, 0,
                   std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    auto written = co_await std::move(written_op);
    co_return written;
}

// Reports only whether the COMMIT succeeded and drops the verifier it returns; write_span and
// upload_file compare it with that of their own WRITE.
boost::asio::awaitable<NfsOriginResult<void>> nfs_origin_commit(NfsOrigin& origin, const FileHandle& file) {
    using Result = NfsOriginResult<void>;
    auto committed_op = nfs_call_commit(origin, file);
    auto committed = co_await std::move(committed_op);
    if (!committed) co_return std::unexpected(remote_call_error(committed.error(), "nfs origin commit: {}"));
    co_return Result{};
}

boost::asio::awaitable<NfsOriginResult<void>> nfs_origin_remove_entry(NfsOrigin& origin, const FileHandle& dir,
                                                                      std::string name) {
    using Result = NfsOriginResult<void>;
    auto removed_op = nfs_call_remove(origin, dir, name);
    auto removed = co_await std::move(removed_op);
    // An entry that is already gone counts as removed, so a removal can be repeated after an
    // interruption.
    if (!removed && removed.error().status != "NFS3ERR_NOENT")
        co_return std::unexpected(remote_call_error(removed.error(), "nfs origin remove {}: {}", shown(name)));
    co_return Result{};
}

namespace {

// `depth` counts the directory levels above `name` below the tree's top: the
// server shapes the tree, so its depth is bounded like an upload's.
boost::asio::awaitable<NfsOriginResult<void>> remove_tree_at(NfsOrigin& origin, FileHandle dir, std::string name,
                                                             int depth) {
    using Result = NfsOriginResult<void>;
    if (depth > kRemoveMaxDepth) co_return std::unexpected(NfsOriginError::remote("nfs origin: remote tree too deep"));
    auto found_op = nfs_origin_lookup(origin, dir, name);
    auto found = co_await std::move(found_op);
    if (!found) co_return std::unexpected(NfsOriginError::remote(std::move(found.error())));
    // A missing name is success, so an interrupted removal can simply be started again.
    if (!*found) co_return Result{};
    LookupResult object = std::move(**found);
    if (!object.attributes) {
        // Without the type a directory would be sent REMOVE and fail.
        auto attributes_op = nfs_origin_getattr(origin, object.handle);
        auto attributes = co_await std::move(attributes_op);
        if (!attributes) co_return std::unexpected(NfsOriginError::remote(std::move(attributes.error())));
        object.attributes = *attributes;
    }
    // The type is that of the entry itself, so a link to a directory is removed as a link and its
    // target stays untouched.
    if (object.attributes->kind != kKindDirectory) {
        auto removed_op = nfs_origin_remove_entry(origin, dir, std::move(name));
        auto removed = co_await std::move(removed_op);
        co_return removed;
    }
    // The listing is complete before the first removal, so deleting entries cannot disturb a
    // directory read still in progress.
    auto entries_op = nfs_origin_readdirplus_all(origin, object.handle);
    auto entries = co_await std::move(entries_op);
    if (!entries) co_return std::unexpected(NfsOriginError::remote(std::move(entries.error())));
    for (auto& entry : *entries) {
        if (entry.kind == kKindDirectory) {
            // The nested call looks the name up again and decides by the type it finds then, so a
            // directory replaced by a file since the listing is still removed correctly.
            auto nested_op = remove_tree_at(origin, object.handle, entry.raw_name, depth + 1);
            auto nested = co_await std::move(nested_op);
            if (!nested) co_return nested;
        } else {
            auto removed_op = nfs_origin_remove_entry(origin, object.handle, entry.raw_name);
            auto removed = co_await std::move(removed_op);
            if (!removed) co_return removed;
        }
    }
    // The server removes only empty directories, so this comes after all the contents. name is
    // still intact here, because it is moved away only in the branch that returns early.
    auto rmdir_op = nfs_call_rmdir(origin, dir, name);
    auto rmdir = co_await std::move(rmdir_op);
    if (!rmdir && rmdir.error().status != "NFS3ERR_NOENT")
        co_return std::unexpected(remote_call_error(rmdir.error(), "nfs origin rmdir {}: {}", shown(name)));
    co_return Result{};
}

}  // namespace

// Removes name from dir whatever it is: a file, a link or a directory with its contents. A failure
// leaves in place whatever had not been removed by then.
boost::asio::awaitable<NfsOriginResult<void>> nfs_origin_remove_tree(NfsOrigin& origin, FileHandle dir,
                                                                     std::string name) {
    auto removed_op = remove_tree_at(origin, std::move(dir), std::move(name), 0);
    co_return co_await std::move(removed_op);
}

namespace {

// One level of an upload, walked through the descriptor of its local
// directory: every entry is opened relative to it without following links,
// so a link swapped in after the listing is never read through.
boost::asio::awaitable<NfsOriginResult<void>> upload_dir(NfsOrigin& origin, SharedFd local_dir, FileHandle dir,
                                                         std::shared_ptr<bandwidth::BandwidthLimiter> limiter,
                                                         int depth) {
    using Result = NfsOriginResult<void>;
    // Also checked here, not just in nfs_origin_upload_tree, because the recursion comes straight
    // back to this function.
    if (depth > kUploadMaxDepth) co_return std::unexpected(NfsOriginError::local("nfs origin: local tree too deep"));
    // The job holds its own share of the descriptor, so the directory stays open for it even if
    // the upload is cancelled while it runs.
    auto list_job = [local_dir] { return list_local_dir_blocking(local_dir); };
    auto listed_op = rt::spawn_blocking(std::move(list_job));
    auto listed = co_await std::move(listed_op);
    if (!listed) co_return std::unexpected(local_join_error("read local dir: {}", listed.error()));
    if (!*listed)
        co_return std::unexpected(NfsOriginError::local(fmt::format("read local dir: {}", listed->error().text())));

    // Only local entries are visited: names that exist on the origin alone stay there.
    for (auto& entry : **listed) {
        if (!entry.type)
            co_return std::unexpected(
                NfsOriginError::local(fmt::format("stat local entry: {}", entry.type.error().text())));
        if (*entry.type == S_IFDIR) {
            // An existing directory is reused, so a repeated upload merges into it and resumes its
            // files. mkdir is called only when the lookup finds nothing.
            auto found_op = nfs_origin_lookup_dir(origin, dir, entry.name);
            auto found = co_await std::move(found_op);
            if (!found) co_return std::unexpected(NfsOriginError::remote(std::move(found.error())));
            FileHandle sub;
            if (*found) {
                sub = std::move((*found)->handle);
            } else {
                auto made_op = nfs_origin_mkdir(origin, dir, entry.name);
                auto made = co_await std::move(made_op);
                if (!made) co_return std::unexpected(std::move(made.error()));
                sub = std::move(*made);
            }
            auto open_job = [local_dir, name = entry.name] { return open_local_subdir_blocking(local_dir, name); };
            auto opened_op = rt::spawn_blocking(std::move(open_job));
            auto opened = co_await std::move(opened_op);
            if (!opened) co_return std::unexpected(local_join_error("read local dir: {}", opened.error()));
            if (!*opened)
                co_return std::unexpected(
                    NfsOriginError::local(fmt::format("read local dir: {}", opened->error().text())));
            // The limiter is shared by all levels, so one pace applies to the whole tree.
            auto nested_op = upload_dir(origin, std::move(**opened), std::move(sub), limiter, depth + 1);
            auto nested = co_await std::move(nested_op);
            if (!nested) co_return nested;
        } else if (*entry.type == S_IFLNK) {
            auto link_job = [local_dir, name = entry.name] { return read_link_blocking(local_dir, name); };
            auto target_op = rt::spawn_blocking(std::move(link_job));
            auto target = co_await std::move(target_op);
            if (!target) co_return std::unexpected(local_join_error("read local symlink: {}", target.error()));
            if (!*target)
                co_return std::unexpected(
                    NfsOriginError::local(fmt::format("read local symlink: {}", target->error().text())));
            // SYMLINK fails on a name that exists, so whatever the origin has there is removed
            // first, even a whole directory tree. Links are thus written anew on each upload.
            auto cleared_op = nfs_origin_remove_tree(origin, dir, entry.name);
            auto cleared = co_await std::move(cleared_op);
            if (!cleared) co_return cleared;
            // The target goes over as the bytes read from the local link, neither resolved nor
            // checked for existence.
            auto linked_op = nfs_call_symlink(origin, dir, entry.name, std::move(**target));
            auto linked = co_await std::move(linked_op);
            if (!linked)
                co_return std::unexpected(
                    remote_call_error(linked.error(), "nfs origin symlink {}: {}", shown(entry.name)));
        } else {
            // Everything that is neither a directory nor a link comes here. A FIFO, socket or
            // device is refused when opened, and that ends the whole upload rather than skipping
            // the entry.
            auto uploaded_op = upload_file(origin, local_dir, dir, entry.name, limiter);
            auto uploaded = co_await std::move(uploaded_op);
            if (!uploaded) co_return uploaded;
        }
    }
    co_return Result{};
}

}  // namespace

// dir is the handle of an origin directory that already exists; the contents of local_dir go into
// it, not the folder itself. depth lets a caller that is already below some top count those levels
// against the same limit.
boost::asio::awaitable<NfsOriginResult<void>> nfs_origin_upload_tree(
    NfsOrigin& origin, fsys::path local_dir, FileHandle dir, std::shared_ptr<bandwidth::BandwidthLimiter> limiter,
    int depth) {
    using Result = NfsOriginResult<void>;
    if (depth > kUploadMaxDepth) co_return std::unexpected(NfsOriginError::local("nfs origin: local tree too deep"));
    auto open_job = [local_dir] { return open_local_top_blocking(local_dir); };
    auto opened_op = rt::spawn_blocking(std::move(open_job));
    auto opened = co_await std::move(opened_op);
    if (!opened) co_return std::unexpected(local_join_error("read local dir: {}", opened.error()));
    if (!*opened)
        co_return std::unexpected(NfsOriginError::local(fmt::format("read local dir: {}", opened->error().text())));
    auto uploaded_op = upload_dir(origin, std::move(**opened), std::move(dir), std::move(limiter), depth);
    auto uploaded = co_await std::move(uploaded_op);
    if (!uploaded) co_return uploaded;
    co_return Result{};
}

// A missing folder is an empty result, not an error, so callers can tell "not there" from a failed
// lookup or read.
boost::asio::awaitable<NfsOriginResult<std::optional<std::string>>> nfs_origin_folder_revision(NfsOrigin& origin,
                                                                                               const FileHandle& dir,
                                                                                               std::string folder) {
    using Result = NfsOriginResult<std::optional<std::string>>;
    auto found_op = nfs_origin_lookup_dir(origin, dir, std::move(folder));
    auto found = co_await std::move(found_op);
    if (!found) co_return std::unexpected(NfsOriginError::remote(std::move(found.error())));
    if (!*found) co_return Result{std::nullopt};
    auto revision_op = nfs_origin_read_ref_revision(origin, (*found)->handle);
    auto revision = co_await std::move(revision_op);
    if (!revision) co_return std::unexpected(NfsOriginError::remote(std::move(revision.error())));
    co_return Result{std::move(*revision)};
}

}  // namespace corvane::cache::origin::nfs
