/*
 * Tests the monitor module mostly through its command interface: decoding of a journal request,
 * capability, starting and stopping the live GPU stream, and the background tasks. The fixture
 * hands the module pointers to its own tables and clock and reads pushed messages from a queue. A
 * live stream ticks at once, sends one message, then sleeps on the manual clock, so the number of
 * sleepers tells how many tasks are alive and idle. The derived fixture runs the stream's task
 * directly, without a start command.
 */
#include "modules/monitor/monitor_module.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "fixtures/fake_gpu_backend.h"
#include "fixtures/runtime.h"
#include "json/parse.h"
#include "json/write.h"
#include "modules/engines/engine_tables.h"
#include "rt/rt_test_support.h"
#include "rt/task.h"

namespace corvane::monitor {
namespace {

namespace bj = boost::json;
using test::FakeGpuBackend;

// A malformed literal throws here, so it can't pass for a payload that the decoder rejected.
bj::value js(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) throw std::runtime_error("bad test JSON");
    return std::move(*parsed);
}

gpu::GpuSample gpu_sample(std::uint32_t index) {
    gpu::GpuSample s;
    s.index = index;
    s.name = "NVIDIA A100-SXM4-80GB";
    s.vram_total = 81920;
    s.vram_used = 100;
    s.vram_free = 81820;
    s.utilization = 10.0;
    s.utilization_memory = 5.0;
    s.temperature = 40.0;
    s.power_draw = 60.0;
    s.power_limit = 400.0;
    s.clock_sm_mhz = 1100;
    return s;
}

// A payload that isn't an object, or whose gpuUuids is missing or null, gets the same text as one
// where it has the wrong type. Two limits are met from both sides: 128 characters pass and 129
// fail, and since may be 9223372036854775807, the largest signed 64-bit value, but not one more.
TEST(XidJournalRequestRules, CheckedInOrderWithTheirTexts) {
    // Sixty-five well-formed entries, so the count is the one thing wrong with them.
    std::string many = "[";
    for (int i = 0; i < 65; ++i) many += fmt::format("{}\"GPU-{}\"", i ? "," : "", i);
    many += "]";
    const std::string long_uuid(129, 'a');
    struct Case {
        std::string payload;
        std::string_view error;  // empty: accepted
    };
    const Case cases[] = {
        {R"({"since":0})", kUuidsNotArray},
        {R"({"gpuUuids":"GPU-1","since":0})", kUuidsNotArray},
        {R"({"gpuUuids":null,"since":0})", kUuidsNotArray},
        {R"("GPU-1")", kUuidsNotArray},
        {R"({"gpuUuids":[""],"since":0})", kUuidInvalid},
        {R"({"gpuUuids":["   "],"since":0})", kUuidInvalid},
        {R"({"gpuUuids":[7],"since":0})", kUuidInvalid},
        {R"({"gpuUuids":["GPU-1",null],"since":0})", kUuidInvalid},
        {fmt::format(R"({{"gpuUuids":["{}"],"since":0}})", long_uuid), kUuidInvalid},
        // A bad element wins over a bad count, and both over a bad "since".
        {R"({"gpuUuids":[1]})", kUuidInvalid},
        {R"({"gpuUuids":[],"since":0})", kUuidsCount},
        {R"({"gpuUuids":[]})", kUuidsCount},
        {fmt::format(R"({{"gpuUuids":{},"since":0}})", many), kUuidsCount},
        {R"({"gpuUuids":["GPU-1"]})", kSinceInvalid},
        {R"({"gpuUuids":["GPU-1"],"since":-1})", kSinceInvalid},
        {R"({"gpuUuids":["GPU-1"],"since":1.5})", kSinceInvalid},
        {R"({"gpuUuids":["GPU-1"],"since":"0"})", kSinceInvalid},
        {R"({"gpuUuids":["GPU-1"],"since":9223372036854775808})", kSinceInvalid},
        {R"({"gpuUuids":["GPU-1"],"since":0})", ""},
        {fmt::format(R"({{"gpuUuids":["{}"],"since":9223372036854775807}})", std::string(128, 'a')), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        auto decoded = decode_xid_journal_request(js(c.payload));
        if (c.error.empty())
            EXPECT_TRUE(decoded.has_value()) << decoded.error();
        else
            EXPECT_EQ(decoded ? "" : decoded.error(), c.error);
    }
    // Spaces around an id are cut off before it is stored, which fits the id of three spaces above
    // being refused like an empty one.
    auto trimmed = decode_xid_journal_request(js(R"({"gpuUuids":["  GPU-1  ","GPU-2"],"since":0})"));
    ASSERT_TRUE(trimmed);
    EXPECT_EQ(trimmed->uuids, (std::vector<std::string>{"GPU-1", "GPU-2"}));
    EXPECT_EQ(trimmed->since, 0);
}

class Monitor : public testing::Test {
protected:
    Monitor() {
        gpu->script_count(2u);
        gpu->script_sample(std::vector{gpu_sample(0), gpu_sample(1)});
        auto [tx, rx] = make_outbound_queue(8);
        receiver.emplace(std::move(rx));
        auto c = std::make_shared<ModuleContext>();
        c->worker_id = "node-1";
        c->gpu = gpu;
        c->outbound = std::move(tx);
        c->clock = &clock;
        c->executor = test::test_runtime().executor();
        context = std::move(c);
        module = make_monitor_module(seams());
    }

    // The tables are passed by address, so what a test puts into them is what the module sees.
    // Stats and scrape get the same engine_cache and work on the same entries.
    MonitorSeams seams() {
        MonitorSeams s;
        s.stats = {&registry, &engine_cache};
        s.events_registry = &registry;
        s.scrape = {&engines, &engine_cache, &engines::metrics::engine_metrics_http_options()};
        return s;
    }

    // Folds both outcomes into one string, compact JSON on success and the prefixed error text on
    // failure, so a test can compare either in one line. Without a payload the command gets JSON
    // null.
    std::string answer(std::string_view command, std::string_view payload = "null") {
        auto result = test::run(module->handle(std::string(command), js(payload), context));
        return result ? json::to_compact(*result) : "error: " + result.error().text();
    }

    std::vector<WsMessage> drain() {
        std::vector<WsMessage> out;
        while (receiver->size() > 0) out.push_back(*test::run(receiver->recv()));
        return out;
    }

    std::shared_ptr<FakeGpuBackend> gpu = std::make_shared<FakeGpuBackend>();
    rt::ManualClock clock;
    engines::GuardedContainerRegistry registry;
    engines::GuardedEngineRegistry engines;
    engines::metrics::GuardedEngineMetricsStateMap engine_cache;
    std::optional<OutboundReceiver> receiver;
    std::shared_ptr<const ModuleContext> context;
    // Declared last and so destroyed first, while the clock and tables its seams point to still
    // exist.
    std::shared_ptr<const CommandModule> module;
};

TEST_F(Monitor, CapabilityCountsGpusOrCarriesTheCountError) {
    const auto available = module->capability(*context);
    EXPECT_EQ(available.name, "monitor");
    EXPECT_TRUE(available.available);
    EXPECT_EQ(available.detail, "2 GPU(s)");
    // The capability is worked out anew on each call, so the changed script shows in the second
    // answer, with the driver's text as the detail.
    gpu->script_count(std::unexpected(std::string("NVML init failed: libnvidia-ml.so.1: cannot open")));
    const auto unavailable = module->capability(*context);
    EXPECT_FALSE(unavailable.available);
    EXPECT_EQ(unavailable.detail, "NVML init failed: libnvidia-ml.so.1: cannot open");
    EXPECT_EQ(answer("cmd:gpu_bogus"), "error: monitor owns no command cmd:gpu_bogus");
}

TEST_F(Monitor, TwoStartsLeaveOneStreamAndStopEndsIt) {
    EXPECT_EQ(answer(kCmdGpuLiveStop), R"({"stopped":false})");
    EXPECT_EQ(answer(kCmdGpuLiveStart), R"({"started":true})");
    ASSERT_TRUE(rt::test::eventually([&] { return receiver->size() == 1 && clock.sleepers() == 1; }));
    EXPECT_EQ(answer(kCmdGpuLiveStart), R"({"started":true})");
    // The replacement ticks at once; the first stream's sleep is cut short by its abort.
    ASSERT_TRUE(rt::test::eventually([&] { return receiver->size() == 2 && clock.sleepers() == 1; }));
    clock.advance(kGpuStatsPeriod);
    // One period later there are three samples: one from the first stream, two from its
    // replacement. Had the first one survived, there would be four.
    ASSERT_TRUE(rt::test::eventually([&] { return gpu->calls("sample") == 3 && clock.sleepers() == 1; }));
    EXPECT_EQ(drain().size(), 3u) << "one stream per period";

    EXPECT_EQ(answer(kCmdGpuLiveStop), R"({"stopped":true})");
    ASSERT_TRUE(rt::test::eventually([&] { return clock.sleepers() == 0; }));
    EXPECT_EQ(answer(kCmdGpuLiveStop), R"({"stopped":false})");
    EXPECT_EQ(gpu->calls_off_pool(), 0u);
}

TEST_F(Monitor, DroppingTheModuleEndsItsStream) {
    EXPECT_EQ(answer(kCmdGpuLiveStart), R"({"started":true})");
    ASSERT_TRUE(rt::test::eventually([&] { return clock.sleepers() == 1; }));
    // No stop command is sent here; the sleeper must go away just because the module is destroyed.
    module.reset();
    ASSERT_TRUE(rt::test::eventually([&] { return clock.sleepers() == 0; }));
}

TEST_F(Monitor, BackgroundTasksStartHeartbeatErrorReportsAndGpuEvents) {
    auto tasks = module->background_tasks(context);
    ASSERT_EQ(tasks.size(), 3u);
    // Each ticks at once: a heartbeat goes out, the GPU events task samples.
    ASSERT_TRUE(rt::test::eventually([&] { return clock.sleepers() == 3; }));
    // The three tasks share one queue and may interleave, so the heartbeat is looked for by type,
    // not by position.
    bool heartbeat = false;
    for (const auto& m : drain()) heartbeat |= m.type == "worker:heartbeat";
    EXPECT_TRUE(heartbeat);
    EXPECT_GE(gpu->calls("sample"), 1u);
    // Letting go of the handles is what stops the tasks.
    tasks.clear();
    ASSERT_TRUE(rt::test::eventually([&] { return clock.sleepers() == 0; }));
}

class GpuStats : public Monitor {
protected:
    // No engine registry or scrape settings are handed over: the stream sends what the cache
    // holds.
    GpuStatsSeams stats() { return {&registry, &engine_cache}; }
};

TEST_F(GpuStats, RecordsCarryOursThrottleKeysOnlyWhenMergedAndTheEngineCache) {
    // GPU 1 gets a workload and a throttle state, GPU 0 neither. So GPU 1 is ours, shows the
    // throttle state's clock 1395 in place of 1100 and has the throttle keys, while GPU 0 keeps
    // 1100 and lacks them.
    const std::int64_t running[] = {1};
    engines::container_registry_register(registry, "recipe-a", running, false);
    gpu->script_throttle_states(std::vector{gpu::GpuThrottleState{1, {"sw_power_cap"}, 1395, 1'700'000'000'777}});
    {
        // The block ends the lock before the task starts, as the task needs the cache too. The
        // entries go in as w-b, w-a and come out as w-a, w-b.
        auto cache = engine_cache.lock();
        (**cache)["w-b"] = engines::metrics::EngineSampleEntry{.ts = 5, .workload_id = "w-b", .gpu_ids = {1}};
        (**cache)["w-a"] =
            engines::metrics::EngineSampleEntry{.ts = 5, .workload_id = "w-a", .gpu_ids = {0}, .num_running = 3};
    }
    auto task = rt::spawn(context->executor, gpu_stats_task(context, stats()));
    ASSERT_TRUE(rt::test::eventually([&] { return receiver->size() == 1; }));
    task.abort();
    const auto sent = drain();
    EXPECT_EQ(sent[0].type, kGpuStatsType);
    EXPECT_EQ(sent[0].request_id, std::nullopt);
    EXPECT_EQ(json::to_compact(sent[0].payload),
              R"({"nodeId":"node-1","gpus":[)"
              R"({"index":0,"name":"NVIDIA A100-SXM4-80GB","vram_total":81920,"vram_used":100,"ours":false,)"
              R"("vram_free":81820,"utilization":10.0,"utilization_memory":5.0,"temperature":40.0,)"
              R"("power_draw":60.0,"power_limit":400.0,"clock_sm_mhz":1100},)"
              R"({"index":1,"name":"NVIDIA A100-SXM4-80GB","vram_total":81920,"vram_used":100,"ours":true,)"
              R"("vram_free":81820,"utilization":10.0,"utilization_memory":5.0,"temperature":40.0,)"
              R"("power_draw":60.0,"power_limit":400.0,"clock_sm_mhz":1395,"throttle_reasons":["sw_power_cap"],)"
              R"("throttle_at":1700000000777}],)"
              R"("engineSamples":[{"ts":5,"workloadId":"w-a","gpuIds":[0],"numRunning":3},)"
              R"({"ts":5,"workloadId":"w-b","gpuIds":[1]}]})");
}

TEST_F(GpuStats, AFailingSweepSendsNoGpusAndAFailingThrottleReadNoThrottleKeys) {
    gpu->script_throttle_states(std::unexpected(std::string("Unknown Error")));
    auto task = rt::spawn(context->executor, gpu_stats_task(context, stats()));
    ASSERT_TRUE(rt::test::eventually([&] { return receiver->size() == 1 && clock.sleepers() == 1; }));
    // A failed sweep does not silence the stream: the second message still goes out, with an empty
    // gpus array.
    gpu->script_sample(std::unexpected(std::string("the GPU has fallen off the bus")));
    clock.advance(kGpuStatsPeriod);
    ASSERT_TRUE(rt::test::eventually([&] { return receiver->size() == 2; }));
    task.abort();
    const auto sent = drain();
    const auto& first = sent[0].payload.as_object().at("gpus").as_array();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_FALSE(first[0].as_object().contains("throttle_reasons"));
    EXPECT_FALSE(first[0].as_object().contains("throttle_at"));
    EXPECT_TRUE(sent[1].payload.as_object().at("gpus").as_array().empty());
}

TEST_F(GpuStats, AStreamWhoseSessionEndedStopsAtItsNextTick) {
    auto task = rt::spawn(context->executor, gpu_stats_task(context, stats()));
    ASSERT_TRUE(rt::test::eventually([&] { return receiver->size() == 1 && clock.sleepers() == 1; }));
    // Dropping the receiver stands for the end of the session. At the next tick the task notices
    // and returns before sampling, so the sample count stays at 1.
    receiver.reset();
    clock.advance(kGpuStatsPeriod);
    EXPECT_TRUE(test::run(task.join()).has_value()) << "it ends by itself, not by an abort";
    EXPECT_EQ(gpu->calls("sample"), 1u);
}

}  // namespace
}  // namespace corvane::monitor
