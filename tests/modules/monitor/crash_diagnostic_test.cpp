/*
 * Checks the GPU crash report: which GPUs a JSON payload selects, what is gathered for them, and
 * which failures the report survives. The fixture sets up a scripted GPU backend, a manual clock,
 * a temporary proc tree and a journal callback that notes what it is asked. A test adjusts these
 * first, then calls run() and compares the report with the recorded questions. The recorded UUIDs
 * pile up over several runs in one test, so they must be cleared in between.
 */
#include "modules/monitor/crash_diagnostic.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fixtures/fake_gpu_backend.h"
#include "fixtures/temp_dir.h"
#include "gpu/gpu_backend.h"
#include "json/parse.h"
#include "json/write.h"

namespace corvane::monitor {
namespace {

namespace bj = boost::json;
using test::FakeGpuBackend;

// Milliseconds since the epoch. The manual clock stands at this value, so sampledAt and the start
// of the journal window can be compared exactly.
constexpr std::int64_t kNow = 1'700'000'600'000;

// Throws on malformed text, so a typing mistake in a test does not look like a result of the code
// under test.
bj::value js(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) throw std::runtime_error("bad test JSON");
    return std::move(*parsed);
}

gpu::GpuSample gpu_sample(std::uint32_t index) {
    gpu::GpuSample s;
    s.index = index;
    s.name = "NVIDIA H100 80GB HBM3";
    s.ours = true;  // the diagnostic never computes it
    return s;
}

// A uuid of nullopt stands for a GPU whose UUID is unknown; the parent is given only for a MIG
// instance.
gpu::GpuInventoryEntry inventory_entry(std::uint32_t index, std::string kind, std::optional<std::string> uuid,
                                       std::optional<std::string> parent = std::nullopt) {
    gpu::GpuInventoryEntry e;
    e.index = index;
    e.name = "NVIDIA H100 80GB HBM3";
    e.gpu_uuid = std::move(uuid);
    e.gpu_uuid_kind = std::move(kind);
    e.parent_gpu_uuid = std::move(parent);
    e.vendor = "nvidia";
    return e;
}

// Four devices: 0 and 1 are physical, 2 is a MIG instance on GPU-0, and 3 is physical without a
// UUID. The members stand below the constructor but are initialized before its body runs, so it
// can use them.
class CrashDiagnostic : public testing::Test {
protected:
    CrashDiagnostic() {
        // Samples and inventory entries carry the same indices 0 to 3, which is what ties a UUID
        // to a sampled GPU.
        gpu->script_sample(std::vector{gpu_sample(0), gpu_sample(1), gpu_sample(2), gpu_sample(3)});
        gpu->script_inventory(
            std::vector{inventory_entry(0, "physical", "GPU-0"), inventory_entry(1, "physical", "GPU-1"),
                        inventory_entry(2, "mig", "MIG-2", "GPU-0"), inventory_entry(3, "physical", std::nullopt)});
        gpu->script_driver_version("550.54.15");
        std::filesystem::create_directories(proc.path() / "sys/kernel/random");
        // Ends in a newline, as the kernel's file does; the report must give the id without it.
        std::ofstream(proc.path() / "sys/kernel/random/boot_id") << "8d6f0c2e-boot\n";
        sources.proc_root = proc.path();
        // The journal knows one event, on GPU-0, the parent of the MIG instance.
        sources.journal = [this](std::span<const std::string> uuids, std::int64_t since) {
            asked_since = since;
            XidJournalView view{"8d6f0c2e-boot", kNow, since, {}};
            std::set<std::string> seen;
            for (const auto& uuid : uuids) {
                // Noted before duplicates are dropped, so a test sees the list exactly as the
                // diagnostic passed it, while the view holds each UUID once.
                asked.push_back(uuid);
                if (!seen.insert(uuid).second) continue;
                XidGpuView g{uuid, true, {}, {}, {}};
                if (uuid == "GPU-0") g.events.push_back(XidJournalEvent{79, kNow - 1000});
                view.gpus.push_back(std::move(g));
            }
            return view;
        };
    }

