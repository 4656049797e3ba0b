/*
 * Drives the PCIe command module through its commands with a scripted GPU backend, a temporary
 * directory in place of sysfs and, for bandwidth, a probe supplied by the test. The AER path turns
 * driver bus IDs into directory names, reads the counter files and builds one JSON reply; the
 * bandwidth path turns GPU details and the request's gpuIds into probe targets and wraps what the
 * probe returns. Replies are compared as compact JSON text, so field order and omitted fields
 * count. Script the backend before sending a command, as the reply is built from what it returns
 * then.
 */
#include "modules/pcie/pcie_module.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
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
#include "rt/blocking.h"

namespace corvane::pcie {
namespace {

namespace bj = boost::json;
namespace stdfs = std::filesystem;
using test::FakeGpuBackend;

bj::value js(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) throw std::runtime_error("bad test JSON");
    return std::move(*parsed);
}

// Expected replies name the probe image as @IMAGE@: its parenthesis would end
// a raw string.
std::string reply(std::string_view text) {
    std::string out(text);
    for (auto at = out.find("@IMAGE@"); at != std::string::npos; at = out.find("@IMAGE@"))
        out.replace(at, 7, "\"image\":\"in-process (libcuda)\"");
    return out;
}

// Binary mode and a string_view keep NUL bytes and line endings as given. The temporary stream
// closes at the end of the statement, so the content is written out before the next read.
void write_file(const stdfs::path& path, std::string_view content) { std::ofstream(path, std::ios::binary) << content; }

TEST(PcieBusId, DriverBusIdToSysfsName) {
    struct Case {
        std::optional<std::string_view> in;
        std::optional<std::string_view> out;
    };
    // An ID needs at least two colons and only hex digits, colons and dots; surrounding space is
    // trimmed and letters are lowercased. An eight-digit domain is cut to its last four, 0000ABCD
    // to abcd, while a shorter one stays. The shape is not checked further, so "::" passes. In the
    // last row the 16 visible characters are followed by a NUL, and the explicit length 17 keeps
    // it in the view.
    const Case cases[] = {
        {"00000000:65:00.0", "0000:65:00.0"},
        {"00000000:3B:00.0", "0000:3b:00.0"},
        {"  0000ABCD:3B:1F.7\n", "abcd:3b:1f.7"},
        {"0000:65:00.0", "0000:65:00.0"},
        {"0:65:00.0", "0:65:00.0"},
        {"00000000:65:00.0:00", "0000:65:00.0:00"},
        {"::", "::"},
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"00000000:65", std::nullopt},
        {"65.00.0", std::nullopt},
        {"00000000:65:00.0/../../x", std::nullopt},
        {"00000000:6g:00.0", std::nullopt},
        {"00000000:65:00 0", std::nullopt},
        {std::string_view("00000000:65:00.0\0", 17), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.value_or("<none>"));
        EXPECT_EQ(pcie_bus_id_to_sysfs_bdf(c.in), c.out);
    }
}

TEST(PcieAerCounters, KernelTotalLineIsTheTotalOtherwiseTheCountedLinesAreSummed) {
    struct Case {
        const char* name;
        std::string_view content;
        std::string_view json;
    };
    // Zero counters are left out of details. Without a TOTAL_ line the total is the sum over
    // counted lines, so for the repeated name it is 1 + 2 + 5 + 0 = 8 although details shows just
    // the last nonzero RxErr, 5. The sum stops at 2^64 - 1 instead of wrapping, and a single
    // number above that makes its line not count. Bytes that are not UTF-8 become U+FFFD, one per
    // byte in the case here.
    const Case cases[] = {
        {"kernel summary line", "RxErr 2\nBadTLP 0\nTOTAL_ERR_COR 2\n",
         R"({"available":true,"total":2,"details":{"RxErr":2,"TOTAL_ERR_COR":2}})"},
        {"no summary line", "RxErr 2\nBadTLP 0\nBadDLLP 3\n",
         R"({"available":true,"total":5,"details":{"RxErr":2,"BadDLLP":3}})"},
        {"summary line first", "TOTAL_ERR_FATAL 1\nUndefined 1\n",
         R"({"available":true,"total":1,"details":{"TOTAL_ERR_FATAL":1,"Undefined":1}})"},
        {"all zero", "RxErr 0\nTOTAL_ERR_COR 0\n", R"({"available":true,"total":0,"details":{}})"},
        {"empty file", "", R"({"available":true,"total":0,"details":{}})"},
        {"extra tokens, tabs and CRLF", "RxErr\t4 extra words\r\n  BadTLP   1\r\n",
         R"({"available":true,"total":5,"details":{"RxErr":4,"BadTLP":1}})"},
        {"lines that do not count",
         "RxErr\nRxErr -1\nRxErr +1\nRxErr 0x10\nRxErr 1.5\n7\n\n   \nBadTLP 99999999999999999999\n",
         R"({"available":true,"total":0,"details":{}})"},
        {"repeated name keeps its last value", "RxErr 1\nBadTLP 2\nRxErr 5\nRxErr 0\n",
         R"({"available":true,"total":8,"details":{"RxErr":5,"BadTLP":2}})"},
        {"saturating sum", "A 18446744073709551615\nB 1\n",
         R"({"available":true,"total":18446744073709551615,"details":{"A":18446744073709551615,"B":1}})"},
        {"name not UTF-8", "Rx\xff\xfe 3\n",
         R"({"available":true,"total":3,"details":{"Rx)"
         "\xEF\xBF\xBD\xEF\xBF\xBD"
         R"(":3}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json::to_compact(aer_counters_json(parse_aer_counters(c.content))), c.json);
    }
    EXPECT_EQ(json::to_compact(aer_counters_json(std::nullopt)), R"({"available":false})");
}

