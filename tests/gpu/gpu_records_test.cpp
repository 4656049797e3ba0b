/*
 * Fixes the JSON text of the GPU records: key order, number format and what an unknown value looks
 * like. GPU samples leave an unset optional out, while health, ECC and detail records keep the key
 * and write null. The serialize functions add a member to an object the caller owns, so several
 * can fill one message; the detail functions return a new value instead.
 */
#include "gpu/gpu_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/write.h"

namespace corvane::gpu {
namespace {

TEST(GpuRecordsJson, GpuSampleUnknownOptionalsLeftOutNonFiniteNumbersNull) {
    // JSON has no NaN or infinity, so the NaN utilization and the infinite power draw must both
    // come out as null. The three optionals at the end of the record stay unset.
    GpuSample bare{0,    "A100", 80, 10, true, 70, std::nan(""), 5.5, 40.0, std::numeric_limits<double>::infinity(),
                   300.0};
    GpuSample full = bare;
    // The copy keeps the infinite power draw and replaces the NaN utilization, so the second entry
    // still shows one null beside a real 12.0.
    full.index = 1;
    full.utilization = 12.0;
    full.clock_sm_mhz = 1410;
    full.throttle_reasons = std::vector<std::string>{"sw_power_cap"};
    full.throttle_at = -3;
    boost::json::object out{{"nodeId", "n"}};
    serialize_gpu_sample(out, std::vector<GpuSample>{bare, full});
    // Comparing the whole text also checks the order, because a boost::json object keeps its
    // members in insertion order: nodeId was there first and stays first.
    EXPECT_EQ(
        json::to_compact(out),
        R"({"nodeId":"n","gpus":[)"
        R"({"index":0,"name":"A100","vram_total":80,"vram_used":10,"ours":true,"vram_free":70,)"
        R"("utilization":null,"utilization_memory":5.5,"temperature":40.0,"power_draw":null,"power_limit":300.0},)"
        R"({"index":1,"name":"A100","vram_total":80,"vram_used":10,"ours":true,"vram_free":70,)"
        R"("utilization":12.0,"utilization_memory":5.5,"temperature":40.0,"power_draw":null,"power_limit":300.0,)"
        R"("clock_sm_mhz":1410,"throttle_reasons":["sw_power_cap"],"throttle_at":-3}]})");
    // Eleven keys are the required ones; clock_sm_mhz, throttle_reasons and throttle_at would make
    // fourteen.
    EXPECT_EQ(out.at("gpus").as_array()[0].as_object().size(), 11u);
}

TEST(GpuRecordsJson, HealthAndEccWriteEveryKeyUnknownAsNull) {
    GpuHealthSample none{2, 99};
    // Zero and false are known values here, so they must be written as 0 and false and not be
    // mistaken for null.
    GpuHealthSample some{3, 100, 1, 0, 4, 5, false, 6};
    boost::json::object out;
    serialize_gpu_health(out, std::vector<GpuHealthSample>{none, some});
    // The caller chooses the key, which lets one function write the counts from before and after
    // into the same object.
    serialize_ecc_counts(out, "eccBefore", EccCounters{});
    serialize_ecc_counts(out, "eccAfter", EccCounters{7, 0, true});
    // An empty list still writes "gpus":[], so a reader finds the key even without a GPU.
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

TEST(GpuRecordsJson, GpuDetailWritesTheTwentyFiveKeysInOrderFanNullWhenUnknown) {
    // The values are matched to fields by position, so a field inserted or moved in GpuDetail
    // shifts the ones after it and this list must follow.
    GpuDetail known{3,
                    "NVIDIA H100",
                    "00000000:3B:00.0",
                    "1650",
                    81559,
                    1024,
                    80535,
                    80.0,
                    7,
                    41,
                    70.5,
                    700.0,
                    700.0,
                    1980,
                    1980,
                    2619,
                    2619,
                    "9.0",
                    "5",
                    "5",
                    "16",
                    "16",
                    55,
                    200.0,
                    {1, 2}};
    // Default fields come out as 0, 0.0 or an empty string. Null appears in two places: fan_speed,
    // which is unset, and power_draw, which is set to NaN below.
    GpuDetail unknown;
    unknown.name = "NVIDIA GPU";
    unknown.power_draw = std::nan("");
    EXPECT_EQ(json::to_compact(gpu_details_json(std::vector<GpuDetail>{known, unknown})),
              R"([{"index":3,"name":"NVIDIA H100","pci_bus_id":"00000000:3B:00.0","serial":"1650",)"
              R"("vram_total":81559,"vram_used":1024,"vram_free":80535,"vram_physical_gb":80.0,"utilization":7,)"
              R"("temperature":41,"power_draw":70.5,"power_limit":700.0,"power_max_limit":700.0,)"
              R"("clock_graphics_mhz":1980,"clock_graphics_max_mhz":1980,"clock_memory_mhz":2619,)"
              R"("clock_memory_max_mhz":2619,"compute_capability":"9.0","pcie_gen":"5","pcie_gen_max":"5",)"
              R"("pcie_width":"16","pcie_width_max":"16","fan_speed":55,"power_min_limit":200.0,)"
              R"("interconnect_peers":[1,2]},)"
              R"({"index":0,"name":"NVIDIA GPU","pci_bus_id":"","serial":"","vram_total":0,"vram_used":0,)"
              R"("vram_free":0,"vram_physical_gb":0.0,"utilization":0,"temperature":0,"power_draw":null,)"
              R"("power_limit":0.0,"power_max_limit":0.0,"clock_graphics_mhz":0,"clock_graphics_max_mhz":0,)"
              R"("clock_memory_mhz":0,"clock_memory_max_mhz":0,"compute_capability":"","pcie_gen":"",)"
              R"("pcie_gen_max":"","pcie_width":"","pcie_width_max":"","fan_speed":null,"power_min_limit":0.0,)"
              R"("interconnect_peers":[]}])");
    EXPECT_EQ(gpu_detail_json(known).size(), 25u);
    EXPECT_EQ(json::to_compact(gpu_details_json({})), "[]");
}

}  // namespace
}  // namespace corvane::gpu
