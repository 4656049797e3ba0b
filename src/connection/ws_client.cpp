// The Beast adapter of the controller WebSocket: everything that instantiates
// Beast operations stays in this unit.
#include "connection/ws_client.h"

#include <algorithm>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "identity/controller_address.h"
#include "rt/oneshot.h"
#include "rt/queue.h"
#include "rt/task.h"

namespace corvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Pings and pongs seen during one read, plus the read's own result. Control
// frames beyond this are not reported; the read's result always has room.
constexpr std::size_t kEventRoom = 64;

using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

bool is_tls_error(const beast::error_code& ec) {
    return ec.category() == asio::error::get_ssl_category() || ec.category() == asio::ssl::error::get_stream_category();
}

WorkerError socket_error(const beast::error_code& ec, std::string_view doing) {
    if (ec.category() == asio::error::get_system_category())
        return WorkerError::io(IoError::from_errno(ec.value(), doing));
    return WorkerError::io(IoError::other(fmt::format("{}: {}", doing, ec.message())));
}

}  // namespace

// What the halves and the operations in flight share. Every use of `ws` runs
// on `strand`.
struct WsCore {
    WsCore(asio::any_io_executor s, tls::SharedClientConfig c)
        : strand(std::move(s)), config(std::move(c)), ws(strand, config->context()) {}

    asio::any_io_executor strand;
    tls::SharedClientConfig config;  // owns the TLS context the stream points at
    Stream ws;
    std::shared_ptr<rt::BoundedQueue<WsInbound>> events = std::make_shared<rt::BoundedQueue<WsInbound>>(kEventRoom);
    // Touched only by the read half's caller.
    bool read_outstanding = false;
    // On the strand only. Beast allows one write at a time and parks a second
    // one for good, and a send given up by its caller may still be running
    // when the next one starts.
    bool writing = false;
    // Set on the strand when the controller's close frame arrives. The read
    // then ends only after the closing handshake and the TLS shutdown, whose
    // own failures must not hide the close code.
    bool close_received = false;

    void close_socket() {
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
    }

    void report_control(websocket::frame_type kind) {
        if (kind == websocket::frame_type::close) {
            close_received = true;
            return;
        }
        if (events->size() + 1 >= events->capacity()) return;
        WsInbound event;
        event.kind = kind == websocket::frame_type::ping ? WsInbound::Kind::Ping : WsInbound::Kind::Pong;
        (void)events->try_push(std::move(event));
    }
};

// The owner shared by the two halves: the connection is dropped, without a
// close frame, when the last half goes.
class WsConnection {
public:
    explicit WsConnection(std::shared_ptr<WsCore> c) : core(std::move(c)) {}
    ~WsConnection() {
        auto owned = core;
        auto drop = [owned] { owned->close_socket(); };
        asio::post(owned->strand, std::move(drop));
    }
    std::shared_ptr<WsCore> core;
};

namespace {

// One whole message, or why there is none. The message limit is set anew
// before each piece so that a frame header announcing more than 16 MiB, or
// more than the 64 MiB left for the message, fails before its payload is read.
asio::awaitable<void> read_message(std::shared_ptr<WsCore> core) {
    WsInbound result;
    beast::flat_buffer buffer;
    std::size_t received = 0;
    beast::error_code ec;
    for (;;) {
        core->ws.read_message_max(std::min(kWsMaxMessageBytes, received + kWsMaxFrameBytes));
        auto [read_ec, n] = co_await core->ws.async_read_some(buffer, 0, use_tuple);
        if (read_ec) {
            ec = read_ec;
            break;
        }
        received += n;
        if (core->ws.is_message_done()) break;
    }
    if (!ec) {
        result.kind = core->ws.got_text() ? WsInbound::Kind::Text : WsInbound::Kind::Binary;
        if (result.kind == WsInbound::Kind::Text) result.data = beast::buffers_to_string(buffer.data());
    } else if (ec == websocket::error::closed || core->close_received) {
        const auto& reason = core->ws.reason();
        result.kind = WsInbound::Kind::Close;
        if (reason.code != websocket::close_code::none) result.close_code = static_cast<std::uint16_t>(reason.code);
        result.data = std::string(reason.reason.data(), reason.reason.size());
    } else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
        result.kind = WsInbound::Kind::End;
    } else {
        result.kind = WsInbound::Kind::Error;
        result.data = ec.message();
    }
    (void)core->events->try_push(std::move(result));
}

using SendResult = std::expected<void, std::string>;

