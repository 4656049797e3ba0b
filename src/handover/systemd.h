// Telling systemd which process is the unit's main process during a handover.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string_view>

#include "fs/fd.h"
#include "handover/handover_error.h"

namespace corvane::handover {

// A connected datagram socket to NOTIFY_SOCKET: a file-system path, or an
// abstract name marked by a leading "@".
// Blocking: a system call on a path.
std::expected<fs::UniqueFd, HandoverError> systemd_notify_socket_connect(std::string_view address);

// Sends MAINPID for `pid` followed by a barrier and waits (at most 5 s per
// wait) for systemd to acknowledge it. Not supervised by systemd (neither
// NOTIFY_SOCKET nor INVOCATION_ID set): nothing to do.
// Blocking: waits for the acknowledgement.
std::expected<void, HandoverError> systemd_main_pid_handover(pid_t pid);

}  // namespace corvane::handover
