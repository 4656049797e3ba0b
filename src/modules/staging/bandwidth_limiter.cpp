#include "modules/staging/bandwidth_limiter.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace corvane::staging {

std::shared_ptr<BandwidthLimiter> bandwidth_limiter_new(std::optional<std::uint64_t> limit, rt::Clock& clock) {
    return std::make_shared<BandwidthLimiter>(limit.value_or(0), clock);
}

namespace {

rt::Clock::duration grant_length(std::uint64_t bytes, std::uint64_t rate) {
    const double seconds = static_cast<double>(bytes) / static_cast<double>(rate);
    const double nanos = std::round(seconds * 1e9);
    // Far beyond any real grant; clamped so the conversion cannot overflow.
    constexpr double kMax = 1e18;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(nanos, kMax)));
}

}  // namespace

boost::asio::awaitable<void> bandwidth_limiter_acquire(BandwidthLimiter& limiter, std::uint64_t bytes) {
    if (limiter.limit.load(std::memory_order_acquire) == 0) co_return;
    const auto now = limiter.clock->now();
    rt::Clock::time_point start;
    {
        auto guard = co_await limiter.mutex.lock();
        const std::uint64_t rate = limiter.limit.load(std::memory_order_acquire);
        if (rate == 0) {
            limiter.next_free = now;
            co_return;
        }
        start = std::max(now, limiter.next_free);
        limiter.next_free = start + grant_length(bytes, rate);
    }
    if (start > now) co_await limiter.clock->sleep_until(start);
}

}  // namespace corvane::staging
