// The one HTTP server: HTTP/1.1 and HTTP/2 on a connection the caller has
// accepted (and, for TLS, completed the handshake of).
//
//   http::Handler handler = [](http::ServerRequest& request, http::ResponseWriter& writer)
//       -> boost::asio::awaitable<void> {
//       auto sending = writer.send({.status = 200, .headers = {{"content-type", "text/plain"}}, .body = "ok"});
//       co_await std::move(sending);
//   };
//   co_await http::serve_connection(http::ServerStream(std::move(socket)), limits, handler);
//
// HTTP/1.1 lives in server_http1.cpp (the one Beast unit of the server),
// HTTP/2 in server_http2.cpp (the one libnghttp2 unit); this interface holds
// no template of either.
//
// Contracts:
// - Protocol: a connection whose first 24 bytes are the HTTP/2 client
//   preface speaks HTTP/2 (prior knowledge, over TCP or TLS alike);
//   anything else is read as HTTP/1.1. There is no upgrade and no ALPN
//   choice here. The first bytes, like a first HTTP/1.1 head, must arrive
//   within `header_timeout`.
// - Requests: header names are lower-cased on both protocols, values are
//   as received (surrounding blanks trimmed), repeated headers stay in
//   order. `target` is the request target as sent (HTTP/2: ":path").
// - Limits (ServerLimits): an HTTP/1.1 request head must arrive whole within
//   `header_timeout` of the moment the connection starts waiting for it (so
//   the bound also ends an idle kept-alive connection) and be at most
//   `header_limit` bytes; HTTP/2 advertises `header_limit` as
//   SETTINGS_MAX_HEADER_LIST_SIZE and `max_concurrent_streams` as
//   SETTINGS_MAX_CONCURRENT_STREAMS (a stream beyond it is refused), and
//   ends the connection with GOAWAY once it has had no open stream for
//   `idle_timeout`. A head over the limit, a request carrying both
//   Content-Length and Transfer-Encoding (or a Transfer-Encoding other than
//   a final chunked), and any malformed head end the connection without an
//   answer. Each transport write must complete within `send_timeout`, each
//   wait for request body bytes within `body_timeout`; otherwise the
//   connection ends.
// - Answers: the adapter owns the framing. ServerResponse bodies carry a
//   Content-Length; a streamed answer (send_head) carries the declared
//   length when there is one, else it is chunked on HTTP/1.1 (and
//   close-delimited for an HTTP/1.0 client). Framing and connection headers
//   a handler passes (content-length, transfer-encoding, connection,
//   keep-alive, proxy-connection, upgrade, te) are left out, except a
//   content-length of exactly the length the adapter sends: that one keeps
//   its place among the handler's headers instead of coming last. A HEAD request
//   gets the head only; the body calls succeed and send nothing.
// - A declared length is held to: a chunk that would pass it, or a
//   finish() short of it, fails and ends the answer (HTTP/1.1: the
//   connection closes; HTTP/2: the stream is reset).
// - Streaming: send_body writes its chunk at once (TCP_NODELAY is set) and
//   completes when the transport has taken it; on HTTP/2 it waits for the
//   peer's flow-control window. The chunk must stay valid until then.
// - Client departure: EOF or a reset from the client while its request is
//   being handled, RST_STREAM of its stream, or a GOAWAY from the client,
//   cancels the handler (its pending await fails with operation_aborted).
// - A handler that returns without sending a head gets a 500 with an empty
//   body sent for it; one that returns after send_head without finish() has
//   its answer cut (connection closed, or stream reset). A handler that
//   throws is reported as a panic (rt/panic.h) and treated the same way;
//   on HTTP/1.1 the connection then closes.
// - HTTP/1.1 keeps the connection alive after a complete answer unless the
//   request asked to close, came as HTTP/1.0, or left some of its body
//   unread when the answer began (the answer then says "connection: close").
// - Cancelling serve_connection ends the connection and cancels its
//   handlers. Errors of the HTTP layer end the connection silently.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "http/message.h"

namespace corvane::rt {
class Clock;
}

