/*
 * Checks what is recorded about the machine around a benchmark run: PCIe bandwidth and link, power
 * telemetry, physical cores and AER error counters. The plain helpers are tested with tables of
 * cases, while the fixture tests run build_environment against a scripted GPU backend, a probe
 * that records its targets and a temporary directory in place of /proc. Counter totals from before
 * and after a run then go through apply_environment_to_result, which yields the warnings and the
 * rewritten metrics. A value that could not be had is expected as std::nullopt, kept apart from a
 * measured zero.
 */
#include "modules/bench/environment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/fake_gpu_backend.h"
#include "fixtures/runtime.h"
#include "fixtures/temp_dir.h"
#include "json/parse.h"
#include "json/write.h"

namespace corvane::bench {
namespace {

namespace bj = boost::json;
namespace stdfs = std::filesystem;
using test::FakeGpuBackend;

// Throws on malformed text, so a typo in a test's JSON ends that test with an error instead of
// passing for input the tested code turned down.
bj::value env_js(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) throw std::runtime_error("bad test JSON");
    return std::move(*parsed);
}

// std::ofstream creates a file but not its folders, so the parents come first; the sysfs test
// needs this for its per-device directories. The temporary stream closes at the end of its
// statement, so the content is on disk before the function returns.
void env_write(const stdfs::path& path, std::string_view content) {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Either rate may be absent on its own. Without the last two arguments the sample has rates but
// neither link nor error.
gpu::PcieProbeResult sample(std::uint32_t gpu, std::optional<double> h2d, std::optional<double> d2h,
                            std::optional<gpu::PcieLinkUnderLoad> link = std::nullopt,
                            std::optional<std::string> error = std::nullopt) {
    return gpu::PcieProbeResult{gpu, h2d, d2h, link, std::move(error)};
}

// Fills just the fields these tests depend on: the index to match requested ids, the bus id handed
// on to the probe, and the memory in use, in MiB, for the busy check.
gpu::GpuDetail detail(std::uint32_t index, std::string bus_id, std::uint64_t vram_used_mib) {
    gpu::GpuDetail d;
    d.index = index;
    d.pci_bus_id = std::move(bus_id);
    d.vram_used = vram_used_mib;
    return d;
}

// Records what it was asked to measure and answers canned samples.
struct FakeProbe {
    // Returned whole on each call, whatever targets were asked for, so a test has to list samples
    // that fit its request.
    std::vector<gpu::PcieProbeResult> answer;
    bool throws = false;
    // Guards asked, since the probe's call and runs() need not happen on the same thread.
    std::mutex lock;
    // One entry per call in call order, so its size is the number of probe runs.
    std::vector<std::vector<gpu::PcieProbeTarget>> asked;

    // The returned function holds a plain pointer to this object, which must outlive it. Both
    // answer and throws are read at call time, so a test can change them after handing the
    // function out.
    gpu::PcieBandwidthProbe function() {
        return [this](std::span<const gpu::PcieProbeTarget> targets, std::shared_ptr<const gpu::GpuBackend>) {
            {
                std::lock_guard guard(lock);
                // Copies the targets, because the span only borrows them for the length of the
                // call. This happens before the throw below, so a failing probe still counts as a
                // run.
                asked.emplace_back(targets.begin(), targets.end());
            }
            if (throws) throw std::runtime_error("driver fell over");
            return answer;
        };
    }
    std::size_t runs() {
        std::lock_guard guard(lock);
        return asked.size();
    }
};

TEST(BenchEnvironment, ProbeSwitchIsOffOnlyForExactlyZero) {
    // The text is compared whole: it is not trimmed (" 0"), not parsed as a number ("00") and not
    // read as a boolean ("false"). An unset or empty variable leaves the probe on.
    const std::pair<std::optional<std::string_view>, bool> cases[] = {
        {std::nullopt, true}, {"", true}, {"0", false}, {"false", true}, {"00", true}, {" 0", true}, {"1", true},
    };
    for (const auto& [value, enabled] : cases)
        EXPECT_EQ(pcie_probe_enabled(value), enabled) << value.value_or("<unset>");
}

// Each result is a minimum of its own over the samples without an error. The rates 24.1, 25.0,
// 13.0 and 12.3 give 12.3, whichever direction that was. Links of generation 3 width 16 and
// generation 4 width 8 give 3 and 8, a pair that neither GPU had.
TEST(BenchEnvironment, SamplesAggregateToTheSlowestRateAndTheNarrowestLink) {
    struct Case {
        const char* name;
        std::vector<gpu::PcieProbeResult> samples;
        std::optional<double> bandwidth;
        std::optional<std::uint32_t> gen;
        std::optional<std::uint32_t> width;
    };
    // Comparisons with NaN are false, so a plain minimum could keep or drop it depending on
    // argument order. The case below expects it to be skipped, leaving 11.0.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"two GPUs: the smaller rate of the slower one",
         {sample(0, 24.1, 25.0, gpu::PcieLinkUnderLoad{4, 16}), sample(1, 13.0, 12.3, gpu::PcieLinkUnderLoad{3, 8})},
         12.3,
         3,
         8},
        {"a sample with an error contributes nothing",
         {sample(0, 24.1, 25.0, gpu::PcieLinkUnderLoad{4, 16}),
          sample(1, 1.0, 1.0, gpu::PcieLinkUnderLoad{1, 1}, "cuMemcpy failed")},
         24.1,
         4,
         16},
        {"a single rate stands for its sample",
         {sample(0, std::nullopt, 7.5), sample(1, 9.0, std::nullopt)},
         7.5,
         std::nullopt,
         std::nullopt},
        {"generation and width are minimised apart",
         {sample(0, std::nullopt, std::nullopt, gpu::PcieLinkUnderLoad{3, 16}),
          sample(1, std::nullopt, std::nullopt, gpu::PcieLinkUnderLoad{4, 8})},
         std::nullopt,
         3,
         8},
        {"a rate that is not a number is no rate",
         {sample(0, nan, 11.0), sample(1, nan, nan)},
         11.0,
         std::nullopt,
         std::nullopt},
        {"nothing measured",
         {sample(0, std::nullopt, std::nullopt, std::nullopt, "no driver")},
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"no samples", {}, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        BenchEnvironment environment;
        // Values of an earlier aggregation never survive one that measured nothing.
        environment.pcie_bandwidth_gbps = 99.0;
        environment.pcie_min_gen = 9;
        aggregate_probe_samples(c.samples, environment);
        EXPECT_EQ(environment.pcie_bandwidth_gbps, c.bandwidth) << c.name;
        EXPECT_EQ(environment.pcie_min_gen, c.gen) << c.name;
        EXPECT_EQ(environment.pcie_min_width, c.width) << c.name;
    }
}

TEST(BenchEnvironment, TelemetryCopiesEveryPowerField) {
    // Both structs hold the same values in a different order: 1410 moves from second to fourth
    // place, 5001 from third to sixth. The numbers all differ, so two swapped fields fail the
    // comparison.
    const gpu::GpuPowerInfo power{"550.54", 1410, 5001, 300.5, 450.0, 1980, true};
    const GpuTelemetrySnapshot expected{"550.54", 300.5, 450.0, 1410, 1980, 5001, true};
    EXPECT_EQ(telemetry_snapshot(power), expected);
}

// gtest builds a new fixture for each test, so nothing carries over between tests. Within one test
// the probe's record keeps growing, which is why the checks below count runs relative to earlier
// ones.
class BuildEnvironmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The memory figures sit around the busy limit of 1024 MiB: 300 is well below, 1024 is
        // exactly on it and still idle, 1025 is the first busy value.
        gpu->script_details(std::vector<gpu::GpuDetail>{detail(0, "00000000:65:00.0", 300),
                                                        detail(1, "00000000:b3:00.0", 1024),
                                                        detail(2, "00000000:17:00.0", 1025)});
        // Only index 1 gets power data, so a request that starts with GPU 0 has no telemetry to
        // find.
        gpu->script_power_info(1, gpu::GpuPowerInfo{"550.54", 1410, std::nullopt, 300.0, 450.0, 1980, false});
        // Only GPU 1 reports a link, so the aggregated link is its 4 and 16, while the lowest
        // rate, 12.3, comes from GPU 0.
        probe.answer = {sample(1, 24.1, 25.0, gpu::PcieLinkUnderLoad{4, 16}), sample(0, 13.0, 12.3)};
        // Two sockets of 8 cores with 2 threads each: 32 logical CPUs.
        std::string cpuinfo;
        // Core ids 0 to 7 repeat in both sockets and both threads. The 32 blocks hold 16 distinct
        // pairs of physical id and core id; counting core ids alone would give 8.
        for (int socket = 0; socket < 2; ++socket)
            for (int thread = 0; thread < 2; ++thread)
                for (int core = 0; core < 8; ++core)
                    cpuinfo += "processor\t: x\nmodel name\t: Test CPU\nphysical id\t: " + std::to_string(socket) +
                               "\ncore id\t\t: " + std::to_string(core) + "\n\n";
        env_write(proc.path() / "cpuinfo", cpuinfo);
    }

    // The default is an outer optional that holds an empty inner one: a switch that is given, and
    // given as unset. Passing std::nullopt would empty the outer optional instead, which is a
    // different state.
    EnvironmentSeams seams(std::optional<std::optional<std::string>> probe_switch = std::optional<std::string>()) {
        EnvironmentSeams s;
        s.probe = probe.function();
        s.probe_switch = std::move(probe_switch);
        s.proc_root = proc.path();
        // Twice the 16 cores described in the cpuinfo file, so a wrong fallback to the logical
        // count would show up as 32.
        s.logical_cpus = 32;
        return s;
    }

    // Runs the asynchronous call to its end, so the tests can look at a plain value and read the
    // probe's record afterwards.
    SessionEnvironment build(std::vector<std::int64_t> ids, EnvironmentSeams s) {
        return test::run(build_environment(std::move(ids), gpu, std::move(s)));
    }

    std::shared_ptr<FakeGpuBackend> gpu = std::make_shared<FakeGpuBackend>();
    FakeProbe probe;
    test::TempDir proc;
};

