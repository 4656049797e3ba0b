// The values of the HTTP/1.1 client: where a request goes, what it carries,
// what comes back and how it failed. Plain types and pure helpers only, so
// callers and tests include this without any Asio or Beast header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::http {

enum class Scheme : std::uint8_t { Http, Https, Unix };

// Where a connection goes. For Http and Https `host` is a DNS name or an IP
// literal (IPv6 without brackets, names in lower case); for Unix it is only
// what the Host header says, and `socket_path` is what is connected.
struct Address {
    Scheme scheme = Scheme::Http;
    std::string host{};
    std::uint16_t port = 80;
    std::string socket_path{};

    friend bool operator==(const Address&, const Address&) = default;
};

// A Unix stream socket; local daemons ignore the Host header, HTTP/1.1
// requires one.
Address unix_socket(std::string socket_path, std::string host = "localhost");

// The Host header a request to `address` carries unless the caller sets one:
// the host, bracketed when it is an IPv6 literal, with ":port" unless the
// port is the scheme's default.
std::string host_header(const Address& address);

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method = "GET";
    Address address{};
    // Origin form: path and query.
    std::string target = "/";
    // Sent in this order after Host. The adapter owns the framing: a caller
    // never sets Content-Length or Transfer-Encoding; Content-Length is sent
    // for a non-empty body and for POST, PUT and PATCH.
    std::vector<Header> headers{};
    std::string body{};
};

struct Response {
    std::uint16_t status = 0;
    std::string reason{};
    // As received: names in their own case, in order.
    std::vector<Header> headers{};
    // The whole body; empty when it was handed to a sink instead.
    std::string body{};
    // How many redirects were followed to reach this response.
    unsigned redirects = 0;

    // The first header of that name (compared without case), or null.
    const std::string* header(std::string_view name) const;
};

// Why an exchange failed. `kind` is what callers branch on, `stage` how far
// the exchange got, `message` the transport's own description (or ours for
// the adapter's own refusals), so each caller can keep its own texts.
struct Error {
    enum class Kind : std::uint8_t {
        TimedOut,  // a deadline passed (resolve, connect, handshake, write or read)
        TooLarge,  // the response exceeds the size cap
        Tls,       // the handshake was refused, or the TLS layer failed later
        Os,        // a socket error with an errno: refused, reset, unreachable, ...
        Closed,    // the peer ended the stream where it may not
        Protocol,  // the response is not well-formed HTTP/1.1
        Resolve,   // the name did not resolve
        Redirect,  // a redirect the rules refuse: too many, another scheme, https to http
        Sink,      // the caller's body sink stopped the exchange
        Usage,     // the request cannot be sent as given
    };
    enum class Stage : std::uint8_t { Request, Resolve, Connect, Handshake, Write, Head, Body };

    Kind kind = Kind::Protocol;
    Stage stage = Stage::Request;
    // The errno behind Os (and behind TimedOut when the system reported it);
    // 0 otherwise.
    int os_error = 0;
    std::string message{};
    // Why the pin verifier refused the server, for a Tls error at the handshake.
    std::optional<std::string> pin_reason{};

    // "{stage}: {message}[: {pin_reason}]", for callers without texts of their own.
    std::string to_string() const;
};

std::string_view stage_name(Error::Stage stage);

// The request line and headers, ready to send; Usage when a method, target,
// header name or value could smuggle another request (control characters,
// CR/LF, spaces) or the caller set framing headers.
std::expected<std::string, Error> request_head(const Request& request);

// The size the cap counts for a response head: 17 bytes (status line without
// reason and the blank line), the reason (the one received, else the status's
// standard one), and for each header its name and value plus 4; saturating.
std::size_t head_estimate(std::string_view reason, const std::vector<Header>& headers,
                          std::string_view standard_reason);

bool same_origin(const Address& a, const Address& b);

}  // namespace corvane::http
