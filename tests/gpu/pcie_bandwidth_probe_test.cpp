/*
 * Checks how a list of GPUs becomes host-to-device and device-to-host rates, PCIe links and
 * errors, with a fake CUDA driver in place of hardware. A JSON scenario is loaded first and
 * decides what the driver answers and how long copies take on the manual clock; then the probe
 * runs, and the test compares both the samples and the state the fake recorded. A failure of one
 * target sits in that target's sample, while a failure of the whole run is the error of the
 * returned expected.
 */
#include "gpu/pcie_bandwidth_probe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/fake_cuda/control.h"
#include "fixtures/fake_gpu_backend.h"

namespace corvane::gpu {
namespace {

using test::FakeCuda;

constexpr std::uint64_t kOneGiB = 1ull << 30;

class BandwidthProbeTest : public ::testing::Test {
protected:
    // The body runs once all members are built, so the clock can be bound here although it is
    // declared after the fake. Time then moves by the scripted copy rates and not by the machine's
    // speed.
    BandwidthProbeTest() { fake.drive(clock); }

    std::expected<std::vector<BandwidthSample>, std::string> run(const std::vector<BandwidthTarget>& targets,
                                                                 const char* path = test::kFakeCuda) {
        return measure_bandwidth(targets, backend, clock, path);
    }

    FakeCuda fake;
    rt::ManualClock clock;
    test::FakeGpuBackend backend;
};

TEST(BusIdNormalisation, LongAndShortFormsMeet) {
    // Domains are cut or padded to four digits, letters are lowered and outer whitespace goes. An
    // id without a domain gets none added, and text that is no bus id passes through lowered
    // instead of failing.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"00000000:01:00.0", "0000:01:00.0"},
        {"0000:01:00.0", "0000:01:00.0"},
        {" 0000:AB:00.0\n", "0000:ab:00.0"},
        {"1:02:00.1", "0001:02:00.1"},
        {"01:00.0", "01:00.0"},
        {"GARBAGE", "garbage"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_bus_id(in), out) << in;
}

TEST(RateRounding, HalvesGoAwayFromZero) {
    EXPECT_EQ(round_rate(25.349), 25.3);
    // 12.25 is exact in binary, so this is a true tie: rounding half to even would give 12.2.
    EXPECT_EQ(round_rate(12.25), 12.3);
    EXPECT_EQ(round_rate(20.0), 20.0);
}

// Targets in the long NVML form find the driver's devices; a GPU the driver
// does not show gets only its error, and the others are still measured with
// every buffer and context given back.
TEST_F(BandwidthProbeTest, MeasuresEachTargetAndGivesEverythingBack) {
    fake.load(R"({"devices":[{"bus_id":"0000:01:00.0","free":1073741824},{"bus_id":"0000:02:00.0","free":1073741824}],
                  "copy_gbps":{"h2d":20.0,"d2h":25.349}})");
    // Only GPU 0 has a link scripted, so the reads for GPU 1 fail and its sample must still carry
    // rates.
    backend.script_pcie_link(0, gpu::PcieLink{4, 16});
    // The unmatched GPU sits in the middle to show that samples keep the order of the targets and
    // that the loop goes on past a failure.
    auto samples = run({{0, "00000000:01:00.0"}, {7, "00000000:09:00.0"}, {1, "00000000:02:00.0"}});
    ASSERT_TRUE(samples) << samples.error();
    ASSERT_EQ(samples->size(), 3u);

    const auto& first = (*samples)[0];
    EXPECT_EQ(first.gpu_index, 0u);
    EXPECT_EQ(first.h2d_gbps, 20.0);
    EXPECT_EQ(first.d2h_gbps, 25.3);
    ASSERT_TRUE(first.link);
    EXPECT_EQ(first.link->generation, 4u);
    EXPECT_EQ(first.link->width, 16u);
    EXPECT_FALSE(first.error);

