// The minimum body rate as plain arithmetic over the time spent waiting.
#include "http/body_rate.h"

#include <gtest/gtest.h>

namespace corvane::http {
namespace {

using namespace std::chrono_literals;

constexpr BodyRateFloor kFloor{.bytes = 300 * 1024, .window = 300s};

TEST(BodyRateMeter, TheWaitLeftIsUntilSomeWindowHoldsLessThanTheFloor) {
    EXPECT_EQ(BodyRateMeter({}).slack(), std::nullopt) << "no floor, no bound";

    BodyRateMeter fresh(kFloor);
    EXPECT_EQ(fresh.slack(), 300s) << "a source gets one whole window first";

    // A burst that meets the floor keeps it met for one window after it.
    BodyRateMeter burst(kFloor);
    burst.record(10s, 300 * 1024);
    EXPECT_EQ(burst.slack(), 300s);
    burst.record(299s, 0);
    EXPECT_EQ(burst.slack(), 1s);

    // A kibibyte every 10 s: 29 KiB after 290 s, so the first window ends
    // below the floor.
    BodyRateMeter trickle(kFloor);
    for (int i = 0; i < 29; ++i) trickle.record(10s, 1024);
    EXPECT_EQ(trickle.slack(), 10s);
    trickle.record(10s, 1024);
    EXPECT_EQ(trickle.slack(), 0s);
    EXPECT_EQ(trickle.bytes_in_window(), 30u * 1024);
    EXPECT_EQ(trickle.too_slow_text(trickle.bytes_in_window()), "source too slow: 30720 bytes in 300s");

    // Bytes leave the window 300 s of waiting after they came, so a fast
    // start does not carry a slow source beyond it.
    BodyRateMeter slowing(kFloor);
    slowing.record(1s, 1 << 20);
    for (int i = 0; i < 30; ++i) slowing.record(10s, 1);
    EXPECT_EQ(slowing.slack(), 0s);
    EXPECT_EQ(slowing.bytes_in_window(), 30u);
}

}  // namespace
}  // namespace corvane::http
