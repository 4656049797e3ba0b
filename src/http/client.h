// The one HTTP/1.1 client: plain TCP, pinned TLS and Unix sockets, one
// request per connection.
//
//   http::Request request{.method = "GET", .address = http::unix_socket("/run/x.sock"), .target = "/v1/info"};
//   http::Options options{.deadline = std::chrono::seconds(120), .max_response_bytes = 64 << 20};
//   auto response = co_await http::send(std::move(request), std::move(options));
//
// Everything that instantiates Beast stays in client.cpp behind these plain
// functions, so a caller pays for no Beast template.
//
// Contracts:
// - Deadlines: `deadline` bounds the whole exchange, every redirect hop
//   included; `connect_timeout` bounds name resolution and the connection
//   of each hop; `io_timeout` bounds each single read and write (a stalled
//   peer). Name resolution runs on the blocking pool, raced against its
//   deadline (resolve.h). Time spent in a body sink counts against the
//   deadline, but a sink call is never interrupted.
// - Size: `max_response_bytes` caps the head estimate (message.h) plus the
//   body, per response. A Content-Length or chunk size beyond what is left
//   fails before that body is read. Headers are also bounded to 1 MiB raw.
// - Status: any status is a response, not an error. A 3xx is returned as it
//   is unless `max_redirects` > 0: then 301, 302, 303, 307 and 308 with a
//   Location are followed, at most 5 hops (more are refused with Redirect),
//   to http or https only, never from https to http; Authorization is sent
//   only to the origin of the original request. 303, and 301/302 after a
//   POST, continue as GET without the body. A Unix socket follows only
//   redirects that stay on its own origin.
// - TLS: https needs `tls`, the pinned client configuration (tls.h); SNI is
//   sent for DNS names. TCP connections set TCP_NODELAY.
// - Errors are values (message.h); cancelling the awaiting coroutine ends
//   the exchange and closes the connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/body_rate.h"
#include "http/message.h"
#include "http/resolve.h"
#include "rt/clock.h"

namespace corvane::tls {
class ClientConfig;
}

