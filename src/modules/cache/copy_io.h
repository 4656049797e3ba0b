// Byte-moving pieces shared by the cache's copy routines: opening a copy
// source that cannot block, opening a destination that cannot be redirected
// through a planted link, and moving one chunk at explicit offsets.
//
// Everything here but copy_buffer does file I/O.
#pragma once

#include <sys/types.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "base/digest.h"
#include "base/io_buffer.h"
#include "base/io_error.h"
#include "fs/fd.h"

namespace corvane::cache {

inline constexpr std::size_t kCopyChunk = 1 << 20;
// Within a chunk, bytes move through the buffer in pieces that stay in the
// core's own cache while they are written and hashed; whole 1 MiB passes would
// go through the shared cache each time.
inline constexpr std::size_t kCopyPiece = 128 << 10;

// One 1 MiB buffer per thread, reused by every copy that runs on it.
std::span<std::byte> copy_buffer();

struct OpenedSource {
    fs::UniqueFd fd;
    std::uint64_t size = 0;
    mode_t mode = 0;
};

// Opens with O_NONBLOCK|O_NOFOLLOW, so a FIFO or device node never blocks the
// open, and refuses anything that fstat does not show as a regular file: the
// error is the system error, or none for an entry that is not a regular file.
std::expected<OpenedSource, std::optional<IoError>> open_copy_source_blocking(const std::filesystem::path& path);
// The same for the entry `name` of the directory open as `dir_fd`, so a
// directory on the way that was swapped for a link is never passed through.
std::expected<OpenedSource, std::optional<IoError>> open_copy_source_at_blocking(int dir_fd,
                                                                                 const std::filesystem::path& name);

// Removes a link (or other non-directory, non-regular entry) found at `path`,
// then opens it for writing with O_NOFOLLOW, creating it with `mode` before the
// umask; a link planted between the two steps makes the open fail (ELOOP)
// instead of writing through it.
std::expected<fs::UniqueFd, IoError> open_copy_destination_blocking(const std::filesystem::path& path, bool truncate,
                                                                    mode_t mode = 0666);
// The same for the entry `name` of the directory open as `dir_fd`.
std::expected<fs::UniqueFd, IoError> open_copy_destination_at_blocking(int dir_fd, const char* name, bool truncate,
                                                                       mode_t mode = 0666);

// Starts writing back the bytes just written at [offset, offset + length) of
// `fd` without waiting for them, so the flush that makes the copy durable
// later finds its data already on the way to the disk instead of writing it
// all then. Only a hint: it neither waits nor reports, and a write-back error
// stays for that flush to report.
void start_writeback_blocking(int fd, std::uint64_t offset, std::uint64_t length);

// Hashes, on a thread of its own, the pieces the copying thread has just
// written, so hashing overlaps the reads and writes instead of adding to
// them. The copying thread fills a slot (next_slot), writes it out and hands
// it over; the hash sees the slots in the order they were handed over, which
// is the file's order. Dropping the pipeline stops and joins its thread, even
// with slots still queued.
class HashPipeline {
public:
    static constexpr std::size_t kSlots = 8;

    // Throws std::system_error when the thread cannot start, std::bad_alloc
    // without memory for the slots.
    explicit HashPipeline(Sha256& hash);
    ~HashPipeline();
    HashPipeline(const HashPipeline&) = delete;
    HashPipeline& operator=(const HashPipeline&) = delete;

    // A free slot of kCopyPiece bytes; waits while every slot is queued.
    std::span<std::byte> next_slot();
    // The slot from next_slot holds `bytes` to hash.
    void hand_over(std::size_t bytes);
    // Returns once every slot handed over is hashed.
    void drain();

private:
    void run();

    Sha256& hash_;
    IoBuffer buffer_;
    std::array<std::size_t, kSlots> lengths_{};
    std::mutex mutex_;
    std::condition_variable work_;  // the hasher waits here for a slot
    std::condition_variable room_;  // the copier waits here for a free slot or the end
    std::uint64_t queued_ = 0;      // slots handed over, ever
    std::uint64_t hashed_ = 0;      // slots hashed, ever
    bool hasher_waiting_ = false;
    bool copier_waiting_ = false;
    bool stop_ = false;
    std::jthread thread_;
};

struct ChunkError {
    bool reading;  // the read side failed, else the write side
    IoError error;
};

// Copies up to `length` bytes from `offset` of `src` to the same offset of
// `dst`, by copy_file_range when the file systems allow it and nothing is
// hashed, else through the thread's buffer, feeding `hash` when given.
// With `pipeline`, the bytes go through its slots and it hashes them.
// Returns the bytes moved, fewer only at the source's end; 0 means it ended.
class ChunkCopier {
public:
    ChunkCopier(int src, int dst, Sha256* hash = nullptr, HashPipeline* pipeline = nullptr)
        : src_(src), dst_(dst), hash_(hash), pipeline_(pipeline), use_range_(!hash && !pipeline) {}
    std::expected<std::size_t, ChunkError> copy_blocking(std::uint64_t offset, std::size_t length);

private:
    int src_;
    int dst_;
    Sha256* hash_;
    HashPipeline* pipeline_;
    bool use_range_;
};

// pread once, retrying interruptions; 0 at the end of the file.
std::expected<std::size_t, IoError> read_at_blocking(int fd, std::span<std::byte> buffer, std::uint64_t offset);
// pwrite until everything is written, retrying short writes and interruptions.
std::expected<void, IoError> write_all_at_blocking(int fd, std::span<const std::byte> data, std::uint64_t offset);

}  // namespace corvane::cache
