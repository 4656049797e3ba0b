// Watch: one current value, replaced whole by senders, observed by receivers.
//
//   auto [tx, rx] = make_watch<Config>(initial);
//   tx.send(next);                      // bumps the version, wakes every receiver
//   Config c = rx.get();                // copy of the current value
//   { auto b = rx.borrow(); use(*b); }  // read in place; holds the lock, keep short
//   while (co_await rx.changed()) {...} // true: a newer version than this receiver
//                                       // last saw; false: all senders are gone
//
// Senders and receivers are copyable; each receiver copy tracks what it has
// seen. changed() marks the current version seen. Cancellation of changed()
// surfaces as system_error(operation_aborted) and loses nothing.
#pragma once

#include "rt/wait_hub.h"

#include <boost/asio/awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace corvane::rt {

namespace detail {
template <class T>
struct WatchShared {
  explicit WatchShared(T initial) : value(std::move(initial)) {}
  std::shared_ptr<WaitHub> hub = WaitHub::create();
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 0;
};
}  // namespace detail

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchShared<T>> shared) : shared_(std::move(shared)) {
    std::lock_guard lock(shared_->hub->mutex());
    ++shared_->senders;
  }
  WatchSender(const WatchSender& other) : WatchSender(other.shared_) {}
  WatchSender(WatchSender&& other) noexcept = default;
  WatchSender& operator=(WatchSender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~WatchSender() {
    if (!shared_) return;
    std::lock_guard lock(shared_->hub->mutex());
    if (--shared_->senders == 0) shared_->hub->wake_all(0);
  }

  void send(T value) {
    std::lock_guard lock(shared_->hub->mutex());
    shared_->value = std::move(value);
    ++shared_->version;
    shared_->hub->wake_all(0);
  }

  T get() const {
    std::lock_guard lock(shared_->hub->mutex());
    return shared_->value;
  }

 private:
  std::shared_ptr<detail::WatchShared<T>> shared_;
};

template <class T>
class WatchReceiver {
 public:
  class Borrowed {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class WatchReceiver;
    Borrowed(std::mutex& mutex, const T& value) : lock_(mutex), value_(&value) {}
    std::unique_lock<std::mutex> lock_;
    const T* value_;
  };

  explicit WatchReceiver(std::shared_ptr<detail::WatchShared<T>> shared) : shared_(std::move(shared)) {
    std::lock_guard lock(shared_->hub->mutex());
    seen_ = shared_->version;
  }

  T get() const {
    std::lock_guard lock(shared_->hub->mutex());
    return shared_->value;
  }
  Borrowed borrow() const { return Borrowed(shared_->hub->mutex(), shared_->value); }

  bool has_changed() const {
    std::lock_guard lock(shared_->hub->mutex());
    return shared_->version != seen_;
  }

  boost::asio::awaitable<bool> changed() {
    auto shared = shared_;
    auto woken = co_await shared->hub->wait(0, [&] { return shared->version != seen_ || shared->senders == 0; });
    if (woken.error) throw boost::system::system_error(woken.error);
    // Woken but cancelled before resuming: leave the state for the next await.
    if (woken.cancelled) detail::throw_operation_aborted();
    std::lock_guard lock(shared->hub->mutex());
    if (shared->version == seen_) co_return false;
    seen_ = shared->version;
    co_return true;
  }

 private:
  std::shared_ptr<detail::WatchShared<T>> shared_;
  std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto shared = std::make_shared<detail::WatchShared<T>>(std::move(initial));
  WatchSender<T> sender(shared);
  WatchReceiver<T> receiver(shared);
  return {std::move(sender), std::move(receiver)};
}

}  // namespace corvane::rt