// Runs on the socket's strand, detached, and hands its result over through the
// oneshot. Nothing here is cancelled from outside: a caller that gives up
// closes the socket instead, which ends the write below with an error.
asio::awaitable<void> write_frame(std::shared_ptr<WsCore> core, std::optional<std::string> text,
                                  rt::OneshotSender<SendResult> reply) {
    if (core->writing) {
        (void)reply.send(std::unexpected(std::string("an abandoned send is still in progress")));
        co_return;
    }
    core->writing = true;
    SendResult result;
    try {
        beast::error_code ec;
        if (text) {
            core->ws.text(true);
            auto [write_ec, n] = co_await core->ws.async_write(asio::buffer(*text), use_tuple);
            (void)n;
            ec = write_ec;
        } else {
            auto [ping_ec] = co_await core->ws.async_ping({}, use_tuple);
            ec = ping_ec;
        }
        if (ec) result = std::unexpected(ec.message());
    } catch (const std::exception& e) {
        result = std::unexpected(std::string(e.what()));
    }
    core->writing = false;
    (void)reply.send(std::move(result));
}

// Awaiting a co_spawn onto the socket's strand would let Asio forward the
// caller's cancellation as a posted call into a signal that the finished
// send has already freed; the oneshot keeps the two sides apart.
asio::awaitable<SendResult> send_frame(std::shared_ptr<WsCore> core, std::optional<std::string> text) {
    auto [reply, result] = rt::make_oneshot<SendResult>();
    auto write = write_frame(core, std::move(text), std::move(reply));
    asio::co_spawn(core->strand, std::move(write), asio::detached);
    std::expected<SendResult, rt::Closed> outcome = std::unexpected(rt::Closed{});
    try {
        auto received = result.recv();
        outcome = co_await std::move(received);
    } catch (...) {
        auto drop = [core] { core->close_socket(); };
        asio::post(core->strand, std::move(drop));
        throw;
    }
    if (!outcome) co_return std::unexpected(std::string("send ended without a result"));
    co_return std::move(*outcome);
}

using ConnectResult = std::expected<std::shared_ptr<WsCore>, WorkerError>;

struct Attempt {
    Attempt(asio::any_io_executor strand, tls::SharedClientConfig config)
        : resolver(strand), core(std::make_shared<WsCore>(strand, std::move(config))) {}
    tcp::resolver resolver;
    std::shared_ptr<WsCore> core;
    bool abandoned = false;  // on the strand only

    void abandon() {
        abandoned = true;
        resolver.cancel();
        core->close_socket();
    }
};

std::string target_of(std::string_view url) {
    const auto authority = url.find("://");
    const auto slash = url.find('/', authority == std::string_view::npos ? 0 : authority + 3);
    return slash == std::string_view::npos ? std::string(kWsPath) : std::string(url.substr(slash));
}

asio::awaitable<ConnectResult> connect_steps(std::shared_ptr<Attempt> attempt, std::string url, std::string host,
                                             std::uint16_t port) {
    auto [resolve_ec, endpoints] = co_await attempt->resolver.async_resolve(host, std::to_string(port), use_tuple);
    if (attempt->abandoned) co_return std::unexpected(WorkerError::io(IoError::from_errno(ECANCELED)));
    if (resolve_ec) co_return std::unexpected(socket_error(resolve_ec, fmt::format("resolve {}", host)));
    if (endpoints.empty()) co_return std::unexpected(WorkerError::io(IoError::other(std::string(kNoAddresses))));

    auto& ws = attempt->core->ws;
    auto [connect_ec, endpoint] = co_await beast::get_lowest_layer(ws).async_connect(endpoints, use_tuple);
    (void)endpoint;
    if (connect_ec) co_return std::unexpected(socket_error(connect_ec, fmt::format("connect {}:{}", host, port)));
    // Without it the last small frame of a burst waits for the controller's
    // delayed acknowledgement. A socket that refuses it still works, so a
    // failure here costs latency only.
    beast::error_code nodelay_ec;
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), nodelay_ec);

    tls::set_server_name(ws.next_layer().native_handle(), host);
    auto [tls_ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (tls_ec) {
        std::string text = tls_ec.message();
        const auto reason = tls::pin_failure(ws.next_layer().native_handle());
        if (reason) text += ": " + *reason;
        if (reason && *reason == tls::kPinNotFound)
            co_return std::unexpected(WorkerError::tls_pin_not_found(std::move(text)));
        co_return std::unexpected(WorkerError::tls(std::move(text)));
    }

    // The standard client handshake, minus Beast's User-Agent: the client
    // certificate is the only thing the worker says about itself.
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
        request.erase(beast::http::field::user_agent);
        request.set(beast::http::field::connection, "Upgrade");
    }));
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = websocket::stream_base::none();
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    ws.auto_fragment(false);
    ws.read_message_max(kWsMaxFrameBytes);
    websocket::response_type response;
    auto [ws_ec] = co_await ws.async_handshake(response, fmt::format("{}:{}", host, port), target_of(url), use_tuple);
    if (ws_ec) {
        std::string text = fmt::format("{} ({}): {}", url, response.result_int(), ws_ec.message());
        if (is_tls_error(ws_ec)) co_return std::unexpected(WorkerError::tls(std::move(text)));
        if (ws_ec.category() == asio::error::get_system_category() || ws_ec == asio::error::eof)
            co_return std::unexpected(WorkerError::io(IoError::other(std::move(text))));
        co_return std::unexpected(WorkerError::websocket(std::move(text)));
    }
    WsCore* raw = attempt->core.get();
    ws.control_callback([raw](websocket::frame_type kind, beast::string_view) { raw->report_control(kind); });
    co_return attempt->core;
}

