/*
 * Drives gpu_events_tick against a scripted GPU backend, a manual clock, a local HTTP engine and a
 * temporary proc directory, and reads what it sends from an outbound queue. A tick compares fresh
 * readings with the state kept from earlier ticks, so temperature band, throttle and count-error
 * events mark changes, not conditions. Samples gather in that state too and go out together as a
 * timeline on the twelfth tick. Most tests call ticks directly, so the clock stands still unless
 * they advance it.
 */
#include "modules/monitor/gpu_events.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/fake_gpu_backend.h"
#include "fixtures/http_server.h"
#include "fixtures/runtime.h"
#include "fixtures/temp_dir.h"
#include "json/write.h"
#include "modules/engines/engine_tables.h"
#include "rt/rt_test_support.h"
#include "rt/task.h"

namespace corvane::monitor {
namespace {

namespace bj = boost::json;
using test::FakeGpuBackend;

constexpr std::string_view kCountFailed = "NVML device_count failed: driver/library version mismatch";

// The used memory grows with the index, so a record can be traced to its GPU: index 2 gives 1002,
// the vramUsed expected in the timeline. The default of 60 degrees lies below the band thresholds,
// so it causes no temp_band event.
gpu::GpuSample gpu_sample(std::uint32_t index, double temp = 60.0) {
    gpu::GpuSample s;
    s.index = index;
    s.name = "NVIDIA GeForce RTX 4090";
    s.vram_total = 24564;
    s.vram_used = 1000 + index;
    s.vram_free = 24564 - s.vram_used;
    s.utilization = 50.0;
    s.utilization_memory = 25.0;
    s.temperature = temp;
    s.power_draw = 120.5;
    s.power_limit = 450.0;
    s.clock_sm_mhz = 2100;
    return s;
}

gpu::GpuThrottleState throttle(std::uint32_t index, std::vector<std::string> reasons,
                               std::optional<std::uint32_t> clock = std::nullopt) {
    return gpu::GpuThrottleState{index, std::move(reasons), clock, 1'700'000'000'500};
}

std::string vllm_body() {
    return "vllm:kv_cache_usage_perc 0.5\nvllm:num_requests_running 2\nvllm:num_requests_waiting 1\n";
}

// Keeps env, which points at the fixture's own clock, tables and lock, apart from state, which
// carries what one tick found over to the next. With a new state per test, every GPU starts as not
// yet seen.
class GpuEventsTick : public testing::Test {
protected:
    GpuEventsTick() {
        // A count that succeeds with zero is no error, so a test that leaves it alone gets no
        // gpu_error event.
        gpu->script_count(0u);
        env.gpu = gpu;
        env.outbound = queue.first;
        env.node_id = "node-1";
        env.clock = &clock;
        env.registry = &registry;
        env.scrape = {&engines, &engine_state, &engines::metrics::engine_metrics_http_options()};
        env.engine_phase = &engine_phase;
        env.proc_root = proc.path();
        // Free is 1 GiB and available 4 GiB, so the expected ramFreeGb of 4.0 shows that the
        // available figure is the one used.
        std::ofstream(proc.path() / "meminfo") << "MemTotal: 16777216 kB\nMemFree: 1048576 kB\n"
                                                  "MemAvailable: 4194304 kB\n";
    }

    void tick() { test::run(gpu_events_tick(state, env)); }
    void ticks(int n) {
        for (int i = 0; i < n; ++i) tick();
    }

    // Every message queued so far, oldest first.
    std::vector<WsMessage> drain() {
        std::vector<WsMessage> out;
        while (queue.second.size() > 0) out.push_back(*test::run(queue.second.recv()));
        return out;
    }
    // The payloads of the queued "worker:gpu_event" messages, compact.
    std::vector<std::string> events() {
        // Takes the messages off the queue, so a second call sees just what came since. The node
        // id and the time are checked and cut off here, which keeps the expected strings free of
        // both. The time is compared with the clock's present value, so call this before advancing
        // the clock.
        std::vector<std::string> out;
        for (const auto& m : drain()) {
            EXPECT_EQ(m.type, kGpuEventType);
            const auto& payload = m.payload.as_object();
            EXPECT_EQ(payload.begin()->key(), "nodeId");
            EXPECT_EQ(payload.at("nodeId"), "node-1");
            EXPECT_EQ((payload.end() - 1)->key(), "at");
            EXPECT_EQ(payload.at("at").as_int64(), clock.unix_millis());
            // The keys between, in order (object::erase would reorder them).
            bj::object middle;
            for (auto it = payload.begin() + 1; it != payload.end() - 1; ++it) middle[it->key()] = it->value();
            out.push_back(json::to_compact(middle));
        }
        return out;
    }

