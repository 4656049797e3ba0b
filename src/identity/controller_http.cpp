// The controller's POSTs over the HTTP client adapter, with the texts and
// error kinds the controller HTTPS callers have always seen.
#include "identity/controller_http.h"

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "http/client.h"

namespace corvane {

namespace {

WorkerError too_large() { return WorkerError::io(IoError::other(std::string(kResponseTooLarge))); }

// Builds the message first, then picks the error kind from e.kind. The stage only chooses the
// opening words: a failure while reading the body speaks of decoding, any other of sending. The
// pin verifier's reason, when there is one, comes last.
WorkerError transport_error(const http::Error& e, const std::string& url) {
    std::string text = e.stage == http::Error::Stage::Body
                           ? fmt::format("error decoding response body for url ({})", url)
                           : fmt::format("error sending request for url ({})", url);
    text += ": " + e.message;
    if (e.pin_reason) text += ": " + *e.pin_reason;

    using Kind = http::Error::Kind;
    switch (e.kind) {
        case Kind::TimedOut: return WorkerError::io(IoError::from_errno(ETIMEDOUT, text));
        // The text built above is dropped here; callers get the fixed kResponseTooLarge message.
        case Kind::TooLarge: return too_large();
        case Kind::Tls:
        // Only a missing TLS configuration or a request that cannot be
        // written, neither of which the fixed requests here produce.
        case Kind::Usage: return WorkerError::tls(std::move(text));
        case Kind::Os: return WorkerError::io(IoError::from_errno(e.os_error, text));
        case Kind::Closed: return WorkerError::io(IoError::other(std::move(text)));
        // These kinds leave the switch and become WebSocket errors below. There is no default
        // label, so compilers that warn about unhandled enumerators can point out a new kind.
        case Kind::Protocol:
        case Kind::Resolve:
        case Kind::Redirect:
        case Kind::Sink: break;
    }
    return WorkerError::websocket(std::move(text));
}

}  // namespace

// The parameters are taken by value because the coroutine suspends: references could outlive the
// caller's objects.
boost::asio::awaitable<std::expected<HttpsReply, WorkerError>> controller_post_json(tls::SharedClientConfig config,
                                                                                    std::string host,
                                                                                    std::uint16_t port,
                                                                                    std::string path, std::string body,
                                                                                    HttpsTimeouts timeouts) {
    // Made before `path` is moved into the request, since transport_error needs the full URL after
    // the exchange has failed.
    const std::string url = fmt::format("https://{}:{}{}", host, port, path);
    // Built member by member: GCC 12 mishandles braced lists in coroutines.
    http::Request request;
    request.method = "POST";
    request.address.scheme = http::Scheme::Https;
    // Copied rather than moved, because the Host header below still reads `host`.
    request.address.host = host;
    request.address.port = port;
    request.target = std::move(path);
    request.headers.push_back(http::Header{"Host", fmt::format("{}:{}", host, port)});
    request.headers.push_back(http::Header{"Content-Type", "application/json"});
    request.body = std::move(body);
    http::Options options;
    options.deadline = timeouts.request;
    options.connect_timeout = timeouts.connect;
    // Exceeding this cap is what comes back as Kind::TooLarge.
    options.max_response_bytes = kResponseCap;
    options.tls = std::move(config);
    options.lookup = std::move(timeouts.lookup);
    auto exchange = http::send(std::move(request), std::move(options));
    auto response = co_await std::move(exchange);
    if (!response) co_return std::unexpected(transport_error(response.error(), url));
    co_return HttpsReply{response->status, text::utf8_lossy(response->body)};
}

}  // namespace corvane
