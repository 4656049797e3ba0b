/*
 * Runs the engine route, registry and metrics tables through inserts, forgets and poisoned locks,
 * and compares what is left with literal expected tables. In the main test a new set of tables is
 * seeded, one case's steps change it, and the result is read through accessors that ignore poison.
 * Separate tests cover the narrowing of GPU ids, the registry snapshot and the two kinds of launch
 * error.
 */
#include "modules/engines/engine_tables.h"
#include "modules/engines/engine_runtime.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

namespace corvane::engines {
namespace {

using metrics::EngineSampleEntry;
using metrics::GuardedEngineMetricsStateMap;
using metrics::Profile;

// Takes a callable instead of a guard so that the lock is acquired inside the try block and its
// guard is destroyed while the exception unwinds, which leaves the lock poisoned. The exception
// ends here, so the case can go on.
template <class Lock>
void poison(Lock lock) {
    try {
        auto held = lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
}

EngineRecord record(std::string id, std::uint16_t port = 8000) {
    return EngineRecord{id, "127.0.0.1", {0}, port, Profile::VllmV0_8_5};
}

// A new set is built for each case, so poison or leftovers from one case cannot reach the next.
struct Tables {
    GuardedEngineRouteTable routes;
    GuardedEngineRegistry registry;
    GuardedEngineMetricsStateMap state;
};

struct Expected {
    EngineRouteTable routes;
    EngineRegistry registry;
    std::vector<std::string> state_ids;
};

// Each case starts from tables holding route 7000 -> "a" and a record and a
// metrics entry for "a", then runs its steps; the tables are read past any
// poison afterwards, so a skipped change shows.
TEST(EngineTables, ChangesLeaveTheTablesAsTheirReadersExpect) {
    struct Case {
        const char* what;
        std::function<void(Tables&)> steps;
        Expected expected;
    };
    const std::vector<Case> cases{
        {"a route for a port replaces the earlier one of another workload",
         [](Tables& t) {
             if (auto w = t.routes.write()) engine_routes_insert(**w, 7000, "b", "10.0.0.2");
         },
         {{{7000, {"b", "10.0.0.2"}}}, {{"a", record("a")}}, {"a"}}},
        {"forgetting a workload's routes keeps those of a longer id",
         [](Tables& t) {
             if (auto w = t.routes.write()) {
                 engine_routes_insert(**w, 7001, "a", "127.0.0.1");
                 engine_routes_insert(**w, 7002, "ab", "127.0.0.1");
                 engine_routes_insert(**w, 7003, "A", "127.0.0.1");
             }
             // Ids are matched whole and with their case: 7000 and 7001 point to "a" and go, while
             // 7002 ("ab") and 7003 ("A") stay.
             engine_routes_forget_workload(t.routes, "a");
         },
         {{{7002, {"ab", "127.0.0.1"}}, {7003, {"A", "127.0.0.1"}}}, {{"a", record("a")}}, {"a"}}},
        {"a record replaces the older one of the same id",
         [](Tables& t) { engine_registry_insert(t.registry, record("a", 9000)); },
         {{{7000, {"a", "127.0.0.1"}}}, {{"a", record("a", 9000)}}, {"a"}}},
        {"forgetting removes the record and the metrics entry",
         [](Tables& t) { engine_registry_forget(t.registry, t.state, "a"); },
         {{{7000, {"a", "127.0.0.1"}}}, {}, {}}},
        {"forgetting an id without a record changes nothing",
         [](Tables& t) { engine_registry_forget(t.registry, t.state, "ab"); },
         {{{7000, {"a", "127.0.0.1"}}}, {{"a", record("a")}}, {"a"}}},
        {"a poisoned registry is skipped, the metrics entry still goes",
         [](Tables& t) {
             poison([&] { return t.registry.lock(); });
             // Both registry changes are skipped: "b" does not appear and the record of "a" stays.
             // The metrics map has its own lock and still loses "a".
             engine_registry_insert(t.registry, record("b"));
             engine_registry_forget(t.registry, t.state, "a");
         },
         {{{7000, {"a", "127.0.0.1"}}}, {{"a", record("a")}}, {}}},
        {"a poisoned metrics map is skipped, the record still goes",
         [](Tables& t) {
             poison([&] { return t.state.lock(); });
             engine_registry_forget(t.registry, t.state, "a");
         },
         {{{7000, {"a", "127.0.0.1"}}}, {}, {"a"}}},
        {"a poisoned route table makes forgetting skip",
         [](Tables& t) {
             poison([&] { return t.routes.write(); });
             engine_routes_forget_workload(t.routes, "a");
         },
         {{{7000, {"a", "127.0.0.1"}}}, {{"a", record("a")}}, {"a"}}},
    };
    for (const auto& c : cases) {
        Tables t;
        // The result is dereferenced unchecked because a new table cannot be poisoned yet. The
        // guard is a temporary that lets go at the end of the statement, before the steps lock the
        // table again.
        engine_routes_insert(**t.routes.write(), 7000, "a", "127.0.0.1");
        engine_registry_insert(t.registry, record("a"));
        (*t.state.lock())->emplace("a", EngineSampleEntry{1, "a", {0}});
        c.steps(t);
        EXPECT_EQ(*t.routes.read_ignoring_poison(), c.expected.routes) << c.what;
        EXPECT_EQ(*t.registry.lock_ignoring_poison(), c.expected.registry) << c.what;
        std::vector<std::string> state_ids;
        for (const auto& [id, entry] : *t.state.lock_ignoring_poison()) state_ids.push_back(id);
        EXPECT_EQ(state_ids, c.expected.state_ids) << c.what;
    }
}

TEST(EngineTables, RecordsKeepOnlyGpuIdsThatFitThirtyTwoBits) {
    // Both edges are here: 4294967295 is the largest 32-bit value and is kept, 4294967296 is one
    // too many and is dropped, and -1 is dropped instead of wrapping round to a large id.
    const std::vector<std::int64_t> ids{0, -1, 4294967296, 3, 4294967295};
    EXPECT_EQ(engine_record_gpu_ids(ids), (std::vector<std::uint32_t>{0, 3, 4294967295u}));
    EXPECT_TRUE(engine_record_gpu_ids({}).empty());
}

TEST(EngineTables, SnapshotIsACopyInIdOrderAndEmptyWhenPoisoned) {
    GuardedEngineRegistry registry;
    // Inserted in reverse so that id order and insertion order differ.
    engine_registry_insert(registry, record("b"));
    engine_registry_insert(registry, record("a"));
    auto copy = engine_registry_snapshot(registry);
    ASSERT_EQ(copy.size(), 2u);
    EXPECT_EQ(copy[0].workload_id, "a");
    EXPECT_EQ(copy[1].workload_id, "b");
    // Taking the lock again proves the snapshot let go of it.
    ASSERT_TRUE(registry.try_lock().has_value());
    poison([&] { return registry.lock(); });
    // Both records are still in the registry, so an empty result here comes from the poisoned lock
    // and not from an empty table.
    EXPECT_TRUE(engine_registry_snapshot(registry).empty());
}

// The recipe launch branches on the kind and reports the text as the launch
// error, so both must hold for each variant.
TEST(EngineLaunchError, PortConflictHasItsFixedTextAndFailuresTheirMessage) {
    const auto conflict = EngineLaunchError::port_conflict();
    EXPECT_TRUE(conflict.is_port_conflict());
    EXPECT_EQ(conflict.text(), "host port conflict");
    const auto failed = EngineLaunchError::failed("engine exited (code 1)");
    EXPECT_FALSE(failed.is_port_conflict());
    EXPECT_EQ(failed.text(), "engine exited (code 1)");
}

}  // namespace
}  // namespace corvane::engines
