// Injectable time source, so code with long waits (30 s, 120 s, 900 s) is
// tested in milliseconds.
//
//   Clock::now()                      steady time point
//   Clock::unix_millis()              wall time, milliseconds since the epoch
//   co_await clock.sleep_for(d)       / sleep_until(t)
//   clock.sleep_for_blocking(d, stop) / sleep_until_blocking(t, stop)
//                                     blocks an OS thread of its own (never an
//                                     async thread); false when `stop` ended it
//   system_clock()                    the process-wide real clock (SystemClock)
//   ManualClock                       test clock: time moves only by advance(d)
//
// Sleeps on both clocks are cancellable like any Asio operation: cancelling the
// coroutine (e.g. aborting its task) ends the sleep with operation_aborted.
//
// Relative waits use deadline_after(now, d), which saturates at the ends of
// time_point's range instead of wrapping: duration::max() means "never", not
// a deadline in the past.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <stop_token>

namespace corvane::rt {

namespace detail {
class WaitHub;
}

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  virtual std::int64_t unix_millis() const = 0;
  virtual boost::asio::awaitable<void> sleep_until(time_point deadline) = 0;

  boost::asio::awaitable<void> sleep_for(duration d);

  // Blocks the calling thread until the deadline or until `stop` is
  // requested; true when the deadline was reached. The default waits in real
  // steady time.
  virtual bool sleep_until_blocking(time_point deadline, std::stop_token stop = {});
  bool sleep_for_blocking(duration d, std::stop_token stop = {});
};

// now + d, clamped to time_point's range.
Clock::time_point deadline_after(Clock::time_point now, Clock::duration d);

class SystemClock final : public Clock {
 public:
  time_point now() const override;
  std::int64_t unix_millis() const override;
  // Uses a steady_timer on the awaiting coroutine's executor.
  boost::asio::awaitable<void> sleep_until(time_point deadline) override;
};

Clock& system_clock();

class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t start_unix_millis = 1'700'000'000'000);

  time_point now() const override;
  std::int64_t unix_millis() const override;
  boost::asio::awaitable<void> sleep_until(time_point deadline) override;
  // Returns once advance() has moved time to the deadline.
  bool sleep_until_blocking(time_point deadline, std::stop_token stop = {}) override;

  // Moves time forward and wakes every sleeper whose deadline has passed.
  void advance(duration d);
  // Coroutines currently parked in sleep_until; tests wait for this before
  // advancing so the sleep they mean to cut short has begun.
  std::size_t sleepers() const;
  // Threads currently blocked in sleep_until_blocking, for the same purpose.
  std::size_t blocking_sleepers() const;

 private:
  std::shared_ptr<detail::WaitHub> hub_;
  // Wakes blocking sleepers; waits under the hub's mutex.
  std::shared_ptr<std::condition_variable_any> blocking_wake_ = std::make_shared<std::condition_variable_any>();
  std::size_t blocking_sleepers_ = 0;
  duration elapsed_{};
  std::int64_t start_unix_millis_;
};

}  // namespace corvane::rt