TEST_F(BuildEnvironmentTest, TakesTheFirstGpusTelemetryAndProbesTheRequestedGpusInRequestOrder) {
    // Telemetry belongs to the first id, here GPU 1. The unknown id 7 is dropped from the targets
    // without cancelling the probe for the other two.
    const auto built = build({1, 0, 7}, seams());
    ASSERT_TRUE(built.telemetry);
    EXPECT_EQ(built.telemetry->driver_version, "550.54");
    EXPECT_EQ(built.environment.locked_clock_mhz, 1410u);
    // Asserted rather than expected, because the lines below index into the recorded calls.
    ASSERT_EQ(probe.runs(), 1u);
    // GPU 7 is not in the inventory; 1024 MiB in use is not yet busy.
    ASSERT_EQ(probe.asked[0].size(), 2u);
    // Targets follow the request, 1 then 0, and not the inventory, which lists 0 first.
    EXPECT_EQ(probe.asked[0][0].gpu_index, 1u);
    EXPECT_EQ(probe.asked[0][0].pci_bus_id, "00000000:b3:00.0");
    EXPECT_EQ(probe.asked[0][1].gpu_index, 0u);
    EXPECT_EQ(built.environment.pcie_bandwidth_gbps, 12.3);
    EXPECT_EQ(built.environment.pcie_min_gen, 4u);
    EXPECT_EQ(built.environment.pcie_min_width, 16u);
    EXPECT_EQ(built.environment.cpu_physical_cores, 16u);
    EXPECT_EQ(gpu->calls_off_pool(), 0u) << "a driver call ran on an async thread";
}

