/*
 * Splits a controller address into host and port, and builds the worker's WebSocket URL from them.
 * controller_ws_url has no error to return: text that does not parse yields kUnusableWsUrl
 * instead.
 */
#include "identity/controller_address.h"

#include <charconv>

#include <fmt/format.h>

namespace corvane {

std::expected<ControllerAddress, WorkerError> parse_controller_address(std::string_view text) {
    std::string_view rest = text;
    for (std::string_view scheme : {"wss://", "https://", "ws://", "http://"}) {
        if (rest.starts_with(scheme)) {
            rest.remove_prefix(scheme.size());
            break;
        }
    }
    rest = rest.substr(0, rest.find('/'));
    ControllerAddress address;
    const auto colon = rest.find(':');
    std::string_view host = rest.substr(0, colon);
    if (colon != std::string_view::npos) {
        const std::string_view port = rest.substr(colon + 1);
        std::uint16_t value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // Requiring `end` to reach the end of the text refuses "80a", which from_chars alone would
        // read as 80.
        if (port.empty() || ec != std::errc() || end != port.data() + port.size())
            return std::unexpected(WorkerError::config(fmt::format("bad port in {}", text)));
        address.port = value;
    } else {
        address.port = kDefaultControllerPort;
    }
    if (host.empty()) return std::unexpected(WorkerError::config(fmt::format("no host in {}", text)));
    address.host = std::string(host);
    return address;
}

std::string controller_ws_url(std::string_view address) {
    auto parsed = parse_controller_address(address);
    if (!parsed) return std::string(kUnusableWsUrl);
    return fmt::format("wss://{}:{}{}", parsed->host, parsed->port, kWsPath);
}

}  // namespace corvane
