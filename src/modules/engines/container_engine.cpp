#include "modules/engines/container_engine.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/io_error.h"
#include "config.h"

namespace corvane::engines {

namespace {

constexpr std::string_view kSnapshotterPrefix = "io.containerd.snapshotter.";

std::string_view trim_blanks(std::string_view s) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

}  // namespace

std::vector<std::filesystem::path> containerd_socket_candidates() {
    std::vector<std::filesystem::path> out;
    if (auto value = env_utf8("CRVN_CONTAINERD_SOCKET"); value && !trim_blanks(*value).empty())
        out.emplace_back(*value);
    out.emplace_back("/run/containerd/containerd.sock");
    out.emplace_back("/run/docker/containerd/containerd.sock");
    return out;
}

bool is_containerd_snapshotter(std::string_view text) { return text.find(kSnapshotterPrefix) != std::string_view::npos; }

bool docker_uses_containerd_store(const docker_api::SystemInfo& info) {
    if (!info.driver_status) return false;
    for (const auto& row : *info.driver_status)
        for (const auto& text : row)
            if (is_containerd_snapshotter(text)) return true;
    return false;
}

std::optional<std::string> unix_connect_error(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof(address.sun_path)) return IoError::from_errno(ENAMETOOLONG).text();
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return IoError::last_os_error().text();
    std::optional<std::string> error;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        error = IoError::last_os_error().text();
    ::close(fd);
    return error;
}

std::string_view containerd_namespace_metadata_value() { return kContainerdNamespace; }

}  // namespace corvane::engines
