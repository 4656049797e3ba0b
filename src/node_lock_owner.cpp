#include "node_lock_owner.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "base/text.h"
#include "fs/fd.h"
#include "fs/file_io.h"

namespace corvane {

namespace {

// A pid and its newline; anything longer cannot name a process.
constexpr std::size_t kMaxLockText = 64;

std::optional<std::string> read_small(int fd) {
    std::string text;
    char buf[kMaxLockText + 1];
    while (text.size() <= kMaxLockText) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) return text;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

}  // namespace

bool node_lock_owned(const std::filesystem::path& path) {
    // Non-blocking open so a FIFO planted at the path cannot stall the check.
    fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return false;
    const auto st = fs::fstat_fd(fd.get());
    if (!st || !S_ISREG(st->st_mode)) return false;
    const uid_t euid = ::geteuid();
    if (euid != 0 && st->st_uid != euid) return false;

    const auto text = read_small(fd.get());
    if (!text) return false;
    const std::string_view trimmed = text::trim(*text);
    pid_t named = 0;
    const auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), named);
    if (ec != std::errc{} || end != trimmed.data() + trimmed.size() || trimmed.empty()) return false;
    if (named != ::getpid()) return false;

    // This descriptor is a new open file description, so the lock held through
    // the daemon's own descriptor refuses it like any other holder's.
    int rc = 0;
    do {
        rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        (void)::flock(fd.get(), LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

}  // namespace corvane
