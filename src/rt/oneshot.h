// Oneshot: a single reply slot between a requester and a responder.
//
//   auto [tx, rx] = make_oneshot<Reply>();
//   std::expected<void, Reply> sent = tx.send(reply);  // error gives the value back
//                                                      // when the receiver is gone
//   std::expected<Reply, Closed> r = co_await rx.recv(); // Closed: sender dropped
//                                                        // without sending
//
// Both ends are move-only. Dropping the receiver is how a requester says it
// stopped waiting; tx.is_closed() lets a responder skip the work. A cancelled
// recv() keeps the value for a later recv(); cancellation surfaces as
// system_error(operation_aborted).
#pragma once

#include "rt/wait_hub.h"

#include <boost/asio/awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace corvane::rt {

struct Closed {};

namespace detail {
template <class T>
struct OneshotShared {
  std::shared_ptr<WaitHub> hub = WaitHub::create();
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotShared<T>> shared) : shared_(std::move(shared)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~OneshotSender() { release(); }

  // Consumes the sender; on failure the value comes back.
  std::expected<void, T> send(T value) {
    if (!shared_) return std::unexpected(std::move(value));
    {
      std::lock_guard lock(shared_->hub->mutex());
      if (!shared_->receiver_alive) {
        return std::unexpected(std::move(value));
      }
      shared_->value.emplace(std::move(value));
    }
    release();
    return {};
  }

  bool is_closed() const {
    if (!shared_) return true;
    std::lock_guard lock(shared_->hub->mutex());
    return !shared_->receiver_alive;
  }

 private:
  void release() {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->hub->mutex());
      shared_->sender_alive = false;
      shared_->hub->wake_all(0);
    }
    shared_.reset();
  }

  std::shared_ptr<detail::OneshotShared<T>> shared_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotShared<T>> shared) : shared_(std::move(shared)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~OneshotReceiver() {
    if (!shared_) return;
    std::lock_guard lock(shared_->hub->mutex());
    shared_->receiver_alive = false;
  }

  // Takes the channel when called, not when the awaitable first runs, so a
  // recv() handed to another coroutine does not depend on this object staying
  // where it is (it may be moved meanwhile). Destroying the receiver still
  // closes the channel, pending recv() or not.
  boost::asio::awaitable<std::expected<T, Closed>> recv() { return recv_from(shared_); }

 private:
  static boost::asio::awaitable<std::expected<T, Closed>> recv_from(std::shared_ptr<detail::OneshotShared<T>> shared) {
    if (!shared) co_return std::unexpected(Closed{});
    auto woken = co_await shared->hub->wait(0, [&] { return !shared->sender_alive; });
    if (woken.error) throw boost::system::system_error(woken.error);
    // Woken but cancelled before resuming: leave the state for the next await.
    if (woken.cancelled) detail::throw_operation_aborted();
    std::lock_guard lock(shared->hub->mutex());
    if (!shared->value) co_return std::unexpected(Closed{});
    T value = std::move(*shared->value);
    shared->value.reset();
    co_return value;
  }

  std::shared_ptr<detail::OneshotShared<T>> shared_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto shared = std::make_shared<detail::OneshotShared<T>>();
  return {OneshotSender<T>(shared), OneshotReceiver<T>(shared)};
}

}  // namespace corvane::rt