TEST_F(BuildEnvironmentTest, SkipsTheProbeWhenSwitchedOffBusyOrWithoutTargets) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> ids;
        std::optional<std::optional<std::string>> probe_switch;
        bool probed;
    };
    // A single busy GPU cancels the whole probe: with ids 0 and 2, the idle GPU 0 is not measured
    // either. Ids that match no device leave no targets, and then the probe is not called at all.
    const Case cases[] = {
        {"switch unset", {0}, std::optional<std::string>(), true},
        {"switch empty", {0}, std::optional<std::string>(""), true},
        {"switch false", {0}, std::optional<std::string>("false"), true},
        {"switch 0", {0}, std::optional<std::string>("0"), false},
        {"one requested GPU holds more than 1024 MiB", {0, 2}, std::optional<std::string>(), false},
        {"no requested GPU is in the inventory", {5, -1}, std::optional<std::string>(), false},
        {"no GPU requested", {}, std::optional<std::string>(), false},
    };
    for (const auto& c : cases) {
        // The probe's record spans all cases, so each case is judged by the difference. With two
        // earlier runs, a skipped case leaves the count at 2.
        const auto before = probe.runs();
        const auto built = build(c.ids, seams(c.probe_switch));
        EXPECT_EQ(probe.runs() - before, c.probed ? 1u : 0u) << c.name;
        EXPECT_EQ(built.environment.pcie_bandwidth_gbps.has_value(), c.probed) << c.name;
        // The core count does not depend on the probe, so it is present in the skipped cases too.
        EXPECT_EQ(built.environment.cpu_physical_cores, 16u) << c.name;
    }
}

