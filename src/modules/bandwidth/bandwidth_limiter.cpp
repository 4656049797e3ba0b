#include "modules/bandwidth/bandwidth_limiter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "rt/alarm.h"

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

namespace asio = boost::asio;

// The one wait of a sleeping grant: a timer at its start (on another clock,
// a timer that never expires, ended by that clock's alarm). Whatever ends the
// wait first says why, once; the wake of a change is posted to the grant's
// executor and may run after the grant has gone, so the two share it.
struct GrantSleep {
    enum class Outcome : std::uint8_t { None, Start, Rebook };

    explicit GrantSleep(const asio::any_io_executor& executor) : executor(executor), timer(executor) {}

    bool claim(Outcome why) {
        Outcome none = Outcome::None;
        return outcome.compare_exchange_strong(none, why, std::memory_order_acq_rel);
    }

    // Ends the wait early. A timer is not safe to use from two threads at
    // once, and on an executor of several threads the wake can run beside
    // the grant, hence the lock; it only ever spans the timer's own calls.
    void cut_short() {
        std::lock_guard lock(mutex);
        if (armed) timer.cancel();
    }

    asio::any_io_executor executor;
    std::atomic<Outcome> outcome{Outcome::None};
    std::mutex mutex;
    asio::steady_timer timer;
    // Under `mutex`: the grant is waiting on the timer.
    bool armed = false;
};

// Reached by every notification of the limiter's and the pressure state's
// notifiers while its grant sleeps, on the notifying thread and under that
// notifier's lock: it reads atomics and posts at most one wake, and only
// when the grant should book again.
struct Sleeper {
    BandwidthLimiter* limiter;
    std::uint64_t rate;
    std::uint64_t resets;
    std::shared_ptr<GrantSleep> sleep;

    bool due() const;

    static void on_change(void* context) {
        auto& sleeper = *static_cast<Sleeper*>(context);
        if (!sleeper.due() || !sleeper.sleep->claim(GrantSleep::Outcome::Rebook)) return;
        asio::post(sleeper.sleep->executor, [sleep = sleeper.sleep] { sleep->cut_short(); });
    }
};

bool Sleeper::due() const { return rebook_due(*limiter, rate, resets); }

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
            // Uncontended, the lock is taken without a wait of its own.
            std::optional<rt::AsyncMutex::Guard> guard = limiter.mutex.try_lock();
            if (!guard) {
                auto locking = limiter.mutex.lock();
                guard.emplace(co_await std::move(locking));
            }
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

        const auto executor = co_await asio::this_coro::executor;
        Sleeper sleeper{&limiter, rate, resets, std::make_shared<GrantSleep>(executor)};
        // Attached before the check, so a change stored and notified between
        // the booking and the sleep reaches the grant one way or the other.
        rt::Notify::Hook limit_changed(limiter.changed, &Sleeper::on_change, &sleeper);
        rt::Notify::Hook pressure_changed(limiter.pressure->changed, &Sleeper::on_change, &sleeper);
        if (sleeper.due()) continue;
        std::optional<rt::AlarmGuard> alarm;
        if (limiter.on_system_clock) {
            sleeper.sleep->timer.expires_at(start);
        } else {
            sleeper.sleep->timer.expires_at(rt::Clock::time_point::max());
            auto started = [sleep = sleeper.sleep] {
                if (sleep->claim(GrantSleep::Outcome::Start)) sleep->cut_short();
            };
            alarm.emplace(rt::alarm_at(*limiter.clock, start, executor, std::move(started)));
        }
        auto arm = [held = sleeper.sleep](auto handler) {
            // This object lives in the wait's set-up, which the grant frees
            // once the wait completes: on an executor of several threads that
            // can happen before async_wait returns here, so work on a copy.
            const std::shared_ptr<GrantSleep> sleep = held;
            std::lock_guard lock(sleep->mutex);
            sleep->timer.async_wait(std::move(handler));
            sleep->armed = true;
            // Claimed before the timer was armed: that wake found nothing to end.
            if (sleep->outcome.load(std::memory_order_acquire) != GrantSleep::Outcome::None) sleep->timer.cancel();
        };
        // The error, never thrown, is operation_aborted once the wait was cut
        // short or the grant cancelled.
        auto token = asio::as_tuple(asio::use_awaitable);
        auto sleeping = asio::async_initiate<decltype(token), void(boost::system::error_code)>(std::move(arm), token);
        const auto [error] = co_await std::move(sleeping);
        {
            std::lock_guard lock(sleeper.sleep->mutex);
            sleeper.sleep->armed = false;
        }
        limiter.sleeper_wakeups.fetch_add(1, std::memory_order_relaxed);
        if (!error) co_return;
        switch (sleeper.sleep->outcome.load(std::memory_order_acquire)) {
            case GrantSleep::Outcome::Start:
                co_return;
            case GrantSleep::Outcome::Rebook: {
                // Cut short and cancelled at once: the cancellation wins.
                auto state = co_await asio::this_coro::cancellation_state;
                if (state.cancelled() == asio::cancellation_type::none) continue;
                break;
            }
            case GrantSleep::Outcome::None:
                break;
        }
        // Nothing claimed the wait: the grant itself was cancelled.
        throw boost::system::system_error(asio::error::operation_aborted);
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
