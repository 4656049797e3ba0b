/*
 * Checks the exact JSON that the GPU and engine record writers add to an object, including key
 * names and key order. Unknown values follow two rules: sample records drop the key of a missing
 * optional, while health and ECC records keep it with null.
 */
#include "modules/monitor/gpu_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/write.h"

namespace corvane::monitor {
namespace {

// JSON has no NaN or infinity, so those are written as null with their key kept, unlike a missing
// optional. The object already holds nodeId, so the array must be added beside it.
TEST(GpuRecordsJson, GpuSampleUnknownOptionalsLeftOutNonFiniteNumbersNull) {
    GpuSample bare{0,    "A100", 80, 10, true, 70, std::nan(""), 5.5, 40.0, std::numeric_limits<double>::infinity(),
                   300.0};
    // The copy keeps the infinite power_draw, so the second record has a null there too.
    GpuSample full = bare;
    full.index = 1;
    full.utilization = 12.0;
    full.clock_sm_mhz = 1410;
    full.throttle_reasons = std::vector<std::string>{"sw_power_cap"};
    full.throttle_at = -3;
    boost::json::object out{{"nodeId", "n"}};
    serialize_gpu_sample(out, std::vector<GpuSample>{bare, full});
    EXPECT_EQ(
        json::to_compact(out),
        R"({"nodeId":"n","gpus":[)"
        R"({"index":0,"name":"A100","vram_total":80,"vram_used":10,"ours":true,"vram_free":70,)"
        R"("utilization":null,"utilization_memory":5.5,"temperature":40.0,"power_draw":null,"power_limit":300.0},)"
        R"({"index":1,"name":"A100","vram_total":80,"vram_used":10,"ours":true,"vram_free":70,)"
        R"("utilization":12.0,"utilization_memory":5.5,"temperature":40.0,"power_draw":null,"power_limit":300.0,)"
        R"("clock_sm_mhz":1410,"throttle_reasons":["sw_power_cap"],"throttle_at":-3}]})");
    EXPECT_EQ(out.at("gpus").as_array()[0].as_object().size(), 11u);
}

TEST(GpuRecordsJson, EngineSampleKeepsGpuIdsArrayAndLeavesOutUnknownFigures) {
    using engine_metrics::EngineSampleEntry;
    // An empty GPU list is a known value, so it is written as [] and gpuIds is an array in both
    // entries.
    EngineSampleEntry bare{5, "w1", {}};
    EngineSampleEntry full{6, "w2", {0, 3}, 41.5, 2, 0};
    boost::json::object out;
    serialize_engine_samples(out, std::vector<EngineSampleEntry>{bare, full});
    EXPECT_EQ(json::to_compact(out),
              R"({"engineSamples":[{"ts":5,"workloadId":"w1","gpuIds":[]},)"
              R"({"ts":6,"workloadId":"w2","gpuIds":[0,3],"kvCachePct":41.5,"numRunning":2,"numWaiting":0}]})");
}

TEST(GpuRecordsJson, HealthAndEccWriteEveryKeyUnknownAsNull) {
    GpuHealthSample none{2, 99};
    // The 0 and the false here are known values and must stay apart from null.
    GpuHealthSample some{3, 100, 1, 0, 4, 5, false, 6};
    boost::json::object out;
    serialize_gpu_health(out, std::vector<GpuHealthSample>{none, some});
    // The caller picks the key, so one writer serves both the before and the after counts.
    serialize_ecc_counts(out, "eccBefore", EccCounters{});
    serialize_ecc_counts(out, "eccAfter", EccCounters{7, 0, true});
    // An empty list still gives a gpus array rather than no key.
    serialize_gpu_sample(out, {});
    EXPECT_EQ(
        json::to_compact(out),
        R"({"health":[{"gpuIndex":2,"sampledAt":99,"eccCorrectedAggregate":null,"eccUncorrectedAggregate":null,)"
        R"("retiredPagesSingleBit":null,"retiredPagesDoubleBit":null,"retiredPagesPending":null,"pcieReplayCounter":null},)"
        R"({"gpuIndex":3,"sampledAt":100,"eccCorrectedAggregate":1,"eccUncorrectedAggregate":0,)"
        R"("retiredPagesSingleBit":4,"retiredPagesDoubleBit":5,"retiredPagesPending":false,"pcieReplayCounter":6}],)"
        R"("eccBefore":{"corrected":null,"uncorrected":null,"retiredPending":null},)"
        R"("eccAfter":{"corrected":7,"uncorrected":0,"retiredPending":true},"gpus":[]})");
}

}  // namespace
}  // namespace corvane::monitor
