/*
 * Turns a request into the bytes of its head, and holds small helpers for addresses, headers and
 * errors. In request_head the method, target and headers are checked first, then a Host value is
 * chosen, and only then is text assembled, so a refused request never yields a partial head. The
 * checks carry weight because the pieces are pasted unescaped between spaces and CRLFs. No state
 * is kept between calls.
 */
#include "http/message.h"
#include "base/text.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace corvane::http {

namespace {

// RFC 9110 tchar.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    return std::ranges::all_of(s, [](unsigned char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    });
}

// Field values may hold spaces and tabs, never CR, LF, NUL or other controls.
bool is_field_value(std::string_view s) {
    // Taking unsigned char matters: bytes from 0x80 up, as in UTF-8, pass, while a signed char
    // would make them negative and fail the 0x20 test. An empty value passes too.
    return std::ranges::all_of(s, [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); });
}

// Visible ASCII only: a space would end the target, CR/LF the request line.
bool is_target(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](unsigned char c) { return c > 0x20 && c < 0x7F; });
}

std::uint16_t default_port(Scheme scheme) { return scheme == Scheme::Https ? 443 : 80; }

Error usage(std::string message) {
    return Error{.kind = Error::Kind::Usage, .stage = Error::Stage::Request, .message = std::move(message)};
}

std::size_t saturating_add(std::size_t a, std::size_t b) {
    // Compares against max - b, which cannot wrap, because a + b could wrap to a small number
    // before any test saw it.
    return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

}  // namespace

Address unix_socket(std::string socket_path, std::string host) {
    // The port is a filler: host_header and same_origin both ignore it for Unix addresses.
    return Address{.scheme = Scheme::Unix, .host = std::move(host), .port = 0, .socket_path = std::move(socket_path)};
}

std::string host_header(const Address& address) {
    if (address.scheme == Scheme::Unix) return address.host;
    // The port is a separate field, so a colon in the host marks an IPv6 literal. Over Http, "::1"
    // with port 8080 gives "[::1]:8080", and with port 80 just "[::1]".
    std::string out = address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
    if (address.port != default_port(address.scheme)) out += fmt::format(":{}", address.port);
    return out;
}

const std::string* Response::header(std::string_view name) const {
    // The result points into headers, so it dangles once that vector is changed or destroyed.
    for (const auto& h : headers)
        if (text::iequals_ascii(h.name, name)) return &h.value;
    return nullptr;
}

std::string_view stage_name(Error::Stage stage) {
    switch (stage) {
        case Error::Stage::Request: return "request";
        case Error::Stage::Resolve: return "resolve";
        case Error::Stage::Connect: return "connect";
        case Error::Stage::Handshake: return "handshake";
        case Error::Stage::Write: return "send request";
        case Error::Stage::Head: return "read response";
        case Error::Stage::Body: return "read response body";
    }
    return "request";
}

std::string Error::to_string() const {
    std::string out = fmt::format("{}: {}", stage_name(stage), message);
    if (pin_reason) out += ": " + *pin_reason;
    return out;
}

std::expected<std::string, Error> request_head(const Request& request) {
    if (!is_token(request.method)) return std::unexpected(usage(fmt::format("invalid method {:?}", request.method)));
    if (!is_target(request.target)) return std::unexpected(usage(fmt::format("invalid target {:?}", request.target)));
    const Header* host = nullptr;
    for (const auto& h : request.headers) {
        if (!is_token(h.name)) return std::unexpected(usage(fmt::format("invalid header name {:?}", h.name)));
        if (!is_field_value(h.value)) return std::unexpected(usage(fmt::format("invalid value of header {}", h.name)));
        // The length is derived from the body below; a caller's own framing header could
        // contradict it and shift where the message ends.
        if (text::iequals_ascii(h.name, "content-length") || text::iequals_ascii(h.name, "transfer-encoding"))
            return std::unexpected(usage(fmt::format("header {} is set by the client", h.name)));
        if (text::iequals_ascii(h.name, "host")) {
            if (host) return std::unexpected(usage("more than one Host header"));
            host = &h;
        }
    }
    const std::string default_host = host ? std::string() : host_header(request.address);
    // The default host comes from the address, so the loop above has not checked it. The extra
    // characters would end or split the host part of a URL: "a/b" is refused.
    if (!host && (default_host.empty() || !is_field_value(default_host) ||
                  default_host.find_first_of(" \t/?#@") != std::string::npos))
        return std::unexpected(usage(fmt::format("invalid host {:?}", default_host)));

    std::string out = fmt::format("{} {} HTTP/1.1\r\n", request.method, request.target);
    out += fmt::format("Host: {}\r\n", host ? host->value : default_host);
    // Compares addresses, not names: it skips the very header already written as Host, and the
    // loop above let at most one through.
    for (const auto& h : request.headers)
        if (&h != host) out += fmt::format("{}: {}\r\n", h.name, h.value);
    // An empty POST still states "Content-Length: 0", while a GET without a body sends no length.
    // Method names are compared case-sensitively.
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH")
        out += fmt::format("Content-Length: {}\r\n", request.body.size());
    out += "\r\n";
    return out;
}

std::size_t head_estimate(std::string_view reason, const std::vector<Header>& headers,
                          std::string_view standard_reason) {
    // With reason "OK" and one header Host: a, the sum is 17 + 2 + (4 + 1 + 4) = 28; the 4 stands
    // for the colon, space and CRLF.
    std::size_t n = saturating_add(17, reason.empty() ? standard_reason.size() : reason.size());
    for (const auto& h : headers)
        n = saturating_add(n, saturating_add(h.name.size(), saturating_add(h.value.size(), 4)));
    return n;
}

bool same_origin(const Address& a, const Address& b) {
    if (a.scheme != b.scheme) return false;
    // Socket paths are compared exactly, as file names can differ by case alone, while hosts are
    // compared without ASCII case.
    if (a.scheme == Scheme::Unix) return a.socket_path == b.socket_path && lower(a.host) == lower(b.host);
    return a.port == b.port && lower(a.host) == lower(b.host);
}

}  // namespace corvane::http
