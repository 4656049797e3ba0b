/*
 * Runs the NVIDIA backend against fake NVML libraries driven by a JSON scenario. The scenario
 * lists the devices, and its "returns" member forces a return code for a function, either
 * everywhere or for one device index. A test loads the scenario, builds a backend, compares the
 * answers, and then asks the fake which calls and writes reached it. The library handle used for
 * memory queries is settled once per process, so tests that choose it run in child processes and
 * the others pass an empty list of secondary names.
 */
#include "gpu/nvidia_backend.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "connection/registration_messages.h"
#include "fixtures/fake_nvml/control.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "json/write.h"

namespace corvane::gpu {
namespace {

using test::FakeNvml;
using test::kFakeNvml;
using test::kFakeNvmlBare;
using test::kFakeNvmlSecondary;

// A scenario code of 4 reads as this text, and a code of 3 as the one below. A device value that
// the scenario leaves out also reads as not supported.
constexpr std::string_view kNoPermission = "the current user does not have permission to perform this operation";
constexpr std::string_view kNotSupported = "the requested operation is not available on the target device";
constexpr std::uint64_t kGiB = 1ull << 30;

// In-process tests never open a secondary memory handle: it is created once
// per process, and the child-process tests below are the ones that decide it.
NvidiaLibraryNames own_only(const char* library = kFakeNvml) { return NvidiaLibraryNames{library, {}}; }

// Pairs one fake library with the backends built on it. The scenario is loaded before the backend
// is made, so its init already sees it. A test that assigns a second with() to the same variable
// loads the new scenario and builds the new backend while the old one is still alive, and releases
// the old one last. The fixture outlives the backends held in a test body.
class NvidiaBackend : public ::testing::Test {
protected:
    std::shared_ptr<const GpuBackend> with(std::string_view scenario, const char* library = kFakeNvml) {
        fake_.load(scenario);
        return make_nvidia_gpu_backend_blocking(own_only(library));
    }
    FakeNvml fake_;
};

// --- no library, failed init, lifetime ---------------------------------------

TEST(NvidiaBackendWithoutLibrary, EveryOperationAnswersWithTheStoredLoadFailure) {
    // Nothing can be opened at this path, yet building the backend still succeeds: the failure is
    // kept and handed out by each later call.
    const auto gpu = make_nvidia_gpu_backend_blocking(own_only("/nonexistent/libnvidia-ml.so.1"));
    EXPECT_EQ(gpu->name(), "nvidia");
    const auto count = gpu->gpu_count();
    ASSERT_FALSE(count);
    EXPECT_TRUE(count.error().starts_with("NVML init failed: ")) << count.error();
    EXPECT_NE(count.error().find("/nonexistent/libnvidia-ml.so.1"), std::string::npos) << count.error();
    // The first answer is the reference for the others. They must repeat it word for word, with no
    // second load attempt that could word it differently and no prefix of their own.
    const std::string stored = count.error();
    const std::vector<std::uint32_t> zero{0};
    EXPECT_EQ(gpu->sample().error(), stored);
    EXPECT_EQ(gpu->gpu_inventory().error(), stored);
    EXPECT_EQ(gpu->details().error(), stored);
    EXPECT_EQ(gpu->throttle_states(zero).error(), stored);
    EXPECT_EQ(gpu->health(zero).error(), stored);
    EXPECT_EQ(gpu->compute_pids("GPU-a").error(), stored);
    EXPECT_EQ(gpu->thermal_sample("GPU-a").error(), stored);
    EXPECT_EQ(gpu->set_persistence_mode(0, 1).error(), stored);
    EXPECT_EQ(gpu->set_locked_clocks(0, 1, 1).error(), stored);
    EXPECT_EQ(gpu->reset_locked_clocks(0).error(), stored);
    EXPECT_EQ(gpu->set_power_limit(0, 300).error(), stored);
    // For these three only the absence of a value is checked, not a message.
    EXPECT_FALSE(gpu->gpu_driver_version());
    EXPECT_FALSE(gpu->power_info(0));
    EXPECT_FALSE(gpu->pcie_link(0));
}

TEST_F(NvidiaBackend, RefusedInitIsStoredWithTheDriverText) {
    const auto gpu = with(R"({"init": 9, "devices": [{}]})");
    EXPECT_EQ(gpu->gpu_count().error(), "NVML init failed: the NVIDIA driver is not loaded");
    EXPECT_EQ(gpu->sample().error(), "NVML init failed: the NVIDIA driver is not loaded");
    EXPECT_FALSE(gpu->power_info(0));
    // A refused init takes no reference, so there is nothing to shut down, and no device query may
    // follow it.
    EXPECT_EQ(fake_.read().at("refs"), 0);
    EXPECT_EQ(fake_.calls("nvmlDeviceGetCount_v2"), 0);
}

TEST_F(NvidiaBackend, DroppingTheBackendShutsTheLibraryDown) {
    auto gpu = with(R"({"devices": [{}, {}]})");
    EXPECT_EQ(gpu->gpu_count().value(), 2u);
    EXPECT_EQ(fake_.read().at("refs"), 1);
    // The test holds the only shared_ptr, so reset() destroys the backend at once. The reference
    // count falls from 1 to 0 through exactly one nvmlShutdown.
    gpu.reset();
    EXPECT_EQ(fake_.read().at("refs"), 0);
    EXPECT_EQ(fake_.calls("nvmlShutdown"), 1);
}

TEST_F(NvidiaBackend, FailedCountNamesTheCountCall) {
    // Init succeeds here and the count call fails later, so the message names device_count and not
    // init. sample() needs the count first and passes on the same text.
    const auto gpu = with(R"({"returns": {"nvmlDeviceGetCount_v2": 999}, "devices": [{}]})");
    EXPECT_EQ(gpu->gpu_count().error(), "NVML device_count failed: an internal driver error occurred");
    EXPECT_EQ(gpu->sample().error(), "NVML device_count failed: an internal driver error occurred");
}

TEST_F(NvidiaBackend, ScenarioFileIsReadAtTheFirstInit) {
    test::TempDir dir;
    const auto path = dir.path() / "scenario.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the library reads it.
    std::ofstream(path) << R"({"driver_version": "550.54.15", "devices": [{}, {}, {}]})";
    test::ScopedEnv env;
    env.set("CORVANE_FAKE_NVML_SCENARIO", path.string());
    // The file is read at the first init after this reset, so the variable must already be set.
    // The with() helper is avoided because it would load a scenario directly.
    fake_.reset();
    const auto gpu = make_nvidia_gpu_backend_blocking(own_only());
    EXPECT_EQ(gpu->gpu_count().value(), 3u);
    EXPECT_EQ(gpu->gpu_driver_version().value(), "550.54.15");
}

// --- inventory -----------------------------------------------------------------

constexpr std::string_view kTwoLinkedGpusAndMig = R"({"devices": [
  {"name": "NVIDIA H100 80GB HBM3", "uuid": "GPU-aaa", "bus_id": "00000000:17:00.0",
   "memory": {"total": 85899345920, "used": 0, "free": 85899345920},
   "max_clocks": {"sm": 1980}, "cc": [9, 0], "power": {"min": 200000, "max": 700000},
   "nvlink": [{"state": 1, "remote": "00000000:65:00.0"}, {"state": 1, "remote": "00000000:65:00.0"},
              {"state": 0}, {"state": 1, "remote": "00000000:65:00.0"},
              {"state": 1, "remote": "00000000:17:00.0"}, {"state": 1, "remote": "00000000:99:00.0"},
              {"state": 1}]},
  {"name": "NVIDIA H100 80GB HBM3", "uuid": "GPU-bbb", "bus_id": "00000000:65:00.0",
   "memory": {"total": 25340307046, "used": 0, "free": 0},
   "max_clocks": {"sm": 1755}, "cc": [9, 0], "power": {"min": 200000, "max": 449960},
   "nvlink": [{"state": 1, "remote": "00000000:17:00.0"}, {"state": 1, "remote": "00000000:17:00.0"},
              {"state": 1, "remote": "00000000:17:00.0"}]},
  {"name": "NVIDIA H100 80GB HBM3 MIG 1g.10gb", "uuid": "MIG-ccc", "mig_parent": 0,
   "memory": {"total": 11274289152, "used": 0, "free": 0}}
]})";

