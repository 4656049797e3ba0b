// Where the controller is: its host and port from any address form an
// operator, a token or a redirect gives. Plain code, so its callers (the
// WebSocket client, enrollment, discovery, registration) share it without the
// HTTP client.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/worker_error.h"

namespace corvane {

inline constexpr std::uint16_t kDefaultControllerPort = 8443;
inline constexpr std::string_view kWsPath = "/ws/worker";
// Port 0 and a name under the reserved ".invalid" domain: it can never be
// connected to, so an address that does not parse fails as a connection.
inline constexpr std::string_view kUnusableWsUrl = "wss://unusable.invalid:0/ws/worker";

struct ControllerAddress {
    std::string host;
    std::uint16_t port = kDefaultControllerPort;
};

// Accepts "wss://", "https://", "ws://", "http://" or no scheme; anything
// after the first "/" is ignored. Config "no host in {}" / "bad port in {}".
std::expected<ControllerAddress, WorkerError> parse_controller_address(std::string_view text);

// "wss://{host}:{port}/ws/worker" for any accepted controller address form.
std::string controller_ws_url(std::string_view address);

}  // namespace corvane
