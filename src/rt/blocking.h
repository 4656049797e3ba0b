// The blocking pool: file-system and CPU-heavy work runs here, never on the
// async threads.
//
//   std::expected<R, JoinError> r = co_await spawn_blocking([...] { return work(); });
//
// The pool is process-wide, created on first use, and grows on demand up to
// max(32, 4 * CPUs) threads; idle threads retire after a while. The awaiting
// coroutine resumes on its own executor.
//
// A job that throws yields JoinError{Panicked, kBlockingJobFailed} and its
// exception goes to the panic observer (rt/panic.h). If the awaiting coroutine
// is cancelled, the job still runs to completion (it cannot be interrupted),
// its result is dropped, and the awaiter gets JoinError{Cancelled, kBlockingJobFailed},
// also when the job had already finished but the awaiter had not yet resumed.
// So the job and what it captures outlive a cancelled awaiter: capture by
// value or shared_ptr, never by reference to the awaiting coroutine's locals.
//
// Completion never reaches a dead execution context: a job finishing after the
// awaiter's Runtime (io_context) is gone finds the awaiter already destroyed.
// A failure to start a pool thread when the pool has none throws
// std::system_error, and the job is then never run.
//
// Bind a lambda with by-value captures to a named local before passing it in;
// GCC 12 miscompiles such a lambda built inside a co_await expression.
#pragma once

#include "rt/task.h"
#include "rt/wait_hub.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

namespace corvane::rt {

inline constexpr std::string_view kBlockingJobFailed = "panicked or was cancelled";

// Upper bound on blocking threads: max(32, 4 * CPUs).
std::size_t blocking_pool_limit();
// Whether the calling thread belongs to the blocking pool.
bool on_blocking_thread();
// Whether no blocking job is queued or running. A stopped component's jobs
// run on past its stop; a test waits for this before its process exits
// under them.
bool blocking_pool_idle();

namespace detail {

void submit_blocking(std::move_only_function<void()> job);
JoinError blocking_failure(JoinError::Kind kind);
// Reports a throwing job to the panic observer and returns its join error.
JoinError blocking_panic(std::exception_ptr error);

template <class R>
struct BlockingSlot {
  std::shared_ptr<WaitHub> hub = WaitHub::create();
  bool done = false;
  std::optional<std::expected<R, JoinError>> result;
};

}  // namespace detail

template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<std::expected<R, JoinError>> spawn_blocking(F f) {
  auto slot = std::make_shared<detail::BlockingSlot<R>>();
  auto job = [slot, f = std::move(f)]() mutable {
    std::optional<std::expected<R, JoinError>> result;
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        result.emplace();
      } else {
        result.emplace(f());
      }
    } catch (...) {
      result.emplace(std::unexpected(detail::blocking_panic(std::current_exception())));
    }
    std::lock_guard lock(slot->hub->mutex());
    slot->result = std::move(result);
    slot->done = true;
    slot->hub->wake_all(0);
  };
  detail::submit_blocking(std::move(job));
  auto woken = co_await slot->hub->wait(0, [&] { return slot->done; });
  if (woken.error || woken.cancelled) co_return std::unexpected(detail::blocking_failure(JoinError::Kind::Cancelled));
  std::lock_guard lock(slot->hub->mutex());
  co_return std::move(*slot->result);
}

// Runs a job on the blocking pool without anyone awaiting it: for background
// work whose result the job stores itself. A job that throws goes to the panic
// observer like any other; the same std::system_error as above when no pool
// thread can be started, and the job then never runs (a guard it captured is
// destroyed all the same).
template <class F>
void spawn_blocking_detached(F f) {
  auto job = [f = std::move(f)]() mutable {
    try {
      f();
    } catch (...) {
      detail::blocking_panic(std::current_exception());
    }
  };
  detail::submit_blocking(std::move(job));
}

namespace detail {

template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<std::expected<T, E>> : std::true_type {};

}  // namespace detail

// spawn_blocking for jobs whose own result is a std::expected: the join failure
// is turned into the job's error type by `to_error`, so callers handle one level
// of failure and still see whether the job was cancelled or panicked (the
// JoinError keeps its kind).
//
//   std::expected<Config, WorkerError> c = co_await blocking(std::move(job), worker_error_from_join);  // join_errors.h
//
// A job returning a plain value yields std::expected<value, error of to_error>.
template <class F, class ToError, class R = std::invoke_result_t<F&>>
auto blocking(F f, ToError to_error)
    -> boost::asio::awaitable<std::conditional_t<detail::IsExpected<R>::value, R,
                                                 std::expected<R, std::invoke_result_t<ToError&, const JoinError&>>>> {
  using Out = std::conditional_t<detail::IsExpected<R>::value, R,
                                 std::expected<R, std::invoke_result_t<ToError&, const JoinError&>>>;
  auto joined = co_await spawn_blocking(std::move(f));
  if (!joined) co_return Out(std::unexpected(to_error(joined.error())));
  if constexpr (detail::IsExpected<R>::value) {
    co_return std::move(*joined);
  } else if constexpr (std::is_void_v<R>) {
    co_return Out();
  } else {
    co_return Out(std::move(*joined));
  }
}

}  // namespace corvane::rt
