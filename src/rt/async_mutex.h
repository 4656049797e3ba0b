// AsyncMutex: a mutual-exclusion lock for coroutines; waiting for it suspends
// the coroutine, never the thread, so it may be held across co_await.
//
//   AsyncMutex m;
//   auto guard = co_await m.lock();   // FIFO; cancellable while queued
//   if (auto g = m.try_lock()) ...    // std::optional<AsyncMutex::Guard>
//   guard.unlock();                   // or let the guard go out of scope
//
// Strictly first come, first served: a release hands the lock straight to the
// longest waiter, so a newcomer (lock() or try_lock()) never overtakes a queued
// one. A waiter cancelled while queued leaves the queue and never owns the
// lock; one cancelled after the hand-over but before it resumed passes the lock
// on at once. Cancellation surfaces as system_error(operation_aborted).
//
// A guard may be moved and dropped on any thread. Guards share the lock's
// state, so a guard may outlive the AsyncMutex it came from; waiters may not.
// A lock handed to a coroutine whose execution context shuts down before it
// resumes is never released: the lock does not outlive its runtime.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace corvane::rt {

namespace detail {
class WaitHub;
}

class AsyncMutex {
  struct State;

 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

    // Releases early; a released or moved-from guard does nothing.
    void unlock();
    bool owns_lock() const { return state_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock();
  // The lock when it is free and nobody is queued for it, without waiting.
  std::optional<Guard> try_lock();

  bool is_locked() const;
  // Coroutines queued for the lock; tests wait for this before releasing.
  std::size_t waiters() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane::rt