TEST_F(BuildEnvironmentTest, EveryFailureDegradesToAbsent) {
    // A first index the backend cannot name, or one without a device.
    for (const std::vector<std::int64_t>& ids : {std::vector<std::int64_t>{-1, 1}, {0, 1}, {}}) {
        // The switch is off here, so these builds add no probe runs and the count below starts
        // from zero.
        const auto built = build(ids, seams(std::optional<std::string>("0")));
        EXPECT_FALSE(built.telemetry) << ids.size();
        EXPECT_FALSE(built.environment.locked_clock_mhz);
    }

    probe.throws = true;
    auto probe_failed = build({1}, seams());
    // The call was recorded before it threw, so it counts as one run although it gave no samples.
    EXPECT_EQ(probe.runs(), 1u);
    EXPECT_FALSE(probe_failed.environment.pcie_bandwidth_gbps);
    EXPECT_TRUE(probe_failed.telemetry) << "the probe's failure is its own";

    // Without device details there are no targets. The run count staying at 1 shows that the probe
    // was not reached, rather than called and failed again.
    gpu->script_details(std::unexpected(std::string("NVML: not initialised")));
    EXPECT_FALSE(build({1}, seams()).environment.pcie_min_gen);
    EXPECT_EQ(probe.runs(), 1u);

    // A null backend costs only the GPU values; the cores come from the cpuinfo file and are still
    // reported.
    const auto no_backend = test::run(build_environment({0}, nullptr, seams()));
    EXPECT_FALSE(no_backend.telemetry);
    EXPECT_EQ(no_backend.environment.cpu_physical_cores, 16u);
}

TEST_F(BuildEnvironmentTest, CoresFallBackToTheLogicalCount) {
    struct Case {
        const char* name;
        std::optional<std::string> cpuinfo;  // none: no file
        std::uint32_t cores;
    };
    // Without physical id lines the cores cannot be assigned to sockets, so the logical count of 6
    // stands in, even though a core id is present. The last case has two distinct pairs and gives
    // 2.
    const Case cases[] = {
        {"no physical id lines (some ARM hosts)", "processor\t: 0\nBogoMIPS\t: 50.00\ncore id\t: 0\n", 6},
        {"unreadable cpuinfo", std::nullopt, 6},
        {"one socket of two cores", "physical id\t: 0\ncore id\t: 0\n\nphysical id\t: 0\ncore id\t: 1\n", 2},
    };
    for (const auto& c : cases) {
        // SetUp has written the file with 16 cores, so it must go for the missing-file case to be
        // real. Removing a file that is already gone is no error, as happens in the case after
        // that one.
        stdfs::remove(proc.path() / "cpuinfo");
        if (c.cpuinfo) env_write(proc.path() / "cpuinfo", *c.cpuinfo);
        auto s = seams(std::optional<std::string>("0"));
        // Differs from both the 16 cores of SetUp and the 2 of the last case, so a result of 6 can
        // only be the fallback.
        s.logical_cpus = 6;
        EXPECT_EQ(build({0}, std::move(s)).environment.cpu_physical_cores, c.cores) << c.name;
    }
}