    ModuleResult run(std::string_view payload) {
        return gpu_crash_diagnostic_blocking(js(payload), *gpu, clock, sources);
    }
    // The name of the index member is a parameter because the lists differ: gpus use "index",
    // health uses "gpuIndex".
    std::vector<std::uint32_t> indices(const bj::value& report, std::string_view key, std::string_view index_key) {
        std::vector<std::uint32_t> out;
        for (const auto& e : report.as_object().at(key).as_array())
            out.push_back(e.as_object().at(index_key).to_number<std::uint32_t>());
        return out;
    }

    std::shared_ptr<FakeGpuBackend> gpu = std::make_shared<FakeGpuBackend>();
    rt::ManualClock clock{kNow};
    test::TempDir proc;
    CrashDiagnosticSources sources;
    std::vector<std::string> asked;
    // Starts at -1, which is no real window start, so a journal that was not asked can be told
    // apart.
    std::int64_t asked_since = -1;
};

TEST(CrashDiagnosticGpuIds, OnlyNonNegative32BitIntegersSurvive) {
    struct Case {
        std::string_view payload;
        std::vector<std::uint32_t> ids;
    };
    // Duplicates stay in at this stage. 4294967295 is the largest 32-bit value; 4294967296 is
    // dropped, not wrapped to 0, and 1.0 is dropped because it is a floating-point number. A
    // payload without a usable list gives no ids.
    const Case cases[] = {
        {R"({"gpuIds":[1,"x",-2,1]})", {1, 1}},
        {R"({"gpuIds":[0,4294967295,4294967296,1.0,null,true]})", {0, 4294967295u}},
        {R"({"gpuIds":["x"]})", {}},
        {R"({"gpuIds":3})", {}},
        {R"({})", {}},
        {R"(null)", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(crash_diagnostic_gpu_ids(js(c.payload)), c.ids);
    }
}

// The ids filter down to 1 and 1, and the repeat must not show up in the gpus, in the health list
// or in the question to the journal.
TEST_F(CrashDiagnostic, SelectedGpuReportedOnceWithItsCountersJournalDriverAndBoot) {
    gpu->script_throttle_states(std::vector{gpu::GpuThrottleState{1, {"hw_slowdown"}, 990, 1'700'000'599'000}});
    gpu->script_health(std::vector{gpu::GpuHealthSample{.gpu_index = 1, .sampled_at = kNow, .pcie_replay_counter = 3}});
    auto report = run(R"({"gpuIds":[1,"x",-2,1]})");
    ASSERT_TRUE(report) << report.error().text();
    const auto& o = report->as_object();
    std::vector<std::string> keys;
    for (const auto& m : o) keys.emplace_back(m.key());
    // Compared as a list, so the order of the members is fixed as well.
    EXPECT_EQ(keys, (std::vector<std::string>{"sampledAt", "gpus", "health", "xidJournal", "driverVersion", "bootId"}));
    EXPECT_EQ(o.at("sampledAt").as_int64(), kNow);
    EXPECT_EQ(indices(*report, "gpus", "index"), std::vector<std::uint32_t>{1});
    const auto& g = o.at("gpus").as_array()[0].as_object();
    // The sample said true; the report must overwrite it with false instead of passing on a value
    // it did not work out.
    EXPECT_EQ(g.at("ours"), false);
    // The clock, the reasons and the time all come from the throttle state, which is merged into
    // the GPU's entry by index.
    EXPECT_EQ(g.at("clock_sm_mhz"), 990);
    EXPECT_EQ(json::to_compact(g.at("throttle_reasons")), R"(["hw_slowdown"])");
    EXPECT_EQ(g.at("throttle_at"), 1'700'000'599'000);
    EXPECT_EQ(indices(*report, "health", "gpuIndex"), std::vector<std::uint32_t>{1});
    EXPECT_EQ(asked, std::vector<std::string>{"GPU-1"});
    // The window is counted back from the clock, and the view must carry the same start.
    EXPECT_EQ(asked_since, kNow - kCrashJournalWindowMs);
    EXPECT_EQ(o.at("xidJournal").as_object().at("eventsSince").as_int64(), kNow - kCrashJournalWindowMs);
    EXPECT_EQ(o.at("driverVersion"), "550.54.15");
    EXPECT_EQ(o.at("bootId"), "8d6f0c2e-boot");
}

// Index 9 is a valid number, so the selection is not empty and simply matches no GPU. Only when no
// id survives the filter does the report fall back to all GPUs.
TEST_F(CrashDiagnostic, AnIndexWithoutAGpuGivesEmptyListsAndNoSurvivingIndexSelectsAll) {
    auto none = run(R"({"gpuIds":[9]})");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->as_object().at("gpus").as_array().empty());
    EXPECT_TRUE(none->as_object().at("health").as_array().empty());
    EXPECT_TRUE(none->as_object().at("xidJournal").as_object().at("gpus").as_array().empty());

    for (std::string_view payload : {R"({"gpuIds":["x"]})", R"({})", R"({"gpuIds":"all"})"}) {
        SCOPED_TRACE(payload);
        // Otherwise the UUIDs of the previous payload would still stand in front of the new ones.
        asked.clear();
        auto all = run(payload);
        ASSERT_TRUE(all);
        EXPECT_EQ(indices(*all, "gpus", "index"), (std::vector<std::uint32_t>{0, 1, 2, 3}));
        // GPU 3 has no UUID; the MIG instance asks for its parent's.
        EXPECT_EQ(asked, (std::vector<std::string>{"GPU-0", "GPU-1", "GPU-0"}));
    }
}

// The journal is asked for GPU-0 and not for MIG-2, since the events are recorded under the
// physical GPU. The one planted event must therefore appear under the parent's UUID.
TEST_F(CrashDiagnostic, AMigIndexShowsItsParentsXidEvents) {
    auto report = run(R"({"gpuIds":[2]})");
    ASSERT_TRUE(report);
    EXPECT_EQ(asked, std::vector<std::string>{"GPU-0"});
    const auto& journal_gpus = report->as_object().at("xidJournal").as_object().at("gpus").as_array();
    ASSERT_EQ(journal_gpus.size(), 1u);
    EXPECT_EQ(journal_gpus[0].as_object().at("uuid"), "GPU-0");
    EXPECT_EQ(journal_gpus[0].as_object().at("events").as_array().size(), 1u);
}

// Each source but the GPU sweep may fail and only leaves a gap. Driver version, boot id and
// throttle reasons are left out, while health stays as an empty list.
TEST_F(CrashDiagnostic, OnlyAFailingSweepFailsTheReport) {
    gpu->script_driver_version(std::nullopt);
    gpu->script_throttle_states(std::unexpected(std::string("Unknown Error")));
    gpu->script_inventory(std::unexpected(std::string("Unknown Error")));
    gpu->script_health(std::unexpected(std::string("Unknown Error")));
    std::filesystem::remove(proc.path() / "sys/kernel/random/boot_id");
    auto degraded = run(R"({"gpuIds":[0]})");
    ASSERT_TRUE(degraded);
    const auto& o = degraded->as_object();
    EXPECT_FALSE(o.contains("driverVersion"));
    EXPECT_FALSE(o.contains("bootId"));
    EXPECT_TRUE(o.at("health").as_array().empty());
    EXPECT_FALSE(o.at("gpus").as_array()[0].as_object().contains("throttle_reasons"));
    EXPECT_TRUE(asked.empty()) << "no inventory, no UUIDs";

    // Without the sweep there is nothing to report on, so its error text comes back unchanged as
    // the result.
    gpu->script_sample(std::unexpected(std::string("the GPU has fallen off the bus")));
    auto failed = run(R"({})");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "the GPU has fallen off the bus");
}

}  // namespace
}  // namespace corvane::monitor
