// Paces the byte chunks of every transfer of one stage operation so that
// together they stay under the operation's byte rate.
//
//   auto limiter = bandwidth_limiter_new(50 << 20);   // bytes per second; none = unpaced
//   co_await bandwidth_limiter_acquire(*limiter, chunk.size());   // before each chunk
//
// Each grant reserves the next n / rate seconds of the limiter's timeline
// (`next_free`), so concurrent transfers interleave and their sum stays at the
// rate; the first grant after an idle stretch starts at once. The rate is read
// again under the lock, so a lowered limit applies from the next grant, and a
// limit of 0 costs a few atomic reads and no lock. Waiting (for the lock or the
// grant) is cancellable like any await.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "rt/async_mutex.h"
#include "rt/clock.h"

namespace corvane::staging {

struct BandwidthLimiter {
    BandwidthLimiter(std::uint64_t limit, rt::Clock& clock) : limit(limit), clock(&clock), next_free(clock.now()) {}

    // Bytes per second; 0 = no limit of its own.
    std::atomic<std::uint64_t> limit;
    rt::Clock* clock;
    // The earliest start of the next grant; read and written only while
    // `mutex` is held, never across the sleep.
    rt::AsyncMutex mutex;
    rt::Clock::time_point next_free;
};

std::shared_ptr<BandwidthLimiter> bandwidth_limiter_new(std::optional<std::uint64_t> limit,
                                                        rt::Clock& clock = rt::system_clock());

// Returns when the caller may move the next `bytes` bytes.
boost::asio::awaitable<void> bandwidth_limiter_acquire(BandwidthLimiter& limiter, std::uint64_t bytes);

}  // namespace corvane::staging
