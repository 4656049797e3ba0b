#include "rt/parallel_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::rt {
namespace {

using Result = std::expected<void, std::string>;

// How often each index ran.
struct Runs {
  explicit Runs(std::size_t count) : counts(count) {}
  std::vector<std::atomic<int>> counts;
  void hit(std::size_t i) { counts.at(i).fetch_add(1); }
  int of(std::size_t i) const { return counts.at(i).load(); }
};

TEST(ParallelForIndex, RunsEveryIndexOnceOrReportsTheLowestFailure) {
  struct Case {
    const char* name;
    std::size_t count;
    std::size_t workers;
    std::set<std::size_t> failing;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"nothing to do", 0, 4, {}, std::nullopt},
      {"fewer indices than workers", 2, 8, {}, std::nullopt},
      {"no worker asked for runs on the caller", 50, 0, {}, std::nullopt},
      {"one worker", 50, 1, {}, std::nullopt},
      {"many indices", 2000, 4, {}, std::nullopt},
      {"one failure", 200, 4, {37}, "failed 37"},
      {"the first index fails", 200, 4, {0}, "failed 0"},
      {"the last index fails", 200, 4, {199}, "failed 199"},
      {"several failures", 200, 4, {150, 61, 62, 199}, "failed 61"},
      {"several failures, one worker", 200, 1, {150, 61, 62}, "failed 61"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runs runs(c.count);
    const auto result = parallel_for_index<std::string>(c.count, c.workers, [&](std::size_t i) -> Result {
      runs.hit(i);
      if (c.failing.contains(i)) return std::unexpected("failed " + std::to_string(i));
      return {};
    });
    if (!c.expected) {
      ASSERT_TRUE(result) << result.error();
      for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(runs.of(i), 1) << i;
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), *c.expected);
    const std::size_t lowest = *c.failing.begin();
    // Everything a loop in order would have done before the failure, once.
    for (std::size_t i = 0; i <= lowest; ++i) EXPECT_EQ(runs.of(i), 1) << i;
    for (std::size_t i = lowest + 1; i < c.count; ++i) EXPECT_LE(runs.of(i), 1) << i;
    // With the caller alone, nothing after the failure starts.
    if (c.workers <= 1) {
      for (std::size_t i = lowest + 1; i < c.count; ++i) EXPECT_EQ(runs.of(i), 0) << i;
    }
  }
}

// A higher index that fails first in time does not hide a lower one failing
// later: the caller still hears of the failure a loop in order would meet.
TEST(ParallelForIndex, ALowerFailureThatComesLaterWins) {
  std::mutex mutex;
  std::condition_variable changed;
  bool high_failed = false;
  const auto result = parallel_for_index<std::string>(40, 4, [&](std::size_t i) -> Result {
    if (i == 5) {
      std::unique_lock lock(mutex);
      changed.wait_for(lock, std::chrono::seconds(10), [&] { return high_failed; });
      EXPECT_TRUE(high_failed) << "index 9 never ran while 5 waited";
      return std::unexpected(std::string("low"));
    }
    if (i == 9) {
      std::lock_guard lock(mutex);
      high_failed = true;
      changed.notify_all();
      return std::unexpected(std::string("high"));
    }
    return {};
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "low");
}

TEST(ParallelForIndex, AThrowingStepReachesTheCaller) {
  Runs runs(100);
  EXPECT_THROW((void)parallel_for_index<std::string>(100, 4,
                                                     [&](std::size_t i) -> Result {
                                                       runs.hit(i);
                                                       if (i == 20) throw std::logic_error("broken");
                                                       return {};
                                                     }),
               std::logic_error);
  for (std::size_t i = 0; i <= 20; ++i) EXPECT_EQ(runs.of(i), 1) << i;
}

// An error at a lower index than the one that threw is what a loop in order
// would have returned before reaching the throw.
TEST(ParallelForIndex, AnErrorBeforeAThrowIsReturned) {
  const auto result = parallel_for_index<std::string>(10, 1, [&](std::size_t i) -> Result {
    if (i == 3) return std::unexpected(std::string("first"));
    if (i == 6) throw std::logic_error("never reached");
    return {};
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "first");
}

}  // namespace
}  // namespace corvane::rt