TEST_F(NvidiaBackend, InventoryOfTwoNvlinkedGpusAndAMigInstance) {
    // The first GPU lists seven links, but its peers are just [1]. The three active links to bus
    // 65 merge into one peer, while the inactive link, the link to its own bus 17, the link to bus
    // 99, which no listed device has, and the link without a remote address add nothing. The
    // second GPU's three links to bus 17 likewise give [0].
    const auto gpu = with(kTwoLinkedGpusAndMig);
    const auto inventory = gpu->gpu_inventory();
    ASSERT_TRUE(inventory) << inventory.error();
    // Memory is in GiB and power in watts, both to one decimal: 25340307046 bytes give 23.6, and
    // 449960 mW give 450.0. The MIG instance takes its parent's UUID through mig_parent 0. It has
    // no bus id, clock or power limit in the scenario, so those keys are missing, while
    // compute_capability and parent_gpu_uuid are written as null when they have no value.
    EXPECT_EQ(json::to_compact(gpu_inventory_payload("n", *inventory)),
              R"({"nodeId":"n","gpus":[)"
              R"({"index":0,"name":"NVIDIA H100 80GB HBM3","pci_bus_id":"00000000:17:00.0","gpu_uuid":"GPU-aaa",)"
              R"("gpu_uuid_kind":"physical","parent_gpu_uuid":null,"vram_gb":80.0,"nvlink_peers":[1],)"
              R"("vendor":"nvidia","compute_capability":"9.0","clock_max_mhz":1980,"power_max_limit_w":700.0},)"
              R"({"index":1,"name":"NVIDIA H100 80GB HBM3","pci_bus_id":"00000000:65:00.0","gpu_uuid":"GPU-bbb",)"
              R"("gpu_uuid_kind":"physical","parent_gpu_uuid":null,"vram_gb":23.6,"nvlink_peers":[0],)"
              R"("vendor":"nvidia","compute_capability":"9.0","clock_max_mhz":1755,"power_max_limit_w":450.0},)"
              R"({"index":2,"name":"NVIDIA H100 80GB HBM3 MIG 1g.10gb","gpu_uuid":"MIG-ccc",)"
              R"("gpu_uuid_kind":"mig","parent_gpu_uuid":"GPU-aaa","vram_gb":10.5,"nvlink_peers":[],)"
              R"("vendor":"nvidia","compute_capability":null}]})");
}

TEST_F(NvidiaBackend, InventoryFailsOnlyOnHandleOrMemory) {
    // A failed MIG query reads as physical; failed optional values are left out.
    auto gpu = with(R"({"returns": {"nvmlDeviceIsMigDeviceHandle": 3, "nvmlDeviceGetUUID": 3, "nvmlDeviceGetName": 4},
                        "devices": [{"mig_parent": 0, "memory": {"total": 1073741824}}]})");
    // The device does name a parent, but with the MIG query failing that parent is not looked up,
    // so the entry has neither a UUID nor a parent UUID.
    auto inventory = gpu->gpu_inventory();
    ASSERT_TRUE(inventory) << inventory.error();
    EXPECT_EQ((*inventory)[0].gpu_uuid_kind, "physical");
    EXPECT_EQ((*inventory)[0].name, "NVIDIA GPU");
    EXPECT_FALSE((*inventory)[0].gpu_uuid);
    EXPECT_FALSE((*inventory)[0].parent_gpu_uuid);

    // Only the second device's memory read fails, yet the whole inventory becomes an error. A
    // caller never gets a list with a GPU silently left out.
    gpu = with(R"({"returns": {"nvmlDeviceGetMemoryInfo_v2": {"1": 4}},
                   "devices": [{"memory": {"total": 1}}, {"memory": {"total": 1}}]})");
    EXPECT_EQ(gpu->gpu_inventory().error(), kNoPermission);
}

// --- details ---------------------------------------------------------------------