    std::shared_ptr<FakeGpuBackend> gpu = std::make_shared<FakeGpuBackend>();
    std::pair<OutboundSender, OutboundReceiver> queue = make_outbound_queue(64);
    rt::ManualClock clock;
    engines::GuardedContainerRegistry registry;
    engines::GuardedEngineRegistry engines;
    engines::metrics::GuardedEngineMetricsStateMap engine_state;
    rt::AsyncMutex engine_phase;
    test::TempDir proc;
    GpuEventsEnv env;
    GpuEventsState state;
};

TEST(TempBands, EnteredAtTheUpperAndLeftBelowTheLowerThreshold) {
    struct Case {
        TempBand from;
        double temp;
        TempBand to;
    };
    using enum TempBand;
    const Case cases[] = {
        {Normal, 79.9, Normal},   {Normal, 80.0, Hot},   {Normal, 89.9, Hot},   {Normal, 90.0, Critical},
        {Hot, 76.9, Normal},      {Hot, 77.0, Hot},      {Hot, 89.9, Hot},      {Hot, 90.0, Critical},
        {Critical, 76.9, Normal}, {Critical, 77.0, Hot}, {Critical, 86.9, Hot}, {Critical, 87.0, Critical},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} at {}", temp_band_name(c.from), c.temp));
        EXPECT_EQ(next_temp_band(c.from, c.temp), c.to);
    }
}

TEST_F(GpuEventsTick, TemperatureBandEventsFollowTheHysteresis) {
    struct Step {
        double temp;
        std::vector<std::string> events;
    };
    // The steps share one state and depend on their order. At 88 the GPU is still critical because
    // 88 is not below 87, so nothing is sent; 85 then takes it to hot. At 78 it stays hot, and 75
    // takes it to normal.
    const Step steps[] = {
        {70, {}},
        {85, {R"({"gpuIndex":0,"kind":"temp_band","band":"hot","temp":85.0})"}},
        {92, {R"({"gpuIndex":0,"kind":"temp_band","band":"critical","temp":92.0})"}},
        {88, {}},
        {85, {R"({"gpuIndex":0,"kind":"temp_band","band":"hot","temp":85.0})"}},
        {78, {}},
        {75, {R"({"gpuIndex":0,"kind":"temp_band","band":"normal","temp":75.0})"}},
        {82, {R"({"gpuIndex":0,"kind":"temp_band","band":"hot","temp":82.0})"}},
        {76, {R"({"gpuIndex":0,"kind":"temp_band","band":"normal","temp":76.0})"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.temp);
        gpu->script_sample(std::vector{gpu_sample(0, step.temp)});
        tick();
        EXPECT_EQ(events(), step.events);
    }
}

TEST_F(GpuEventsTick, AGpuFirstSeenHotOrCriticalReportsItsBandAtOnce) {
    // An unseen GPU is judged as if it had been normal, so 95 degrees gives one critical event
    // with no hot event before it, and 50 degrees, being no change, gives none.
    gpu->script_sample(std::vector{gpu_sample(0, 95), gpu_sample(1, 50), gpu_sample(2, 81)});
    tick();
    EXPECT_EQ(events(), (std::vector<std::string>{
                            R"({"gpuIndex":0,"kind":"temp_band","band":"critical","temp":95.0})",
                            R"({"gpuIndex":2,"kind":"temp_band","band":"hot","temp":81.0})",
                        }));
    EXPECT_FALSE(state.bands.contains(1)) << "a GPU first seen below 80 gets no entry";
}

// What counts is the step between having reasons and having none. A second reason added to
// sw_power_cap sends nothing, so the reasons in throttle_start are those of the tick that began
// it.
TEST_F(GpuEventsTick, ThrottleEventsOnlyOnAChangeOfThrottledState) {
    gpu->script_sample(std::vector{gpu_sample(0)});
    using Reasons = std::vector<std::string>;
    struct Step {
        std::string what;
        std::optional<Reasons> reasons;  // none: throttle_states fails
        std::vector<std::string> events;
    };
    const Step steps[] = {
        // The idle bit alone gives no reason name, hence no throttle.
        {"idle only", Reasons{}, {}},
        {"power cap",
         Reasons{"sw_power_cap"},
         {R"({"gpuIndex":0,"kind":"throttle_start","reasons":["sw_power_cap"]})"}},
        {"more reasons, still throttled", Reasons{"sw_power_cap", "hw_thermal_slowdown"}, {}},
        {"cleared", Reasons{}, {R"({"gpuIndex":0,"kind":"throttle_end","reasons":[]})"}},
        {"again", Reasons{"hw_slowdown"}, {R"({"gpuIndex":0,"kind":"throttle_start","reasons":["hw_slowdown"]})"}},
        {"unreadable counts as not throttled", std::nullopt, {R"({"gpuIndex":0,"kind":"throttle_end","reasons":[]})"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.reasons)
            gpu->script_throttle_states(std::vector{throttle(0, *step.reasons)});
        else
            gpu->script_throttle_states(std::unexpected(std::string("Unknown Error")));
        tick();
        EXPECT_EQ(events(), step.events);
    }
}

// The error is compared by its text: the same text on three ticks in a row gives one event, and a
// different text gives a new one with no gpu_error_cleared between. The first good count sends
// nothing, as there is no earlier error to clear. The index is null because a failed count
// concerns no single GPU.
TEST_F(GpuEventsTick, OneGpuErrorPerChangeOfTheCountErrorAndOneClearedOnRecovery) {
    struct Step {
        std::optional<std::string> error;
        std::vector<std::string> events;
    };
    const std::string other = "NVML device_count failed: Unknown Error";
    const Step steps[] = {
        {std::nullopt, {}},
        {std::string(kCountFailed),
         {fmt::format(R"({{"gpuIndex":null,"kind":"gpu_error","error":"{}"}})", kCountFailed)}},
        {std::string(kCountFailed), {}},
        {std::string(kCountFailed), {}},
        {other, {fmt::format(R"({{"gpuIndex":null,"kind":"gpu_error","error":"{}"}})", other)}},
        {std::nullopt, {R"({"gpuIndex":null,"kind":"gpu_error_cleared"})"}},
        {std::nullopt, {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.error.value_or("ok"));
        if (step.error)
            gpu->script_count(std::unexpected(*step.error));
        else
            gpu->script_count(2u);
        tick();
        EXPECT_EQ(events(), step.events);
    }
    EXPECT_EQ(gpu->calls_off_pool(), 0u) << "driver calls must go through the blocking pool";
}

TEST_F(GpuEventsTick, NoGpuAndNoEngineNeverSendsATimeline) {
    // Thirty-six ticks span three timeline intervals, so a timeline sent with empty buffers would
    // show up here.
    ticks(36);
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(gpu->calls("health"), 0u);
}

// The sample call fails, so the engine's entries alone fill the timeline. With no GPU in it the
// health query is skipped and the payload has no health key, which the exact key list below
// verifies.
TEST_F(GpuEventsTick, OneEngineAndNoGpuSendsATimelineEveryTwelfthTickWithoutHealth) {
    test::HttpServer engine(test::Loopback::V4);
    engine.script("/metrics", {.body = vllm_body()});
    engines::engine_registry_insert(
        engines, engines::EngineRecord{"w1", "127.0.0.1", {3}, engine.port(), engines::metrics::Profile::VllmV0_26_0});
    gpu->script_sample(std::unexpected(std::string("Unknown Error")));
    ticks(11);
    EXPECT_TRUE(drain().empty());
    tick();
    auto sent = drain();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, kGpuTimelineType);
    const auto& p = sent[0].payload.as_object();
    std::vector<std::string> keys;
    for (const auto& member : p) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"nodeId", "samples", "engineSamples", "ramUsedGb", "ramFreeGb",
                                              "resourcesSampledAt"}));
    EXPECT_EQ(p.at("nodeId"), "node-1");
    EXPECT_TRUE(p.at("samples").as_array().empty());
    // One scrape per tick gives 12 entries. The clock was not advanced, so they share one ts.
    ASSERT_EQ(p.at("engineSamples").as_array().size(), 12u);
    EXPECT_EQ(
        json::to_compact(p.at("engineSamples").as_array()[0]),
        fmt::format(R"({{"ts":{},"workloadId":"w1","gpuIds":[3],"kvCachePct":50.0,"numRunning":2,"numWaiting":1}})",
                    clock.unix_millis()));
    // 16 GiB total, 4 GiB available.
    EXPECT_EQ(p.at("ramUsedGb").as_double(), 12.0);
    EXPECT_EQ(p.at("ramFreeGb").as_double(), 4.0);
    EXPECT_EQ(p.at("resourcesSampledAt").as_int64(), clock.unix_millis());
    EXPECT_EQ(gpu->calls("health"), 0u);

