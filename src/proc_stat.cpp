#include "proc_stat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "text.h"

namespace corvane {

std::optional<std::string_view> stat_start_ticks(std::string_view stat_text) {
    const std::size_t close = stat_text.rfind(") ");
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat_text.substr(close + 2);
    for (int index = 0;; ++index) {
        rest = text::trim(rest);
        if (rest.empty()) return std::nullopt;
        std::size_t end = 0;
        while (end < rest.size() && rest[end] != ' ' && rest[end] != '\t' && rest[end] != '\n') ++end;
        if (index == 19) return rest.substr(0, end);
        rest.remove_prefix(end);
    }
}

std::optional<std::string> read_small_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace corvane
