/*
 * Listings run through one template that duplicates the caller's descriptor, rewinds it and passes
 * each entry to a callback, so the two public listing functions differ just in what they copy out.
 * The link readers treat a completely filled buffer as a possibly cut-off target: descriptor_path
 * then fails, while link_target_at grows the buffer and asks again.
 */
#include "fs/descriptor.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>

#include <fmt/format.h>

namespace corvane::fs {

namespace {

// Calls `take` with each entry of the directory open at `dir_fd` but "." and
// "..", from its first entry, leaving the caller's descriptor open.
template <class Take>
std::expected<void, IoError> for_each_entry(int dir_fd, Take take) {
    // fdopendir takes over the descriptor it is given: a duplicate leaves the
    // caller's own open.
    const int listing_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (listing_fd < 0) return std::unexpected(IoError::last_os_error());
    DIR* listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
        // Saved first, because close may overwrite errno.
        const IoError error = IoError::last_os_error();
        ::close(listing_fd);
        return std::unexpected(error);
    }
    // The duplicate shares the caller's offset, wherever an earlier listing
    // left it.
    ::rewinddir(listing);
    for (;;) {
        // readdir returns null both at the end and on failure. Clearing errno before each call
        // tells the two apart, whatever `take` did to it in between.
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) break;
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        take(*entry, name);
    }
    // Read before closedir, which can change errno.
    const int read_errno = errno;
    ::closedir(listing);
    if (read_errno != 0) return std::unexpected(IoError::from_errno(read_errno));
    return {};
}

}  // namespace

std::expected<std::vector<std::string>, IoError> directory_entry_names_at(int dir_fd) {
    std::vector<std::string> names;
    // The name is copied because it points into the stream's buffer, which the next readdir may
    // overwrite.
    auto listed = for_each_entry(dir_fd, [&](const dirent&, std::string_view name) { names.emplace_back(name); });
    if (!listed) return std::unexpected(listed.error());
    return names;
}

std::expected<std::vector<DirectoryEntry>, IoError> directory_entries_at(int dir_fd) {
    std::vector<DirectoryEntry> entries;
    auto listed = for_each_entry(dir_fd, [&](const dirent& entry, std::string_view name) {
        entries.push_back({std::string(name), entry.d_type, entry.d_ino});
    });
    if (!listed) return std::unexpected(listed.error());
    return entries;
}

std::expected<std::string, IoError> descriptor_path(int fd) {
    const std::string link = fmt::format("/proc/self/fd/{}", fd);
    std::string out(PATH_MAX, '\0');
    const ssize_t n = ::readlink(link.c_str(), out.data(), out.size());
    if (n < 0) return std::unexpected(IoError::last_os_error());
    // readlink cuts silently and adds no terminator, so a result as long as the buffer may be
    // incomplete.
    if (static_cast<std::size_t>(n) >= out.size()) return std::unexpected(IoError::from_errno(ENAMETOOLONG));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::expected<std::string, int> link_target_at(int dir_fd, const char* name) {
    std::string text(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(dir_fd, name, text.data(), text.size());
        if (n < 0) return std::unexpected(errno);
        // A 255-byte target fits the first buffer. At 256 bytes it may have been cut, so the
        // buffer doubles to 512 and the link is read again from its start.
        if (static_cast<std::size_t>(n) < text.size()) {
            text.resize(static_cast<std::size_t>(n));
            return text;
        }
        text.resize(text.size() * 2);
    }
}

}  // namespace corvane::fs