    ticks(11);
    EXPECT_TRUE(drain().empty()) << "the buffers were emptied by the flush";
    tick();
    EXPECT_EQ(drain().size(), 1u);
}

TEST_F(GpuEventsTick, TimelineCarriesSamplesThrottleFiguresAndHealthOfTheDistinctGpus) {
    // GPU 1 gets no clock from either source, while GPU 2 has 2100 in its sample and 1410 in its
    // throttle state. The record must show 1410, so the throttle state wins.
    auto with_own_clock = gpu_sample(1);
    with_own_clock.clock_sm_mhz = std::nullopt;
    gpu->script_sample(std::vector{gpu_sample(2), with_own_clock});
    gpu->script_throttle_states(
        std::vector{throttle(2, {"sw_power_cap", "hw_thermal_slowdown"}, 1410), throttle(1, {})});
    gpu->script_health(std::vector{gpu::GpuHealthSample{.gpu_index = 1, .sampled_at = 5, .ecc_corrected_aggregate = 7},
                                   gpu::GpuHealthSample{.gpu_index = 2, .sampled_at = 5}});
    const std::int64_t first_tick = clock.unix_millis();
    tick();
    drain();  // the first sighting's throttle event
    for (int i = 1; i < 12; ++i) {
        clock.advance(kGpuEventsPeriod);
        tick();
    }
    auto sent = drain();
    ASSERT_EQ(sent.size(), 1u);
    const auto& p = sent[0].payload.as_object();
    const auto& samples = p.at("samples").as_array();
    // Two GPUs over twelve ticks make 24 records, in tick order and then in sweep order: record 0
    // is GPU 2 on the first tick, record 23 is GPU 1 on the last, eleven periods later.
    ASSERT_EQ(samples.size(), 24u);
    EXPECT_EQ(json::to_compact(samples[0]),
              fmt::format(R"({{"ts":{},"gpuIndex":2,"util":50.0,"utilMem":25.0,"vramUsed":1002,"ours":false,)"
                          R"("temp":60.0,"power":120.5,"powerLimit":450.0,"clockSm":1410,"throttleBits":68}})",
                          first_tick));
    EXPECT_EQ(samples[1].as_object().at("clockSm"), nullptr) << "neither the throttle state nor the sample knows it";
    EXPECT_EQ(samples[1].as_object().at("throttleBits"), 0);
    EXPECT_EQ(samples[23].as_object().at("ts").as_int64(), clock.unix_millis());
    ASSERT_TRUE(p.contains("health"));
    EXPECT_EQ(json::to_compact(p.at("health")),
              R"([{"gpuIndex":1,"sampledAt":5,"eccCorrectedAggregate":7,"eccUncorrectedAggregate":null,)"
              R"("retiredPagesSingleBit":null,"retiredPagesDoubleBit":null,"retiredPagesPending":null,)"
              R"("pcieReplayCounter":null},{"gpuIndex":2,"sampledAt":5,"eccCorrectedAggregate":null,)"
              R"("eccUncorrectedAggregate":null,"retiredPagesSingleBit":null,"retiredPagesDoubleBit":null,)"
              R"("retiredPagesPending":null,"pcieReplayCounter":null}])");
    EXPECT_TRUE(state.timeline.empty());
}

