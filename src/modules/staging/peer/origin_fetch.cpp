/*
 * Copies one model file from a shared origin, either a mounted directory or an NFS export, into a
 * partial file that a later attempt can extend. Both routes first check that the origin's file is
 * regular and has the planned size, then settle where the copy starts, then move the missing
 * bytes. File system calls run on the blocking pool, while pacing, progress and cancellation stay
 * in the coroutines. The length of the partial is the only record of how far a copy got, so bytes
 * are written in order except by the striped NFS reader, which handles the destination itself.
 * Digests are not checked here.
 */
#include "modules/staging/peer/origin_fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/io_buffer.h"
#include "base/io_error.h"
#include "fs/fd.h"
#include "modules/cache/hub.h"
#include "modules/cache/origin/nfs/origin.h"
#include "modules/cache/origin/nfs/striped_read.h"
#include "modules/cache/origin/nfs/walks.h"
#include "modules/staging/chunked_plan.h"
#include "rt/blocking.h"
#include "rt/select.h"

namespace corvane::staging {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
namespace onfs = cache::origin::nfs;

using Attempt = std::expected<void, StagingTransferError>;
using SharedFd = std::shared_ptr<fs::UniqueFd>;

// The pool functions report plain text; these two turn it into the transfer error, the second
// putting the failed step in front of the cause.
StagingTransferError origin_error(std::string text) { return StagingTransferError::origin(std::move(text)); }
StagingTransferError origin_error(std::string_view step, std::string_view cause) {
    return origin_error(fmt::format("{}: {}", step, cause));
}

std::string errno_text(int code) { return IoError::from_errno(code).text(); }

// The components of a relative path, as the plan wrote them.
std::vector<std::string> components_of(std::string_view rel_path) {
    // "a/b" gives "a" and "b". Nothing is dropped or normalized: "a//b" has an empty component in
    // the middle, and an empty path gives one empty component.
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = rel_path.find('/', start);
        out.emplace_back(rel_path.substr(start, slash == std::string_view::npos ? rel_path.npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

// Runs `job` on the blocking pool; a job that did not complete is a failure
// of `step`.
template <class T, class F>
asio::awaitable<std::expected<T, StagingTransferError>> on_pool(F job, std::string_view step) {
    // Failures come in two layers. When the pool job did not complete, the error gets `step` as a
    // prefix; when the job ran and returned an error, its text already names the step and is
    // passed on unchanged. Jobs capture their data by value or shared pointer, because one that
    // has started may outlive the coroutine awaiting it.
    auto joined_op = rt::spawn_blocking(std::move(job));
    auto joined = co_await std::move(joined_op);
    if (!joined) co_return std::unexpected(origin_error(step, joined.error().message));
    if (!*joined) co_return std::unexpected(origin_error(std::move(joined->error())));
    if constexpr (std::is_void_v<T>)
        co_return std::expected<void, StagingTransferError>{};
    else
        co_return std::move(**joined);
}

// --- the destination ---------------------------------------------------------

struct Start {
    // Where the copy begins.
    std::uint64_t length = 0;
    // What was there was discarded; its progress is withdrawn.
    bool discarded = false;
};

// Decides where the copy starts (see the header), discarding what cannot be
// extended. Blocking.
std::expected<Start, std::string> prepare_destination_blocking(const stdfs::path& destination, std::uint64_t size) {
    // For a planned size of 100, a plain partial of 40 bytes starts the copy at 40, one of 100
    // leaves nothing to copy, and one of 130 is deleted and starts at 0. On success the length is
    // therefore never above `size`, which the callers rely on when they subtract.
    Start start;
    struct stat st {};
    // lstat does not follow links, so a missing file, a link or a directory counts as length 0. A
    // link is then refused by O_NOFOLLOW when the file is opened.
    if (::lstat(destination.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        start.length = static_cast<std::uint64_t>(st.st_size);
    // Resuming at the file's length takes every byte below it as written. A partial with a sidecar
    // is not read that way, so it is reset whatever its length.
    if (sidecar_file_present(destination)) {
        if (auto reset = reset_partial_file(destination); !reset) return std::unexpected(std::move(reset.error()));
        start = Start{0, true};
    } else if (start.length > size) {
        // ENOENT is fine: the file is gone already, which is the state wanted here.
        if (::unlink(destination.c_str()) != 0 && errno != ENOENT)
            return std::unexpected(fmt::format("reset oversized partial: {}", errno_text(errno)));
        start = Start{0, true};
    }
    // The callers return as soon as the start equals the planned size, so for an empty file they
    // never reach the open that would create it.
    if (size == 0) {
        // Nothing to copy, but the verification reads the file.
        fs::UniqueFd fd(::open(destination.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd.valid()) return std::unexpected(fmt::format("open partial file: {}", errno_text(errno)));
    }
    return start;
}

// Opened for positioned writes; created when missing, emptied when the copy
// starts from 0.
std::expected<SharedFd, std::string> open_partial_blocking(const stdfs::path& destination, std::uint64_t length) {
    // A resumed copy must not truncate, or the bytes below `length` would be lost and read as
    // zeros after the first write at that offset.
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (length == 0 ? O_TRUNC : 0);
    auto fd = std::make_shared<fs::UniqueFd>(::open(destination.c_str(), flags, 0666));
    if (!fd->valid()) return std::unexpected(fmt::format("open partial file: {}", errno_text(errno)));
    return fd;
}

std::expected<void, std::string> write_at_blocking(int fd, const std::byte* data, std::size_t size,
                                                   std::uint64_t offset) {
    // pwrite may take less than it was given. If 4 of 10 bytes at offset 100 are written, the next
    // pass writes the other 6 at 104.
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(fmt::format("write partial file: {}", errno_text(errno)));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

// Closes the partial, reporting what the close reports, and measures it.
std::expected<std::uint64_t, std::string> flush_partial_blocking(fs::UniqueFd& fd, const stdfs::path& destination) {
    // release() gives up ownership before the close, so the descriptor is not closed a second time
    // by its destructor, even when the close reports an error. The descriptor is invalid
    // afterwards, so this must be the last step of a copy.
    if (::close(fd.release()) != 0) return std::unexpected(fmt::format("flush partial file: {}", errno_text(errno)));
    struct stat st {};
    // A file that cannot be measured counts as empty, which a caller comparing sizes sees as a
    // copy that fell short.
    if (::lstat(destination.c_str(), &st) != 0) return std::uint64_t{0};
    return static_cast<std::uint64_t>(st.st_size);
}

asio::awaitable<std::expected<Start, StagingTransferError>> prepare_destination(const OriginFileFetch& fetch) {
    auto job = [path = fetch.destination, size = fetch.size_bytes] { return prepare_destination_blocking(path, size); };
    auto prepared_op = on_pool<Start>(std::move(job), "reset partial file");
    auto prepared = co_await std::move(prepared_op);
    // Bytes reported as resumed no longer exist once the partial is discarded; without this the
    // progress would count them again as they are copied.
    if (prepared && prepared->discarded) fetch.sink->set_resumed(0);
    co_return prepared;
}

asio::awaitable<void> pace(const OriginFileFetch& fetch, std::uint64_t bytes) {
    // Without a limiter the copy runs unpaced. The copy loops call this between reading and
    // writing a block, so the wait holds back the next read too.
    if (!fetch.limiter) co_return;
    auto paced_op = bandwidth::bandwidth_limiter_acquire(*fetch.limiter, bytes);
    co_await std::move(paced_op);
}

// --- mounted path ------------------------------------------------------------

struct MountedFiles {
    fs::UniqueFd origin;
    SharedFd partial;
};

// Blocking.
std::expected<void, std::string> check_origin_file_blocking(const stdfs::path& path, std::uint64_t size) {
    // The hub layout links snapshot entries to blobs: follow them.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(fmt::format("read origin file: {}", errno_text(errno)));
    // A size that differs from the plan is refused before the destination is touched, so a partial
    // started from another source is kept.
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size)
        return std::unexpected(std::string(kOriginSizeDiffers));
    return {};
}

// Blocking.
// Reads go by offset, so no seek is needed.
std::expected<std::shared_ptr<MountedFiles>, std::string> open_mounted_blocking(const stdfs::path& origin,
                                                                                const stdfs::path& destination,
                                                                                std::uint64_t length) {
    auto files = std::make_shared<MountedFiles>();
    // The origin is opened first: if that fails, the partial has been neither created nor
    // truncated. O_NOFOLLOW is left out because the snapshot entry may be a link.
    files->origin.reset(::open(origin.c_str(), O_RDONLY | O_CLOEXEC));
    if (!files->origin.valid()) return std::unexpected(fmt::format("open origin file: {}", errno_text(errno)));
    auto partial = open_partial_blocking(destination, length);
    if (!partial) return std::unexpected(std::move(partial.error()));
    files->partial = std::move(*partial);
    return files;
}

// One read of at most `count` bytes at `offset`; 0 at the end. Blocking.
std::expected<std::size_t, std::string> read_origin_blocking(int fd, std::byte* into, std::size_t count,
                                                             std::uint64_t offset) {
    // Loops only over interrupted calls. A short read is returned as it is, and the caller asks
    // again from the new offset.
    for (;;) {
        const ssize_t n = ::pread(fd, into, count, static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(fmt::format("read origin file: {}", errno_text(errno)));
    }
}

// Copies strictly one block at a time: read, pace, write, then progress. `fetch` is a reference
// into the frame of fetch_from_origin, so the jobs take copies of what they need from it.
asio::awaitable<Attempt> copy_mounted(const OriginFileFetch& fetch, const manifest::PathOrigin& origin) {
    const stdfs::path source = stdfs::path(origin.host_path) / "hub" / cache::hf_repo_folder_name(fetch.hf_repo) /
                               "snapshots" / fetch.revision / fetch.rel_path;
    auto check_job = [source, size = fetch.size_bytes] { return check_origin_file_blocking(source, size); };
    auto check_op = on_pool<void>(std::move(check_job), "read origin file");
    if (auto checked = co_await std::move(check_op); !checked) co_return checked;

    auto prepared_op = prepare_destination(fetch);
    auto prepared = co_await std::move(prepared_op);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    std::uint64_t offset = prepared->length;
    // Covers a partial that was already complete as well as an empty planned file, which the
    // preparation has just created.
    if (offset == fetch.size_bytes) co_return Attempt{};

    auto open_job = [source, path = fetch.destination, offset] { return open_mounted_blocking(source, path, offset); };
    auto open_op = on_pool<std::shared_ptr<MountedFiles>>(std::move(open_job), "open origin file");
    auto opened = co_await std::move(open_op);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    const std::shared_ptr<MountedFiles> files = std::move(*opened);

    // One buffer for the whole copy; the jobs hold it, so a job that
    // outlives a dropped copy still reads and writes valid memory.
    auto buffer = std::make_shared<IoBuffer>(kOriginCopyBufferSize);
    while (offset < fetch.size_bytes) {
        if (fetch.sink->is_cancelled()) co_return std::unexpected(StagingTransferError::cancelled());
        // Limited to what the plan still lacks, so the copy cannot grow past the planned size even
        // if the origin's file has grown since the check.
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer->size(), fetch.size_bytes - offset));
        auto read_job = [files, buffer, want, offset] {
            return read_origin_blocking(files->origin.get(), buffer->data(), want, offset);
        };
        auto read_op = on_pool<std::size_t>(std::move(read_job), "read origin file");
        auto read = co_await std::move(read_op);
        if (!read) co_return std::unexpected(std::move(read.error()));
        const std::size_t got = *read;
        // The origin's file became shorter after the check. The loop ends without an error here;
        // the size comparison after the flush reports it. With 100 bytes planned and the end at
        // 60, the partial measures 60 and the copy fails, leaving those 60 bytes in place.
        if (got == 0) break;
        auto paced_op = pace(fetch, got);
        co_await std::move(paced_op);
        auto write_job = [files, buffer, got, offset] {
            return write_at_blocking(files->partial->get(), buffer->data(), got, offset);
        };
        auto write_op = on_pool<void>(std::move(write_job), "write partial file");
        if (auto written = co_await std::move(write_op); !written) co_return written;
        // Advanced only after the write succeeded, so progress never counts bytes that were read
        // but not stored. `got` may be less than `want`.
        offset += got;
        fetch.sink->add_bytes(got);
    }
    auto flush_job = [files, path = fetch.destination] { return flush_partial_blocking(*files->partial, path); };
    auto flush_op = on_pool<std::uint64_t>(std::move(flush_job), "flush partial file");
    auto flushed = co_await std::move(flush_op);
    if (!flushed) co_return std::unexpected(std::move(flushed.error()));
    if (*flushed != fetch.size_bytes) co_return std::unexpected(origin_error(std::string(onfs::kOriginFileEnded)));
    co_return Attempt{};
}

// --- NFS -----------------------------------------------------------------------

using Lookup = std::expected<std::optional<onfs::LookupResult>, std::string>;

// The origin file's handle, its attributes checked against the plan. The hub
// layout stores snapshot entries as links into blobs/, so links are followed,
// but only relative ones that stay inside the repository directory.
asio::awaitable<std::expected<onfs::FileHandle, StagingTransferError>> find_nfs_file(onfs::NfsOrigin& origin,
                                                                                     const OriginFileFetch& fetch) {
    const std::string folder = cache::hf_repo_folder_name(fetch.hf_repo);
    const std::string not_found = fmt::format("nfs origin: file {} not found", fetch.rel_path);
    auto hub_op = onfs::nfs_origin_lookup_dir(origin, origin.root_handle(), "hub");
    Lookup hub = co_await std::move(hub_op);
    // Each lookup has two ways to fail: an error means the lookup itself failed, an empty optional
    // means the name is not there. They are reported with different texts.
    if (!hub) co_return std::unexpected(origin_error(std::move(hub.error())));
    if (!*hub) co_return std::unexpected(origin_error(std::string(kNfsHubVanished)));
    auto repo_op = onfs::nfs_origin_lookup_dir(origin, (*hub)->handle, folder);
    Lookup repo = co_await std::move(repo_op);
    if (!repo) co_return std::unexpected(origin_error(std::move(repo.error())));
    if (!*repo) co_return std::unexpected(origin_error(fmt::format("nfs origin: repo {} vanished", folder)));

    // The plan's path is canonical (no "." or ".."), so the walk below only
    // moves up where a link's target says so, and never above the repository.
    std::vector<std::string> path{"snapshots", fetch.revision};
    for (auto& component : components_of(fetch.rel_path)) path.push_back(std::move(component));
    // The stack starts at the repository's handle, not at the export's root, which makes the
    // repository the top of the walk.
    onfs::DirectoryStack stack{std::move((*repo)->handle)};
    auto resolved_op = onfs::nfs_origin_resolve_symlink(origin, std::move(stack), std::move(path), 0);
    auto resolved = co_await std::move(resolved_op);
    if (!resolved) co_return std::unexpected(origin_error(std::move(resolved.error())));
    if (!*resolved) co_return std::unexpected(origin_error(not_found));
    const onfs::ResolvedObject& at = **resolved;
    // Checked on the object at the end of the links, since the link's own kind and size say
    // nothing about the content.
    if (at.attributes.kind != onfs::kKindRegular || at.attributes.size != fetch.size_bytes)
        co_return std::unexpected(origin_error(std::string(kOriginSizeDiffers)));
    co_return at.handle;
}

asio::awaitable<Attempt> read_striped(const OriginFileFetch& fetch, const manifest::NfsOrigin& settings,
                                      const onfs::FileHandle& file, std::uint64_t start) {
    // The callback holds its own reference to the sink. The limiter is handed to the reader as
    // well, so pace() is not used on this route.
    auto sink = fetch.sink;
    auto progress = [sink](std::uint64_t bytes) { sink->add_bytes(bytes); };
    auto read_op = onfs::nfs_striped_read_file(settings, file, start, fetch.size_bytes, fetch.destination,
                                               fetch.rel_path, fetch.limiter, std::move(progress), {});
    // Without an operation there is nothing to race against, so the read is simply awaited to its
    // end.
    if (!fetch.operation) {
        auto read = co_await std::move(read_op);
        if (!read) co_return std::unexpected(origin_error(std::move(read.error())));
        co_return Attempt{};
    }
    // The striped reader knows nothing of the stage: its cancellation stops
    // the reader at its current await.
    auto cancelled_op = stage_operation_cancelled(*fetch.operation);
    auto raced_op = rt::race_biased(std::move(read_op), std::move(cancelled_op));
    auto raced = co_await std::move(raced_op);
    // Index 1 is the cancellation, index 0 the read. The other routes instead ask the sink between
    // blocks.
    if (raced.index() == 1) co_return std::unexpected(StagingTransferError::cancelled());
    auto& read = std::get<0>(raced);
    if (!read) co_return std::unexpected(origin_error(std::move(read.error())));
    co_return Attempt{};
}

// Reads over the connection the caller already holds, one request at a time, and writes each block
// before asking for the next. It is meant for `offset` below the planned size, as copy_over makes
// sure.
asio::awaitable<Attempt> read_sequential(const OriginFileFetch& fetch, onfs::NfsOrigin& origin,
                                         const onfs::FileHandle& file, std::uint64_t offset) {
    auto open_job = [path = fetch.destination, offset] { return open_partial_blocking(path, offset); };
    auto open_op = on_pool<SharedFd>(std::move(open_job), "open partial file");
    auto opened = co_await std::move(open_op);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    const SharedFd partial = std::move(*opened);
    while (offset < fetch.size_bytes) {
        if (fetch.sink->is_cancelled()) co_return std::unexpected(StagingTransferError::cancelled());
        // With a read size of 1000 and 2500 bytes planned, a copy from 0 asks for 1000, 1000 and
        // 500.
        const std::uint64_t count = std::min<std::uint64_t>(origin.read_size(), fetch.size_bytes - offset);
        auto read_op = onfs::nfs_origin_read_range(origin, file, offset, count);
        auto bytes = co_await std::move(read_op);
        if (!bytes) co_return std::unexpected(origin_error(std::move(bytes.error())));
        auto paced_op = pace(fetch, count);
        co_await std::move(paced_op);
        // The job takes over the block's bytes, so they live until the write ends even if this
        // coroutine is dropped meanwhile. The mounted copy shares one buffer instead.
        auto write_job = [partial, offset, data = std::move(*bytes)] {
            return write_at_blocking(partial->get(), reinterpret_cast<const std::byte*>(data.data()), data.size(),
                                     offset);
        };
        auto write_op = on_pool<void>(std::move(write_job), "write partial file");
        if (auto written = co_await std::move(write_op); !written) co_return written;
        offset += count;
        fetch.sink->add_bytes(count);
    }
    // Closing explicitly on the pool lets an error that only shows up at close fail the copy
    // instead of being lost in a destructor.
    auto flush_job = [partial, path = fetch.destination] { return flush_partial_blocking(*partial, path); };
    auto flush_op = on_pool<std::uint64_t>(std::move(flush_job), "flush partial file");
    auto flushed = co_await std::move(flush_op);
    if (!flushed) co_return std::unexpected(std::move(flushed.error()));
    co_return Attempt{};
}

asio::awaitable<Attempt> copy_over(onfs::NfsOrigin& origin, const OriginFileFetch& fetch,
                                   const manifest::NfsOrigin& settings) {
    // The file is looked up before the destination is prepared, so a missing or differing origin
    // file leaves an existing partial alone.
    auto found_op = find_nfs_file(origin, fetch);
    auto found = co_await std::move(found_op);
    if (!found) co_return std::unexpected(std::move(found.error()));
    auto prepared_op = prepare_destination(fetch);
    auto prepared = co_await std::move(prepared_op);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    const std::uint64_t start = prepared->length;
    if (start == fetch.size_bytes) co_return Attempt{};
    // The threshold applies to the bytes still missing, not to the file's size: a large file with
    // only a short tail left is read sequentially. Exactly the threshold is striped. The striped
    // reader gets the settings rather than this connection.
    if (fetch.size_bytes - start >= kOriginStripedThreshold) {
        auto striped_op = read_striped(fetch, settings, *found, start);
        co_return co_await std::move(striped_op);
    }
    auto sequential_op = read_sequential(fetch, origin, *found, start);
    co_return co_await std::move(sequential_op);
}

asio::awaitable<Attempt> copy_nfs(const OriginFileFetch& fetch, const manifest::NfsOrigin& settings) {
    auto connected_op = onfs::nfs_origin_connect(settings);
    auto connected = co_await std::move(connected_op);
    if (!connected) co_return std::unexpected(origin_error(std::move(connected.error())));
    onfs::NfsOrigin origin = std::move(*connected);
    auto copy_op = copy_over(origin, fetch, settings);
    // The outcome is kept rather than returned at once, so the connection is closed after a failed
    // copy too. copy_over only borrows `origin`, so it must have ended before the close takes it.
    Attempt copied = co_await std::move(copy_op);
    auto close_op = onfs::nfs_origin_close(std::move(origin));
    co_await std::move(close_op);
    co_return copied;
}

}  // namespace

// Takes the request by value: it lives in this coroutine's frame, and the helpers below hold
// references to it for as long as they run. An origin that is not a mounted path is taken to be
// NFS.
asio::awaitable<std::expected<void, StagingTransferError>> fetch_from_origin(OriginFileFetch fetch) {
    if (const auto* path = std::get_if<manifest::PathOrigin>(&fetch.origin)) {
        auto copy_op = copy_mounted(fetch, *path);
        co_return co_await std::move(copy_op);
    }
    auto copy_op = copy_nfs(fetch, std::get<manifest::NfsOrigin>(fetch.origin));
    co_return co_await std::move(copy_op);
}

}  // namespace corvane::staging
