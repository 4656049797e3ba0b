#include "rt/async_mutex.h"

#include "rt/wait_hub.h"

#include <boost/system/system_error.hpp>

#include <mutex>
#include <utility>

namespace corvane::rt {

struct AsyncMutex::State {
  std::shared_ptr<detail::WaitHub> hub = detail::WaitHub::create();
  // Guarded by hub->mutex(). Stays true while the lock passes from a releasing
  // owner straight to the next waiter.
  bool locked = false;

  void release() {
    std::lock_guard lock(hub->mutex());
    if (!hub->wake_one(0)) locked = false;
  }
};

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

AsyncMutex::~AsyncMutex() = default;

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  // The waiter holds the state, so the ready check below can use it plainly.
  auto state = state_;
  auto* raw = state.get();
  // Runs under the hub's mutex: takes a free lock, which is free only while
  // nobody is queued, since a release hands it to the first waiter instead.
  auto take_if_free = [raw] { return !std::exchange(raw->locked, true); };
  auto woken = co_await state->hub->wait(0, take_if_free);
  if (woken.error) throw boost::system::system_error(woken.error);
  if (woken.cancelled) {
    // The lock was handed over (or taken) but the caller is gone: pass it on.
    state->release();
    detail::throw_operation_aborted();
  }
  co_return Guard(std::move(state));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->hub->mutex());
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(state_->hub->mutex());
  return state_->locked;
}

std::size_t AsyncMutex::waiters() const {
  std::lock_guard lock(state_->hub->mutex());
  return state_->hub->waiting(0);
}

AsyncMutex::Guard::Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() { unlock(); }

void AsyncMutex::Guard::unlock() {
  if (auto state = std::move(state_)) state->release();
}

}  // namespace corvane::rt