TEST_F(NvidiaBackend, DetailsReadEveryFieldAndFallBackWhereUnreadable) {
    // Memory arrives in bytes and is reported in MiB, and power arrives in milliwatts and is
    // reported in watts. The second device leaves most members out, which exercises the fallbacks.
    const auto gpu = with(R"({"devices": [
      {"name": "NVIDIA GeForce RTX 4090", "bus_id": "00000000:01:00.0", "serial": "1324021012345",
       "memory": {"total": 25757220864, "used": 1048576000, "free": 24708644864},
       "utilization": {"gpu": 37, "memory": 5}, "temperature": 61,
       "power": {"usage": 123456, "enforced": 449950, "limit": 500000, "min": 150049, "max": 600000},
       "clocks": {"graphics": 2520, "mem": 10501}, "max_clocks": {"graphics": 3105, "mem": 10501},
       "cc": [8, 9], "pcie": {"gen": 4, "gen_max": 4, "width": 16, "width_max": 16}, "fan": 42},
      {"serial_hex": "c328ff", "memory": {"total": 11274289152, "used": 0, "free": 11274289152},
       "power": {"limit": 250000}}
    ]})");
    const auto details = gpu->details();
    ASSERT_TRUE(details) << details.error();
    ASSERT_EQ(details->size(), 2u);
    const GpuDetail& a = (*details)[0];
    EXPECT_EQ(a.index, 0u);
    EXPECT_EQ(a.name, "NVIDIA GeForce RTX 4090");
    EXPECT_EQ(a.pci_bus_id, "00000000:01:00.0");
    EXPECT_EQ(a.serial, "1324021012345");
    // 25757220864 / 1048576 = 24564 MiB.
    EXPECT_EQ(a.vram_total, 24564u);
    EXPECT_EQ(a.vram_used, 1000u);
    EXPECT_EQ(a.vram_free, 23564u);
    // 24564 MiB is about 23.99 GiB, and the nearest marketed size is 24.
    EXPECT_EQ(a.vram_physical_gb, 24.0);
    EXPECT_EQ(a.utilization, 37u);
    EXPECT_EQ(a.temperature, 61u);
    // Details round power to one decimal: 123456 mW is 123.456 W and becomes 123.5.
    EXPECT_EQ(a.power_draw, 123.5);
    // The enforced limit of 449950 mW wins over the management limit of 500000 mW, and 449.95 W is
    // rounded to 450.0.
    EXPECT_EQ(a.power_limit, 450.0);
    EXPECT_EQ(a.power_max_limit, 600.0);
    EXPECT_EQ(a.clock_graphics_mhz, 2520u);
    EXPECT_EQ(a.clock_graphics_max_mhz, 3105u);
    EXPECT_EQ(a.clock_memory_mhz, 10501u);
    EXPECT_EQ(a.clock_memory_max_mhz, 10501u);
    EXPECT_EQ(a.compute_capability, "8.9");
    EXPECT_EQ(a.pcie_gen, "4");
    EXPECT_EQ(a.pcie_gen_max, "4");
    EXPECT_EQ(a.pcie_width, "16");
    EXPECT_EQ(a.pcie_width_max, "16");
    EXPECT_EQ(a.fan_speed, 42u);
    EXPECT_EQ(a.power_min_limit, 150.0);
    EXPECT_TRUE(a.interconnect_peers.empty());

    // Unreadable everything: name falls back, a serial that is not UTF-8 is
    // unreadable, the fan is unknown, the power limit comes from the
    // management limit.
    const GpuDetail& b = (*details)[1];
    EXPECT_EQ(b.name, "NVIDIA GPU");
    EXPECT_EQ(b.pci_bus_id, "");
    EXPECT_EQ(b.serial, "");
    // 11274289152 bytes are exactly 10.5 GiB, as far from 10 as from 11, and a tie keeps the
    // smaller size.
    EXPECT_EQ(b.vram_physical_gb, 10.0);
    EXPECT_EQ(b.utilization, 0u);
    EXPECT_EQ(b.temperature, 0u);
    // An unreadable power draw counts as 0.0 in the details and does not fail them, unlike in
    // sample(), where required readings must succeed.
    EXPECT_EQ(b.power_draw, 0.0);
    EXPECT_EQ(b.power_limit, 250.0);
    EXPECT_EQ(b.power_max_limit, 0.0);
    EXPECT_EQ(b.power_min_limit, 0.0);
    EXPECT_EQ(b.clock_graphics_mhz, 0u);
    EXPECT_EQ(b.compute_capability, "");
    EXPECT_EQ(b.pcie_gen, "");
    EXPECT_EQ(b.pcie_width_max, "");
    EXPECT_FALSE(b.fan_speed);
}

TEST_F(NvidiaBackend, NominalMemorySizeIsTheNearestMarketedSizeWithTiesKeepingTheSmaller) {
    // The size chosen is the one with the smallest distance to the real size. For 10.51 GiB the
    // distance to 10 is 0.51 and to 11 is 0.49, so 11 wins; at exactly 10.5 both are 0.5 and 10
    // stays. A comparison that let an equal distance replace the earlier choice would turn 10.5
    // into 11 and 7 into 8.
    struct Case {
        std::uint64_t total;
        double expected;
    };
    const std::vector<Case> cases = {
        {25340307046, 24},      // 23.6 GiB
        {11274289152, 10},      // exactly 10.5 GiB: tie between 10 and 11
        {11284774912, 11},      // 10.51 GiB
        {85520809984, 80},      // 79.65 GiB (an 80 GB card)
        {kGiB, 2},              // below the table
        {300 * kGiB, 256},      // above the table
        {7 * kGiB, 6},          // 7 GiB: tie between 6 and 8
        {25769803776 + 1, 24},  // a byte over 24 GiB
    };
    boost::json::array devices;
    for (const auto& c : cases) {
        boost::json::object memory;
        memory["total"] = c.total;
        boost::json::object device;
        device["memory"] = std::move(memory);
        devices.push_back(std::move(device));
    }
    const auto gpu = with(boost::json::serialize(boost::json::object{{"devices", devices}}));
    const auto details = gpu->details();
    ASSERT_TRUE(details) << details.error();
    // The devices were added in the order of the cases, so device i answers for case i.
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ((*details)[i].vram_physical_gb, cases[i].expected) << "total " << cases[i].total;
}

TEST_F(NvidiaBackend, DetailsFailWhenARequiredValueFails) {
    // The first device is readable, but the second has no handle. The result is the error alone,
    // not a list of one.
    const auto gpu = with(R"({"returns": {"nvmlDeviceGetHandleByIndex_v2": {"1": 15}}, "devices": [
      {"memory": {"total": 1}}, {"memory": {"total": 1}}]})");
    EXPECT_EQ(gpu->details().error(), "the GPU has fallen off the bus or has otherwise become inaccessible");
}

// --- samples, throttles, health, thermal ------------------------------------------

