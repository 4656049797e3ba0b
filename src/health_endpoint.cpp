#include "health_endpoint.h"

#include <array>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/io_error.h"
#include "handover/env.h"
#include "handover/flags.h"
#include "health_state.h"
#include "http/accept_loop.h"
#include "log.h"
#include "rt/clock.h"
#include "rt/notify.h"
#include "rt/select.h"
#include "rt/task.h"

namespace corvane::health {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "corvane_worker::health";
constexpr auto kRetryDelay = std::chrono::seconds(1);
constexpr std::size_t kReadBuffer = 1024;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string describe(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return IoError::from_errno(ec.value()).text();
    return ec.message();
}

// What the accept loop and its connection tasks share; kept alive by every
// connection task, which may outlive the listener.
struct Shared {
    HealthState* state;
    rt::Clock* clock;
    std::chrono::seconds io_timeout;
    std::size_t max_connections;
    std::atomic<std::size_t> active{0};
};

class SlotRelease {
public:
    explicit SlotRelease(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    ~SlotRelease() { release(); }
    // Called before the close, so a client that has seen its answer end
    // finds the slot free when it connects again.
    void release() {
        if (shared_) shared_->active.fetch_sub(1, std::memory_order_acq_rel);
        shared_.reset();
    }
    SlotRelease(const SlotRelease&) = delete;
    SlotRelease& operator=(const SlotRelease&) = delete;

private:
    std::shared_ptr<Shared> shared_;
};

asio::awaitable<void> read_once(tcp::socket& socket, std::array<char, kReadBuffer>& buffer) {
    co_await socket.async_read_some(asio::buffer(buffer), kTuple);
}

asio::awaitable<void> write_all(tcp::socket& socket, const std::string& response) {
    co_await asio::async_write(socket, asio::buffer(response), kTuple);
}

// Small answers go out at once instead of waiting for more bytes to
// coalesce with (Nagle against the client's delayed ACK).
void set_no_delay(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
}

void close_quietly(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

// With every slot taken, waiting for a slot would let silent clients starve
// the probes queued behind them. The request is never examined, so such a
// connection gets its answer without waiting: whatever it has already sent
// is taken in (so the close does not turn into a reset that could discard
// the answer), the response goes to a send buffer that is empty on a fresh
// connection and is far larger than any response, and the descriptor is
// closed before the next accept.
void answer_at_once(tcp::socket& socket, HealthState& state) {
    boost::system::error_code ignored;
    socket.non_blocking(true, ignored);
    std::array<char, kReadBuffer> buffer;
    socket.read_some(asio::buffer(buffer), ignored);
    const std::string response = health_response(state.body());
    socket.write_some(asio::buffer(response), ignored);
    close_quietly(socket);
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<Shared> shared) {
    SlotRelease release(shared);
    // The request is never examined; read failures and time-outs only mean
    // the answer goes out without waiting any longer.
    std::array<char, kReadBuffer> buffer;
    auto read = rt::race(read_once(socket, buffer), shared->clock->sleep_for(shared->io_timeout));
    co_await std::move(read);
    const std::string response = health_response(shared->state->body());
    auto write = rt::race(write_all(socket, response), shared->clock->sleep_for(shared->io_timeout));
    co_await std::move(write);
    release.release();
    close_quietly(socket);
}

asio::awaitable<void> accept_connections(tcp::acceptor& acceptor, std::shared_ptr<Shared> shared) {
    const auto executor = co_await asio::this_coro::executor;
    http::AcceptLoopOptions options;
    options.clock = shared->clock;
    options.on_accept = [executor, shared](tcp::socket socket) {
        set_no_delay(socket);
        // Only this loop adds to the count, so a slot seen free stays free.
        if (shared->active.load(std::memory_order_acquire) >= shared->max_connections) {
            answer_at_once(socket, *shared->state);
            return;
        }
        shared->active.fetch_add(1, std::memory_order_acq_rel);
        rt::spawn_detached(executor, serve_connection(std::move(socket), shared));
    };
    options.on_error = [](const boost::system::error_code& ec, std::chrono::milliseconds backoff) {
        CRVN_WARN(kTarget, "health accept error, backing off", {"backoff", fmt::format("{}ms", backoff.count())},
                  {"error", describe(ec)});
    };
    auto accepting = http::accept_loop(acceptor, std::move(options));
    co_await std::move(accepting);
}

// Each resolved address in turn; the last failure when none can be bound.
asio::awaitable<std::expected<tcp::acceptor, std::string>> bind_listener(const std::string& bind, std::uint16_t port) {
    const auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto [resolve_error, results] = co_await resolver.async_resolve(
        bind, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, kTuple);
    if (resolve_error) co_return std::unexpected(describe(resolve_error));
    std::string failure = "could not resolve to any addresses";
    for (const auto& entry : results) {
        tcp::acceptor acceptor(executor);
        boost::system::error_code ec;
        acceptor.open(entry.endpoint().protocol(), ec);
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor.bind(entry.endpoint(), ec);
        if (!ec) acceptor.listen(tcp::socket::max_listen_connections, ec);
        if (!ec) co_return std::move(acceptor);
        failure = describe(ec);
    }
    co_return std::unexpected(std::move(failure));
}

}  // namespace

std::string health_response(std::string_view body) {
    return fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        body.size(), body);
}

asio::awaitable<void> serve_health(HealthEndpointOptions options) {
    auto shared = std::make_shared<Shared>();
    shared->state = options.state;
    shared->clock = options.clock;
    shared->io_timeout = options.io_timeout;
    shared->max_connections = std::max<std::size_t>(options.max_connections, 1);
    handover::HandoverFlags& flags = *options.flags;
    bool yielded_once = false;

    for (;;) {
        auto listener = co_await bind_listener(options.bind, options.port);
        if (!listener) {
            if (options.replacement || yielded_once) {
                CRVN_WARN(kTarget, "health port unavailable during handover, retrying", {"bind", options.bind},
                          {"port", options.port}, {"error", listener.error()});
                co_await options.clock->sleep_for(kRetryDelay);
                continue;
            }
            CRVN_WARN(kTarget, "health port unavailable, endpoint disabled", {"bind", options.bind},
                      {"port", options.port}, {"error", listener.error()});
            co_return;
        }
        CRVN_INFO(kTarget, "health endpoint listening", {"bind", options.bind}, {"port", options.port});
        if (options.on_listening) options.on_listening(listener->local_endpoint().port());

        // A yield whose request is already withdrawn is stale: giving the port
        // away again would only spin until the flag is cleared.
        auto yield_due = [&flags] {
            return flags.yielded.load(std::memory_order_acquire) &&
                   flags.yield_requested.load(std::memory_order_acquire);
        };
        // The race ends the accept loop before the listener is closed, also
        // when this coroutine is cancelled.
        auto serving = rt::race(accept_connections(*listener, shared), flags.notify.wait_until(yield_due));
        co_await std::move(serving);
        CRVN_INFO(kTarget, "health endpoint yielded to handover replacement", {"bind", options.bind},
                  {"port", options.port});
        boost::system::error_code ignored;
        listener->close(ignored);
        yielded_once = true;
        co_await handover::handover_yield_wait(flags);
    }
}

asio::awaitable<void> health_endpoint(std::string bind, std::uint16_t port) {
    HealthEndpointOptions options;
    options.bind = std::move(bind);
    options.port = port;
    options.replacement = handover::handover_env_read().has_value();
    options.state = &health_state();
    options.flags = &handover::handover_state();
    options.clock = &rt::system_clock();
    co_await serve_health(std::move(options));
}

}  // namespace corvane::health
