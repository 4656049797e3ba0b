#include "modules/bandwidth/bandwidth_limiter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "rt/select.h"

namespace corvane::bandwidth {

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

namespace {

// A pace as a speed: unpaced (0) is faster than any rate.
std::uint64_t speed(std::uint64_t pace) { return pace == 0 ? std::numeric_limits<std::uint64_t>::max() : pace; }

// Whether a grant booked at `booked` (with the limiter's resets at `resets`)
// should book again: the pace now is higher, or its booking was forgiven. A
// pause is not a higher pace: the grant keeps its booking.
bool rebook_due(const BandwidthLimiter& limiter, std::uint64_t booked, std::uint64_t resets) {
    if (limiter.resets.load(std::memory_order_acquire) != resets) return true;
    const TrafficAdmission admission = traffic_admission_state(*limiter.pressure);
    if (admission.kind == TrafficAdmission::Kind::Paused) return false;
    const std::uint64_t floor = admission.kind == TrafficAdmission::Kind::Throttled ? admission.floor : 0;
    return speed(pace(limiter.limit.load(std::memory_order_acquire), floor)) > speed(booked);
}

}  // namespace

boost::asio::awaitable<void> bandwidth_limiter_acquire(BandwidthLimiter& limiter, std::uint64_t bytes) {
    for (;;) {
        TrafficAdmission admission = traffic_admission_state(*limiter.pressure);
        if (admission.kind == TrafficAdmission::Kind::Paused) {
            auto admitted = traffic_wait_admission(*limiter.pressure);
            admission = co_await std::move(admitted);
        }
        const std::uint64_t floor = admission.kind == TrafficAdmission::Kind::Throttled ? admission.floor : 0;
        if (pace(limiter.limit.load(std::memory_order_acquire), floor) == 0) co_return;
        const auto now = limiter.clock->now();
        rt::Clock::time_point start;
        std::uint64_t rate = 0;
        std::uint64_t resets = 0;
        {
            auto locking = limiter.mutex.lock();
            auto guard = co_await std::move(locking);
            rate = pace(limiter.limit.load(std::memory_order_acquire), floor);
            if (rate == 0) {
                limiter.next_free = now;
                co_return;
            }
            // What was booked at a lower pace is forgiven once it rises: the
            // grants asleep behind it wake and book again at this one.
            if (rate > limiter.booked_pace) limiter.next_free = std::min(limiter.next_free, now);
            limiter.booked_pace = rate;
            resets = limiter.resets.load(std::memory_order_acquire);
            start = std::max(now, limiter.next_free);
            limiter.next_free = rt::deadline_after(start, grant_length(bytes, rate));
        }
        if (start <= now) co_return;
        // The condition is evaluated under each notifier's lock before it
        // suspends, so a change stored and woken in between is not missed.
        auto due = [&limiter, rate, resets] { return rebook_due(limiter, rate, resets); };
        auto sleeping = limiter.clock->sleep_until(start);
        auto limit_changed = limiter.changed.wait_until(due);
        auto pressure_changed = limiter.pressure->changed.wait_until(due);
        auto racing = rt::race(std::move(sleeping), std::move(limit_changed), std::move(pressure_changed));
        auto woke = co_await std::move(racing);
        if (woke.index() == 0) co_return;
    }
}

void bandwidth_limiter_set_limit(BandwidthLimiter& limiter, std::uint64_t limit) {
    limiter.limit.store(limit, std::memory_order_release);
    limiter.changed.notify_waiters();
}

boost::asio::awaitable<void> bandwidth_limiter_reset(BandwidthLimiter& limiter, rt::Clock::time_point instant) {
    {
        auto locking = limiter.mutex.lock();
        auto guard = co_await std::move(locking);
        limiter.next_free = instant;
        limiter.resets.fetch_add(1, std::memory_order_acq_rel);
    }
    limiter.changed.notify_waiters();
}

}  // namespace corvane::bandwidth