gpu::GpuInventoryEntry entry(std::uint32_t index, std::optional<std::string> bus_id) {
    gpu::GpuInventoryEntry e;
    e.index = index;
    e.pci_bus_id = std::move(bus_id);
    return e;
}

class PcieTest : public testing::Test {
protected:
    // The context holds the same fake the tests script through gpu, so a script set later in a
    // test is what the module sees.
    PcieTest() { context->gpu = gpu; }

    std::shared_ptr<const CommandModule> module_with(gpu::PcieBandwidthProbe probe) {
        return make_pcie_module(root.path(), std::move(probe));
    }

    std::string answer(const CommandModule& module, std::string_view command, std::string_view payload) {
        auto result = test::run(module.handle(std::string(command), js(payload), context));
        return result ? json::to_compact(*result) : "error: " + result.error().text();
    }

    test::TempDir root;
    // The member has the name of the gpu namespace; a name before :: is not looked up among data
    // members, so gpu::GpuDetail still works inside the tests.
    std::shared_ptr<FakeGpuBackend> gpu = std::make_shared<FakeGpuBackend>();
    std::shared_ptr<ModuleContext> context = std::make_shared<ModuleContext>();
};

TEST_F(PcieTest, AerSnapshotTellsEachGpusOwnProblemAndNeverFailsAsAWhole) {
    const auto device = root.path() / "0000:65:00.0";
    stdfs::create_directory(device);
    write_file(device / "aer_dev_correctable", "RxErr 2\nBadTLP 0\nTOTAL_ERR_COR 2\n");
    write_file(device / "aer_dev_nonfatal", "Undefined 0\nDLP 1\n");
    write_file(device / "aer_dev_fatal", "TOTAL_ERR_FATAL 0\n");
    stdfs::create_directory(root.path() / "0000:66:00.0");  // a kernel without AER statistics
    const auto hostile = root.path() / "0000:67:00.0";
    stdfs::create_directory(hostile);
    // The size minus 1 used below drops the literal's final NUL but keeps the two at the front.
    // They become part of the counter name, so the first line counts 1; in the second, garbage is
    // no number and the line is skipped.
    constexpr char kGarbage[] = "\0\0RxErr 1\n\xff\xff garbage\n";
    write_file(hostile / "aer_dev_correctable", std::string_view(kGarbage, sizeof kGarbage - 1));
    ASSERT_EQ(::mkfifo((hostile / "aer_dev_nonfatal").c_str(), 0600), 0);  // would block a plain open
    // A directory where a file belongs must come out as unavailable, like the FIFO, without
    // spoiling the correctable counters beside it.
    stdfs::create_directory(hostile / "aer_dev_fatal");
    stdfs::create_symlink(device, root.path() / "0000:68:00.0");  // sysfs entries are links

    // Indexes 4 and 5 have no bus ID that converts, so they get only an index and available false.
    // Index 3 converts but fails a later address check, and index 2 has no directory: both stay
    // available with exists false. Index 7 reaches the directory of index 0 through the link and
    // repeats its counters.
    gpu->script_inventory(std::vector<gpu::GpuInventoryEntry>{
        entry(0, "00000000:65:00.0"), entry(1, "00000000:66:00.0"), entry(2, "00000000:99:00.0"),
        entry(3, "00000000:65:00.0:000000"), entry(4, std::nullopt), entry(5, "00000000:65:00.0/../x"),
        entry(6, "00000000:67:00.0"), entry(7, "00000000:68:00.0")});
    auto module = make_pcie_module(root.path());
    const std::string counters =
        R"("correctable":{"available":true,"total":2,"details":{"RxErr":2,"TOTAL_ERR_COR":2}},)"
        R"("nonfatal":{"available":true,"total":1,"details":{"DLP":1}},)"
        R"("fatal":{"available":true,"total":0,"details":{}})";
    const std::string none = R"({"available":false})";
    EXPECT_EQ(
        answer(*module, kCmdPcieAer, "null"),
        R"({"available":true,"gpus":[)"
        R"({"bdf":"0000:65:00.0","exists":true,)" +
            counters +
            R"(,"index":0,"available":true},)"
            R"({"bdf":"0000:66:00.0","exists":true,"correctable":)" +
            none + R"(,"nonfatal":)" + none + R"(,"fatal":)" + none +
            R"(,"index":1,"available":true},)"
            R"({"bdf":"0000:99:00.0","exists":false,"index":2,"available":true},)"
            R"({"bdf":"0000:65:00.0:000000","exists":false,"error":"invalid PCI address","index":3,"available":true},)"
            R"({"index":4,"available":false},)"
            R"({"index":5,"available":false},)"
            R"({"bdf":"0000:67:00.0","exists":true,"correctable":{"available":true,"total":1,"details":{"\u0000\u0000RxErr":1}},)"
            R"("nonfatal":)" +
            none + R"(,"fatal":)" + none +
            R"(,"index":6,"available":true},)"
            R"({"bdf":"0000:68:00.0","exists":true,)" +
            counters + R"(,"index":7,"available":true}]})");

    gpu->script_inventory(std::unexpected(std::string("NVML init failed: no driver")));
    EXPECT_EQ(answer(*module, kCmdPcieAer, "{}"), R"({"available":true,"gpus":[]})");
    EXPECT_EQ(answer(*module, "cmd:gpu_details", "{}"), "error: pcie owns no command cmd:gpu_details");
}

