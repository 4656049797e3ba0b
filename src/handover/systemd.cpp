#include "handover/systemd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "config.h"

namespace corvane::handover {

std::expected<fs::UniqueFd, HandoverError> systemd_notify_socket_connect(std::string_view address) {
    fs::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return std::unexpected(HandoverError::systemd_io("open systemd notify socket", IoError::last_os_error()));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socklen_t len = 0;
    if (address.starts_with('@')) {
        const std::string_view name = address.substr(1);
        if (name.size() + 1 > sizeof addr.sun_path)
            return std::unexpected(
                HandoverError::systemd_io("parse abstract NOTIFY_SOCKET", IoError::from_errno(EINVAL)));
        std::memcpy(addr.sun_path + 1, name.data(), name.size());
        len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    } else {
        if (address.size() + 1 > sizeof addr.sun_path)
            return std::unexpected(
                HandoverError::systemd_io("connect systemd notify socket", IoError::from_errno(ENAMETOOLONG)));
        std::memcpy(addr.sun_path, address.data(), address.size());
        len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + 1);
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0)
        return std::unexpected(HandoverError::systemd_io("connect systemd notify socket", IoError::last_os_error()));
    return fd;
}

std::expected<void, HandoverError> systemd_main_pid_handover(pid_t pid) {
    const char* raw = std::getenv("NOTIFY_SOCKET");
    if (raw == nullptr) {
        if (std::getenv("INVOCATION_ID") == nullptr) return {};
        return std::unexpected(
            HandoverError::systemd("systemd did not expose NOTIFY_SOCKET; reinstall the unit with NotifyAccess=all"));
    }
    const auto address = env_utf8("NOTIFY_SOCKET");
    if (!address) return std::unexpected(HandoverError::systemd("NOTIFY_SOCKET is not valid UTF-8"));
    auto sock = systemd_notify_socket_connect(*address);
    if (!sock) return std::unexpected(sock.error());

    const std::string mainpid = fmt::format("MAINPID={}\nSTATUS=Worker handover generation active", pid);
    if (::send(sock->get(), mainpid.data(), mainpid.size(), MSG_NOSIGNAL) < 0)
        return std::unexpected(
            HandoverError::systemd_io("send systemd MainPID notification", IoError::last_os_error()));

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return std::unexpected(HandoverError::systemd_io("create systemd barrier pipe", IoError::last_os_error()));
    fs::UniqueFd read_end(pipe_fds[0]);
    fs::UniqueFd write_end(pipe_fds[1]);

    static constexpr char barrier[] = "BARRIER=1";
    iovec iov{const_cast<char*>(barrier), sizeof barrier - 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    if (cmsg == nullptr) return std::unexpected(HandoverError::systemd("construct systemd barrier control message"));
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    const int passed = write_end.get();
    std::memcpy(CMSG_DATA(cmsg), &passed, sizeof passed);
    if (::sendmsg(sock->get(), &msg, MSG_NOSIGNAL) < 0)
        return std::unexpected(
            HandoverError::systemd_io("send systemd notification barrier", IoError::last_os_error()));
    // systemd acknowledges by closing its copy; ours must be gone to see it.
    write_end.reset();

    for (;;) {
        pollfd p{read_end.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, 5000);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(
                HandoverError::systemd_io("wait for systemd notification barrier", IoError::last_os_error()));
        }
        if (ready == 0)
            return std::unexpected(
                HandoverError::systemd("systemd did not acknowledge the MainPID notification within 5s"));
        char byte = 0;
        const ssize_t n = ::read(read_end.get(), &byte, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(
                HandoverError::systemd_io("read systemd notification barrier", IoError::last_os_error()));
        }
        if (n == 0) return {};
        return std::unexpected(HandoverError::systemd("systemd barrier pipe returned unexpected data"));
    }
}

}  // namespace corvane::handover
