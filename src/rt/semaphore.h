// Semaphore: a counting semaphore for coroutines; waiting for a permit
// suspends the coroutine, never the thread.
//
//   Semaphore s(32);
//   auto permit = co_await s.acquire();   // expected<Permit, string_view>; FIFO, cancellable
//   if (!permit) ...                      // kSemaphoreClosed: the semaphore was closed
//   permit->release();                    // or let the permit (or whatever holds it) go
//   s.close();                            // every waiter, and every later acquire, gets "closed"
//
// Strictly first come, first served: a released permit goes straight to the
// longest waiter, so a newcomer never overtakes a queued one. A waiter
// cancelled while queued leaves the queue and takes nothing; one cancelled
// after a permit was handed to it but before it resumed passes the permit on
// at once. Cancellation surfaces as system_error(operation_aborted).
//
// A permit is move-only and may be moved across tasks and dropped on any
// thread; it shares the semaphore's state, so it may outlive the Semaphore it
// came from (waiters may not). Permits returned after close() are counted but
// never handed out again. A permit handed to a coroutine whose execution
// context shuts down before it resumes is lost with that context.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <string_view>

namespace corvane::rt {

inline constexpr std::string_view kSemaphoreClosed = "closed";

class Semaphore {
  struct State;

 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();

    // Returns the permit early; a released or moved-from permit does nothing.
    void release();
    bool holds() const { return state_ != nullptr; }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  explicit Semaphore(std::size_t permits);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  boost::asio::awaitable<std::expected<Permit, std::string_view>> acquire();

  void close();
  bool is_closed() const;
  // Permits free right now.
  std::size_t available() const;
  // Coroutines queued for a permit; tests wait for this before releasing.
  std::size_t waiters() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane::rt