TEST_F(PcieTest, CapabilityIsAvailableEvenWithoutTheDriver) {
    gpu->script_count(std::unexpected(std::string("NVML init failed: no driver")));
    const auto capability = make_pcie_module()->capability(*context);
    EXPECT_EQ(capability.name, "pcie");
    EXPECT_TRUE(capability.available);
    EXPECT_EQ(capability.detail, "aer read; bandwidth in-process (libcuda)");
}

// Memory is in MiB. The index is appended to one fixed zero, so the bus ID is well formed just for
// indexes 0 to 9.
gpu::GpuDetail detail(std::uint32_t index, std::uint64_t used_mib) {
    gpu::GpuDetail d;
    d.index = index;
    d.pci_bus_id = "00000000:0" + std::to_string(index) + ":00.0";
    d.vram_used = used_mib;
    return d;
}

constexpr const char* kMissingDriver = "/nonexistent/corvane/libcuda.so.1";

// A probe that measures every target and remembers what it was asked.
struct CannedProbe {
    // Shared because the module is given a copy of the probe: what the copy records is visible
    // through the test's own object, and the const call operator can still append.
    std::shared_ptr<std::vector<std::vector<gpu::PcieProbeTarget>>> asked =
        std::make_shared<std::vector<std::vector<gpu::PcieProbeTarget>>>();
    std::vector<gpu::PcieProbeResult> operator()(std::span<const gpu::PcieProbeTarget> targets,
                                                 std::shared_ptr<const gpu::GpuBackend>) const {
        asked->emplace_back(targets.begin(), targets.end());
        std::vector<gpu::PcieProbeResult> out;
        for (const auto& t : targets) out.push_back({t.gpu_index, 25.5, 26.0, gpu::PcieLinkUnderLoad{4, 16}, {}});
        return out;
    }
};

