/*
 * Turns file metadata into comparable stamps and file content into a SHA-256 hex string. Both
 * stamp readers end in file_stamp_of, so a stamp read by path and one read relative to a directory
 * descriptor compare equal for the same unchanged file. The hasher hands control to the caller's
 * callback around each read, which is how a caller counts bytes or stops the work.
 */
#include "modules/weights/hashing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/io_buffer.h"
#include "fs/fd.h"

namespace corvane::weights {

FileStamp file_stamp_of(std::uint64_t size, std::int64_t secs, std::int64_t nanos) {
    FileStamp stamp;
    stamp.size = size;
    std::int64_t total = 0;
    // Clamped rather than wrapped: secs = -1 gives 0, secs = 2 with nanos = 5 gives 2000000005,
    // and secs = 9300000000 overflows the multiplication and gives INT64_MAX.
    if (secs < 0)
        total = 0;
    else if (__builtin_mul_overflow(secs, std::int64_t{1'000'000'000}, &total) ||
             __builtin_add_overflow(total, nanos, &total))
        total = std::numeric_limits<std::int64_t>::max();
    stamp.mtime_ns = total;
    return stamp;
}

std::optional<FileStamp> file_size_mtime_ns_at(int dir_fd, const char* relative) {
    struct stat st {};
    if (::fstatat(dir_fd, relative, &st, 0) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return file_stamp_of(static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

std::optional<FileStamp> file_size_mtime_ns(const std::filesystem::path& path) {
    return file_size_mtime_ns_at(AT_FDCWD, path.c_str());
}

std::expected<std::string, CopyError> sha256_file_with_progress(const std::filesystem::path& path,
                                                                const HashProgress& progress) {
    if (auto go = progress(0); !go) return std::unexpected(std::move(go.error()));
    fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return std::unexpected(
            CopyError::step_failure(fmt::format("open {}", path.string()), IoError::last_os_error()));
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    IoBuffer buffer(kHashBufferBytes);
    Sha256 hash;
    for (;;) {
        if (auto go = progress(0); !go) return std::unexpected(std::move(go.error()));
        ssize_t n = 0;
        // A signal can interrupt the read before any byte arrives; EINTR is therefore retried, not
        // reported as a failure.
        do {
            n = ::read(fd.get(), buffer.data(), buffer.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0)
            return std::unexpected(
                CopyError::step_failure(fmt::format("read {}", path.string()), IoError::last_os_error()));
        if (n == 0) break;
        // A read may fill only part of the buffer; the bytes past n are left from earlier reads
        // and must stay out of the hash.
        hash.update(buffer.span().first(static_cast<std::size_t>(n)));
        if (auto go = progress(static_cast<std::uint64_t>(n)); !go) return std::unexpected(std::move(go.error()));
    }
    const auto digest = hash.finish();
    return hex_lower(digest);
}

}  // namespace corvane::weights
