// Interval: a periodic tick on an injectable clock.
//
//   Interval every(30s);                                    // system clock, Skip
//   Interval every(30s, MissedTicks::Burst, manual_clock);
//   for (;;) { co_await every.tick(); ... }
//
// The first tick completes at once; later ticks are `period` apart. When the
// consumer falls behind by a whole period or more:
//   Skip  - the next tick fires at once and the schedule restarts from that
//           moment; the missed ticks are not delivered.
//   Burst - the missed ticks are delivered at once, one per tick() call,
//           until the schedule has caught up.
// tick() is cancellable like a sleep; a cancelled tick is not consumed.
#pragma once

#include "rt/clock.h"

#include <boost/asio/awaitable.hpp>

namespace corvane::rt {

enum class MissedTicks { Skip, Burst };

class Interval {
 public:
  explicit Interval(Clock::duration period, MissedTicks mode = MissedTicks::Skip, Clock& clock = system_clock());

  boost::asio::awaitable<void> tick();
  Clock::duration period() const { return period_; }

 private:
  Clock::duration period_;
  MissedTicks mode_;
  Clock& clock_;
  Clock::time_point next_;
};

}  // namespace corvane::rt