TEST_F(PcieTest, BandwidthMarksOnlyTheBusyGpuUnderLoad) {
    // The load limit is more than 1024 MiB: GPU 0 with 20480 is over it, GPU 2 with exactly 1024
    // is not. One loaded GPU among those measured makes isolated false.
    gpu->script_details(std::vector<gpu::GpuDetail>{detail(0, 20 * 1024), detail(1, 3), detail(2, 1024)});
    CannedProbe probe;
    auto module = module_with(probe);
    EXPECT_EQ(
        answer(*module, kCmdPcieBandwidth, "{}"),
        reply(
            R"({@IMAGE@,"results":[)"
            R"({"gpu":0,"h2d_gbps":25.5,"d2h_gbps":26.0,"link_gen_under_load":4,"link_width_under_load":16,"under_load":true},)"
            R"({"gpu":1,"h2d_gbps":25.5,"d2h_gbps":26.0,"link_gen_under_load":4,"link_width_under_load":16},)"
            R"({"gpu":2,"h2d_gbps":25.5,"d2h_gbps":26.0,"link_gen_under_load":4,"link_width_under_load":16}],)"
            R"("isolated":false})"));
    ASSERT_EQ(probe.asked->size(), 1u);
    ASSERT_EQ(probe.asked->front().size(), 3u);
    EXPECT_EQ(probe.asked->front()[1].gpu_index, 1u);
    EXPECT_EQ(probe.asked->front()[1].pci_bus_id, "00000000:01:00.0");

    // Only idle GPUs asked for: isolated. Unusable ids are ignored, order kept.
    EXPECT_EQ(answer(*module, kCmdPcieBandwidth, R"({"gpuIds":[2,"0",-1,1.0,1,4294967296]})"),
              reply(R"({@IMAGE@,"results":[)"
                    R"({"gpu":2,"h2d_gbps":25.5,"d2h_gbps":26.0,"link_gen_under_load":4,"link_width_under_load":16},)"
                    R"({"gpu":1,"h2d_gbps":25.5,"d2h_gbps":26.0,"link_gen_under_load":4,"link_width_under_load":16}],)"
                    R"("isolated":true})"));
}

TEST_F(PcieTest, BandwidthWithNothingMeasuredSaysWhy) {
    gpu->script_details(std::vector<gpu::GpuDetail>{detail(0, 0), detail(1, 0), detail(2, 0), detail(3, 5000)});
    CannedProbe canned;
    auto module = module_with(canned);
    const std::string none = reply(R"({@IMAGE@,"results":[],"isolated":true,)"
                                   R"("error":"no GPU produced a bandwidth measurement"})");
    EXPECT_EQ(answer(*module, kCmdPcieBandwidth, R"({"gpuIds":[7]})"), none);
    // An empty list means no GPUs, unlike a missing gpuIds, which means all of them.
    EXPECT_EQ(answer(*module, kCmdPcieBandwidth, R"({"gpuIds":[]})"), none);
    for (const auto& asked : *canned.asked) EXPECT_TRUE(asked.empty());

    // Without the driver library the real probe answers every target with the
    // load error; the first one is the reply's.
    auto built_in = make_pcie_module(root.path(), gpu::cuda_bandwidth_probe(kMissingDriver));
    const std::string load_error = "CUDA driver library (libcuda.so.1) not available: " + std::string(kMissingDriver) +
                                   ": cannot open shared object file: No such file or directory — the worker needs "
                                   "NVIDIA_DRIVER_CAPABILITIES to include 'compute'";
    // GPU 3 uses 5000 MiB, so it is marked under load and isolated is false even though nothing
    // was measured.
    EXPECT_EQ(answer(*built_in, kCmdPcieBandwidth, R"({"gpuIds":[3,0]})"),
              reply(R"({@IMAGE@,"results":[)"
                    R"({"gpu":3,"under_load":true,"error":")" +
                    load_error +
                    R"("},)"
                    R"({"gpu":0,"error":")" +
                    load_error +
                    R"("}],)"
                    R"("isolated":false,"error":")" +
                    load_error + R"("})"));

    // One measured rate is enough for no overall error.
    auto partial = module_with([](std::span<const gpu::PcieProbeTarget>, std::shared_ptr<const gpu::GpuBackend>) {
        return std::vector<gpu::PcieProbeResult>{{0, {}, {}, {}, "no context"}, {1, {}, 12.0, {}, {}}};
    });
    // The isolated field follows the requested GPUs and not the returned results: {} asks for all
    // four and GPU 3 is loaded, so it is false although the probe returned only GPUs 0 and 1.
    EXPECT_EQ(answer(*partial, kCmdPcieBandwidth, "{}"), reply(R"({@IMAGE@,"results":[{"gpu":0,"error":"no context"},)"
                                                               R"({"gpu":1,"d2h_gbps":12.0}],"isolated":false})"));
    // Without any rate and without errors.
    auto silent = module_with([](std::span<const gpu::PcieProbeTarget>, std::shared_ptr<const gpu::GpuBackend>) {
        return std::vector<gpu::PcieProbeResult>{{2, {}, {}, {}, {}}};
    });
    EXPECT_EQ(answer(*silent, kCmdPcieBandwidth, "{}"), reply(R"({@IMAGE@,"results":[{"gpu":2}],"isolated":false,)"
                                                              R"("error":"no GPU produced a bandwidth measurement"})"));
}