// The limit is inclusive. The first workload ends at second 0 and the second at second 1, and the
// tick comes at second 61, so their ages are 61 and 60 seconds: GPU 0 is no longer ours, GPU 1
// still is. GPU 2's workload has not ended and GPU 3 has none.
TEST_F(GpuEventsTick, GpusOfWorkloadsEndedAtMostSixtySecondsAgoAreOurs) {
    const std::int64_t gpus_a[] = {0}, gpus_b[] = {1}, gpus_c[] = {2};
    engines::container_registry_register(registry, "ended-61s", gpus_a, false);
    engines::container_registry_register(registry, "ended-60s", gpus_b, false);
    engines::container_registry_register(registry, "running", gpus_c, true);
    engines::container_registry_mark_ended(registry, "ended-61s", clock);
    clock.advance(std::chrono::seconds(1));
    engines::container_registry_mark_ended(registry, "ended-60s", clock);
    clock.advance(std::chrono::seconds(60));
    gpu->script_sample(std::vector{gpu_sample(0), gpu_sample(1), gpu_sample(2), gpu_sample(3)});
    tick();
    ASSERT_EQ(state.timeline.size(), 4u);
    std::vector<bool> ours;
    for (const auto& s : state.timeline) ours.push_back(s.ours);
    EXPECT_EQ(ours, (std::vector<bool>{false, true, true, false}));
    auto locked = registry.lock();
    ASSERT_TRUE(locked);
    EXPECT_FALSE((*locked)->contains("ended-61s")) << "the tick prunes what ended long ago";
    EXPECT_TRUE((*locked)->contains("ended-60s"));
}

