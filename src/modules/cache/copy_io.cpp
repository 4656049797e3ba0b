#include "modules/cache/copy_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace corvane::cache {

std::span<std::byte> copy_buffer() {
    thread_local std::unique_ptr<std::byte[]> buffer(new std::byte[kCopyChunk]);
    return {buffer.get(), kCopyChunk};
}

std::expected<OpenedSource, std::optional<IoError>> open_copy_source_blocking(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::unexpected(IoError::last_os_error());
    OpenedSource source{fs::UniqueFd(fd)};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last_os_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::nullopt);
    source.size = static_cast<std::uint64_t>(st.st_size);
    source.mode = st.st_mode & 07777;
    return source;
}

std::expected<fs::UniqueFd, IoError> open_copy_destination_blocking(const std::filesystem::path& path, bool truncate,
                                                                    mode_t mode) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(IoError::last_os_error());
    }
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
    if (truncate) flags |= O_TRUNC;
    int fd = ::open(path.c_str(), flags, mode);
    if (fd < 0) return std::unexpected(IoError::last_os_error());
    return fs::UniqueFd(fd);
}

std::expected<std::size_t, IoError> read_at_blocking(int fd, std::span<std::byte> buffer, std::uint64_t offset) {
    for (;;) {
        ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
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
        if (n == 0) return std::unexpected(IoError::from_errno(EIO));
        data = data.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

std::expected<std::size_t, ChunkError> ChunkCopier::copy_blocking(std::uint64_t offset, std::size_t length) {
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
        use_range_ = false;
    }
    auto buffer = copy_buffer();
    std::size_t moved = 0;
    while (moved < length) {
        auto piece = buffer.subspan(0, std::min(length - moved, kCopyPiece));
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
