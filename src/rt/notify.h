// Notify: wakes one or all waiting coroutines, from any thread.
//
//   Notify n;
//   co_await n.notified();   // waits for a wake-up (or takes the stored permit)
//   n.notify_one();          // wakes the longest waiter; with nobody waiting,
//                            // stores one permit (repeated calls do not stack)
//   n.notify_waiters();      // wakes every current waiter, stores nothing
//   co_await n.wait_until(cond);  // returns once cond() holds
//
// Cancellation-safe: a waiter cancelled before it resumes hands a notify_one
// wake-up on to the next waiter (or back into the permit), so it is never lost.
// Cancellation surfaces as boost::system::system_error(operation_aborted).
// The Notify must outlive its waiters.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

namespace corvane::rt {

namespace detail {
class WaitHub;
}

class Notify {
 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_waiters();
  boost::asio::awaitable<void> notified();

  // Waits until `condition` holds. It is evaluated under the Notify's lock
  // before every suspension, so a writer that changes the state and then calls
  // notify_waiters() or notify_one() is never missed, unlike a check followed
  // by notified(). Wake-ups only make it look again; it takes no permit.
  boost::asio::awaitable<void> wait_until(std::function<bool()> condition);

 private:
  void notify_one_locked();

  std::shared_ptr<detail::WaitHub> hub_;
  bool permit_ = false;
};

}  // namespace corvane::rt