TEST_F(NvidiaBackend, SampleReadsEveryGpuAndFailsOnARequiredValue) {
    // The first device has all the values a sample can use. The second lacks a name, an enforced
    // limit and an SM clock, none of which may fail the sample.
    auto gpu = with(R"({"devices": [
      {"name": "A", "memory": {"total": 85899345920, "used": 1073741824, "free": 84825604096},
       "utilization": {"gpu": 50, "memory": 20}, "temperature": 70,
       "power": {"usage": 312345, "enforced": 700000}, "clocks": {"sm": 1980}},
      {"memory": {"total": 1073741824, "used": 0, "free": 1073741824},
       "utilization": {"gpu": 0, "memory": 0}, "temperature": 30, "power": {"usage": 1, "limit": 250000}}
    ]})");
    auto samples = gpu->sample();
    ASSERT_TRUE(samples) << samples.error();
    ASSERT_EQ(samples->size(), 2u);
    EXPECT_EQ((*samples)[0].name, "A");
    EXPECT_EQ((*samples)[0].vram_total, 81920u);
    EXPECT_EQ((*samples)[0].vram_used, 1024u);
    EXPECT_EQ((*samples)[0].vram_free, 80896u);
    EXPECT_EQ((*samples)[0].utilization, 50.0);
    EXPECT_EQ((*samples)[0].utilization_memory, 20.0);
    EXPECT_EQ((*samples)[0].temperature, 70.0);
    // Samples keep the full precision of the milliwatt reading, unlike the details, which round to
    // one decimal. The comparison tolerates the last bits of the floating-point conversion.
    EXPECT_DOUBLE_EQ((*samples)[0].power_draw, 312.345);
    EXPECT_EQ((*samples)[0].power_limit, 700.0);
    EXPECT_EQ((*samples)[0].clock_sm_mhz, 1980u);
    // The backend leaves ours false and the throttle reasons unset in a plain sample; throttle
    // reasons have their own query, throttle_states().
    EXPECT_FALSE((*samples)[0].ours);
    EXPECT_FALSE((*samples)[0].throttle_reasons);
    EXPECT_EQ((*samples)[1].name, "NVIDIA GPU");
    EXPECT_EQ((*samples)[1].power_limit, 250.0);
    EXPECT_FALSE((*samples)[1].clock_sm_mhz);

    // Temperature is a required value, so its failure on the second GPU discards the first GPU's
    // good reading as well.
    gpu = with(R"({"returns": {"nvmlDeviceGetTemperature": {"1": 3}}, "devices": [
      {"memory": {"total": 1}, "utilization": {"gpu": 0}, "temperature": 1, "power": {"usage": 1, "limit": 1}},
      {"memory": {"total": 1}, "utilization": {"gpu": 0}, "temperature": 1, "power": {"usage": 1, "limit": 1}}]})");
    EXPECT_EQ(gpu->sample().error(), kNotSupported);
    gpu = with(R"({"devices": [{"memory": {"total": 1}, "utilization": {"gpu": 0}, "temperature": 1,
                                 "power": {"usage": 1}}]})");
    EXPECT_EQ(gpu->sample().error(), kNotSupported) << "both power-limit reads failing fails the sample";
}

TEST_F(NvidiaBackend, ThrottleReasonsAreNamedInTableOrder) {
    struct Case {
        std::optional<std::uint64_t> mask;
        std::vector<std::string> reasons;
    };
    // The mask is a set of bits: 0x44 is 0x4 plus 0x40, giving sw_power_cap and
    // hw_thermal_slowdown. 0x1FF has nine bits set but gives eight names, because 0x1 has none.
    // The order is that of the backend's table and not of the bit values. Bits outside 0x1FF are
    // ignored, and a mask that cannot be read gives an empty list and no error.
    const std::vector<Case> cases = {
        {0x1, {}},
        {0x44, {"sw_power_cap", "hw_thermal_slowdown"}},
        {0x1FF,
         {"applications_clocks_setting", "sw_power_cap", "sync_boost", "display_clock_setting", "hw_slowdown",
          "sw_thermal_slowdown", "hw_thermal_slowdown", "hw_power_brake"}},
        {0xFFFF0200, {}},
        {std::nullopt, {}},
    };
    boost::json::array devices;
    for (const auto& c : cases) {
        boost::json::object clocks;
        clocks["sm"] = 1410;
        boost::json::object d;
        d["clocks"] = std::move(clocks);
        if (c.mask) d["throttle"] = *c.mask;
        devices.push_back(d);
    }
    const auto gpu = with(boost::json::serialize(boost::json::object{{"devices", devices}}));
    // The indices run backwards and repeat 1, so the result must follow the request: same order,
    // same length, duplicates kept.
    const std::vector<std::uint32_t> indices{4, 3, 2, 1, 0, 1};
    const auto states = gpu->throttle_states(indices);
    ASSERT_TRUE(states) << states.error();
    ASSERT_EQ(states->size(), indices.size());
    for (std::size_t i = 0; i < indices.size(); ++i) {
        EXPECT_EQ((*states)[i].index, indices[i]);
        EXPECT_EQ((*states)[i].reasons, cases[indices[i]].reasons) << "index " << indices[i];
        EXPECT_EQ((*states)[i].clock_sm_mhz, 1410u);
        // All entries of one answer carry one timestamp, so they can be compared as a single
        // moment.
        EXPECT_EQ((*states)[i].sampled_at_ms, (*states)[0].sampled_at_ms);
    }
    // The bound tells milliseconds from seconds: a current time in seconds has about 1.7 billion
    // and would fall far below it.
    EXPECT_GT((*states)[0].sampled_at_ms, 1'600'000'000'000);
    // Index 0 is valid and 9 is not, and the request fails as a whole.
    const std::vector<std::uint32_t> missing{0, 9};
    EXPECT_EQ(gpu->throttle_states(missing).error(), "a supplied argument is invalid");
}

TEST_F(NvidiaBackend, HealthCountersAreOptionalEach) {
    // The three devices cover the pending states 1, 2 and 0, which become true, unknown and false.
    // The first also has a double-bit count of 0, which must stay a known zero and not turn into
    // unknown.
    const auto gpu = with(R"({"devices": [
      {"ecc": {"corrected": 12, "uncorrected": 1}, "retired": {"single": 3, "double": 0, "pending": 1}, "replay": 7},
      {"retired": {"pending": 2}},
      {"retired": {"pending": 0}}]})");
    const std::vector<std::uint32_t> indices{0, 1, 2};
    const auto health = gpu->health(indices);
    ASSERT_TRUE(health) << health.error();
    const auto& a = (*health)[0];
    EXPECT_EQ(a.gpu_index, 0u);
    EXPECT_EQ(a.ecc_corrected_aggregate, 12u);
    EXPECT_EQ(a.ecc_uncorrected_aggregate, 1u);
    EXPECT_EQ(a.retired_pages_single_bit, 3u);
    EXPECT_EQ(a.retired_pages_double_bit, 0u);
    EXPECT_EQ(a.retired_pages_pending, true);
    EXPECT_EQ(a.pcie_replay_counter, 7u);
    const auto& b = (*health)[1];
    EXPECT_FALSE(b.ecc_corrected_aggregate);
    EXPECT_FALSE(b.retired_pages_single_bit);
    EXPECT_FALSE(b.retired_pages_pending) << "a pending state other than 0 or 1 is unknown";
    EXPECT_FALSE(b.pcie_replay_counter);
    EXPECT_EQ((*health)[2].retired_pages_pending, false);
    // As with throttle states, one call stamps its entries with the same time.
    EXPECT_EQ((*health)[2].sampled_at, a.sampled_at);
}

