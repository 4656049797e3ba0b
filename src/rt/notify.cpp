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
  if (!hub_->wake_one(0, kOne)) permit_ = true;
}

void Notify::notify_waiters() {
  std::lock_guard lock(hub_->mutex());
  hub_->wake_all(0, kBroadcast);
}

boost::asio::awaitable<void> Notify::notified() {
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
    std::lock_guard lock(hub_->mutex());
    if (condition()) co_return;
  }
}

}  // namespace corvane::rt
