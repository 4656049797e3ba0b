/*
 * Reads the comma-separated list of allowed forward hosts into host and optional port entries.
 * Each piece is trimmed, then tried as a bracketed host with port, a bracketed host, and a host
 * with port; what fits none stays whole as the host.
 */
#include "modules/docker_api/probe.h"

#include "config.h"

namespace corvane::docker_api {

namespace {

std::string_view trim(std::string_view s) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// A leading '+' is refused before parsing, so "host:+80" does not become port 80.
std::optional<std::uint16_t> port_number(std::string_view text) {
    if (text.starts_with('+')) return std::nullopt;
    return parse_decimal<std::uint16_t>(text);
}

}  // namespace

std::vector<HttpForwardAllowEntry> parse_http_forward_allowed_hosts(std::string_view value) {
    std::vector<HttpForwardAllowEntry> out;
    while (true) {
        const auto comma = value.find(',');
        const std::string_view piece = trim(value.substr(0, comma));
        if (!piece.empty()) {
            HttpForwardAllowEntry entry{std::string(piece), std::nullopt};
            // "[::1]:8080" gives host "::1" and port 8080.
            if (const auto close = piece.find("]:"); piece.starts_with('[') && close != std::string_view::npos) {
                // The literal is the host whether or not the port reads: a
                // bracketed host never matches a URL's host text.
                entry = {std::string(piece.substr(1, close - 1)), port_number(piece.substr(close + 2))};
            } else if (piece.size() >= 2 && piece.starts_with('[') && piece.ends_with(']')) {
                entry = {std::string(piece.substr(1, piece.size() - 2)), std::nullopt};
            } else if (const auto colon = piece.find(':');
                       colon != std::string_view::npos && piece.find(':', colon + 1) == std::string_view::npos) {
                // Without a readable port the entry keeps the whole piece: "host:abc" stays the
                // host "host:abc" with no port.
                if (auto port = port_number(piece.substr(colon + 1)))
                    entry = {std::string(piece.substr(0, colon)), port};
            }
            out.push_back(std::move(entry));
        }
        // Must come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and
        // repeat the last piece forever.
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return out;
}

}  // namespace corvane::docker_api