namespace corvane::http {

struct ServerLimits {
    std::chrono::milliseconds header_timeout{std::chrono::seconds(15)};
    std::size_t header_limit = 64 * 1024;
    // HTTP/2: how long a connection may stay without an open stream.
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(15)};
    std::uint32_t max_concurrent_streams = 100;
    // Always on the system clock.
    std::chrono::milliseconds send_timeout{std::chrono::seconds(60)};
    std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
    // The clock of every other bound; the system clock when null.
    rt::Clock* clock = nullptr;
};

namespace detail {
class ServerTransport;
}

// An accepted connection: a TCP socket, or a TLS stream whose handshake is
// done. Move-only.
class ServerStream {
public:
    using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

    explicit ServerStream(boost::asio::ip::tcp::socket socket);
    explicit ServerStream(TlsStream stream);
    ~ServerStream();
    ServerStream(ServerStream&&) noexcept;
    ServerStream& operator=(ServerStream&&) noexcept;

    // The TCP layer, for socket options and addresses.
    boost::asio::ip::tcp::socket& socket();

    // For the adapter itself: hands over the stream's byte transport.
    std::unique_ptr<detail::ServerTransport> take_transport() &&;

private:
    std::unique_ptr<detail::ServerTransport> transport_;
};

enum class Protocol : std::uint8_t { Http1, Http2 };

struct BodyError {
    enum class Kind : std::uint8_t {
        TooLarge,  // the body exceeds the cap the handler asked for
        Failed,    // the client ended, reset, stalled or broke the framing
    };
    Kind kind = Kind::Failed;
    std::string message{};
};

// One request as the handler sees it. The body is read on demand.
class ServerRequest {
public:
    virtual ~ServerRequest() = default;

    Protocol protocol = Protocol::Http1;
    std::string method{};
    std::string target{};
    // HTTP/1.1: the first Host header; HTTP/2: ":authority" (else Host).
    std::string authority{};
    std::vector<Header> headers{};
    // The length the client declared, when it declared one.
    std::optional<std::uint64_t> content_length{};
    // False when the request has no body at all: HTTP/1.1 without a length
    // and a transfer coding (or with a length of 0), HTTP/2 whose head ended
    // the stream.
    bool has_body = true;

    // The first header of that name (names are lower case), or null.
    const std::string* header(std::string_view name) const;

    // The whole body, at most `cap` bytes: a declared length above `cap`
    // fails at once with TooLarge, an undeclared one as soon as it passes
    // `cap`. The body can be read once, and only before the answer begins;
    // later calls fail.
    virtual boost::asio::awaitable<std::expected<std::string, BodyError>> read_body(std::size_t cap) = 0;
};

struct ServerResponse {
    std::uint16_t status = 200;
    std::vector<Header> headers{};
    std::string body{};
};

struct ServerHead {
    std::uint16_t status = 200;
    std::vector<Header> headers{};
    // Sent as Content-Length and held to; none streams an open-ended body.
    std::optional<std::uint64_t> content_length{};
};

// The answer to one request: send() once, or send_head() then send_body()
// any number of times and finish(). Each call fails (with a text saying
// why) once the client is gone or the answer is broken, and then the
// handler should return. Calls must not overlap.
class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;

    virtual boost::asio::awaitable<std::expected<void, std::string>> send(ServerResponse response) = 0;
    virtual boost::asio::awaitable<std::expected<void, std::string>> send_head(ServerHead head) = 0;
    virtual boost::asio::awaitable<std::expected<void, std::string>> send_body(std::string_view chunk) = 0;
    virtual boost::asio::awaitable<std::expected<void, std::string>> finish() = 0;
    // send_head(head), then send_body(chunk) when the chunk is not empty,
    // then finish() when `end`, with the same outcome as those calls; on
    // HTTP/1.1 in one transport write where the framing allows, so a small
    // answer a relay has whole costs one write instead of three.
    virtual boost::asio::awaitable<std::expected<void, std::string>> send_head_with(ServerHead head,
                                                                                   std::string_view chunk, bool end);
    // Whether a head has gone out (or been refused) for this request.
    virtual bool head_sent() const = 0;
};

// Called once per request; the request and writer live until it returns.
using Handler = std::function<boost::asio::awaitable<void>(ServerRequest&, ResponseWriter&)>;

// Serves the connection until the client leaves, a limit ends it or the
// caller is cancelled; never fails.
boost::asio::awaitable<void> serve_connection(ServerStream stream, ServerLimits limits, Handler handler);

}  // namespace corvane::http
