/*
 * Provides waiting on real steady time and on a hand-moved time for tests. Relative sleeps become
 * absolute deadlines through deadline_after and then go to the virtual sleep_until or
 * sleep_until_blocking, so a clock supplies just the absolute forms. In ManualClock, advance()
 * changes elapsed_ and wakes parked coroutines and blocked threads under the hub's mutex, and both
 * kinds compare elapsed_ with their own deadline.
 */
#include "rt/clock.h"

#include "rt/wait_hub.h"

#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace corvane::rt {

namespace asio = boost::asio;

Clock::time_point deadline_after(Clock::time_point now, Clock::duration d) {
  using time_point = Clock::time_point;
  // Tests against max() - d because now + d could itself overflow, which is undefined for a signed
  // count. If max() were 100, now 90 and d 20, then 90 > 80 returns 100.
  if (d > Clock::duration::zero() && now > time_point::max() - d) return time_point::max();
  if (d < Clock::duration::zero() && now < time_point::min() - d) return time_point::min();
  return now + d;
}

asio::awaitable<void> Clock::sleep_for(duration d) { co_await sleep_until(deadline_after(now(), d)); }

bool Clock::sleep_until_blocking(time_point deadline, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // Only a stop request wakes it early; spurious wake-ups re-check the time.
  wake.wait_until(lock, stop, deadline, [] { return false; });
  // The predicate is constantly false, so the wait's own result says nothing and the token
  // decides. A stop requested just as the deadline passes therefore counts as stopped.
  return !stop.stop_requested();
}

bool Clock::sleep_for_blocking(duration d, std::stop_token stop) {
  return sleep_until_blocking(deadline_after(now(), d), std::move(stop));
}

Clock::time_point SystemClock::now() const { return std::chrono::steady_clock::now(); }

std::int64_t SystemClock::unix_millis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

asio::awaitable<void> SystemClock::sleep_until(time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

ManualClock::ManualClock(std::int64_t start_unix_millis)
    : hub_(detail::WaitHub::create()), start_unix_millis_(start_unix_millis) {}

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(hub_->mutex());
  return time_point{} + elapsed_;
}

std::int64_t ManualClock::unix_millis() const {
  std::lock_guard lock(hub_->mutex());
  return start_unix_millis_ + std::chrono::duration_cast<std::chrono::milliseconds>(elapsed_).count();
}

asio::awaitable<void> ManualClock::sleep_until(time_point deadline) {
  // advance() wakes everyone; those whose deadline is still ahead park again.
  for (;;) {
    auto woken = co_await hub_->wait(0, [&] { return time_point{} + elapsed_ >= deadline; });
    if (woken.error) throw boost::system::system_error(woken.error);
    std::lock_guard lock(hub_->mutex());
    if (time_point{} + elapsed_ >= deadline) co_return;
  }
}

bool ManualClock::sleep_until_blocking(time_point deadline, std::stop_token stop) {
  std::unique_lock lock(hub_->mutex());
  // Counted under the mutex that wait() releases on blocking, so whoever reads the raised count
  // can call advance() without its wake-up being missed.
  ++blocking_sleepers_;
  // Returns the predicate's value, so a deadline already reached gives true even if stop was
  // requested.
  const bool reached = blocking_wake_->wait(lock, stop, [&] { return time_point{} + elapsed_ >= deadline; });
  --blocking_sleepers_;
  return reached;
}

void ManualClock::advance(duration d) {
  std::lock_guard lock(hub_->mutex());
  elapsed_ += d;
  hub_->wake_all(0);
  blocking_wake_->notify_all();
}

std::size_t ManualClock::blocking_sleepers() const {
  std::lock_guard lock(hub_->mutex());
  return blocking_sleepers_;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(hub_->mutex());
  return hub_->waiting(0);
}

}  // namespace corvane::rt
