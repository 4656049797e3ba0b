/*
 * Checks the host that real runs use, with a fake GPU backend, a manual clock and a container
 * registry owned by the fixture. The host turns a UUID into a GPU index through the inventory,
 * then uses that index to search the registry, write markers and pick the health sample. The tests
 * therefore use an inventory in which a wrong match would give a visibly wrong index.
 */
#include "modules/gpu_reintegration/real_host.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "fixtures/fake_gpu_backend.h"

namespace corvane::gpu_reintegration {
namespace {

using namespace std::chrono_literals;

// Sets just the fields that identify a GPU; the rest keep their defaults.
gpu::GpuInventoryEntry entry(std::uint32_t index, std::string uuid, std::string kind) {
    gpu::GpuInventoryEntry e;
    e.index = index;
    e.gpu_uuid = std::move(uuid);
    e.gpu_uuid_kind = std::move(kind);
    return e;
}

class RealHostTest : public ::testing::Test {
protected:
    RealHostTest() {
        // A MIG instance listed first under the same UUID is never the GPU.
        backend->script_inventory(std::vector<gpu::GpuInventoryEntry>{
            entry(5, "GPU-AAAA", "mig"), entry(2, "GPU-AAAA", "physical"), entry(3, "GPU-BBBB", "physical")});
        // Moves the clock well past its start, so that an end time 61 s ago still lies after it.
        clock.advance(1h);
        // The host gets plain pointers to the clock and the registry. Both are declared before it
        // in the fixture and so outlive it.
        host = make_real_host(RealHostEnv{.gpu = backend, .clock = &clock, .registry = &registry});
    }
    // An empty ended_ago means the container still runs; otherwise its end time lies that far in
    // the past. An entry of the same name is replaced.
    void put(std::string name, std::uint32_t index, std::optional<rt::Clock::duration> ended_ago) {
        auto guard = registry.lock_ignoring_poison();
        (*guard)[std::move(name)] = engines::ContainerRegistryEntry{
            {index}, ended_ago ? std::optional(clock.now() - *ended_ago) : std::nullopt, false};
    }

    rt::ManualClock clock;
    std::shared_ptr<test::FakeGpuBackend> backend = std::make_shared<test::FakeGpuBackend>();
    engines::GuardedContainerRegistry registry;
    std::shared_ptr<ReintegrationHost> host;
};

TEST_F(RealHostTest, GpuInUseCountsRunningAndRecentlyEndedWorkloads) {
    struct Case {
        std::string name;
        std::uint32_t index;
        std::optional<rt::Clock::duration> ended_ago;
        bool in_use;
    };
    // The 60 s limit is inclusive: a workload that ended 60 s ago still counts and one that ended
    // 61 s ago does not. The marker case has no end time either, so only its name keeps it from
    // counting.
    const std::vector<Case> cases = {
        {"recipe-a", 2, std::nullopt, true},
        {"recipe-a", 2, 60s, true},
        {"recipe-a", 2, 61s, false},
        {"recipe-a", 3, std::nullopt, false},
        {"crvn-reintegration-torture-GPU-AAAA-0", 2, std::nullopt, false},
        {"recipe-a", 5, std::nullopt, false},  // the MIG index is not the GPU's
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + std::to_string(c.index));
        // Entries would otherwise add up, and the first running one would decide the later cases.
        registry.lock_ignoring_poison()->clear();
        put(c.name, c.index, c.ended_ago);
        // Asked in lower case while the inventory has upper case, so each case also covers
        // matching without regard to case.
        EXPECT_EQ(host->gpu_in_use("gpu-aaaa"), c.in_use);
    }
    put("recipe-b", 2, std::nullopt);
    // A UUID that the inventory lacks has no index to compare, so the answer is false even with a
    // workload running.
    EXPECT_FALSE(host->gpu_in_use("GPU-UNKNOWN"));
    try {
        // The exception unwinds while the guard is held, which leaves the registry poisoned for
        // later callers of lock().
        auto guard = registry.lock();
        throw std::runtime_error("writer died");
    } catch (const std::runtime_error&) {
    }
    // recipe-b still runs on index 2 and would give true, so this false comes from the poisoning:
    // a poisoned registry counts as not in use.
    EXPECT_FALSE(host->gpu_in_use("GPU-AAAA"));
}

TEST_F(RealHostTest, MarkerEntriesHoldTheGpuIndexWithoutEndTime) {
    host->set_test_marker("GPU-AAAA", "crvn-reintegration-burn-in-GPU-AAAA-3", true);
    {
        auto guard = registry.lock_ignoring_poison();
        ASSERT_EQ(guard->size(), 1u);
        const auto& e = guard->at("crvn-reintegration-burn-in-GPU-AAAA-3");
        // Index 2 and not 5: the MIG entry comes first in the inventory but is passed over.
        EXPECT_EQ(e.gpu_indices, std::vector<std::uint32_t>{2});
        EXPECT_FALSE(e.end_time);
    }
    // Its own marker never makes the GPU look busy.
    EXPECT_FALSE(host->gpu_in_use("GPU-AAAA"));
    // Switching the marker off erases the entry instead of giving it an end time.
    host->set_test_marker("GPU-AAAA", "crvn-reintegration-burn-in-GPU-AAAA-3", false);
    EXPECT_TRUE(registry.lock_ignoring_poison()->empty());
    // Resolution is cached: the inventory is read once.
    EXPECT_EQ(backend->calls("gpu_inventory"), 1u);
}

TEST_F(RealHostTest, EccCountersComeFromTheHealthRead) {
    // The sample is matched by GPU index, here the 2 that GPU-AAAA resolves to.
    gpu::GpuHealthSample h;
    h.gpu_index = 2;
    h.ecc_corrected_aggregate = 4;
    h.ecc_uncorrected_aggregate = 1;
    h.retired_pages_pending = true;
    backend->script_health(std::vector<gpu::GpuHealthSample>{h});
    auto ecc = host->ecc_counters("GPU-AAAA");
    ASSERT_TRUE(ecc);
    EXPECT_EQ(ecc->corrected, 4u);
    EXPECT_EQ(ecc->uncorrected, 1u);
    EXPECT_EQ(ecc->retired_pending, true);

    // A failed health read and an unknown GPU differ: the first still gives a counters object with
    // nothing in it, the second gives no value at all.
    backend->script_health(std::unexpected(std::string("NVML gone")));
    ecc = host->ecc_counters("GPU-AAAA");
    ASSERT_TRUE(ecc);
    EXPECT_FALSE(ecc->corrected || ecc->uncorrected || ecc->retired_pending);
    EXPECT_FALSE(host->ecc_counters("GPU-UNKNOWN"));
}

// Only the difference between two monotonic readings is checked, as their starting point is up to
// the host.
TEST_F(RealHostTest, ClocksComeFromTheSessionClock) {
    const auto start = host->monotonic_now();
    clock.advance(5s);
    EXPECT_EQ(host->monotonic_now() - start, 5s);
    EXPECT_EQ(host->wall_clock_ms(), clock.unix_millis());
}

}  // namespace
}  // namespace corvane::gpu_reintegration
