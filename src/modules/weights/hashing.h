// Hashing one weights file and reading the stamps that tell whether a file
// changed since it was verified.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "modules/weights/copy_error.h"

namespace corvane::weights {

inline constexpr std::size_t kHashBufferBytes = std::size_t{1} << 20;

struct FileStamp {
    std::uint64_t size = 0;
    // Modification time in nanoseconds since the epoch: 0 before it,
    // INT64_MAX when it does not fit.
    std::int64_t mtime_ns = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of a regular file from its size and modification time.
FileStamp file_stamp_of(std::uint64_t size, std::int64_t mtime_sec, std::int64_t mtime_nsec);

// Through links; none when unreadable or not a regular file.
// Blocking: file I/O.
std::optional<FileStamp> file_size_mtime_ns(const std::filesystem::path& path);
// The same for `relative` below the directory open at `dir_fd`, so a folder's
// files are read without walking the folder's own path again for each.
// Blocking: file I/O.
std::optional<FileStamp> file_size_mtime_ns_at(int dir_fd, const char* relative);

// Called with 0 before the open and before every read, then with each read's
// byte count; an error ends the hashing with it.
using HashProgress = std::function<std::expected<void, CopyError>(std::uint64_t bytes)>;

// Lower-case hex SHA-256 of the file, read through one 1 MiB buffer.
// Failures: step failures "open {path}" and "read {path}", or the callback's.
// Blocking: file I/O and hashing.
std::expected<std::string, CopyError> sha256_file_with_progress(const std::filesystem::path& path,
                                                                const HashProgress& progress);

}  // namespace corvane::weights
