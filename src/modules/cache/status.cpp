#include "modules/cache/status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace corvane::cache {

bool cache_write_probe(const std::filesystem::path& directory) {
    const auto probe = directory / kWriteProbeName;
    struct stat st {};
    if (::lstat(probe.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(probe.c_str());
    int fd = ::open(probe.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return false;
    ::close(fd);
    // A probe that cannot be removed does not make the directory unwritable.
    ::unlink(probe.c_str());
    return true;
}

rt::Guarded<SharedProbeMemo>& shared_probe_memo() {
    static rt::Guarded<SharedProbeMemo> memo;
    return memo;
}

void shared_probe_memo_clear() {
    if (auto guard = shared_probe_memo().lock()) (*guard)->entry.reset();
}

}  // namespace corvane::cache
