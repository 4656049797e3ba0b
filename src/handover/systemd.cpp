/*
 * Moves systemd's idea of a unit's main process to another pid, and can tell beforehand whether
 * that would work. The readiness check goes from the environment to the unit name in the cgroup
 * file, then to systemctl for the unit's NotifyAccess, and last to a trial connection. The
 * transfer sends two datagrams over one connected socket, first the new pid and then a barrier
 * carrying the write end of a pipe, and waits for that pipe to close. Both treat a missing
 * INVOCATION_ID as nothing to do.
 */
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

#include "base/text.h"
#include "child_run.h"
#include "config.h"
#include "fs/file_io.h"

namespace corvane::handover {

std::expected<fs::UniqueFd, HandoverError> systemd_notify_socket_connect(std::string_view address) {
    fs::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return std::unexpected(HandoverError::systemd_io("open systemd notify socket", IoError::last_os_error()));
    // Zeroed, so the NUL before an abstract name and the NUL after a path are already in place
    // when the bytes are copied in.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socklen_t len = 0;
    if (address.starts_with('@')) {
        const std::string_view name = address.substr(1);
        if (name.size() + 1 > sizeof addr.sun_path)
            return std::unexpected(
                HandoverError::systemd_io("parse abstract NOTIFY_SOCKET", IoError::from_errno(EINVAL)));
        std::memcpy(addr.sun_path + 1, name.data(), name.size());
        // An abstract name has no terminator; its length is part of its identity. "@abc" yields
        // the offset plus 4, for the leading NUL and three letters, and a longer length would name
        // a different socket.
        len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    } else {
        // Leaves room for the terminator: with the 108 bytes Linux gives sun_path, a path of 107
        // characters fits and one of 108 is refused.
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

boost::json::object systemd_handover_check_json(const SystemdHandoverCheck& check) {
    boost::json::object o;
    o["required"] = check.required;
    o["ready"] = check.ready;
    o["detail"] = check.detail;
    return o;
}

std::optional<std::string> systemd_unit_from_cgroup(std::string_view text) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // On a last line without a newline, end is npos: the line took all that was left, and the
        // empty text ends the loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const auto slash = line.rfind('/');
        // "0::/system.slice/worker.service" gives "worker.service". With a further "/sub" at the
        // end the last component is "sub", and the line is passed over.
        const std::string_view last = slash == std::string_view::npos ? line : line.substr(slash + 1);
        if (last.ends_with(".service")) return std::string(last);
    }
    return std::nullopt;
}

// Results are built in the order required, ready, detail. The environment is checked first because
// it costs nothing; systemctl runs only once a unit name is known.
SystemdHandoverCheck systemd_handover_readiness(const SystemdReadinessEnv& env) {
    // Presence alone counts: systemd sets it for every unit it starts.
    if (std::getenv("INVOCATION_ID") == nullptr)
        return {false, true, "worker is not supervised by systemd; MainPID transfer is not required"};
    const char* raw = std::getenv("NOTIFY_SOCKET");
    if (raw == nullptr)
        return {true, false, "systemd did not expose NOTIFY_SOCKET; reinstall the unit with NotifyAccess=all"};
    if (*raw == '\0') return {true, false, "systemd exposed an empty NOTIFY_SOCKET"};
    const auto address = env_utf8("NOTIFY_SOCKET");
    if (!address) return {true, false, "NOTIFY_SOCKET is not valid UTF-8"};

    const auto cgroup = fs::read_regular_file_at_most(env.cgroup_path, 1 << 20);
    // An unreadable cgroup file and one that names no service end in the same answer.
    const auto unit = cgroup ? systemd_unit_from_cgroup(*cgroup) : std::nullopt;
    if (!unit) return {true, false, "cannot determine the worker systemd unit from /proc/self/cgroup"};

    const auto ran = child_run_blocking({env.systemctl, "show", "--property=NotifyAccess", "--value", *unit},
                                        {.deadline = env.systemctl_deadline});
    if (!ran)
        return {true, false, fmt::format("cannot inspect NotifyAccess for systemd unit {}: {}", *unit, ran.error())};
    // The command can run and still exit with a failure; its own explanation is then in the error
    // output, which goes into the detail.
    if (!ran->success())
        return {true, false,
                fmt::format("cannot inspect NotifyAccess for systemd unit {}: {}", *unit,
                            text::trim(text::utf8_lossy(ran->err)))};
    // The printed value ends in a newline, and untrimmed it would not compare equal to "all".
    const std::string value(text::trim(text::utf8_lossy(ran->out)));
    // Anything but "all" counts as not ready, including "main", which accepts messages from the
    // main process only.
    if (value != "all")
        return {true, false,
                fmt::format("systemd unit {} has NotifyAccess={}; reinstall it with NotifyAccess=all", *unit, value)};
    // Connecting a datagram socket sends nothing, so this trial leaves systemd's state alone; the
    // socket closes on return.
    auto sock = systemd_notify_socket_connect(*address);
    if (!sock) return {true, false, sock.error().to_string()};
    return {true, true, "systemd notification socket is available for acknowledged MainPID transfer"};
}

std::expected<void, HandoverError> systemd_main_pid_handover(pid_t pid, std::chrono::milliseconds barrier_wait) {
    // Without INVOCATION_ID nothing supervises this worker: a NOTIFY_SOCKET
    // left in the environment may belong to anything, and a receiver that
    // ignores barriers would fail every transfer.
    if (std::getenv("INVOCATION_ID") == nullptr) return {};
    const char* raw = std::getenv("NOTIFY_SOCKET");
    if (raw == nullptr)
        return std::unexpected(
            HandoverError::systemd("systemd did not expose NOTIFY_SOCKET; reinstall the unit with NotifyAccess=all"));
    const auto address = env_utf8("NOTIFY_SOCKET");
    if (!address) return std::unexpected(HandoverError::systemd("NOTIFY_SOCKET is not valid UTF-8"));
    auto sock = systemd_notify_socket_connect(*address);
    if (!sock) return std::unexpected(sock.error());

    const std::string mainpid = fmt::format("MAINPID={}\nSTATUS=Worker handover generation active", pid);
    // Sent before the barrier and on the same socket, because a barrier vouches only for messages
    // that came before it. MSG_NOSIGNAL turns a vanished receiver into an error instead of
    // SIGPIPE.
    if (::send(sock->get(), mainpid.data(), mainpid.size(), MSG_NOSIGNAL) < 0)
        return std::unexpected(
            HandoverError::systemd_io("send systemd MainPID notification", IoError::last_os_error()));

    int pipe_fds[2];
    // Close-on-exec matters here: a child started meanwhile would otherwise inherit the write end
    // and hold the pipe open after systemd had closed its copy.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return std::unexpected(HandoverError::systemd_io("create systemd barrier pipe", IoError::last_os_error()));
    fs::UniqueFd read_end(pipe_fds[0]);
    fs::UniqueFd write_end(pipe_fds[1]);

    static constexpr char barrier[] = "BARRIER=1";
    // The array includes a terminating NUL that is not part of the message, so 9 bytes are sent.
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
    // Copied bytewise because the data area of a control message need not be aligned for an int.
    // The kernel gives the receiver its own duplicate of this descriptor.
    std::memcpy(CMSG_DATA(cmsg), &passed, sizeof passed);
    if (::sendmsg(sock->get(), &msg, MSG_NOSIGNAL) < 0)
        return std::unexpected(
            HandoverError::systemd_io("send systemd notification barrier", IoError::last_os_error()));
    // systemd acknowledges by closing its copy; ours must be gone to see it.
    write_end.reset();

    for (;;) {
        pollfd p{read_end.get(), POLLIN, 0};
        // Every pass starts a full wait again, so a signal lengthens the total. A closed write end
        // is reported as a hang-up even though only POLLIN was asked for.
        const int ready = ::poll(&p, 1, static_cast<int>(barrier_wait.count()));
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
        // End of file means that the last copy of the write end is gone, which is the
        // acknowledgement. Nobody is meant to write into this pipe, so an actual byte is treated
        // as an error.
        if (n == 0) return {};
        return std::unexpected(HandoverError::systemd("systemd barrier pipe returned unexpected data"));
    }
}

}  // namespace corvane::handover