TEST_F(NvidiaBackend, MemoryTemperatureFromEachValueTypeAndUnknownOtherwise) {
    struct Case {
        const char* field;  // the device's "field82" member, or "" for none
        std::optional<double> expected;
    };
    // The type says which member of NVML's value union holds the reading, and types 0 to 4 are
    // understood. A reading counts as known only if the field's own status is success and the
    // value is above zero, so 80 with status 3 is unknown, and so are 0 and -3. None of these
    // cases fails the sample.
    const std::vector<Case> cases = {
        {R"({"type": 0, "value": 85.5})", 85.5},
        {R"({"type": 1, "value": 84})", 84},
        {R"({"type": 2, "value": 83})", 83},
        {R"({"type": 3, "value": 82})", 82},
        {R"({"type": 4, "value": 81})", 81},
        {R"({"type": 1, "value": 0})", std::nullopt},
        {R"({"type": 0, "value": -3})", std::nullopt},
        {R"({"type": 4, "value": -3})", std::nullopt},
        {R"({"type": 1, "value": 80, "status": 3})", std::nullopt},
        {R"({"type": 7, "value": 80})", std::nullopt},
        {"", std::nullopt},
    };
    std::string devices;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Doubled braces are literal braces in the format string. The device object is left open
        // here so that the next line can add field82, and it is closed after that.
        devices += fmt::format(
            R"({}{{"uuid": "GPU-{}", "temperature": 60, "power": {{"usage": 250500}}, "throttle": 4)", i ? "," : "", i);
        if (*cases[i].field) devices += fmt::format(R"(, "field82": {})", cases[i].field);
        devices += "}";
    }
    const auto gpu = with(fmt::format(R"({{"devices": [{}]}})", devices));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto t = gpu->thermal_sample(fmt::format("GPU-{}", i));
        ASSERT_TRUE(t) << t.error();
        EXPECT_EQ(t->memory_temp_known, cases[i].expected.has_value()) << cases[i].field;
        // The temperature has a meaning only when it is marked as known, so its value is not
        // compared otherwise.
        if (cases[i].expected) {
            EXPECT_EQ(t->memory_temp_c, *cases[i].expected) << cases[i].field;
        }
        EXPECT_EQ(t->gpu_temp_c, 60.0);
        EXPECT_DOUBLE_EQ(t->power_w, 250.5);
        EXPECT_EQ(t->throttle_mask, 4u);
    }

    // The call itself failing is unknown too; a failing required value is the error.
    const auto failing = with(R"({"returns": {"nvmlDeviceGetFieldValues": 3, "nvmlDeviceGetPowerUsage": {"1": 4}},
      "devices": [{"uuid": "GPU-a", "temperature": 60, "power": {"usage": 1}, "field82": {"type": 1, "value": 80}},
                  {"uuid": "GPU-b", "temperature": 60, "power": {"usage": 1}}]})");
    // The scenario holds a good value of 80 for this device, so the unknown result can only come
    // from the failed field query.
    EXPECT_FALSE(failing->thermal_sample("GPU-a")->memory_temp_known);
    // The device has no throttle member, so the mask is empty rather than 0, which would mean that
    // no reason is active.
    EXPECT_FALSE(failing->thermal_sample("GPU-a")->throttle_mask);
    // The power failure is set for index 1, which is GPU-b. Power is a required value here, so the
    // sample is an error.
    EXPECT_EQ(failing->thermal_sample("GPU-b").error(), kNoPermission);
    EXPECT_EQ(failing->thermal_sample("GPU-zzz").error(), "a query to find an object was unsuccessful");
}

// --- compute processes -------------------------------------------------------------

TEST_F(NvidiaBackend, ComputePidsAsksOnceWhenIdleAndRetriesOnceWithRoomToGrow) {
    struct Case {
        const char* name;
        const char* device;  // members beside "uuid"
        std::expected<std::vector<std::uint32_t>, std::string> expected;
        std::int64_t calls;
        std::optional<std::int64_t> last_capacity;
    };
    // The first query offers room for 0 entries. If processes exist, the second offers the
    // reported count plus 5: 3 give a capacity of 8. Growth to 8 in between just fits, while
    // growth to 9 is an error, because there is no third attempt. If the processes have ended by
    // the second call, its empty answer counts.
    const std::vector<Case> cases = {
        {"idle", R"("pids": [])", std::vector<std::uint32_t>{}, 1, 0},
        {"three", R"("pids": [101, 202, 303])", std::vector<std::uint32_t>{101, 202, 303}, 2, 8},
        {"grew by five", R"("pids": [1, 2, 3], "pids_after_first": [1, 2, 3, 4, 5, 6, 7, 8])",
         std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}, 2, 8},
        {"grew by six", R"("pids": [1, 2, 3], "pids_after_first": [1, 2, 3, 4, 5, 6, 7, 8, 9])",
         std::unexpected(std::string("an input argument is not large enough")), 2, 8},
        {"ended in between", R"("pids": [1, 2], "pids_after_first": [])", std::vector<std::uint32_t>{}, 2, 7},
        // A release that writes 32-byte entries still fits in the buffer.
        {"wide entries", R"("pids": [4242], "process_entry_bytes": 32)", std::vector<std::uint32_t>{4242}, 2, 6},
    };
    for (const auto& c : cases) {
        const auto gpu = with(fmt::format(R"({{"devices": [{{"uuid": "GPU-x", {}}}]}})", c.device));
        EXPECT_EQ(gpu->compute_pids("GPU-x"), c.expected) << c.name;
        // The expected number applies to one case alone, so loading a scenario has to start the
        // call counts afresh.
        EXPECT_EQ(fake_.calls("nvmlDeviceGetComputeRunningProcesses_v3"), c.calls) << c.name;
        const auto capacity = fake_.read().at("last_process_capacity");
        if (c.last_capacity) {
            EXPECT_EQ(capacity, *c.last_capacity) << c.name;
        } else {
            EXPECT_TRUE(capacity.is_null()) << c.name;
        }
    }
}