    const auto& missing = (*samples)[1];
    EXPECT_EQ(missing.gpu_index, 7u);
    // The message quotes the id as the caller wrote it, not the normalised short form used for
    // matching.
    EXPECT_EQ(missing.error, "no CUDA device matches PCI 00000000:09:00.0");
    EXPECT_FALSE(missing.h2d_gbps || missing.d2h_gbps || missing.link);

    const auto& unread = (*samples)[2];
    EXPECT_EQ(unread.h2d_gbps, 20.0);
    EXPECT_FALSE(unread.link);  // the link reads failed

    auto state = fake.read();
    EXPECT_EQ(state.at("live").to_number<int>(), 0);
    // One retain count per device; zero means that each primary context retain was paired with a
    // release.
    EXPECT_EQ(state.at("retained"), (boost::json::array{0, 0}));
    // Each of the two matched GPUs makes 3 warm-up and 20 timed copies in this direction; the
    // unmatched one makes none.
    EXPECT_EQ(state.at("counts").at("cuMemcpyHtoD_v2").to_number<int>(), 2 * 23);
    // Link reads happen after warm-up copies only: 2 directions x 3 per GPU.
    EXPECT_EQ(backend.calls("pcie_link"), 12u);
}

TEST_F(BandwidthProbeTest, RatesRoundToOneDecimal) {
    fake.load(R"({"devices":[{"bus_id":"0000:01:00.0","free":1073741824}],"copy_gbps":{"h2d":12.25,"d2h":25.349}})");
    auto samples = run({{0, "0000:01:00.0"}});
    ASSERT_TRUE(samples) << samples.error();
    EXPECT_EQ((*samples)[0].h2d_gbps, 12.3);
    EXPECT_EQ((*samples)[0].d2h_gbps, 25.3);
}

TEST_F(BandwidthProbeTest, PerTargetFailuresStayWithTheirTarget) {
    struct Case {
        std::string name;
        std::string results;
        std::string error;
        bool link;  // warm-ups ran
    };
    // With "from":4 the first three copies succeed and the fourth fails. Three are warm-ups, so
    // the fourth is the first timed copy and the error says "timed". A plain code fails from the
    // first call on.
    const std::vector<Case> cases = {
        {"no elapsed time", "{}", "non-positive elapsed time", true},
        {"retain", R"({"cuDevicePrimaryCtxRetain":201})", "cuDevicePrimaryCtxRetain failed (CUresult 201)", false},
        {"device buffer", R"({"cuMemAlloc_v2":2})", "cuMemAlloc failed (CUresult 2)", false},
        {"host buffer", R"({"cuMemAllocHost_v2":2})", "cuMemAllocHost failed (CUresult 2)", false},
        {"warm-up", R"({"cuMemcpyHtoD_v2":700})", "warmup memcpy failed (CUresult 700)", true},
        {"timed", R"({"cuMemcpyHtoD_v2":{"code":700,"from":4}})", "timed memcpy failed (CUresult 700)", true},
        {"device to host", R"({"cuMemcpyDtoH_v2":{"code":700,"from":4}})", "timed memcpy failed (CUresult 700)", true},
        {"sync", R"({"cuCtxSynchronize":999})", "cuCtxSynchronize failed (CUresult 999)", true},
    };
    backend.script_pcie_link(0, gpu::PcieLink{3, 8});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without copy rates the fake leaves the clock where it is, which is how the elapsed time
        // comes out as zero.
        const std::string rates = c.name == "no elapsed time" ? "" : R"(,"copy_gbps":{"h2d":20.0,"d2h":20.0})";
        fake.load(R"({"devices":[{"bus_id":"0000:01:00.0","free":1073741824}],"results":)" + c.results + rates + "}");
        auto samples = run({{0, "0000:01:00.0"}});
        ASSERT_TRUE(samples) << samples.error();
        const auto& s = (*samples)[0];
        EXPECT_EQ(s.error, c.error);
        // One failed direction withholds both rates, even where the other direction ran to its
        // end.
        EXPECT_FALSE(s.h2d_gbps || s.d2h_gbps);
        EXPECT_EQ(s.link.has_value(), c.link);
        auto state = fake.read();
        EXPECT_EQ(state.at("live").to_number<int>(), 0);
        EXPECT_EQ(state.at("retained"), (boost::json::array{0}));
        // The device-to-host direction runs even after the other one failed.
        if (c.link && c.name != "sync") {
            // The failing call is counted too: three warm-ups plus one timed copy make 4, against
            // 23 for a full direction.
            EXPECT_EQ(state.at("counts").at("cuMemcpyDtoH_v2").to_number<int>(), c.name == "device to host" ? 4 : 23);
        }
    }
}

