// A one-shot wake-up at a deadline of a Clock, as a plain callback:
//
//   auto alarm = rt::alarm_at(clock, deadline, executor, [this] { expired_ = true; changed_.notify_waiters(); });
//   ...
//   alarm->cancel();  // on the executor; the callback will not run
//
// Unlike racing a sleep against an operation, arming and cancelling one
// costs no task and no exception, so it can bound every read of a
// connection. On the system clock it is one steady_timer; on any other
// clock it is that clock's sleep run as a task (a ManualClock counts it as
// a sleeper while it waits).
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "rt/clock.h"

namespace corvane::rt {

class Alarm {
 public:
  virtual ~Alarm() = default;
  // Called on the alarm's executor; once it returns the callback never runs.
  virtual void cancel() = 0;
};

// Calls `fired` on `executor` once `clock` reaches `deadline`, unless the
// alarm is cancelled first. Dropping the alarm does not cancel it.
std::shared_ptr<Alarm> alarm_at(Clock& clock, Clock::time_point deadline, const boost::asio::any_io_executor& executor,
                                std::function<void()> fired);

// Cancels the alarm it holds when it goes, so a coroutine ended early leaves
// no callback behind that points into its frame.
class AlarmGuard {
 public:
  explicit AlarmGuard(std::shared_ptr<Alarm> alarm) : alarm_(std::move(alarm)) {}
  ~AlarmGuard() { alarm_->cancel(); }
  AlarmGuard(const AlarmGuard&) = delete;
  AlarmGuard& operator=(const AlarmGuard&) = delete;

 private:
  std::shared_ptr<Alarm> alarm_;
};

}  // namespace corvane::rt