TEST_F(NvidiaBackend, ComputePidsBufferHoldsTwentyWideEntries) {
    // 20 entries of 32 bytes overrun a buffer of 25 entries of 24 bytes; the
    // sanitizer build would catch the write. Entries are read at the documented
    // stride, so only the first pid of a wide-entry release is meaningful.
    std::string pids = "1000";
    for (int i = 1; i < 20; ++i) pids += fmt::format(",{}", 1000 + i);
    const auto gpu =
        with(fmt::format(R"({{"devices": [{{"uuid": "GPU-x", "pids": [{}], "process_entry_bytes": 32}}]}})", pids));
    const auto result = gpu->compute_pids("GPU-x");
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->size(), 20u);
    // The second pid would be read at byte 24, which is still inside the first 32-byte entry, so
    // only the length and the first pid are compared.
    EXPECT_EQ(result->front(), 1000u);
    // The capacity is 20 + 5 = 25 entries. At 24 bytes each that is 600 bytes, but the driver
    // writes 20 * 32 = 640, so the buffer must be larger than the capacity it announces.
    EXPECT_EQ(fake_.read().at("last_process_capacity"), 25);
}

TEST_F(NvidiaBackend, ComputePidsRefusesAUuidWithANulBeforeAskingTheDriver) {
    const auto gpu = with(R"({"devices": [{"uuid": "GPU-x", "pids": [1]}]})");
    // The explicit length of 11 keeps the NUL and what follows it in the view. Passed on as a C
    // string, the name would end at the NUL and match the existing GPU-x, giving an answer for a
    // different UUID than the one asked for.
    const auto pids = gpu->compute_pids(std::string_view("GPU-x\0GPU-y", 11));
    ASSERT_FALSE(pids);
    EXPECT_EQ(pids.error(), "GPU UUID contains a NUL character");
    EXPECT_FALSE(gpu->thermal_sample(std::string_view("GPU-x\0", 6)));
    // The name is refused before the handle lookup, so neither driver function is called.
    EXPECT_EQ(fake_.calls("nvmlDeviceGetHandleByUUID"), 0);
    EXPECT_EQ(fake_.calls("nvmlDeviceGetComputeRunningProcesses_v3"), 0);
}

TEST_F(NvidiaBackend, ComputePidsPassesOtherFailuresOn) {
    const auto gpu = with(R"({"returns": {"nvmlDeviceGetComputeRunningProcesses_v3": 3},
                               "devices": [{"uuid": "GPU-x", "pids": [1]}]})");
    EXPECT_EQ(gpu->compute_pids("GPU-x").error(), kNotSupported);
    // An unknown UUID fails in the handle lookup, so its message differs from that of the process
    // query.
    EXPECT_EQ(gpu->compute_pids("GPU-none").error(), "a query to find an object was unsuccessful");
}

// --- missing entry points ------------------------------------------------------------

TEST_F(NvidiaBackend, AMissingEntryPointFailsOnlyTheOperationsThatNeedIt) {
    // This test needs its own fake, because the fixture's belongs to a different library file and
    // its scenario would not reach this one.
    FakeNvml bare(kFakeNvmlBare);
    bare.load(R"({"devices": [{"uuid": "GPU-x", "bus_id": "00000000:01:00.0", "memory": {"total": 1073741824},
                               "throttle": 4, "power": {"limit": 300000}, "pcie": {"gen": 4, "width": 16}}]})");
    const auto gpu = make_nvidia_gpu_backend_blocking(own_only(kFakeNvmlBare));
    // The backend starts and counts devices although entry points are missing. A missing one shows
    // up when an operation needs it, as an error that names the symbol.
    EXPECT_EQ(gpu->gpu_count().value(), 1u);
    const auto sample = gpu->sample();
    ASSERT_FALSE(sample);
    EXPECT_TRUE(sample.error().starts_with("function symbol failed to load: ")) << sample.error();
    EXPECT_NE(sample.error().find("nvmlDeviceGetMemoryInfo_v2"), std::string::npos) << sample.error();
    const auto pids = gpu->compute_pids("GPU-x");
    ASSERT_FALSE(pids);
    EXPECT_NE(pids.error().find("nvmlDeviceGetComputeRunningProcesses_v3"), std::string::npos) << pids.error();
    const std::vector<std::uint32_t> zero{0};
    // The mask 4 from the scenario is the power-cap bit, so throttle states work without the
    // memory and process calls.
    EXPECT_EQ(gpu->throttle_states(zero)->front().reasons, std::vector<std::string>{"sw_power_cap"});
    const auto power = gpu->power_info(0);
    ASSERT_TRUE(power);
    EXPECT_FALSE(power->has_nvlink);
    // No enforced limit is given, so the management limit of 300000 mW is used.
    EXPECT_EQ(power->power_limit_w, 300.0);
    EXPECT_EQ(gpu->pcie_link(0)->width, 16u);
}

// --- power info, locked clocks ---------------------------------------------------------

TEST_F(NvidiaBackend, LockedClocksPinThePowerInfoClockUntilReset) {
    // The first GPU has no readable graphics applications clock, so its pinned clock depends on
    // the locks set below. The second has one at 1410.
    const auto gpu = with(R"({"driver_version": "550.54.15", "devices": [
      {"bus_id": "00000000:17:00.0", "app_clocks": {"mem": 1593}, "max_clocks": {"graphics": 1980},
       "power": {"enforced": 699950, "min": 200000, "max": 700000},
       "nvlink": [{"state": 2}, {"state": 1, "remote": "00000000:65:00.0"}]},
      {"bus_id": "00000000:65:00.0", "app_clocks": {"graphics": 1410},
       "nvlink": [{"state": 0}, {"state": 1, "remote": "00000000:17:00.0"}]}]})");
    auto info = gpu->power_info(0);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->driver_version, "550.54.15");
    EXPECT_FALSE(info->pinned_clock_mhz);
    EXPECT_EQ(info->memory_app_clock_mhz, 1593u);
    EXPECT_EQ(info->power_limit_w, 700.0);
    EXPECT_EQ(info->power_max_limit_w, 700.0);
    EXPECT_EQ(info->graphics_max_clock_mhz, 1980u);
    EXPECT_FALSE(info->has_nvlink) << "a link state other than 0 or 1 ends the scan";

    ASSERT_TRUE(gpu->set_locked_clocks(0, 1500, 1500));
    // The extra parentheses are needed because the preprocessor does not treat braces as grouping,
    // so the comma in {1500, 1500} would split the macro's arguments.
    EXPECT_EQ(fake_.written(0).at("locked"), (boost::json::array{1500, 1500}));
    // The backend remembers a lock that it has set itself. With equal bounds the clock cannot
    // move, so that value is reported as pinned.
    EXPECT_EQ(gpu->power_info(0)->pinned_clock_mhz, 1500u);

    ASSERT_TRUE(gpu->reset_locked_clocks(0));
    EXPECT_TRUE(fake_.written(0).at("locked").is_null());
    EXPECT_FALSE(gpu->power_info(0)->pinned_clock_mhz);

    ASSERT_TRUE(gpu->set_locked_clocks(0, 0, 0));
    EXPECT_FALSE(gpu->power_info(0)->pinned_clock_mhz) << "a lock at 0 pins nothing";
    ASSERT_TRUE(gpu->set_locked_clocks(0, 1200, 1500));
    EXPECT_FALSE(gpu->power_info(0)->pinned_clock_mhz) << "a range pins nothing";

    // The applications clock, when readable, is the pinned clock.
    ASSERT_TRUE(gpu->set_locked_clocks(1, 900, 900));
    info = gpu->power_info(1);
    ASSERT_TRUE(info);
    // The 1410 from the driver wins over the 900 just locked.
    EXPECT_EQ(info->pinned_clock_mhz, 1410u);
    // A link in state 0 is passed over and the scan goes on, so the active second link is found.
    // On the first GPU, state 2 ended the scan before its active link was reached.
    EXPECT_TRUE(info->has_nvlink);
    // Unreadable limits and maximum clocks are reported as 0 and do not fail the power info.
    EXPECT_EQ(info->power_limit_w, 0.0);
    EXPECT_EQ(info->graphics_max_clock_mhz, 0u);

    EXPECT_FALSE(gpu->power_info(2)) << "no device at that index";
    EXPECT_TRUE(gpu->reset_locked_clocks(1)) << "resetting is fine for any index the driver accepts";
}