// Losing the registry costs just the ours flag: the sample is still stored and the event for 85
// degrees still sent.
TEST_F(GpuEventsTick, APoisonedRegistryGivesNoOursAndTheTickGoesOn) {
    const std::int64_t gpus[] = {0};
    engines::container_registry_register(registry, "running", gpus, false);
    try {
        // The guard is still held when the exception leaves the block, and its release during
        // unwinding is what poisons the registry.
        auto guard = registry.lock();
        throw std::runtime_error("writer failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(registry.is_poisoned());
    gpu->script_sample(std::vector{gpu_sample(0, 85)});
    tick();
    ASSERT_EQ(state.timeline.size(), 1u);
    EXPECT_FALSE(state.timeline[0].ours);
    EXPECT_EQ(events().size(), 1u);
}

TEST_F(GpuEventsTick, TheEngineScrapeWaitsForTheEnginePhaseLock) {
    test::HttpServer engine(test::Loopback::V4);
    engine.script("/metrics", {.body = vllm_body()});
    engines::engine_registry_insert(
        engines, engines::EngineRecord{"w1", "127.0.0.1", {0}, engine.port(), engines::metrics::Profile::VllmV0_26_0});
    auto other_session = test::run(engine_phase.lock());
    auto ticking = rt::spawn(test::test_runtime().executor(), gpu_events_tick(state, env));
    // The test holds the lock, so the tick has to queue up behind it. Waiting for that waiter
    // matters: without it, seeing no request could simply mean that the tick had not got that far.
    ASSERT_TRUE(rt::test::eventually([&] { return engine_phase.waiters() == 1; }));
    EXPECT_TRUE(engine.requests().empty());
    other_session.unlock();
    ASSERT_TRUE(test::run(ticking.join()).has_value());
    EXPECT_EQ(engine.requests().size(), 1u);
    EXPECT_EQ(state.engine_samples.size(), 1u);
    EXPECT_FALSE(engine_phase.is_locked());
}

TEST_F(GpuEventsTick, TheTaskTicksAtOnceThenEveryFiveSeconds) {
    auto task = rt::spawn(test::test_runtime().executor(), gpu_events_task(env));
    // The gpu_count call shows that the tick began, the sleeper that it has finished and waits on
    // the clock. Advancing earlier could change the time under a tick still running.
    ASSERT_TRUE(rt::test::eventually([&] { return gpu->calls("gpu_count") == 1 && clock.sleepers() == 1; }));
    clock.advance(kGpuEventsPeriod - std::chrono::milliseconds(1));
    EXPECT_EQ(gpu->calls("gpu_count"), 1u);
    // Three periods late: the missed ticks come at once.
    clock.advance(std::chrono::milliseconds(1) + 2 * kGpuEventsPeriod);
    ASSERT_TRUE(rt::test::eventually([&] { return gpu->calls("gpu_count") == 4 && clock.sleepers() == 1; }));
    task.abort();
    // An aborted task joins without a value, which tells it from one that returned by itself.
    EXPECT_FALSE(test::run(task.join()).has_value());
}

}  // namespace
}  // namespace corvane::monitor
