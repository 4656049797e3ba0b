/*
 * Exercises the record of which containers use which GPUs. Writers add an entry or set its end
 * time; the reader returns the GPUs still in use and drops entries that ended more than a minute
 * before. The record sits behind a lock that can be poisoned, and the tests do so on purpose to
 * pin down what writers and readers do then. Time comes from a manual clock, which lets the limit
 * be tested to the nanosecond. The last test covers the name rules for managed engines.
 */
#include "modules/engines/container_registry.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

namespace corvane::engines {
namespace {

using std::chrono::seconds;

// Poisons the lock by letting an exception unwind past a held guard. The guard has to live inside
// the try block, so that it is destroyed while the exception is in flight.
void poison(GuardedContainerRegistry& registry) {
    try {
        auto held = registry.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(registry.is_poisoned());
}

std::vector<std::int64_t> ids(std::initializer_list<std::int64_t> list) { return list; }

// Each case drives a registry of its own through the writers and checks what
// is left in it (read past the poison, so a skipped write shows).
TEST(ContainerRegistry, WritersKeepTheRecordAsReadersRelyOnIt) {
    struct Case {
        const char* what;
        std::function<void(GuardedContainerRegistry&, rt::ManualClock&)> steps;
        // Compared with the whole registry, so an entry too many fails a case just as a missing
        // one does.
        ContainerRegistry expected;
    };
    // Each case gets a new clock, so this relies on every ManualClock starting at the same
    // instant.
    const auto start = rt::ManualClock().now();
    const std::vector<Case> cases{
        {"an empty GPU list records nothing",
         [](auto& r, auto&) { container_registry_register(r, "a", {}, false); },
         {}},
        {"wide indices keep their low 32 bits",
         [](auto& r, auto&) {
             // 2^32 + 2 becomes 2, and -1 becomes 4294967295, the largest 32-bit value.
             container_registry_register(r, "a", ids({0, (std::int64_t{1} << 32) + 2, -1}), true);
         },
         {{"a", {{0, 2, std::numeric_limits<std::uint32_t>::max()}, std::nullopt, true}}}},
        {"registering again replaces the entry, end time included",
         [](auto& r, auto& clock) {
             container_registry_register(r, "a", ids({1}), true);
             container_registry_mark_ended(r, "a", clock);
             container_registry_register(r, "a", ids({2}), false);
         },
         {{"a", {{2}, std::nullopt, false}}}},
        {"marking an unknown name changes nothing",
         [](auto& r, auto& clock) {
             container_registry_register(r, "a", ids({1}), false);
             container_registry_mark_ended(r, "b", clock);
             // Names are compared with their letter case: "A" is not the registered "a".
             container_registry_mark_ended(r, "A", clock);
         },
         {{"a", {{1}, std::nullopt, false}}}},
        {"marking twice keeps the first end time",
         [](auto& r, auto& clock) {
             container_registry_register(r, "a", ids({1}), false);
             clock.advance(seconds(3));
             container_registry_mark_ended(r, "a", clock);
             // The second mark comes at 13 s, yet the end time must stay at 3 s.
             clock.advance(seconds(10));
             container_registry_mark_ended(r, "a", clock);
         },
         {{"a", {{1}, start + seconds(3), false}}}},
        {"a poisoned lock makes writers skip",
         [](auto& r, auto& clock) {
             container_registry_register(r, "a", ids({1}), false);
             // From here on nothing may change: "b" is not added and "a" gets no end time.
             poison(r);
             container_registry_register(r, "b", ids({2}), false);
             container_registry_mark_ended(r, "a", clock);
         },
         {{"a", {{1}, std::nullopt, false}}}},
    };
    for (const auto& c : cases) {
        GuardedContainerRegistry registry;
        rt::ManualClock clock;
        c.steps(registry, clock);
        EXPECT_EQ(*registry.lock_ignoring_poison(), c.expected) << c.what;
    }
}

TEST(ContainerRegistry, ReadersDropWhatEndedMoreThanAMinuteAgo) {
    GuardedContainerRegistry registry;
    rt::ManualClock clock;
    container_registry_register(registry, "running", ids({0}), false);
    container_registry_register(registry, "just-over", ids({1}), false);
    container_registry_register(registry, "exactly", ids({2}), true);
    container_registry_mark_ended(registry, "just-over", clock);
    // Ends "exactly" 1 ns after "just-over", so the 60 s step below leaves them at ages of 60 s
    // and 60 s + 1 ns.
    clock.advance(std::chrono::nanoseconds(1));
    container_registry_mark_ended(registry, "exactly", clock);
    clock.advance(seconds(60));

    // An age of exactly 60 s still counts as in use, and "running" has no end time at all.
    EXPECT_EQ(container_registry_in_use_gpus(registry, clock.now()), (std::set<std::uint32_t>{0, 2}));
    // Reading also erases: the stale entry is gone from the registry itself, not just left out of
    // the answer.
    EXPECT_FALSE((*registry.lock())->contains("just-over"));
    clock.advance(std::chrono::nanoseconds(1));
    EXPECT_EQ(container_registry_in_use_gpus(registry, clock.now()), (std::set<std::uint32_t>{0}));

    poison(registry);
    // "running" still has GPU 0, but a poisoned lock makes the reader answer with an empty set.
    EXPECT_TRUE(container_registry_in_use_gpus(registry, clock.now()).empty());
}

// The prefix is looked for at the start of the name, with letter case, after at most one slash is
// taken off. "my-infer-1" fails for its position, "//recipe-x" for the slash left over.
TEST(ManagedEngineNames, OneLeadingSlashIsDockersOwn) {
    for (std::string_view yes : {"recipe-x", "/recipe-x", "infer-1", "bench-infer-1", "engine-test-x", "infer-"})
        EXPECT_TRUE(is_managed_engine_container_name(yes)) << yes;
    for (std::string_view no : {"//recipe-x", "Recipe-x", "my-infer-1", "web", "crvn-app-x", "", "/"})
        EXPECT_FALSE(is_managed_engine_container_name(no)) << no;
    // The bare-name test takes no slash off.
    EXPECT_TRUE(is_managed_engine_name("recipe-x"));
    EXPECT_FALSE(is_managed_engine_name("/recipe-x"));
}

}  // namespace
}  // namespace corvane::engines
