// Internal building block of Notify, the channels, join handles and the
// manual clock: one mutex guarding the owner's state, plus FIFO lists of
// suspended coroutines.
//
//   auto hub = WaitHub::create(lists);
//   {std::lock_guard l(hub->mutex()); ...state...; hub->wake_one(list);}
//   Woken w = co_await hub->wait(list, [&] { return ready(); });
//
// wait() evaluates `ready` under the mutex and queues the caller before the
// mutex is released, so a wake-up sent between the check and the suspension
// is never lost. A waiter whose coroutine is cancelled while still queued is
// removed and resumes with operation_aborted; the owner never sees it again.
// Waiters always resume through their own executor, never inside wake_*.
//
// A parked coroutine belongs to its execution context: when the context shuts
// down (a Runtime or io_context destroyed), every coroutine of it still parked
// in any hub is destroyed, and later wake-ups find nothing to resume, even
// from threads outside the context (the blocking pool). Neither the hub nor
// the parked coroutine keeps the other alive past that point.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace corvane::rt::detail {

struct Woken {
  boost::system::error_code error;  // operation_aborted when cancelled while queued
  int tag = 0;                      // chosen by the waker, e.g. to tell a broadcast apart
  // Woken, but the coroutine was cancelled before it resumed: the caller must
  // not consume what it was woken for, and should pass a single wake-up on.
  bool cancelled = false;
};

class WaitHub : public std::enable_shared_from_this<WaitHub> {
 public:
  static std::shared_ptr<WaitHub> create(std::size_t lists = 1);
  ~WaitHub();

  std::mutex& mutex() { return mutex_; }

  // Must be called without holding mutex().
  boost::asio::awaitable<Woken> wait(std::size_t list, std::function<bool()> ready);

  // The callers of these hold mutex().
  bool wake_one(std::size_t list, int tag = 0);
  std::size_t wake_all(std::size_t list, int tag = 0);
  // Parked coroutines whose context is still alive.
  std::size_t waiting(std::size_t list) const;
  // Forgets a queued waiter without resuming it; for the context shutdown.
  void remove(std::size_t list, std::uint64_t id);

  // Removes a still-queued waiter and resumes it with operation_aborted;
  // called from the waiter's cancellation slot.
  void cancel(std::size_t list, std::uint64_t id);

  struct Impl;

 private:
  explicit WaitHub(std::size_t lists);
  std::mutex mutex_;
  std::unique_ptr<Impl> impl_;
};

[[noreturn]] void throw_operation_aborted();

}  // namespace corvane::rt::detail
