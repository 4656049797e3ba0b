// The least a response body must move while it is being waited for, so that
// a source sending a byte now and then cannot hold a connection for ever.
//
//   BodyRateMeter meter({.bytes = 300 * 1024, .window = 300s});
//   auto slack = meter.slack();          // how long the next wait may last
//   ... wait for bytes, at most *slack ...
//   meter.record(waited, n);
//   if (slack && waited >= *slack) fail(meter.too_slow_text(...));
//
// Only time spent waiting for the source counts: time the reader spends on
// its own (pacing itself, writing what it read) is not the source's. Time is
// kept in whole-second buckets of waiting, so memory stays bounded (one
// bucket per second of the window) whatever the rate; a bucket counts while
// its latest byte is inside the window, which errs on the source's side by
// under a second. Plain code, no I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "rt/clock.h"

namespace corvane::http {

struct BodyRateFloor {
    // At least this many bytes in any `window` of waiting; 0: no floor.
    std::uint64_t bytes = 0;
    std::chrono::seconds window{0};
};

class BodyRateMeter {
public:
    explicit BodyRateMeter(BodyRateFloor floor) : floor_(floor) {}

    // One wait of `waited` that ended with `bytes` arriving (0 for none).
    void record(rt::Clock::duration waited, std::uint64_t bytes);
    // How much longer, with nothing more arriving, the waiting may go on
    // before some window holds less than the floor; zero once that has
    // happened, none without a floor.
    std::optional<rt::Clock::duration> slack() const;
    // Bytes in the window that ends `ahead` after the waiting so far.
    std::uint64_t bytes_in_window(rt::Clock::duration ahead = {}) const;
    // "source too slow: {} bytes in {}s".
    std::string too_slow_text(std::uint64_t bytes) const;

private:
    struct Bucket {
        std::int64_t second = 0;
        // Waiting time of the bucket's latest byte.
        rt::Clock::duration last{};
        std::uint64_t bytes = 0;
    };

    BodyRateFloor floor_;
    rt::Clock::duration waited_{};
    std::deque<Bucket> buckets_;
};

}  // namespace corvane::http
