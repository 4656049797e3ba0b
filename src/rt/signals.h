// Shutdown signals.
//
//   int signo = co_await wait_for_shutdown_signal();   // SIGTERM or SIGINT
//
// Nothing is installed until the first await, so until then SIGTERM and
// SIGINT keep their default effect (terminating the process). From the first
// await on, the handler stays installed for the life of the process and
// signals that arrive while nobody is waiting are queued for the next await.
// The underlying signal_set lives on the first awaiter's execution context,
// which must therefore live until the process exits (the daemon's Runtime).
// Cancellable like any Asio wait.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace corvane::rt {

boost::asio::awaitable<int> wait_for_shutdown_signal();

// Installs the handlers now, without waiting, so a caller can tell the world
// it is ready for a signal only once one can no longer kill it.
void install_shutdown_signals(const boost::asio::any_io_executor& executor);

}  // namespace corvane::rt
