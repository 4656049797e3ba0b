/*
 * Provides the blocking steps of a file copy: opening both ends, reading and writing at explicit
 * offsets, and copying one chunk with an optional hash. ChunkCopier first asks the kernel to copy
 * the range and falls back to reading and writing pieces itself. In the fallback a piece is hashed
 * inline or passed to HashPipeline, a ring of slots shared by the copying thread and one hashing
 * thread. The copier takes a slot, fills it and hands it over; the digest is complete only after
 * drain().
 */
#include "modules/cache/copy_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/io_buffer.h"
#include "rt/thread.h"

namespace corvane::cache {

std::span<std::byte> copy_buffer() {
    // One buffer per thread, reused by later calls, so the span must not be passed to another
    // thread or kept across another copy on this one.
    thread_local IoBuffer buffer(kCopyChunk);
    return buffer.span();
}

std::expected<OpenedSource, std::optional<IoError>> open_copy_source_blocking(const std::filesystem::path& path) {
    return open_copy_source_at_blocking(AT_FDCWD, path);
}

std::expected<OpenedSource, std::optional<IoError>> open_copy_source_at_blocking(int dir_fd,
                                                                                 const std::filesystem::path& name) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, so the type check below can
    // reject it. O_NOFOLLOW makes a symlink as the last component an error.
    int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::unexpected(IoError::last_os_error());
    OpenedSource source{fs::UniqueFd(fd)};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last_os_error());
    // An error without an IoError means the file opened but is not a regular one. The check uses
    // the descriptor, so it describes the very file that was opened.
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::nullopt);
    source.size = static_cast<std::uint64_t>(st.st_size);
    source.mode = st.st_mode & 07777;
    return source;
}

std::expected<fs::UniqueFd, IoError> open_copy_destination_blocking(const std::filesystem::path& path, bool truncate,
                                                                    mode_t mode) {
    return open_copy_destination_at_blocking(AT_FDCWD, path.c_str(), truncate, mode);
}

std::expected<fs::UniqueFd, IoError> open_copy_destination_at_blocking(int dir_fd, const char* name, bool truncate,
                                                                       mode_t mode) {
    struct stat st {};
    // A symlink, FIFO or other special entry is removed so that the open creates a regular file in
    // its place. A directory is left for openat to refuse. If the entry vanished in between, the
    // ENOENT is as good as a removal.
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        if (::unlinkat(dir_fd, name, 0) != 0 && errno != ENOENT) return std::unexpected(IoError::last_os_error());
    }
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
    // Without truncation, bytes already in the file stay, and writes at offsets replace only their
    // own ranges.
    if (truncate) flags |= O_TRUNC;
    int fd = ::openat(dir_fd, name, flags, mode);
    if (fd < 0) return std::unexpected(IoError::last_os_error());
    return fs::UniqueFd(fd);
}

void start_writeback_blocking(int fd, std::uint64_t offset, std::uint64_t length) {
    // Failure here (a file system without it, a full queue interrupted) only
    // means the data waits for the flush, as it would without this call; the
    // errno is not the copy's.
    const int saved = errno;
    (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
    errno = saved;
}

std::expected<std::size_t, IoError> read_at_blocking(int fd, std::span<std::byte> buffer, std::uint64_t offset) {
    for (;;) {
        ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        // May be fewer bytes than asked for; 0 means the end of the file for a non-empty buffer.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(IoError::last_os_error());
    }
}

std::expected<void, IoError> write_all_at_blocking(int fd, std::span<const std::byte> data, std::uint64_t offset) {
    while (!data.empty()) {
        ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last_os_error());
        }
        // Without progress the loop would never end, so a zero-byte write is reported as EIO.
        if (n == 0) return std::unexpected(IoError::from_errno(EIO));
        // A short write continues where it stopped: 3 of 8 bytes written at offset 100 leave 5 for
        // offset 103.
        data = data.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

// The thread may enter run() before this constructor returns, so thread_ must be declared after
// the members it uses.
HashPipeline::HashPipeline(Sha256& hash)
    : hash_(hash), buffer_(kSlots * kCopyPiece), thread_(rt::spawn_named_thread("copy-hash", [this] { run(); })) {}

HashPipeline::~HashPipeline() {
    {
        std::lock_guard lock(mutex_);
        // Stopping does not wait for queued pieces; without an earlier drain() they are missing
        // from the digest.
        stop_ = true;
    }
    work_.notify_one();
    // The jthread joins as it is destroyed, before the buffer goes.
}

// Each side wakes the other only when it sleeps, so a pipeline whose hasher
// keeps up costs no futex call per piece.
std::span<std::byte> HashPipeline::next_slot() {
    std::unique_lock lock(mutex_);
    // Both counters only grow, and their difference is the number of pieces not yet hashed. With 4
    // slots, 6 queued and 2 hashed the ring is full; once the third is hashed, piece 6 goes into
    // slot 2.
    if (queued_ - hashed_ >= kSlots) {
        copier_waiting_ = true;
        room_.wait(lock, [&] { return queued_ - hashed_ < kSlots; });
        copier_waiting_ = false;
    }
    // The slot is claimed only by hand_over(), so a read that finds the end can simply drop it.
    return buffer_.span().subspan((queued_ % kSlots) * kCopyPiece, kCopyPiece);
}

void HashPipeline::hand_over(std::size_t bytes) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        lengths_[queued_ % kSlots] = bytes;
        ++queued_;
        wake = hasher_waiting_;
    }
    if (wake) work_.notify_one();
}

