#include "fs/descriptor.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>

#include <fmt/format.h>

namespace corvane::fs {

std::expected<std::vector<std::string>, IoError> directory_entry_names_at(int dir_fd) {
    // fdopendir takes over the descriptor it is given: a duplicate leaves the
    // caller's own open.
    const int listing_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (listing_fd < 0) return std::unexpected(IoError::last_os_error());
    DIR* listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
        const IoError error = IoError::last_os_error();
        ::close(listing_fd);
        return std::unexpected(error);
    }
    // The duplicate shares the caller's offset, wherever an earlier listing
    // left it.
    ::rewinddir(listing);
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) break;
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    const int read_errno = errno;
    ::closedir(listing);
    if (read_errno != 0) return std::unexpected(IoError::from_errno(read_errno));
    return names;
}

std::expected<std::string, IoError> descriptor_path(int fd) {
    const std::string link = fmt::format("/proc/self/fd/{}", fd);
    std::string out(PATH_MAX, '\0');
    const ssize_t n = ::readlink(link.c_str(), out.data(), out.size());
    if (n < 0) return std::unexpected(IoError::last_os_error());
    if (static_cast<std::size_t>(n) >= out.size()) return std::unexpected(IoError::from_errno(ENAMETOOLONG));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace corvane::fs
