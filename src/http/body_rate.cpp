/*
 * Tracks how many bytes arrive over a sliding window of waiting time. Each recorded wait advances
 * a running total that serves as the clock, and its bytes are filed under the second in which it
 * ended; the queries then read those buckets, so waits must be recorded in order.
 */
#include "http/body_rate.h"

#include <algorithm>

#include <fmt/format.h>

namespace corvane::http {

void BodyRateMeter::record(rt::Clock::duration waited, std::uint64_t bytes) {
    waited_ += std::max(waited, rt::Clock::duration::zero());
    if (bytes > 0) {
        const auto second = std::chrono::duration_cast<std::chrono::seconds>(waited_).count();
        if (!buckets_.empty() && buckets_.back().second == second) {
            buckets_.back().last = waited_;
            buckets_.back().bytes += bytes;
        } else {
            buckets_.push_back({second, waited_, bytes});
        }
    }
    const rt::Clock::duration window = floor_.window;
    while (!buckets_.empty() && waited_ > window && buckets_.front().last <= waited_ - window) buckets_.pop_front();
}

std::optional<rt::Clock::duration> BodyRateMeter::slack() const {
    if (floor_.bytes == 0) return std::nullopt;
    const rt::Clock::duration window = floor_.window;
    // The window stays above the floor while it still holds the newest
    // buckets that together reach it; it drops below once the oldest of
    // them has left.
    rt::Clock::duration breaks = window;
    // Floor 100 bytes in 10 s, with 60 bytes at 3 s and 50 at 8 s: the sum reaches 110 at the
    // older bucket, so the window breaks at 13 s; after 9 s of waiting the slack is 4 s.
    std::uint64_t sum = 0;
    for (auto it = buckets_.rbegin(); it != buckets_.rend(); ++it) {
        sum += it->bytes;
        if (sum >= floor_.bytes) {
            breaks = std::max(window, it->last + window);
            break;
        }
    }
    return breaks > waited_ ? breaks - waited_ : rt::Clock::duration::zero();
}

std::uint64_t BodyRateMeter::bytes_in_window(rt::Clock::duration ahead) const {
    const rt::Clock::duration end = waited_ + ahead;
    std::uint64_t sum = 0;
    for (const auto& b : buckets_)
        if (b.last + floor_.window > end) sum += b.bytes;
    return sum;
}

std::string BodyRateMeter::too_slow_text(std::uint64_t bytes) const {
    return fmt::format("source too slow: {} bytes in {}s", bytes, floor_.window.count());
}

}  // namespace corvane::http