void HashPipeline::drain() {
    std::unique_lock lock(mutex_);
    if (hashed_ == queued_) return;
    copier_waiting_ = true;
    room_.wait(lock, [&] { return hashed_ == queued_; });
    copier_waiting_ = false;
}

void HashPipeline::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!stop_ && hashed_ == queued_) {
            hasher_waiting_ = true;
            work_.wait(lock, [&] { return stop_ || hashed_ < queued_; });
            hasher_waiting_ = false;
        }
        // Tested before the queue, so a stop also ends the thread while pieces remain.
        if (stop_) return;
        const std::size_t slot = hashed_ % kSlots;
        const std::size_t bytes = lengths_[slot];
        // The copying thread touches this slot again only after hashed_ moves
        // past it, so it is read here without the lock.
        lock.unlock();
        hash_.update(buffer_.span().subspan(slot * kCopyPiece, bytes));
        lock.lock();
        ++hashed_;
        // The same condition serves next_slot() and drain(); a sleeper whose own condition is not
        // met yet goes back to sleep.
        if (copier_waiting_) room_.notify_one();
    }
}

// May return less than the requested length, so the caller has to continue from the new offset; 0
// for a non-zero length means the end of the source.
std::expected<std::size_t, ChunkError> ChunkCopier::copy_blocking(std::uint64_t offset, std::size_t length) {
    // The kernel copy bypasses the hash, so this path must be off when a digest is wanted.
    if (use_range_) {
        auto in = static_cast<loff_t>(offset);
        auto out = static_cast<loff_t>(offset);
        ssize_t n;
        do {
            n = ::copy_file_range(src_, &in, dst_, &out, length, 0);
        } while (n < 0 && errno == EINTR);
        // Some file systems report 0 before the end; the buffered path below
        // tells a real end from that. Any failure falls back the same way,
        // and the buffered path names which side failed.
        if (n > 0) return static_cast<std::size_t>(n);
        // Stays off for later chunks too, so an unsupported call is not retried each time.
        use_range_ = false;
    }
    auto buffer = copy_buffer();
    std::size_t moved = 0;
    while (moved < length) {
        const std::size_t size = std::min(length - moved, kCopyPiece);
        if (pipeline_ != nullptr) {
            auto slot = pipeline_->next_slot().first(size);
            auto got = read_at_blocking(src_, slot, offset + moved);
            // The flag names the failing side: true for the source, false for the destination.
            if (!got) return std::unexpected(ChunkError{true, got.error()});
            if (*got == 0) break;
            auto wrote = write_all_at_blocking(dst_, slot.first(*got), offset + moved);
            if (!wrote) return std::unexpected(ChunkError{false, wrote.error()});
            // Handed over only after the write succeeded, and with the length actually read, so
            // the digest covers just the bytes that were written.
            pipeline_->hand_over(*got);
            moved += *got;
            continue;
        }
        auto piece = buffer.first(size);
        auto got = read_at_blocking(src_, piece, offset + moved);
        if (!got) return std::unexpected(ChunkError{true, got.error()});
        if (*got == 0) break;
        auto wrote = write_all_at_blocking(dst_, piece.first(*got), offset + moved);
        if (!wrote) return std::unexpected(ChunkError{false, wrote.error()});
        if (hash_ != nullptr) hash_->update(piece.first(*got));
        moved += *got;
    }
    return moved;
}

}  // namespace corvane::cache