TEST_F(BandwidthProbeTest, WholeRunFailures) {
    fake.load(R"({"init":100})");
    EXPECT_EQ(run({{0, "0000:01:00.0"}}).error(), "cuInit failed (CUresult 100)");
    fake.load(R"({"results":{"cuDeviceGetCount":3}})");
    EXPECT_EQ(run({{0, "0000:01:00.0"}}).error(), "cuDeviceGetCount failed");
    EXPECT_TRUE(run({}, "/nonexistent/corvane/libcuda.so.1")
                    .error()
                    .starts_with("CUDA driver library (libcuda.so.1) not available: /nonexistent/"));
    // The target list is empty here as well, so the library and its symbols are checked before any
    // target is looked at.
    EXPECT_EQ(run({}, test::kFakeCudaNullAlloc).error(),
              "libcuda missing cuMemAlloc_v2: symbol resolved to a null address");

    // The real probe turns a run error into every target's error.
    auto backend_handle = std::make_shared<test::FakeGpuBackend>();
    // The ids "a" and "b" are never compared, because loading the library fails first.
    auto results = cuda_pcie_bandwidth_probe(std::vector<PcieProbeTarget>{{3, "a"}, {5, "b"}}, backend_handle,
                                             "/nonexistent/corvane/libcuda.so.1");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].gpu_index, 5u);
    EXPECT_EQ(results[0].error, results[1].error);
    EXPECT_TRUE(results[1].error->starts_with("CUDA driver library (libcuda.so.1) not available"));
}

// Garbage from the driver: a negative count, bus ids filling the buffer
// without a NUL (only 32 bytes are read) or not UTF-8.
TEST_F(BandwidthProbeTest, DriverGarbageNeverCrashes) {
    // A negative count is taken as no devices: the run succeeds and the target goes unmatched,
    // although the scenario lists its bus id.
    fake.load(R"({"device_count":-4,"devices":[{"bus_id":"0000:01:00.0"}]})");
    auto none = run({{0, "0000:01:00.0"}});
    ASSERT_TRUE(none);
    EXPECT_EQ((*none)[0].error, "no CUDA device matches PCI 0000:01:00.0");

    const std::string forty(80, '6');  // 40 bytes of 'f'
    fake.load(R"({"devices":[{"free":1073741824,"bus_id_hex":")" + forty + R"("},{"bus_id_hex":"ff3a3031"}],
                  "copy_gbps":{"h2d":20.0,"d2h":20.0}})");
    // The first target equals the 32 bytes that are read and matches. The third equals all 40
    // bytes the driver holds and must not match.
    auto samples = run({{0, std::string(32, 'f')}, {1, "\xff:01"}, {2, std::string(40, 'f')}});
    ASSERT_TRUE(samples) << samples.error();
    EXPECT_EQ((*samples)[0].h2d_gbps, 20.0);
    // The second device reports these very bytes, yet an id that is not UTF-8 never matches.
    EXPECT_EQ((*samples)[1].error, "no CUDA device matches PCI \xff:01");
    EXPECT_TRUE((*samples)[2].error);

    fake.load("{}");
    auto empty = run({});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // Loading a scenario restarts the counters, so the 1 belongs to the last run alone: the driver
    // is initialised and asked for its devices even when there are no targets.
    EXPECT_EQ(fake.calls("cuInit"), 1);
    EXPECT_EQ(fake.calls("cuDeviceGetCount"), 1);
}

}  // namespace
}  // namespace corvane::gpu
