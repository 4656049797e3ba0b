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
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/message.h"
#include "http/resolve.h"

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
};

// The whole body is collected into Response::body.
boost::asio::awaitable<std::expected<Response, Error>> send(Request request, Options options);

// The final response's body goes to `sink`; Response::body stays empty.
boost::asio::awaitable<std::expected<Response, Error>> send_streamed(Request request, Options options, BodySink sink);

}  // namespace corvane::http