TEST_F(PcieTest, BandwidthFailuresBeforeMeasuringAreReportedInTheReply) {
    gpu->script_details(std::unexpected(std::string("NVML init failed: no driver")));
    CannedProbe canned;
    auto module = module_with(canned);
    // Replies built before a measurement have an empty image and no isolated field, and the
    // backend's message is carried along.
    EXPECT_EQ(answer(*module, kCmdPcieBandwidth, "{}"),
              R"({"image":"","results":[],)"
              R"("error":"GPU telemetry unavailable, cannot measure bandwidth: NVML init failed: no driver"})");
    EXPECT_TRUE(canned.asked->empty());

    gpu->script_details(std::vector<gpu::GpuDetail>{detail(0, 0)});
    // The return type is spelled out because a body that only throws would deduce void.
    auto throwing = module_with([](std::span<const gpu::PcieProbeTarget>,
                                   std::shared_ptr<const gpu::GpuBackend>) -> std::vector<gpu::PcieProbeResult> {
        throw std::runtime_error("cuInit exploded");
    });
    // The exception's own text does not reach the reply; a fixed message is sent instead.
    EXPECT_EQ(answer(*throwing, kCmdPcieBandwidth, "{}"),
              R"({"image":"","results":[],"error":"bandwidth measurement task failed: panicked or was cancelled"})");
}

TEST(PcieSelection, LoadedSetIsTheRequestedGpusUsingMoreThan1GiB) {
    // The selected set holds loaded GPUs, not the ones to probe: 1024 is not over the limit, 1025
    // is, and the unknown index 9 is ignored.
    const std::vector<gpu::GpuDetail> details{detail(0, 1024), detail(1, 1025), detail(2, 20480)};
    EXPECT_EQ(pcie_select_probe_gpus(details, std::vector<std::uint32_t>{0, 1, 2, 9}), (std::set<std::uint32_t>{1, 2}));
    EXPECT_EQ(pcie_select_probe_gpus(details, std::vector<std::uint32_t>{0, 2}), (std::set<std::uint32_t>{2}));
    EXPECT_TRUE(pcie_select_probe_gpus(details, {}).empty());
    // Targets keep the request's order and drop the unknown index, so 2, 9, 0 becomes 2, 0.
    const auto targets = probe_targets(details, std::vector<std::uint32_t>{2, 9, 0});
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0].gpu_index, 2u);
    EXPECT_EQ(targets[1].pci_bus_id, "00000000:00:00.0");
}

// The inventory, the sweep and the probe all block: none may run on an async
// thread.
TEST_F(PcieTest, TheDriverAndTheProbeRunOnlyOnTheBlockingPool) {
    gpu->script_inventory(std::vector<gpu::GpuInventoryEntry>{entry(0, "00000000:65:00.0")});
    gpu->script_details(std::vector<gpu::GpuDetail>{detail(0, 0)});
    auto probe_off_pool = std::make_shared<std::atomic<int>>(0);
    auto module = module_with([probe_off_pool](std::span<const gpu::PcieProbeTarget> targets,
                                               std::shared_ptr<const gpu::GpuBackend> backend) {
        if (!rt::on_blocking_thread()) ++*probe_off_pool;
        return gpu::cuda_pcie_bandwidth_probe(targets, std::move(backend), kMissingDriver);
    });
    auto modules = std::make_shared<const ModuleSet>(std::vector<std::shared_ptr<const CommandModule>>{module});
    // Looping over kCommands means a command added there is run here too. The counts below expect
    // one inventory call and one details call over the whole loop, so a command that asks the
    // driver twice would show.
    for (auto command : kCommands) test::run(route_command(std::string(command), js("{}"), modules, context));
    EXPECT_EQ(gpu->calls("gpu_inventory"), 1u);
    EXPECT_EQ(gpu->calls("details"), 1u);
    EXPECT_EQ(gpu->calls_off_pool(), 0u);
    EXPECT_EQ(probe_off_pool->load(), 0);
}

}  // namespace
}  // namespace corvane::pcie
