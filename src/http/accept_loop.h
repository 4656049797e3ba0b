// The accept loop every listener shares, with its back-off: an accept that
// fails (EMFILE, ENFILE, ENOBUFS, ...) usually fails again at once, so the
// loop waits before the next try instead of spinning on the error.
//
//   co_await http::accept_loop(acceptor, {.clock = &clock,
//                                         .on_accept = [&](tcp::socket s) { spawn_connection(std::move(s)); }});
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace corvane::rt {
class Clock;
}

namespace corvane::http {

// Accept back-off: 50 ms after a success, doubled after each error up to 5 s.
class AcceptBackoff {
public:
    static constexpr std::chrono::milliseconds kInitial{50};
    static constexpr std::chrono::milliseconds kMax{5000};

    std::chrono::milliseconds current() const { return current_; }
    void failed() { current_ = std::min(current_ * 2, kMax); }
    void reset() { current_ = kInitial; }

private:
    std::chrono::milliseconds current_ = kInitial;
};

struct AcceptLoopOptions {
    // The clock of the back-off waits; the system clock when null.
    rt::Clock* clock = nullptr;
    // Takes each accepted connection; it must not block (spawn a task for
    // the connection, or close it).
    std::function<void(boost::asio::ip::tcp::socket)> on_accept;
    // Sees each accept error with the wait that follows it, before the
    // wait; listeners that stay silent leave it empty.
    std::function<void(const boost::system::error_code&, std::chrono::milliseconds backoff)> on_error{};
};

// Accepts until the acceptor is closed or the caller is cancelled.
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor& acceptor, AcceptLoopOptions options);

}  // namespace corvane::http