namespace corvane::http {

inline constexpr std::size_t kNoSizeCap = std::numeric_limits<std::size_t>::max();
inline constexpr unsigned kMaxRedirects = 5;

struct Options {
    std::chrono::milliseconds deadline{std::chrono::seconds(30)};
    std::optional<std::chrono::milliseconds> connect_timeout{};
    std::optional<std::chrono::milliseconds> io_timeout{};
    std::size_t max_response_bytes = 8 * 1024 * 1024;
    std::shared_ptr<const tls::ClientConfig> tls{};
    // 0: a 3xx is the response; above kMaxRedirects counts as kMaxRedirects.
    unsigned max_redirects = 0;
    // How names become addresses (resolve.h); the system resolver when empty.
    HostLookup lookup{};
    // For send_streamed only: `deadline` ends once the final head is read,
    // and the body then streams without an overall bound (each read still
    // bounded by `io_timeout` when set), for streams that last as long as
    // their source (a followed log); cancelling the caller ends it.
    bool unbounded_body = false;
    // No bound on the whole exchange at all (`deadline` is ignored): for a
    // relay whose source may take minutes to its head. `connect_timeout` and
    // `io_timeout` still apply when set; cancelling the caller ends it.
    bool no_deadline = false;
};

// Where a streamed body goes. `on_head` (optional) sees the final response's
// head before any of its body; `on_chunk` is called for each piece of the
// body as it arrives (chunked encoding removed), and the next read from the
// connection starts only after it returns. An unexpected text from either
// ends the exchange with Error::Kind::Sink carrying that text. The sink
// lives until send_streamed returns, so lambdas may keep state in captures.
struct BodySink {
    using Step = boost::asio::awaitable<std::expected<void, std::string>>;
    std::move_only_function<Step(const Response& head)> on_head{};
    std::move_only_function<Step(std::string_view chunk)> on_chunk{};
    // Called once the request, body included, has been written, before the
    // head is read. Without redirects the request body's memory is freed
    // first, so a relay holding a large body lets it go for the answer.
    std::move_only_function<void()> on_sent{};
    // Called (when set) each time the body has to wait for more bytes from
    // the server, the first time right after the head when none of the body
    // came with it. A sink that holds pieces back to pass several on at
    // once (a relay joining a small answer's head, body and end into one
    // write) passes them on here, so nothing it holds waits on the server.
    std::move_only_function<Step()> on_wait{};
};

// The whole body is collected into Response::body.
boost::asio::awaitable<std::expected<Response, Error>> send(Request request, Options options);

// The final response's body goes to `sink`; Response::body stays empty.
boost::asio::awaitable<std::expected<Response, Error>> send_streamed(Request request, Options options, BodySink sink);

// ---------------------------------------------------------------------------
// The transfer client: what model downloads use. One per source plan, shared
// by all its fetches; GET only, bodies pulled by the caller into its own
// buffer, and connections kept alive per origin.
//
//   auto client = http::TransferClient::create({.tls = trust_store_config});
//   auto got = co_await client->get({.url = url, .headers = {{"Range", "bytes=0-99"}}});
//   std::array<std::byte, 1 << 20> buffer;
//   for (;;) {
//       auto n = co_await got->body.next_chunk(buffer);   // 0: end of body
//       ...
//   }
//
// Contracts:
// - Every request carries "User-Agent: corvane-worker" after Host, then the
//   caller's headers in order. A header value holding a control byte (CR,
//   LF, NUL, DEL, ...; HT is allowed) is refused before anything is sent:
//   Error::Kind::Usage with the message "invalid header value".
// - Time-outs, all on the client's rt::Clock: `connect_timeout` (10 s) bounds
//   name resolution, the TCP connection and the TLS handshake together;
//   `head_timeout` (30 s) bounds writing the request and reading the final
//   head; `body_idle_timeout` (60 s) bounds each wait for body bytes, and
//   its expiry is the body error "source sent no data for 60 s";
//   `min_body_rate` (300 KiB over any 300 s spent waiting for body bytes,
//   so 1 KiB/s) ends a body that trickles: the body error "source too slow:
//   {} bytes in 300s", after which Body::too_slow() is true.
// - Heads are bounded to 64 KiB; bodies are unbounded and never reserved by
//   an announced length. Bad framing is Kind::Protocol.
// - Redirects only when the request asks (`follow_redirects`): 301, 302,
//   303, 307 and 308 with a Location are followed at most 5 times, always as
//   GET with the request's headers (Range included); Authorization goes only
//   to the scheme, host and port of the original URL. A redirect not
//   followed (the 6th, https to http, a Location that does not parse or names
//   another scheme) is returned as the response itself, so the caller sees
//   its 3xx status.
// - Connection reuse: a connection whose body was read to its end, with a
//   response that allows keep-alive, goes back to its origin's idle pool
//   (at most `max_idle_per_origin`, 16); idle connections older than
//   `idle_timeout` (30 s) are closed when the pool is next touched. A Body
//   dropped before its end closes its connection. A reused connection that
//   fails before any byte of the answer arrives is replaced once by a fresh
//   one (the server closed it while idle).
// - https uses `tls` (normally the trust-store configuration, which checks
//   the host name); a handshake failure carries the verifier's reason in the
//   message.
// - Cancelling an awaiting coroutine closes the connection it was using.

inline constexpr std::string_view kTransferUserAgent = "corvane-worker";
inline constexpr std::string_view kInvalidHeaderValue = "invalid header value";

struct TransferClientOptions {
    std::shared_ptr<const tls::ClientConfig> tls{};
    HostLookup lookup{};
    // The clock every time-out runs on; the system clock when null.
    rt::Clock* clock = nullptr;
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    std::chrono::milliseconds head_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds body_idle_timeout{std::chrono::seconds(60)};
    BodyRateFloor min_body_rate{.bytes = 300 * 1024, .window = std::chrono::seconds(300)};
    std::size_t max_idle_per_origin = 16;
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
    std::size_t header_limit = 64 * 1024;
};

struct TransferRequest {
    // Absolute http(s) URL.
    std::string url;
    // Sent after Host and User-Agent, in order. No framing headers.
    std::vector<Header> headers{};
    bool follow_redirects = false;
};

class TransferClient;

// The body of one response, read by the caller. Move-only; dropping it
// before its end closes the connection.
class Body {
public:
    Body();
    ~Body();
    Body(Body&&) noexcept;
    Body& operator=(Body&&) noexcept;

    // Fills `into` with the next body bytes: it returns once `into` is full,
    // the body has ended or the source failed. The count placed is returned;
    // 0 (with a non-empty `into`) is the end of the body. A failure after
    // some bytes were placed returns those bytes, and the failure's text on
    // the next call. After the end or a failure, further calls repeat it.
    boost::asio::awaitable<std::expected<std::size_t, std::string>> next_chunk(std::span<std::byte> into);

    // True once the end of the body was read.
    bool finished() const;
    // True once the body failed for moving less than the client's minimum
    // rate: a failure of the source, not of one read.
    bool too_slow() const;

    struct State;

private:
    friend class TransferClient;
    explicit Body(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The final response: its head (Response::body stays empty) and its body.
struct StreamResponse {
    Response head;
    Body body;
};

class TransferClient : public std::enable_shared_from_this<TransferClient> {
public:
    static std::shared_ptr<TransferClient> create(TransferClientOptions options);
    ~TransferClient();
    TransferClient(const TransferClient&) = delete;
    TransferClient& operator=(const TransferClient&) = delete;

    // One GET. Transport failures (resolve, connect, TLS, time-outs, write,
    // a head that is malformed or too large, refused header values) are
    // errors; every status is a response.
    boost::asio::awaitable<std::expected<StreamResponse, Error>> get(TransferRequest request);

    // Idle pooled connections, all origins; for tests and diagnostics.
    std::size_t idle_connections() const;
    // Connections opened so far (not reused ones).
    std::uint64_t connections_opened() const;

    struct Shared;

private:
    explicit TransferClient(TransferClientOptions options);
    std::shared_ptr<Shared> shared_;
};

// A transfer client on the system trust store (SSL_CERT_FILE applies) with
// the default time-outs; the error text is the TLS stack's.
// Blocking: reads the trust store's bundle.
std::expected<std::shared_ptr<TransferClient>, std::string> transfer_client_new_blocking(
    TransferClientOptions options = {});

}  // namespace corvane::http
