/*
 * Paces a caller by keeping one due time, moved only after the sleep ends without throwing.
 */
#include "rt/interval.h"

#include <stdexcept>

namespace corvane::rt {

Interval::Interval(Clock::duration period, MissedTicks mode, Clock& clock)
    : period_(period), mode_(mode), clock_(clock), next_(clock.now()) {
  if (period <= Clock::duration::zero()) throw std::invalid_argument("Interval period must be positive");
}

boost::asio::awaitable<void> Interval::tick() {
  if (clock_.now() < next_) co_await clock_.sleep_until(next_);
  const auto now = clock_.now();
  // With period 10 and next_ 100, now 125 gives 135 under Skip, 110 under Burst.
  if (mode_ == MissedTicks::Skip && now >= next_ + period_)
    next_ = now + period_;
  else
    next_ += period_;
}

}  // namespace corvane::rt
