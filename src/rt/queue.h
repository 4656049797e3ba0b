// BoundedQueue: a bounded multi-producer, multi-consumer queue.
//
//   auto q = std::make_shared<BoundedQueue<Job>>(64);
//   std::expected<void, Rejected<Job>> r = q->try_push(job);   // any thread, never blocks
//   r = co_await q->push(job, 5s);                             // waits for room up to 5 s
//   r = co_await q->push_until(job, deadline, clock);
//   std::optional<Job> j = co_await q->pop();                  // nullopt: closed and drained
//   q->close();  q->is_closed();  q->size();  q->capacity();
//
// Rejected<T> carries the item back with the reason: Full (try_push only),
// Closed, or TimedOut. close() keeps buffered items: consumers still receive
// them, then nullopt. Cancellation-safe: a pop cancelled before it resumes
// takes no item, a push cancelled before it resumes leaves nothing queued.
// Cancellation surfaces as system_error(operation_aborted). Deadlines use the
// given Clock, so tests drive them with a ManualClock.
#pragma once

#include "rt/clock.h"
#include "rt/select.h"
#include "rt/wait_hub.h"

#include <boost/asio/awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace corvane::rt {

enum class QueueError { Full, Closed, TimedOut };

template <class T>
struct Rejected {
  QueueError reason;
  T item;
};

template <class T>
class BoundedQueue {
 public:
  using PushResult = std::expected<void, Rejected<T>>;

  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity), hub_(detail::WaitHub::create(2)) {
    if (capacity == 0) throw std::invalid_argument("BoundedQueue capacity must be positive");
  }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  PushResult try_push(T item) {
    std::lock_guard lock(hub_->mutex());
    if (closed_) return std::unexpected(Rejected<T>{QueueError::Closed, std::move(item)});
    if (items_.size() >= capacity_) return std::unexpected(Rejected<T>{QueueError::Full, std::move(item)});
    items_.push_back(std::move(item));
    hub_->wake_one(kPoppers);
    return {};
  }

  boost::asio::awaitable<PushResult> push(T item, Clock::duration timeout, Clock& clock = system_clock()) {
    return push_until(std::move(item), deadline_after(clock.now(), timeout), clock);
  }

  boost::asio::awaitable<PushResult> push_until(T item, Clock::time_point deadline, Clock& clock = system_clock()) {
    auto hub = hub_;
    for (;;) {
      {
        std::lock_guard lock(hub->mutex());
        if (closed_) co_return std::unexpected(Rejected<T>{QueueError::Closed, std::move(item)});
        if (items_.size() < capacity_) {
          items_.push_back(std::move(item));
          hub->wake_one(kPoppers);
          co_return PushResult{};
        }
        if (clock.now() >= deadline) co_return std::unexpected(Rejected<T>{QueueError::TimedOut, std::move(item)});
      }
      try {
        co_await race_biased(wait_for_room(), clock.sleep_until(deadline));
      } catch (const boost::system::system_error&) {
        pass_on_room();
        throw;
      }
    }
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(hub_->mutex());
    return take_locked();
  }

  boost::asio::awaitable<std::optional<T>> pop() {
    auto hub = hub_;
    for (;;) {
      auto woken = co_await hub->wait(kPoppers, [&] { return !items_.empty() || closed_; });
      if (woken.error) throw boost::system::system_error(woken.error);
      std::lock_guard lock(hub->mutex());
      if (woken.cancelled) {
        if (!items_.empty()) hub->wake_one(kPoppers);
        detail::throw_operation_aborted();
      }
      if (auto item = take_locked()) co_return item;
      if (closed_) co_return std::nullopt;
    }
  }

  void close() {
    std::lock_guard lock(hub_->mutex());
    closed_ = true;
    hub_->wake_all(kPoppers);
    hub_->wake_all(kPushers);
  }
  bool is_closed() const {
    std::lock_guard lock(hub_->mutex());
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(hub_->mutex());
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  static constexpr std::size_t kPoppers = 0;
  static constexpr std::size_t kPushers = 1;

  std::optional<T> take_locked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    hub_->wake_one(kPushers);
    return item;
  }

  boost::asio::awaitable<void> wait_for_room() {
    auto hub = hub_;
    auto woken = co_await hub->wait(kPushers, [this] { return items_.size() < capacity_ || closed_; });
    if (woken.error) throw boost::system::system_error(woken.error);
    if (woken.cancelled) {
      pass_on_room();
      detail::throw_operation_aborted();
    }
  }

  // A pusher leaving without pushing may have been handed the only wake-up
  // for free room; give it to the next pusher.
  void pass_on_room() {
    std::lock_guard lock(hub_->mutex());
    if (items_.size() < capacity_) hub_->wake_one(kPushers);
  }

  const std::size_t capacity_;
  std::shared_ptr<detail::WaitHub> hub_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace corvane::rt