TEST_F(NvidiaBackend, RefusedClockWritesLeaveTheRecordAsItWas) {
    const auto gpu = with(R"({"devices": [{}]})");
    ASSERT_TRUE(gpu->set_locked_clocks(0, 1500, 1500));
    // The scenario is replaced under the living backend, so the driver refuses both clock writes
    // from here on, while the lock at 1500 was accepted earlier.
    fake_.load(R"({"returns": {"nvmlDeviceSetGpuLockedClocks": 4, "nvmlDeviceResetGpuLockedClocks": 3},
                   "devices": [{}]})");
    EXPECT_EQ(gpu->set_locked_clocks(0, 1200, 1200).error(), kNoPermission);
    // The record may change only after the driver has accepted the write. Otherwise it would
    // report 1200 for a card still locked at 1500, or no pinned clock after a refused reset.
    EXPECT_EQ(gpu->power_info(0)->pinned_clock_mhz, 1500u);
    EXPECT_EQ(gpu->reset_locked_clocks(0).error(), kNotSupported);
    EXPECT_EQ(gpu->power_info(0)->pinned_clock_mhz, 1500u);
}

TEST_F(NvidiaBackend, PersistenceModeIsPassedThroughPerDevice) {
    const auto gpu =
        with(R"({"returns": {"nvmlDeviceSetPersistenceMode": {"1": 3, "2": 4}}, "devices": [{}, {}, {}]})");
    EXPECT_TRUE(gpu->set_persistence_mode(0, 1));
    EXPECT_EQ(fake_.written(0).at("persistence"), 1);
    EXPECT_EQ(gpu->set_persistence_mode(1, 1).error(), kNotSupported);
    EXPECT_EQ(gpu->set_persistence_mode(2, 1).error(), kNoPermission);
    // There are three devices, so index 3 already fails and reports the driver's own text.
    EXPECT_EQ(gpu->set_persistence_mode(3, 1).error(), "a supplied argument is invalid");
    // The refused write has left no trace in the fake's record for that device.
    EXPECT_TRUE(fake_.written(1).empty());
}

TEST_F(NvidiaBackend, PcieLinkNeedsHandleGenerationAndWidth) {
    // Device 1 has both values but its width call fails, device 2 has no generation, and index 3
    // does not exist. A link is given only when both numbers could be read.
    const auto gpu = with(R"({"returns": {"nvmlDeviceGetCurrPcieLinkWidth": {"1": 3}},
                               "devices": [{"pcie": {"gen": 5, "width": 16}}, {"pcie": {"gen": 5, "width": 16}},
                                           {"pcie": {"width": 8}}]})");
    const auto link = gpu->pcie_link(0);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->generation, 5u);
    EXPECT_EQ(link->width, 16u);
    EXPECT_FALSE(gpu->pcie_link(1));
    EXPECT_FALSE(gpu->pcie_link(2));
    EXPECT_FALSE(gpu->pcie_link(3));
}

// --- power limit -------------------------------------------------------------------------

TEST_F(NvidiaBackend, PowerLimitIsWrittenAndVerified) {
    struct Case {
        const char* name;
        std::uint32_t watts;
        const char* power;    // the device's "power" member
        const char* returns;  // the scenario's "returns" member
        std::expected<void, std::string> expected;
        std::uint64_t reached_driver_mw;
    };
    // A write counts as done only if the limit read back is within 2 W after rounding to whole
    // watts: 297501 mW rounds to 298 and passes, 297499 mW rounds to 297 and fails. The enforced
    // limit is read first and the management limit if that fails; when both fail, the second error
    // is reported. Requests are sent in milliwatts, and 5000000 W would be 5000000000 mW, beyond
    // 32 bits, so the largest 32-bit value is sent instead of a wrapped one. The driver then
    // rejects it as above the maximum.
    const std::vector<Case> cases = {
        {"exact", 300, R"({"max": 600000})", "{}", {}, 300000},
        {"card enforces 299.6 W", 300, R"({"clamp": {"max": 299600}})", "{}", {}, 300000},
        {"clamped to 250 W", 300, R"({"clamp": {"max": 250000}})", "{}",
         std::unexpected(std::string("write accepted but the card enforces 250 W, not 300 W")), 300000},
        {"2 W off passes", 300, R"({"clamp": {"max": 297501}})", "{}", {}, 300000},
        {"3 W off fails", 300, R"({"clamp": {"max": 297499}})", "{}",
         std::unexpected(std::string("write accepted but the card enforces 297 W, not 300 W")), 300000},
        {"raised to the minimum", 50, R"({"clamp": {"min": 100000}})", "{}",
         std::unexpected(std::string("write accepted but the card enforces 100 W, not 50 W")), 50000},
        {"enforced unreadable, management limit read",
         300,
         "{}",
         R"({"nvmlDeviceGetEnforcedPowerLimit": 3})",
         {},
         300000},
        {"both read-backs fail", 300, "{}",
         R"({"nvmlDeviceGetEnforcedPowerLimit": 3, "nvmlDeviceGetPowerManagementLimit": 4})",
         std::unexpected("write accepted but the limit could not be read back: " + std::string(kNoPermission)), 300000},
        {"refused", 300, "{}", R"({"nvmlDeviceSetPowerManagementLimit": 4})",
         std::unexpected(std::string(kNoPermission)), 0},
        {"beyond 32 bits of milliwatts", 5000000, R"({"min": 100000, "max": 600000})", "{}",
         std::unexpected(std::string("a supplied argument is invalid")), 4294967295},
        {"largest that fits", 4294967, R"({"max": 4294967295})", "{}", {}, 4294967000},
    };
    for (const auto& c : cases) {
        const auto gpu = with(fmt::format(R"({{"returns": {}, "devices": [{{"power": {}}}]}})", c.returns, c.power));
        EXPECT_EQ(gpu->set_power_limit(0, c.watts), c.expected) << c.name;
        const auto written = fake_.written(0);
        // Zero marks the case in which the write call is refused outright, so no requested value
        // is compared there. A value rejected as out of range is still recorded and is checked.
        if (c.reached_driver_mw != 0) {
            EXPECT_EQ(written.at("power_limit_requested").to_number<std::uint64_t>(), c.reached_driver_mw) << c.name;
        }
    }
}

