// Paces the byte chunks of every transfer of one stage operation so that
// together they stay under the operation's byte rate, and under the
// inference-pressure floor when that is lower; while pressure pauses
// transfers, a grant waits for the pause to end.
//
//   auto limiter = bandwidth_limiter_new(50 << 20);   // bytes per second; none = unpaced
//   co_await bandwidth_limiter_acquire(*limiter, chunk.size());   // before each chunk
//   co_await bandwidth_limiter_reset(*limiter, clock.now());      // forgive bookings
//
// Each grant reserves the next n / rate seconds of the limiter's timeline
// (`next_free`), so concurrent transfers interleave and their sum stays at the
// rate; the first grant after an idle stretch starts at once. The rate is read
// again under the lock, so a lowered limit applies from the next grant. A
// grant asleep behind its booking wakes and books again when the pace rises
// (a raised or removed limit, a lifted or raised pressure floor) or the
// bookings are forgiven (a reset); the first booking at a higher pace
// forgives what was booked at the lower one. The lock is held for the
// bookkeeping only, never while sleeping, and a grant sleeps on the
// limiter's clock until its start or such a change; it never polls. Each
// sleeping grant has one wait of its own, a timer at its start, which the
// limiter's and the pressure state's notifiers cut short only for a grant
// that should book again: the start of one grant wakes no other, and the
// pressure side stays its atomics and notifier. Without a limit and
// without pressure a grant costs a few atomic reads and takes no lock.
// Waiting (for admission, the lock or the grant) is cancellable like any await.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "modules/bandwidth/inference_pressure.h"
#include "rt/async_mutex.h"
#include "rt/clock.h"
#include "rt/notify.h"

namespace corvane::bandwidth {

struct BandwidthLimiter {
    BandwidthLimiter(std::uint64_t limit, rt::Clock& clock, InferencePressureState& pressure)
        : limit(limit),
          clock(&clock),
          on_system_clock(dynamic_cast<rt::SystemClock*>(&clock) != nullptr),
          pressure(&pressure),
          next_free(clock.now()) {}

    // Bytes per second; 0 = no limit of its own.
    std::atomic<std::uint64_t> limit;
    rt::Clock* clock;
    // A sleeping grant waits on a timer at its start; on another clock, on
    // that clock's alarm.
    bool on_system_clock;
    // The gate whose admission every grant takes first.
    InferencePressureState* pressure;
    // The earliest start of the next grant; read and written only while
    // `mutex` is held, never across the sleep.
    rt::AsyncMutex mutex;
    rt::Clock::time_point next_free;
    // The pace `next_free` was last booked at (0: none yet); under `mutex`.
    std::uint64_t booked_pace = 0;
    // Counts resets, so a sleeping grant knows its booking was forgiven.
    std::atomic<std::uint64_t> resets{0};
    // Woken when the limit changes or the bookings are forgiven.
    rt::Notify changed;
    // Times a sleeping grant resumed, at its start or to book again; shows
    // that a change or a start wakes only the grants it concerns.
    std::atomic<std::uint64_t> sleeper_wakeups{0};
};

std::shared_ptr<BandwidthLimiter> bandwidth_limiter_new(std::optional<std::uint64_t> limit,
                                                        rt::Clock& clock = rt::system_clock(),
                                                        InferencePressureState& pressure = inference_pressure_state());

// Whether a grant would wait or pace now: the limiter has a limit of its own
// or pressure is on. A caller that moves a whole file in one blocking job
// while this is false goes back to a grant per chunk once it turns true.
bool bandwidth_limiter_paces(const BandwidthLimiter& limiter);

// Returns when the caller may move the next `bytes` bytes.
boost::asio::awaitable<void> bandwidth_limiter_acquire(BandwidthLimiter& limiter, std::uint64_t bytes);

// Sets the limiter's own limit (0: none) and wakes sleeping grants, which
// book again when the pace rose.
void bandwidth_limiter_set_limit(BandwidthLimiter& limiter, std::uint64_t limit);

// Waits for the limiter's lock and moves the next grant's earliest start to
// `instant`, forgiving what earlier grants booked; sleeping grants book again.
boost::asio::awaitable<void> bandwidth_limiter_reset(BandwidthLimiter& limiter, rt::Clock::time_point instant);

}  // namespace corvane::bandwidth
