// Telling systemd which process is the unit's main process during a handover.
#pragma once

#include <sys/types.h>

#include <optional>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "fs/fd.h"
#include "handover/handover_error.h"

namespace corvane::handover {

// A connected datagram socket to NOTIFY_SOCKET: a file-system path, or an
// abstract name marked by a leading "@".
// Blocking: a system call on a path.
std::expected<fs::UniqueFd, HandoverError> systemd_notify_socket_connect(std::string_view address);

// Whether the main-process transfer is needed and possible.
struct SystemdHandoverCheck {
    bool required = false;
    bool ready = false;
    std::string detail;
    friend bool operator==(const SystemdHandoverCheck&, const SystemdHandoverCheck&) = default;
};

// {"required", "ready", "detail"} in that order.
boost::json::object systemd_handover_check_json(const SystemdHandoverCheck& check);

// The fixed places the readiness check reads, parameters so tests use theirs.
struct SystemdReadinessEnv {
    std::filesystem::path cgroup_path{"/proc/self/cgroup"};
    // Looked up on PATH.
    std::string systemctl{"systemctl"};
    std::chrono::milliseconds systemctl_deadline{std::chrono::seconds(10)};
};

// The unit named by the first cgroup line whose last component ends in
// ".service"; none when there is no such line.
std::optional<std::string> systemd_unit_from_cgroup(std::string_view cgroup_text);

// Reads INVOCATION_ID and NOTIFY_SOCKET, finds the unit, asks systemctl for
// its NotifyAccess and tries the socket. Problems are reported only through
// `ready` and `detail`. Blocking: runs systemctl, connects a socket.
SystemdHandoverCheck systemd_handover_readiness(const SystemdReadinessEnv& env = {});

// Sends MAINPID for `pid` followed by a barrier and waits (at most
// `barrier_wait` per wait) for systemd to acknowledge it. Without
// INVOCATION_ID the worker is not supervised by systemd: success without
// touching any socket, even when NOTIFY_SOCKET is set.
// Blocking: waits for the acknowledgement.
std::expected<void, HandoverError> systemd_main_pid_handover(
    pid_t pid, std::chrono::milliseconds barrier_wait = std::chrono::milliseconds(5000));

}  // namespace corvane::handover
