/*
 * Runs one accept at a time: a success resets the wait and passes the socket on, an error is
 * reported and slept out before the next try.
 */
#include "http/accept_loop.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/clock.h"

namespace corvane::http {

namespace asio = boost::asio;

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor, AcceptLoopOptions options) {
    rt::Clock& clock = options.clock ? *options.clock : rt::system_clock();
    AcceptBackoff backoff;
    for (;;) {
        auto accepting = acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        auto [ec, socket] = co_await std::move(accepting);
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) {
            if (options.on_error) options.on_error(ec, backoff.current());
            auto waiting = clock.sleep_for(backoff.current());
            co_await std::move(waiting);
            // Doubled only after the sleep, so on_error and the sleep use the same value: 50 ms,
            // then 100, then 200.
            backoff.failed();
            continue;
        }
        backoff.reset();
        options.on_accept(std::move(socket));
    }
}

}  // namespace corvane::http
