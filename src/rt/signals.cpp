#include "rt/signals.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <mutex>

namespace corvane::rt {

namespace asio = boost::asio;

namespace {

asio::signal_set& shutdown_signals(const asio::any_io_executor& executor) {
  static std::mutex mutex;
  // Leaked: removing the handler at static destruction would reopen the
  // window in which a late SIGTERM is lost.
  static asio::signal_set* signals = nullptr;
  std::lock_guard lock(mutex);
  if (!signals) signals = new asio::signal_set(executor, SIGTERM, SIGINT);
  return *signals;
}

}  // namespace

void install_shutdown_signals(const asio::any_io_executor& executor) { shutdown_signals(executor); }

asio::awaitable<int> wait_for_shutdown_signal() {
  auto& signals = shutdown_signals(co_await asio::this_coro::executor);
  co_return co_await signals.async_wait(asio::use_awaitable);
}

}  // namespace corvane::rt
