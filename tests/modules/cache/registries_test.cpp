/*
 * Exercises two registries of the cache: one reports folders as busy while guards on them are held
 * and for two seconds after the last release, the other hands out a shared mutex per key. Time
 * comes from a ManualClock where it matters, so the tests step to the exact edge of the quiet
 * period without waiting. Both keep their maps behind a lock that can be poisoned, and they react
 * differently: the first stops reporting busy, the second returns an error.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/cache/in_use.h"
#include "modules/cache/target_lock.h"
#include "rt/clock.h"

namespace corvane::cache {
namespace {

using namespace std::chrono_literals;

// Throws while the guard is alive, so stack unwinding destroys it during an exception and the lock
// is marked poisoned; the exception itself ends here.
template <class T>
void poison(rt::Guarded<T>& guarded) {
    try {
        auto guard = guarded.lock();
        throw std::runtime_error("panicked while holding the lock");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(guarded.is_poisoned());
}

TEST(CacheInUse, QuietPeriodAfterTheLastRelease) {
    rt::ManualClock clock;
    CacheInUseRegistry registry(clock);
    const std::vector<std::string> batch{"models--o--n"};
    EXPECT_FALSE(registry.all_busy(batch));
    {
        auto first = registry.acquire("o/n");
        EXPECT_EQ(first.folder_name(), "models--o--n");
        auto second = registry.acquire("o/n");
        EXPECT_TRUE(registry.all_busy(batch));
        // Two guards make a count of two. Giving up one leaves the other, so no quiet period
        // begins and the ten seconds change nothing.
        cache_in_use_release(std::move(second));
        clock.advance(10s);
        EXPECT_TRUE(registry.all_busy(batch));  // still counted once
    }
    // Released at T: busy until T + 2 s, not at it.
    clock.advance(1999ms);
    EXPECT_TRUE(registry.all_busy(batch));
    clock.advance(1ms);
    EXPECT_FALSE(registry.all_busy(batch));
    // The expired entry has been removed as well, not just ignored.
    EXPECT_TRUE((*registry.state().lock())->quiet_until.empty());
}

TEST(CacheInUse, AcquireDuringTheQuietPeriodKeepsItBusyUntilTheNextRelease) {
    rt::ManualClock clock;
    CacheInUseRegistry registry(clock);
    const std::vector<std::string> batch{"models--o--n"};
    std::optional<CacheInUseGuard> held;
    { auto guard = registry.acquire("o/n"); }
    clock.advance(1s);
    // Half the quiet period has passed. Acquiring again drops the pending deadline, and the next
    // release starts a full two seconds.
    held.emplace(registry.acquire("o/n"));
    EXPECT_TRUE((*registry.state().lock())->quiet_until.empty());
    clock.advance(1h);
    EXPECT_TRUE(registry.all_busy(batch));
    held.reset();
    clock.advance(1s);
    EXPECT_TRUE(registry.all_busy(batch));
    clock.advance(1s);
    EXPECT_FALSE(registry.all_busy(batch));
}

TEST(CacheInUse, BatchIsBusyOnlyWhenEveryFolderIs) {
    rt::ManualClock clock;
    CacheInUseRegistry registry(clock);
    auto held = registry.acquire("o/held");
    { auto quiet = registry.acquire("o/quiet"); }
    EXPECT_TRUE(registry.all_busy(std::vector<std::string>{"models--o--held", "models--o--quiet"}));
    EXPECT_FALSE(registry.all_busy(std::vector<std::string>{"models--o--held", "models--o--other"}));
    // An empty batch is not busy, although a plain "every" over nothing would be true.
    EXPECT_FALSE(registry.all_busy(std::vector<std::string>{}));
}

TEST(CacheInUse, PoisonedRegistryNeverReportsBusy) {
    rt::ManualClock clock;
    CacheInUseRegistry registry(clock);
    auto held = registry.acquire("o/n");
    poison(registry.state());
    // With the lock poisoned, acquire still returns a guard but records nothing; that is why o/m
    // is absent from the counts below.
    auto more = registry.acquire("o/m");
    EXPECT_FALSE(registry.all_busy(std::vector<std::string>{"models--o--n"}));
    { auto dropped = std::move(more); }  // release does nothing
    registry.state().clear_poison();
    const auto state = registry.state().lock();
    EXPECT_EQ((*state)->counts.size(), 1u);
    EXPECT_TRUE((*state)->counts.contains("models--o--n"));
}

TEST(CacheInUse, ProcessWideRegistryKeysByFolder) {
    // The process-wide registry outlives this test, so the folder name is one that the other tests
    // here do not use.
    auto guard = cache_in_use_acquire("org/process-wide-test");
    EXPECT_TRUE(cache_in_use_all_busy(std::vector<std::string>{"models--org--process-wide-test"}));
}

TEST(ModelTargetLocks, SharedWhileHeldFreshAfterwards) {
    KeyedLockRegistry registry;
    auto a = registry.acquire(model_target_key({"o/n", false}));
    auto b = registry.acquire(model_target_key({"o/n", false}));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->get(), b->get());
    auto shared = registry.acquire(model_target_key({"o/n", true}));
    auto other = registry.acquire(model_target_key({"o/m", false}));
    ASSERT_TRUE(shared && other);
    EXPECT_NE(shared->get(), a->get());
    EXPECT_NE(other->get(), a->get());

    // A weak pointer watches the mutex without keeping it alive, so it expires once a and b let
    // go.
    std::weak_ptr<rt::AsyncMutex> old = *a;
    a->reset();
    b->reset();
    shared->reset();
    EXPECT_TRUE(old.expired());
    auto fresh = registry.acquire(model_target_key({"o/n", false}));
    ASSERT_TRUE(fresh);
    const auto map = registry.map().lock();
    // Only the live entries: o/m and the fresh o/n; the dead shared one is gone.
    ASSERT_EQ((*map)->size(), 2u);
    for (const auto& [key, weak] : **map) EXPECT_FALSE(weak.expired()) << key;
}

TEST(ModelTargetLocks, ProcessWideRegistry) {
    auto a = model_target_lock_acquire({"o/process-wide", false});
    auto b = model_target_lock_acquire({"o/process-wide", false});
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->get(), b->get());
    EXPECT_EQ(&model_target_lock_registry(), &model_target_lock_registry());
}

TEST(ModelTargetLocks, KeysAndPoisonedRegistry) {
    // The explicit lengths are needed because the keys contain a NUL: 7 + 1 + 3 = 11 and 6 + 1 + 3
    // = 10. Without them the string would end after "primary".
    EXPECT_EQ(model_target_key({"o/n", false}), std::string("primary\0o/n", 11));
    EXPECT_EQ(model_target_key({"o/n", true}), std::string("shared\0o/n", 10));
    KeyedLockRegistry registry;
    poison(registry.map());
    auto refused = registry.acquire(model_target_key({"o/n", false}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "model target lock registry is unavailable");
}

}  // namespace
}  // namespace corvane::cache
