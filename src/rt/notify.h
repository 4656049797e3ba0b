// Notify: wakes one or all waiting coroutines, from any thread.
//
//   Notify n;
//   co_await n.notified();   // waits for a wake-up (or takes the stored permit)
//   n.notify_one();          // wakes the longest waiter; with nobody waiting,
//                            // stores one permit (repeated calls do not stack)
//   n.notify_waiters();      // wakes every current waiter, stores nothing
//   co_await n.wait_until(cond);  // returns once cond() holds
//   Notify::Hook hook(n, on_notify, context);  // on_notify(context) at every
//                                              // notify_waiters() while it lives
//
// Cancellation-safe: a waiter cancelled before it resumes hands a notify_one
// wake-up on to the next waiter (or back into the permit), so it is never lost.
// Cancellation surfaces as boost::system::system_error(operation_aborted).
// The Notify must outlive its waiters.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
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

  // A waiter that is not a parked coroutine: notify_waiters() calls
  // on_notify(context) on the notifying thread, under the Notify's lock, for
  // as long as the hook lives. Attaching and detaching cost no task and no
  // cancellation, so a wait that already has a suspension of its own (a
  // timer, say) can be cut short by this Notify as well. Like a condition of
  // wait_until, it is attached before the waiter checks its state, so a
  // change stored and notified in between reaches it. on_notify must be brief
  // and must not block or call into this Notify; once the hook's destructor
  // returns it is not running and never runs again. notify_one() does not
  // call hooks. The Notify must outlive its hooks.
  class Hook {
   public:
    Hook(Notify& notify, void (*on_notify)(void*), void* context);
    ~Hook();
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;

   private:
    friend class Notify;
    Notify* notify_;
    void (*on_notify_)(void*);
    void* context_;
    Hook* prev_ = nullptr;
    Hook* next_ = nullptr;
  };

  // Hooks attached now; tests check that a waiter that went left none.
  std::size_t hooks() const;

 private:
  void notify_one_locked();

  std::shared_ptr<detail::WaitHub> hub_;
  bool permit_ = false;
  // Guarded by the hub's mutex.
  Hook* hooks_ = nullptr;
};

}  // namespace corvane::rt