asio::awaitable<void> run_attempt(std::shared_ptr<Attempt> attempt, std::string url, std::string host,
                                  std::uint16_t port, rt::OneshotSender<ConnectResult> reply) {
    ConnectResult result = std::unexpected(WorkerError::io(IoError::from_errno(ECANCELED)));
    try {
        result = co_await connect_steps(attempt, std::move(url), std::move(host), port);
    } catch (const std::exception& e) {
        result = std::unexpected(WorkerError::websocket(e.what()));
    }
    if (attempt->abandoned) co_return;
    (void)reply.send(std::move(result));
}

}  // namespace

WsReadHalf::WsReadHalf(std::shared_ptr<WsConnection> connection) : connection_(std::move(connection)) {}
WsReadHalf::WsReadHalf(WsReadHalf&&) noexcept = default;
WsReadHalf& WsReadHalf::operator=(WsReadHalf&&) noexcept = default;
WsReadHalf::~WsReadHalf() = default;

asio::awaitable<WsInbound> WsReadHalf::next() {
    auto core = connection_->core;
    if (!core->read_outstanding) {
        core->read_outstanding = true;
        asio::co_spawn(core->strand, read_message(core), asio::detached);
    }
    auto event = co_await core->events->pop();
    if (!event) co_return WsInbound{};
    if (event->kind != WsInbound::Kind::Ping && event->kind != WsInbound::Kind::Pong) core->read_outstanding = false;
    co_return std::move(*event);
}

WsWriteHalf::WsWriteHalf(std::shared_ptr<WsConnection> connection) : connection_(std::move(connection)) {}
WsWriteHalf::WsWriteHalf(WsWriteHalf&&) noexcept = default;
WsWriteHalf::~WsWriteHalf() = default;

asio::awaitable<std::expected<void, std::string>> WsWriteHalf::send_text(std::string text) {
    auto sending = send_frame(connection_->core, std::move(text));
    co_return co_await std::move(sending);
}

asio::awaitable<std::expected<void, std::string>> WsWriteHalf::send_ping() {
    auto sending = send_frame(connection_->core, std::nullopt);
    co_return co_await std::move(sending);
}

asio::awaitable<std::expected<WsHalves, WorkerError>> ws_connect(std::string url, std::string host, std::uint16_t port,
                                                                 tls::SharedClientConfig config) {
    // The socket gets its own strand on the runtime, not one nested in the
    // caller's, so its reads and writes do not wait on the session loop.
    asio::any_io_executor strand = asio::make_strand(rt::pool_executor(co_await asio::this_coro::executor));
    auto attempt = std::make_shared<Attempt>(strand, std::move(config));
    auto [reply, result] = rt::make_oneshot<ConnectResult>();
    asio::co_spawn(strand, run_attempt(attempt, std::move(url), std::move(host), port, std::move(reply)),
                   asio::detached);
    std::expected<ConnectResult, rt::Closed> outcome = std::unexpected(rt::Closed{});
    try {
        outcome = co_await result.recv();
    } catch (...) {
        // Given up: the attempt ends on its own strand, whatever step it is at.
        auto abandon = [attempt] { attempt->abandon(); };
        asio::post(strand, std::move(abandon));
        throw;
    }
    if (!outcome) co_return std::unexpected(WorkerError::websocket("connection attempt ended without a result"));
    if (!*outcome) co_return std::unexpected(std::move(outcome->error()));
    auto connection = std::make_shared<WsConnection>(std::move(**outcome));
    co_return WsHalves{WsReadHalf(connection), std::make_unique<WsWriteHalf>(connection)};
}

}  // namespace corvane
