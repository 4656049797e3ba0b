/*
 * Identifies directories by what stat or fstat reports, and climbs from one directory towards the
 * root through open descriptors, so each ".." is taken from the directory held open rather than
 * from path text.
 */
#include "fs/identity.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "fs/fd.h"

namespace corvane::fs {

namespace {

std::optional<FileIdentity> identity_of_fd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino};
}

int open_dir_at(int dir_fd, const char* name) {
    int fd = -1;
    do {
        fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

std::optional<FileIdentity> identity_of(const std::string& path) {
    struct stat st {};
    // c_str() ends at the first NUL, so "/a\0b" would be looked up as "/a"; such a path gets no
    // identity instead.
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino};
}

std::vector<FileIdentity> identities_upward(const std::string& path, std::size_t max_levels) {
    std::vector<FileIdentity> out;
    if (path.find('\0') != std::string::npos) return out;
    UniqueFd current(open_dir_at(AT_FDCWD, path.c_str()));
    while (current.valid() && out.size() < max_levels) {
        auto identity = identity_of_fd(current.get());
        if (!identity) break;
        // The root is its own parent.
        if (!out.empty() && out.back() == *identity) break;
        out.push_back(*identity);
        // The parent is opened through the current descriptor before reset replaces it; a failed
        // open leaves current invalid and ends the loop.
        current.reset(open_dir_at(current.get(), ".."));
    }
    return out;
}

}  // namespace corvane::fs