// --- the process-wide memory handle ---------------------------------------------------------
//
// It is decided once per process, so each case runs in a fresh child process.

constexpr std::string_view kOwnMemory = R"({"devices": [{"memory": {"total": 85899345920, "used": 0, "free": 0},
  "utilization": {"gpu": 0}, "temperature": 1, "power": {"usage": 1, "limit": 1}}]})";

// The total, in MiB, that the first sample reports, or 0.
std::uint64_t sampled_total_mib(const std::vector<std::string>& secondary) {
    // The reported total shows which library answered: kOwnMemory's 85899345920 bytes are 81920
    // MiB, and the 25769803776 bytes in the secondary scenarios are 24576 MiB.
    const auto gpu = make_nvidia_gpu_backend_blocking(NvidiaLibraryNames{kFakeNvml, secondary});
    const auto samples = gpu->sample();
    if (!samples || samples->empty()) {
        // This runs in a child process, so the reason goes to stderr, and the 0 returned makes the
        // caller's comparison fail.
        std::fprintf(stderr, "sample failed: %s\n", samples ? "empty" : samples.error().c_str());
        return 0;
    }
    return samples->front().vram_total;
}

// Runs a test body in a freshly started process, where the memory handle is not decided yet. The
// body is a plain function pointer, so a lambda passed here cannot capture anything and has to set
// up its own fakes.
void run_in_child(void (*body)()) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Failed expectations in the child are not counted by the parent, so they are turned into exit
    // code 1, which fails the check for 0.
    EXPECT_EXIT(
        {
            body();
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(NvidiaBackendSecondaryHandle, AnUnopenableFirstNameFallsThroughToTheSecond) {
    run_in_child([] {
        FakeNvml own(kFakeNvml);
        own.load(kOwnMemory);
        FakeNvml secondary(kFakeNvmlSecondary);
        secondary.load(R"({"devices": [{"memory": {"total": 25769803776, "used": 0, "free": 0}}]})");
        // The first name cannot be opened, so the search goes on to the second, whose total of
        // 24576 MiB is reported.
        EXPECT_EQ(sampled_total_mib({"/nonexistent/libnvidia-ml.so", kFakeNvmlSecondary}), 24576u);
        EXPECT_EQ(secondary.calls("nvmlInit_v2"), 1);
        // Later backends and queries reuse the one handle.
        EXPECT_EQ(sampled_total_mib({}), 24576u);
        EXPECT_EQ(secondary.calls("nvmlInit_v2"), 1);
        // While the secondary handle answers, the backend's own library is not asked for memory,
        // although its other values are still used.
        EXPECT_EQ(own.calls("nvmlDeviceGetMemoryInfo_v2"), 0);
    });
}

TEST(NvidiaBackendSecondaryHandle, AFirstLibraryWithoutTheMemoryCallMeansNoSecondaryHandle) {
    run_in_child([] {
        FakeNvml own(kFakeNvml);
        own.load(kOwnMemory);
        FakeNvml bare(kFakeNvmlBare);
        bare.load(R"({"devices": [{}]})");
        FakeNvml secondary(kFakeNvmlSecondary);
        secondary.load(R"({"devices": [{"memory": {"total": 25769803776}}]})");
        // The bare library opens but has no memory call. That ends the search, so the usable
        // second name is not tried and the total comes from the own library.
        EXPECT_EQ(sampled_total_mib({kFakeNvmlBare, kFakeNvmlSecondary}), 81920u);
        EXPECT_EQ(secondary.calls("nvmlInit_v2"), 0) << "the first name that opens is final";
        EXPECT_EQ(own.calls("nvmlDeviceGetMemoryInfo_v2"), 1);
    });
}

TEST(NvidiaBackendSecondaryHandle, AFailingInitMeansNoSecondaryHandle) {
    run_in_child([] {
        FakeNvml own(kFakeNvml);
        own.load(kOwnMemory);
        FakeNvml secondary(kFakeNvmlSecondary);
        secondary.load(R"({"init": 9, "devices": [{"memory": {"total": 25769803776}}]})");
        EXPECT_EQ(sampled_total_mib({kFakeNvmlSecondary}), 81920u);
        // After the refused init the library is not queried, and memory comes from the own
        // library.
        EXPECT_EQ(secondary.calls("nvmlDeviceGetMemoryInfo_v2"), 0);
    });
}

TEST(NvidiaBackendSecondaryHandle, AFailedSecondaryQueryFallsBackToTheOwnLibrary) {
    run_in_child([] {
        FakeNvml own(kFakeNvml);
        own.load(kOwnMemory);
        FakeNvml secondary(kFakeNvmlSecondary);
        secondary.load(R"({"returns": {"nvmlDeviceGetMemoryInfo_v2": 3},
                           "devices": [{"memory": {"total": 25769803776}}]})");
        // The handle itself is good here and only its query fails, so the same sample asks the own
        // library next and still succeeds.
        EXPECT_EQ(sampled_total_mib({kFakeNvmlSecondary}), 81920u);
        // The single call shows that the secondary library was really asked before the fallback
        // and was not simply skipped.
        EXPECT_EQ(secondary.calls("nvmlDeviceGetMemoryInfo_v2"), 1);
    });
}

}  // namespace
}  // namespace corvane::gpu
