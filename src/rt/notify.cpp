/*
 * Wakes coroutines parked on a hub and runs attached hooks, keeping one permit for a single
 * wake-up that found nobody waiting. The permit and the hook list change under the hub's mutex.
 * Each wake-up carries a tag, so a waiter cancelled after being chosen can tell a single wake-up,
 * which it must pass on, from a broadcast.
 */
#include "rt/notify.h"

#include "rt/wait_hub.h"

#include <boost/system/system_error.hpp>

namespace corvane::rt {

namespace {
constexpr int kOne = 0;
constexpr int kBroadcast = 1;
}  // namespace

Notify::Notify() : hub_(detail::WaitHub::create()) {}

Notify::~Notify() = default;

void Notify::notify_one() {
  std::lock_guard lock(hub_->mutex());
  notify_one_locked();
}

void Notify::notify_one_locked() {
  // The permit is a flag, so three calls with nobody waiting still release just one later
  // notified().
  if (!hub_->wake_one(0, kOne)) permit_ = true;
}

void Notify::notify_waiters() {
  std::lock_guard lock(hub_->mutex());
  hub_->wake_all(0, kBroadcast);
  for (Hook* hook = hooks_; hook != nullptr; hook = hook->next_) hook->on_notify_(hook->context_);
}

Notify::Hook::Hook(Notify& notify, void (*on_notify)(void*), void* context)
    : notify_(&notify), on_notify_(on_notify), context_(context) {
  std::lock_guard lock(notify_->hub_->mutex());
  next_ = notify_->hooks_;
  if (next_ != nullptr) next_->prev_ = this;
  notify_->hooks_ = this;
}

Notify::Hook::~Hook() {
  std::lock_guard lock(notify_->hub_->mutex());
  if (prev_ != nullptr)
    prev_->next_ = next_;
  else
    notify_->hooks_ = next_;
  if (next_ != nullptr) next_->prev_ = prev_;
}

std::size_t Notify::hooks() const {
  std::lock_guard lock(hub_->mutex());
  std::size_t count = 0;
  for (const Hook* hook = hooks_; hook != nullptr; hook = hook->next_) ++count;
  return count;
}

boost::asio::awaitable<void> Notify::notified() {
  // Testing and clearing the permit in one step keeps two waiters from both taking it.
  auto woken = co_await hub_->wait(0, [this] { return std::exchange(permit_, false); });
  if (woken.error) throw boost::system::system_error(woken.error);
  if (woken.cancelled) {
    if (woken.tag == kOne) {
      std::lock_guard lock(hub_->mutex());
      notify_one_locked();
    }
    detail::throw_operation_aborted();
  }
}

boost::asio::awaitable<void> Notify::wait_until(std::function<bool()> condition) {
  for (;;) {
    auto woken = co_await hub_->wait(0, condition);
    if (woken.error) throw boost::system::system_error(woken.error);
    if (woken.cancelled) {
      if (woken.tag == kOne) {
        std::lock_guard lock(hub_->mutex());
        notify_one_locked();
      }
      detail::throw_operation_aborted();
    }
    // The state may have changed between the wake-up and this resumption, so the condition is
    // tested again under the lock.
    std::lock_guard lock(hub_->mutex());
    if (condition()) co_return;
  }
}

}  // namespace corvane::rt
