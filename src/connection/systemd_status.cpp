#include "connection/systemd_status.h"

#include <sys/socket.h>

#include <cstdlib>
#include <string>

#include "config.h"
#include "handover/systemd.h"

namespace corvane {

std::expected<void, handover::HandoverError> systemd_notify_status(std::string_view status) {
    if (std::getenv("NOTIFY_SOCKET") == nullptr) return {};
    const auto address = env_utf8("NOTIFY_SOCKET");
    if (!address) return std::unexpected(handover::HandoverError::systemd("NOTIFY_SOCKET is not valid UTF-8"));
    if (status.find_first_of("\r\n") != std::string_view::npos)
        return std::unexpected(handover::HandoverError::systemd("systemd status must be one line"));
    auto socket = handover::systemd_notify_socket_connect(*address);
    if (!socket) return std::unexpected(socket.error());
    const std::string datagram = "STATUS=" + std::string(status);
    // A status line is advice: with the manager's queue full it is dropped,
    // rather than holding whoever sends it until the manager reads again.
    if (::send(socket->get(), datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
        return std::unexpected(
            handover::HandoverError::systemd_io("send systemd status notification", IoError::last_os_error()));
    return {};
}

}  // namespace corvane
