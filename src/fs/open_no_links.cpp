#include "fs/open_no_links.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "fs/fd.h"

namespace corvane::fs {

namespace {

// Set once openat2 has been refused, so the process walks by component from
// then on instead of asking the kernel again for every open.
std::atomic<bool> g_openat2_refused{false};

bool absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

}  // namespace

int openat_retrying(int dir_fd, const char* name, int flags) {
    int fd;
    do {
        fd = ::openat(dir_fd, name, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int open_no_links(const std::string& path, int flags) {
    if (!absolute(path)) {
        errno = EINVAL;
        return -1;
    }
    if (!g_openat2_refused.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags);
        how.resolve = RESOLVE_NO_SYMLINKS;
        long fd;
        do {
            fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno != ENOSYS && errno != EPERM && errno != E2BIG) return -1;
        g_openat2_refused.store(true, std::memory_order_relaxed);
    }
    return open_no_links_by_component(path, flags);
}

int open_no_links_by_component(const std::string& path, int flags) {
    if (!absolute(path)) {
        errno = EINVAL;
        return -1;
    }
    std::vector<std::string> parts;
    std::size_t start = 1;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    UniqueFd current(openat_retrying(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current.valid()) return -1;
    if (parts.empty()) return current.release();
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The callers open canonical paths, which have none; a ".." here
        // would climb out of what the path was checked to name.
        if (parts[i] == "..") {
            errno = EXDEV;
            return -1;
        }
        if (i + 1 == parts.size()) break;
        const int next = openat_retrying(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return -1;
        current.reset(next);
    }
    return openat_retrying(current.get(), parts.back().c_str(), flags | O_NOFOLLOW);
}

}  // namespace corvane::fs
