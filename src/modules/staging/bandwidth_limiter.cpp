/*
 * Paces byte chunks by combining the limiter's own limit with the throttle floor reported by the
 * pressure state. An acquire passes admission first, then books its slot on the shared `next_free`
 * timeline under the mutex, then sleeps until the slot starts. A reset moves that timeline under
 * the same mutex.
 */
#include "modules/staging/bandwidth_limiter.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace corvane::staging {

std::shared_ptr<BandwidthLimiter> bandwidth_limiter_new(std::optional<std::uint64_t> limit, rt::Clock& clock,
                                                        InferencePressureState& pressure) {
    return std::make_shared<BandwidthLimiter>(limit.value_or(0), clock, pressure);
}

namespace {

// The pace from the limiter's own limit and the pressure floor (0 = none of
// either): the lower of the two that are set; 0 = unpaced.
std::uint64_t pace(std::uint64_t limit, std::uint64_t floor) {
    if (limit == 0) return floor;
    if (floor == 0) return limit;
    return std::min(limit, floor);
}

// `rate` must not be 0; the caller returns before booking in that case. For example, 10 MiB at 5
// MiB per second gives 2 s.
rt::Clock::duration grant_length(std::uint64_t bytes, std::uint64_t rate) {
    const double seconds = static_cast<double>(bytes) / static_cast<double>(rate);
    const double nanos = std::round(seconds * 1e9);
    // A grant longer than the clock can count books the end of time: the
    // caller's deadline saturates instead of wrapping.
    if (nanos >= static_cast<double>(std::chrono::nanoseconds::max().count())) return rt::Clock::duration::max();
    return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

}  // namespace

bool bandwidth_limiter_paces(const BandwidthLimiter& limiter) {
    return limiter.limit.load(std::memory_order_acquire) != 0 ||
           traffic_admission_state(*limiter.pressure).kind != TrafficAdmission::Kind::Free;
}

boost::asio::awaitable<void> bandwidth_limiter_acquire(BandwidthLimiter& limiter, std::uint64_t bytes) {
    TrafficAdmission admission = traffic_admission_state(*limiter.pressure);
    // A paused caller waits here before it books anything, so it holds no slot on the timeline
    // during the pause.
    if (admission.kind == TrafficAdmission::Kind::Paused) {
        auto admitted = traffic_wait_admission(*limiter.pressure);
        admission = co_await std::move(admitted);
    }
    const std::uint64_t floor = admission.kind == TrafficAdmission::Kind::Throttled ? admission.floor : 0;
    if (pace(limiter.limit.load(std::memory_order_acquire), floor) == 0) co_return;
    const auto now = limiter.clock->now();
    rt::Clock::time_point start;
    {
        auto locking = limiter.mutex.lock();
        auto guard = co_await std::move(locking);
        const std::uint64_t rate = pace(limiter.limit.load(std::memory_order_acquire), floor);
        if (rate == 0) {
            // The limit was lifted while this call waited for the lock. Dropping the booked
            // timeline keeps old reservations from delaying later grants.
            limiter.next_free = now;
            co_return;
        }
        // With a 2 s grant booked from an idle start, a second caller arriving at once starts 2 s
        // later.
        start = std::max(now, limiter.next_free);
        limiter.next_free = rt::deadline_after(start, grant_length(bytes, rate));
    }
    // The guard is released by now, so others can book while this one sleeps.
    if (start > now) {
        auto sleeping = limiter.clock->sleep_until(start);
        co_await std::move(sleeping);
    }
}

// Callers already asleep keep the start they booked; only later grants see `instant`.
boost::asio::awaitable<void> bandwidth_limiter_reset(BandwidthLimiter& limiter, rt::Clock::time_point instant) {
    auto locking = limiter.mutex.lock();
    auto guard = co_await std::move(locking);
    limiter.next_free = instant;
}

}  // namespace corvane::staging
