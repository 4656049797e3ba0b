// The server's entry point: the stream types, the protocol choice by the
// first bytes, and what both protocol units share. Holds no Beast or
// nghttp2 template; the byte operations of the two stream types are
// instantiated here once.
#include "http/server.h"

#include <algorithm>
#include <limits>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/text.h"
#include "http/server_transport.h"
#include "rt/alarm.h"
#include "rt/clock.h"
#include "rt/continuation.h"

namespace corvane::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace detail {

namespace {

// The transports' completions only resume the connection's coroutine.
const auto use_tuple = rt::as_continuation(asio::as_tuple(asio::use_awaitable));

// Hands the socket everything still to write in each call. Asio's own
// transfer_all stops each call at 64 KiB, so a 1 MiB body chunk cost 16
// sends and as many completions; the kernel takes what its buffer holds
// either way.
struct WriteWhole {
    std::size_t operator()(const error_code& ec, std::size_t) const {
        return ec ? 0 : std::numeric_limits<std::size_t>::max();
    }
};

class TcpServerTransport final : public ServerTransport {
public:
    explicit TcpServerTransport(tcp::socket socket) : socket_(std::move(socket)) {}
    asio::awaitable<std::tuple<error_code, std::size_t>> read_some(asio::mutable_buffer into) override {
        co_return co_await socket_.async_read_some(into, use_tuple);
    }
    asio::awaitable<std::tuple<error_code, std::size_t>> write(WriteBuffers data) override {
        co_return co_await asio::async_write(socket_, data, WriteWhole{}, use_tuple);
    }
    tcp::socket& socket() override { return socket_; }

private:
    tcp::socket socket_;
};

class TlsServerTransport final : public ServerTransport {
public:
    explicit TlsServerTransport(ServerStream::TlsStream stream) : stream_(std::move(stream)) {}
    asio::awaitable<std::tuple<error_code, std::size_t>> read_some(asio::mutable_buffer into) override {
        co_return co_await stream_.async_read_some(into, use_tuple);
    }
    asio::awaitable<std::tuple<error_code, std::size_t>> write(WriteBuffers data) override {
        co_return co_await asio::async_write(stream_, data, WriteWhole{}, use_tuple);
    }
    tcp::socket& socket() override { return stream_.next_layer(); }

private:
    ServerStream::TlsStream stream_;
};

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace

void ServerTransport::close() {
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
}

rt::Clock& clock_of(const ServerLimits& limits) { return limits.clock ? *limits.clock : rt::system_clock(); }

// One timer per connection bounds every write: a write only moves the
// deadline, and the timer, armed for the earliest deadline it may have to
// enforce, looks again when it fires. So a connection streaming many small
// writes sets no timer and starts no task per write; the timer fires at
// most once per bound.
struct SendWatch {
    explicit SendWatch(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    // Null once the transport is gone; the timer's last handler may still
    // run after that.
    ServerTransport* owner = nullptr;
    std::chrono::steady_clock::time_point deadline{};
    // Tells the handler of the current wait from one a re-arm replaced.
    std::uint64_t generation = 0;
    bool writing = false;
    bool armed = false;
    bool expired = false;
};

namespace {

void arm_send_watch(const std::shared_ptr<SendWatch>& watch, const asio::any_io_executor& executor) {
    watch->armed = true;
    const std::uint64_t generation = ++watch->generation;
    watch->timer.expires_at(watch->deadline);
    // Bound to the writer's executor (the connection's strand), like every
    // other access to the transport.
    watch->timer.async_wait(asio::bind_executor(executor, [watch, executor, generation](const error_code&) {
        if (generation != watch->generation) return;
        watch->armed = false;
        if (!watch->owner || !watch->writing) return;
        if (std::chrono::steady_clock::now() < watch->deadline) {
            arm_send_watch(watch, executor);
            return;
        }
        watch->expired = true;
        watch->owner->close();
    }));
}

}  // namespace

ServerTransport::ServerTransport() = default;

ServerTransport::~ServerTransport() {
    if (!send_watch_) return;
    send_watch_->owner = nullptr;
    send_watch_->timer.cancel();
}

asio::awaitable<error_code> write_within(ServerTransport& transport, WriteBuffers data, const ServerLimits& limits) {
    // On the system clock whatever the limits' clock: this bound is for a
    // peer that stopped reading, and a test clock would count a sleeper for
    // every write.
    const auto executor = co_await asio::this_coro::executor;
    if (!transport.send_watch_) {
        transport.send_watch_ = std::make_shared<SendWatch>(transport.socket().get_executor());
        transport.send_watch_->owner = &transport;
    }
    const std::shared_ptr<SendWatch> watch = transport.send_watch_;
    if (watch->expired) co_return asio::error::timed_out;
    watch->deadline = rt::deadline_after(std::chrono::steady_clock::now(), limits.send_timeout);
    watch->writing = true;
    // A timer armed for a later deadline (a longer bound before) would be
    // late for this one.
    if (!watch->armed || watch->timer.expiry() > watch->deadline) arm_send_watch(watch, executor);
    auto writing = transport.write(data);
    auto [ec, written] = co_await std::move(writing);
    (void)written;
    watch->writing = false;
    if (watch->expired) co_return asio::error::timed_out;
    co_return ec;
}

bool is_header_name(std::string_view s) {
    if (s.empty()) return false;
    return std::ranges::all_of(s, [](unsigned char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    });
}

bool is_header_value(std::string_view s) {
    return std::ranges::all_of(s, [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); });
}

bool is_framing_header(std::string_view name) {
    static constexpr std::string_view kNames[] = {"content-length", "transfer-encoding", "connection", "keep-alive",
                                                  "proxy-connection", "upgrade", "te"};
    return std::ranges::find(kNames, name) != std::end(kNames);
}

bool answer_headers(const std::vector<Header>& given, std::vector<Header>& out,
                    std::optional<std::uint64_t> declared_length, bool* length_in_place) {
    out.clear();
    out.reserve(given.size());
    bool placed = false;
    const std::string length = declared_length ? std::to_string(*declared_length) : std::string();
    for (const Header& header : given) {
        if (!is_header_name(header.name) || !is_header_value(header.value)) return false;
        std::string name = text::to_lower_ascii(header.name);
        if (declared_length && !placed && name == "content-length" && header.value == length) {
            placed = true;
            out.push_back({std::move(name), header.value});
            continue;
        }
        if (is_framing_header(name)) continue;
        out.push_back({std::move(name), header.value});
    }
    if (length_in_place) *length_in_place = placed;
    return true;
}

}  // namespace detail

ServerStream::ServerStream(tcp::socket socket)
    : transport_(std::make_unique<detail::TcpServerTransport>(std::move(socket))) {}
ServerStream::ServerStream(TlsStream stream)
    : transport_(std::make_unique<detail::TlsServerTransport>(std::move(stream))) {}
ServerStream::~ServerStream() = default;
ServerStream::ServerStream(ServerStream&&) noexcept = default;
ServerStream& ServerStream::operator=(ServerStream&&) noexcept = default;

tcp::socket& ServerStream::socket() { return transport_->socket(); }

std::unique_ptr<detail::ServerTransport> ServerStream::take_transport() && { return std::move(transport_); }

asio::awaitable<std::expected<void, std::string>> ResponseWriter::send_head_with(ServerHead head, std::string_view chunk,
                                                                                 bool end) {
    auto heading = send_head(std::move(head));
    if (auto sent = co_await std::move(heading); !sent) co_return sent;
    if (!chunk.empty()) {
        auto sending = send_body(chunk);
        if (auto sent = co_await std::move(sending); !sent) co_return sent;
    }
    if (!end) co_return std::expected<void, std::string>{};
    auto finishing = finish();
    co_return co_await std::move(finishing);
}

const std::string* ServerRequest::header(std::string_view name) const {
    for (const Header& h : headers)
        if (h.name == name) return &h.value;
    return nullptr;
}

namespace {

// Reads until the bytes either are the whole HTTP/2 preface or stop
// matching it; false when the connection ended or the head's time ran out
// first.
asio::awaitable<bool> read_opening(detail::ServerTransport& transport, std::string& received,
                                   rt::Clock::time_point deadline, const ServerLimits& limits) {
    std::array<char, 4096> buffer;
    const auto executor = co_await asio::this_coro::executor;
    bool expired = false;
    // The deadline ends the read by closing the connection, which is what
    // happens then anyway.
    rt::AlarmGuard alarm(rt::alarm_at(detail::clock_of(limits), deadline, executor, [&transport, &expired] {
        expired = true;
        transport.close();
    }));
    for (;;) {
        const std::size_t n = std::min(received.size(), detail::kPreface.size());
        if (received.compare(0, n, detail::kPreface, 0, n) != 0) co_return true;
        if (received.size() >= detail::kPreface.size()) co_return true;
        auto reading = transport.read_some(asio::buffer(buffer));
        auto [ec, got] = co_await std::move(reading);
        if (ec || expired) co_return false;
        received.append(buffer.data(), got);
    }
}

}  // namespace

asio::awaitable<void> serve_connection(ServerStream stream, ServerLimits limits, Handler handler) {
    std::unique_ptr<detail::ServerTransport> transport = std::move(stream).take_transport();
    boost::system::error_code ignored;
    // Streamed answers go out chunk by chunk; Nagle would hold each small
    // event back until the previous one is acknowledged.
    transport->socket().set_option(tcp::no_delay(true), ignored);
    const rt::Clock::time_point deadline = rt::deadline_after(detail::clock_of(limits).now(), limits.header_timeout);
    std::string received;
    auto opening = read_opening(*transport, received, deadline, limits);
    const bool opened = co_await std::move(opening);
    if (!opened) {
        transport->close();
        co_return;
    }
    if (received.starts_with(detail::kPreface)) {
        auto serving = detail::serve_http2(std::move(transport), std::move(received), limits, handler);
        co_await std::move(serving);
    } else {
        auto serving = detail::serve_http1(std::move(transport), std::move(received), deadline, limits, handler);
        co_await std::move(serving);
    }
}

}  // namespace corvane::http
