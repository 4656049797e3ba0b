// Runtime: the daemon's multi-threaded executor, one io_context run by N threads.
//
//   auto rt = Runtime::build();          // 0 threads = one per CPU (at least 1)
//   if (!rt) { print kRuntimeBuildFailed and rt.error(); exit; }
//   (*rt)->executor()                    // for spawn(), timers, signal_set, sockets
//   T v = (*rt)->block_on(coro());       // from a non-runtime thread only
//
// block_on runs the coroutine on its own strand of the runtime, waits, and
// returns its value or rethrows its exception. Called from one of the
// runtime's own threads it would deadlock, so it throws std::logic_error.
// Destroying the Runtime stops the io_context and joins its threads; tasks
// still suspended are destroyed with it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <cstddef>
#include <expected>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvane::rt {

inline constexpr std::string_view kRuntimeBuildFailed = "Failed building the Runtime";

class Runtime {
 public:
  // The error is the cause; the caller prints it after kRuntimeBuildFailed.
  static std::expected<std::unique_ptr<Runtime>, std::string> build(std::size_t threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() { return context_.get_executor(); }
  std::size_t thread_count() const { return threads_.size(); }
  // Whether the calling thread is one of this runtime's threads.
  bool on_runtime_thread() const;

  template <class T>
  T block_on(boost::asio::awaitable<T> body) {
    refuse_own_thread();
    std::promise<T> done;
    auto result = done.get_future();
    boost::asio::co_spawn(boost::asio::make_strand(context_), deliver(std::move(body), done),
                          [](std::exception_ptr) {});
    return result.get();
  }

 private:
  Runtime() = default;
  void refuse_own_thread() const;

  template <class T>
  static boost::asio::awaitable<void> deliver(boost::asio::awaitable<T> body, std::promise<T>& done) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
        done.set_value();
      } else {
        done.set_value(co_await std::move(body));
      }
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  }

  boost::asio::io_context context_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace corvane::rt