TEST(BenchAerTotals, SumsTheExistingRecordsOfTheRequestedGpus) {
    // GPUs 0 and 1 are ordinary records with some counters unavailable. GPU 2 carries a total but
    // does not exist, GPU 3 has no counters, and GPU 4 has a 32-bit maximum beside a text and a
    // negative total. The last entry is not an object and has to be passed over.
    const auto snapshot = env_js(R"({"available":true,"gpus":[
        {"bdf":"0000:65:00.0","exists":true,"correctable":{"available":true,"total":2},
         "nonfatal":{"available":true,"total":1},"fatal":{"available":false},"index":0},
        {"bdf":"0000:66:00.0","exists":true,"correctable":{"available":true,"total":5},
         "nonfatal":{"available":false},"fatal":{"available":false},"index":1},
        {"bdf":"0000:67:00.0","exists":false,"correctable":{"available":true,"total":100},"index":2},
        {"index":3,"available":false},
        {"bdf":"0000:68:00.0","exists":true,"correctable":{"available":true,"total":4294967295},
         "nonfatal":{"available":true,"total":"7"},"fatal":{"total":-1},"index":4},
        {"bdf":"0000:69:00.0","exists":true,"correctable":{"available":true,"total":1},"index":5},
        "not a record"]})");
    struct Case {
        const char* name;
        std::vector<std::int64_t> ids;
        std::optional<AerTotals> totals;
    };
    // An empty id list means every GPU. Its correctable sum 2 + 5 + 4294967295 + 1 stops at
    // 4294967295 instead of wrapping, nonfatal is the 1 of GPU 0, and fatal stays absent because
    // no record has a usable one. For ids 1 and 0 the sum is 5 + 2 = 7.
    const Case cases[] = {
        {"every GPU that exists when none is named", {}, AerTotals{4294967295u, 1, std::nullopt}},
        {"only the named GPUs", {1, 0}, AerTotals{7, 1, std::nullopt}},
        {"a GPU that does not exist adds nothing", {2}, std::nullopt},
        {"a GPU without any counter is no snapshot", {3}, std::nullopt},
        {"the sum saturates, texts and negatives are not counts",
         {4, 5},
         AerTotals{4294967295u, std::nullopt, std::nullopt}},
        {"a named GPU the snapshot lacks", {9}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(aer_totals_from_snapshot(snapshot, c.ids), c.totals) << c.name;
    // A snapshot of the wrong shape gives no totals rather than an exception: the list is missing,
    // is an object, or the root itself is no object.
    for (const char* bad : {R"({"available":true})", R"({"gpus":{}})", "[]", "null"})
        EXPECT_FALSE(aer_totals_from_snapshot(env_js(bad), {})) << bad;
}

TEST(BenchAerTotals, ReadsTheKernelsCountersThroughTheInventory) {
    test::TempDir sysfs;
    // The total is the 3 on the TOTAL line; adding up every line would give 6.
    env_write(sysfs.path() / "0000:65:00.0/aer_dev_correctable", "RxErr 2\nBadTLP 1\nTOTAL_ERR_COR 3\n");
    env_write(sysfs.path() / "0000:65:00.0/aer_dev_fatal", "TOTAL_ERR_FATAL 0\n");
    env_write(sysfs.path() / "0000:b3:00.0/aer_dev_correctable", "TOTAL_ERR_COR 4\n");
    FakeGpuBackend gpu;
    gpu::GpuInventoryEntry first;
    first.index = 0;
    first.pci_bus_id = "00000000:65:00.0";
    gpu::GpuInventoryEntry second;
    second.index = 1;
    // The inventory uses an eight-digit domain and here upper-case hex, while the sysfs directory
    // is 0000:b3:00.0. The counters are found only if the id is brought into that form.
    second.pci_bus_id = "00000000:B3:00.0";
    gpu.script_inventory(std::vector<gpu::GpuInventoryEntry>{first, second});
    const std::vector<std::int64_t> all;
    // Correctable is 3 + 4 = 7. No device has a nonfatal file, so that total is absent, while the
    // one fatal file makes its total a real 0.
    EXPECT_EQ(aer_totals_for_gpus(gpu, all, sysfs.path()), (AerTotals{7, std::nullopt, 0}));
    const std::vector<std::int64_t> first_only{0};
    EXPECT_EQ(aer_totals_for_gpus(gpu, first_only, sysfs.path()), (AerTotals{3, std::nullopt, 0}));
}

TEST(BenchEnvironmentResult, NewPcieErrorsBecomeAWarningAndAQualityRecord) {
    struct Case {
        const char* name;
        const char* metrics;
        // No value means that no snapshot was taken, which is different from a snapshot whose
        // counters are all zero.
        std::optional<AerTotals> before;
        std::optional<AerTotals> after;
        std::vector<std::string> warnings;
        const char* out;
    };
    const AerTotals clean{0, 0, 0};
    // New errors are the rises of each counter, summed: from zeros to 3, 0 and 1 makes 4. A
    // counter that fell, 9 to 2, adds 0. The quality record keeps the later totals, not the rises.
    // If no counter is in both snapshots, pcie_new_errors is left out instead of written as 0.
    // Entries of env_warnings that are not strings are dropped.
    const Case cases[] = {
        {"new correctable errors",
         R"({"ttft":1})",
         clean,
         AerTotals{3, 0, 1},
         {"pcie_errors"},
         R"({"ttft":1,"env_warnings":["pcie_errors"],"env_quality":{"pcie_errors":{"correctable":3,"nonfatal":0,"fatal":1},"pcie_new_errors":4}})"},
        {"counters lower after the run were reset, not wrapped",
         R"({})",
         AerTotals{9, 5, 0},
         AerTotals{2, 5, 0},
         {},
         R"({"env_warnings":[],"env_quality":{"pcie_errors":{"correctable":2,"nonfatal":5,"fatal":0},"pcie_new_errors":0}})"},
        {"the warning is listed once, the harness's own warnings are kept in order",
         R"({"env_warnings":["thermal",7,"pcie_errors",null]})",
         clean,
         AerTotals{1, 0, 0},
         {"thermal", "pcie_errors"},
         R"({"env_warnings":["thermal","pcie_errors"],"env_quality":{"pcie_errors":{"correctable":1,"nonfatal":0,"fatal":0},"pcie_new_errors":1}})"},
        {"only counters present in both snapshots count",
         R"({})",
         AerTotals{1, std::nullopt, std::nullopt},
         AerTotals{std::nullopt, 4, std::nullopt},
         {},
         R"({"env_warnings":[],"env_quality":{"pcie_errors":{"nonfatal":4}}})"},
        {"no after snapshot: warnings only",
         R"({"env_warnings":"not a list","x":null})",
         clean,
         std::nullopt,
         {},
         R"({"env_warnings":[],"x":null})"},
        {"no snapshots at all", R"({})", std::nullopt, std::nullopt, {}, R"({"env_warnings":[]})"},
        {"an env_quality of the harness's that is no object stays",
         R"({"env_quality":"ok"})",
         clean,
         AerTotals{2, 0, 0},
         {"pcie_errors"},
         R"({"env_quality":"ok","env_warnings":["pcie_errors"]})"},
        {"a present env_quality object is filled in place",
         R"({"env_quality":{"gpu_clock":"locked"},"z":1})",
         clean,
         clean,
         {},
         R"({"env_quality":{"gpu_clock":"locked","pcie_errors":{"correctable":0,"nonfatal":0,"fatal":0},"pcie_new_errors":0},"z":1,"env_warnings":[]})"},
        {"metrics that are no object are left as they are",
         "[1,2]",
         clean,
         AerTotals{2, 0, 0},
         {"pcie_errors"},
         "[1,2]"},
        {"the new-error count saturates",
         R"({})",
         clean,
         AerTotals{4294967295u, 4294967295u, 0},
         {"pcie_errors"},
         R"({"env_warnings":["pcie_errors"],"env_quality":{"pcie_errors":{"correctable":4294967295,"nonfatal":4294967295,"fatal":0},"pcie_new_errors":4294967295}})"},
    };
    for (const auto& c : cases) {
        const auto applied = apply_environment_to_result(env_js(c.metrics), c.before, c.after);
        // The warnings are returned beside the metrics, so new errors are still reported when the
        // metrics are no object and cannot hold them.
        EXPECT_EQ(applied.warnings, c.warnings) << c.name;
        // Comparing the serialized text pins the key order too: present keys keep their place and
        // new ones go to the end.
        EXPECT_EQ(json::to_compact(applied.metrics), c.out) << c.name;
    }
}

}  // namespace
}  // namespace corvane::bench
