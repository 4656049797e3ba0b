// Status lines for the service manager ("STATUS=..." on NOTIFY_SOCKET).
#pragma once

#include <expected>
#include <string_view>

#include "handover/handover_error.h"

namespace corvane {

// Nothing to do without NOTIFY_SOCKET. Fails when the variable is not UTF-8,
// when the text is not one line, and when the socket cannot be reached or the
// datagram not sent, a full queue on the manager's side included: the send
// never waits.
// Blocking: still a system call on a path.
std::expected<void, handover::HandoverError> systemd_notify_status(std::string_view status);

}  // namespace corvane
