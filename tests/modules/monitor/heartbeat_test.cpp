/*
 * Runs the heartbeat task on a manual clock and reads the messages it queues. Each tick asks the
 * driver for the GPU count and sends a numbered message with the container and cache digests and
 * the count error, if there is one. The two digests come from process-wide records, so the fixture
 * sets one and clears the other. A queue of just two messages lets the tests see what happens when
 * it is full.
 */
#include "modules/monitor/heartbeat.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "fixtures/fake_gpu_backend.h"
#include "fixtures/runtime.h"
#include "framework/module.h"
#include "json/write.h"
#include "modules/cache/storage_status.h"
#include "modules/engines/container_digest.h"
#include "rt/rt_test_support.h"
#include "rt/task.h"

namespace corvane::monitor {
namespace {

constexpr std::string_view kCountFailed = "NVML device_count failed: Driver Not Loaded";

class Heartbeat : public testing::Test {
protected:
    Heartbeat() {
        gpu->script_count(std::unexpected(std::string(kCountFailed)));
        auto [tx, rx] = make_outbound_queue(2);
        receiver.emplace(std::move(rx));
        auto c = std::make_shared<ModuleContext>();
        c->worker_id = "node-1";
        c->gpu = gpu;
        c->outbound = std::move(tx);
        c->clock = &clock;
        c->executor = test::test_runtime().executor();
        context = std::move(c);
        engines::container_digest_record({{"c0ffee", "recipe-a"}});
    }
    // The storage status outlives the fixture; left in place, it would give the next test's first
    // heartbeat a cache digest where an empty one is expected.
    ~Heartbeat() override {
        if (auto status = cache::storage_status_snapshot_lock()) **status = std::nullopt;
    }

    void start() { task.emplace(rt::spawn(context->executor, heartbeat_task(context))); }
    // Waits for the heartbeat of the tick that asked the driver for the n-th time.
    void await_tick(std::size_t n) {
        // The sleeper shows that the tick is over, so its heartbeat is by now either queued or
        // dropped.
        ASSERT_TRUE(rt::test::eventually([&] { return gpu->calls("gpu_count") == n && clock.sleepers() == 1; }));
    }
    std::vector<std::string> drain() {
        std::vector<std::string> out;
        while (receiver->size() > 0) {
            auto m = *test::run(receiver->recv());
            EXPECT_EQ(m.type, kHeartbeatType);
            out.push_back(json::to_compact(m.payload));
        }
        return out;
    }

    std::shared_ptr<test::FakeGpuBackend> gpu = std::make_shared<test::FakeGpuBackend>();
    rt::ManualClock clock;
    std::optional<OutboundReceiver> receiver;
    std::shared_ptr<const ModuleContext> context;
    std::optional<rt::JoinHandle<void>> task;
};

TEST_F(Heartbeat, FirstAtOnceWithSeqZeroThenEveryTenSecondsDroppedOnesLeaveAGap) {
    const std::string containers = engines::container_digest_snapshot().digest;
    ASSERT_FALSE(containers.empty());
    start();
    await_tick(1);
    EXPECT_EQ(drain(),
              std::vector<std::string>{fmt::format(
                  R"({{"nodeId":"node-1","seq":0,"digests":{{"containers":"{}","cache":""}},"gpuError":"{}"}})",
                  containers, kCountFailed)});

    // Both changes fall between two ticks, so the next heartbeat is the first to carry them:
    // gpuError turns null and the cache digest appears.
    gpu->script_count(2u);
    if (auto status = cache::storage_status_snapshot_lock()) **status = cache::StorageStatusSnapshot{"d1g35t"};
    clock.advance(kHeartbeatPeriod - std::chrono::milliseconds(1));
    EXPECT_EQ(gpu->calls("gpu_count"), 1u) << "not before ten seconds";
    clock.advance(std::chrono::milliseconds(1));
    await_tick(2);
    clock.advance(kHeartbeatPeriod);
    await_tick(3);
    // The queue holds two: the third heartbeat is dropped, its number spent.
    clock.advance(kHeartbeatPeriod);
    await_tick(4);
    const auto later = [&](int seq) {
        return fmt::format(
            R"({{"nodeId":"node-1","seq":{},"digests":{{"containers":"{}","cache":"d1g35t"}},"gpuError":null}})", seq,
            containers);
    };
    EXPECT_EQ(drain(), (std::vector<std::string>{later(1), later(2)}));
    // Draining made room again. The number 3 went to the dropped heartbeat, so the next to arrive
    // is 4.
    clock.advance(kHeartbeatPeriod);
    await_tick(5);
    EXPECT_EQ(drain(), std::vector<std::string>{later(4)});
    EXPECT_EQ(gpu->calls_off_pool(), 0u);
}

TEST_F(Heartbeat, MissedTicksAreCaughtUpAtOnce) {
    start();
    await_tick(1);
    // Thirty seconds make three ticks due at once, four with the first. The queue has room for
    // two, so two heartbeats remain and the other two are dropped.
    clock.advance(3 * kHeartbeatPeriod);
    await_tick(4);
    EXPECT_EQ(drain().size(), 2u);
}

TEST(HeartbeatFacts, ARecordWithoutDigestOrAPoisonedLockGiveTheEmptyCacheDigest) {
    cache::GuardedStorageStatus status;
    EXPECT_EQ(cache::storage_status_digest(status), "");
    **status.lock() = cache::StorageStatusSnapshot{};
    EXPECT_EQ(cache::storage_status_digest(status), "");
    **status.lock() = cache::StorageStatusSnapshot{"abc"};
    EXPECT_EQ(cache::storage_status_digest(status), "abc");
    // The digest is still stored, but the poisoned lock keeps it from being read, and the answer
    // falls back to the empty string.
    try {
        auto guard = status.lock();
        throw std::runtime_error("writer failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(cache::storage_status_digest(status), "");
}

}  // namespace
}  // namespace corvane::monitor
