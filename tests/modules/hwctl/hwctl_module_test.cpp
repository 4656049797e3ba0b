/*
 * Exercises the hwctl module through its pure parts first (rounding, model matching, request
 * parsing, planning) and then as a whole against a fake GPU backend. The fixture shares one
 * backend and one context with the module, so a test scripts GPU counts, details or refusals,
 * sends a JSON command, and compares both the reply text and the backend's write log. That log
 * keeps growing within a test, and refused writes are recorded in it with a false flag. Later
 * expectations in a test therefore depend on the commands sent before them. Some tests go through
 * the router instead, which checks the module's capability before the command runs.
 */
#include "modules/hwctl/hwctl_module.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/fake_gpu_backend.h"
#include "fixtures/runtime.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "json/parse.h"
#include "json/write.h"

namespace corvane::hwctl {
namespace {

namespace bj = boost::json;
using test::FakeGpuBackend;
using Write = FakeGpuBackend::Write;
using WriteCall = FakeGpuBackend::WriteCall;

// Written to the status file that the context points at. The module reads it to decide whether to
// add a reason to a refused write.
constexpr std::string_view kRootStatus = "Name:\tw\nUid:\t0\t0\t0\t0\nCapEff:\t000001ffffffffff\n";
constexpr std::string_view kUserStatus = "Name:\tw\nUid:\t1000\t1000\t1000\t1000\nCapEff:\t0000000000000000\n";
// Refusal text as the backend returns it. The module must pass it on unchanged, after the name of
// the failed step and before the optional hint about the worker's user.
constexpr std::string_view kNoPermission = "the current user does not have permission to perform this operation";

// Throws on malformed text, so a typo in a payload ends the test as an error and can't be mistaken
// for a rejection by the module.
bj::value js(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) throw std::runtime_error("bad test JSON");
    return std::move(*parsed);
}

// A limit of 0 stands for a limit that is not known: the plan then neither clamps to it nor offers
// it as the power for "max". The bus id keeps its shape only for a single-digit index.
gpu::GpuDetail detail(std::uint32_t index, std::string name, double max_w = 0.0, double min_w = 0.0) {
    gpu::GpuDetail d;
    d.index = index;
    d.name = std::move(name);
    d.pci_bus_id = "00000000:0" + std::to_string(index) + ":00.0";
    d.power_max_limit = max_w;
    d.power_min_limit = min_w;
    return d;
}

class HwctlTest : public testing::Test {
protected:
    // The members below have initialisers, so the directory, backend, context and module exist
    // before this body runs.
    HwctlTest() {
        gpu->script_count(4u);
        // The four cards differ on purpose: both power limits, a maximum only, an unknown model
        // without limits, and a known model with both. Tests pick a card by index to reach a given
        // branch, so changing a limit here changes expected wattages further down.
        gpu->script_details(std::vector<gpu::GpuDetail>{
            detail(0, "NVIDIA GeForce RTX 4090", 450.0, 150.0), detail(1, "NVIDIA GeForce RTX 4080", 450.0),
            detail(2, "Mystery Accelerator"), detail(3, "NVIDIA A100-SXM4-80GB", 400.0, 100.0)});
        status("root");
        context->gpu = gpu;
        context->proc_status_file = dir.path() / "status";
    }

    // The stream is a temporary, so the file is flushed and closed when the statement ends and the
    // next capability check sees the full text. A name other than "root" gives the unprivileged
    // status.
    void status(std::string_view who) {
        std::ofstream(dir.path() / "status", std::ios::binary) << (who == "root" ? kRootStatus : kUserStatus);
    }

    ModuleResult handle(std::string_view command, std::string_view payload) {
        return test::run(module->handle(std::string(command), js(payload), context));
    }

    // The reply as compact JSON, or the error text.
    std::string answer(std::string_view command, std::string_view payload) {
        // Folding success and failure into one string lets a single comparison check either
        // outcome. Success is compared as exact text, so the order of the reply's keys matters
        // too.
        auto result = handle(command, payload);
        return result ? json::to_compact(*result) : "error: " + result.error().text();
    }

    test::TempDir dir;
    // The context holds the same pointer, so a script or refusal set in the middle of a test
    // applies to the module's next call.
    std::shared_ptr<FakeGpuBackend> gpu = std::make_shared<FakeGpuBackend>();
    std::shared_ptr<ModuleContext> context = std::make_shared<ModuleContext>();
    std::shared_ptr<const CommandModule> module = make_hwctl_module();
};

// Casting a NaN or an out-of-range double to an unsigned integer is undefined in C++, so the
// function has to settle those inputs before it converts.
TEST(HwctlRounding, HalvesAwayFromZeroNegativesZeroSaturatesAt32Bits) {
    struct Case {
        double in;
        std::uint32_t out;
    };
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    // 2.5 must give 3, where rounding halves to even would give 2. At the top edge 4294967294.4
    // still rounds down to 4294967294, while 4294967294.5 rounds up to exactly the 32-bit maximum,
    // and anything larger stays there.
    const Case cases[] = {
        {0.0, 0},
        {0.49, 0},
        {0.5, 1},
        {1.5, 2},
        {2.5, 3},
        {1199.5, 1200},
        {-0.5, 0},
        {-1.5, 0},
        {-1e30, 0},
        {4294967294.4, 4294967294u},
        {4294967294.5, kMax},
        {4294967295.4, kMax},
        {1e20, kMax},
        {std::numeric_limits<double>::infinity(), kMax},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(round_to_u32(c.in), c.out);
    }
}

// Matching looks for a family inside the full product name, with or without a space after "RTX",
// as in "RTX 3090" and "RTX3060".
TEST(HwctlBenchModels, NamesContainingAKnownFamilyGetTheBenchClock) {
    const std::string_view known[] = {
        "NVIDIA A100-SXM4-80GB",
        "NVIDIA GeForce RTX 3090",
        "NVIDIA GeForce RTX3060",
        "NVIDIA A40",
        "NVIDIA RTX A5000",
        "NVIDIA RTX A6000",
        "NVIDIA RTX A4000",
        "NVIDIA GeForce RTX 4090",
        "GeForce RTX4070",
        "NVIDIA L40S",
        "NVIDIA H100 80GB HBM3",
        "NVIDIA H200",
        "NVIDIA GeForce RTX 2080 Ti",
        "GeForce RTX2060",
        "Tesla T4",
        "NVIDIA GeForce RTX 5090",
        "GeForce RTX5080",
        "NVIDIA B200",
        "NVIDIA B100",
    };
    for (auto name : known) EXPECT_TRUE(bench_clock_known(name)) << name;
    // Near misses guard against a loose match: "L4" must not pass because "L40S" does, nor "P4"
    // because "T4" does, and "RTX 8000" shows that the RTX prefix alone is not enough.
    const std::string_view unknown[] = {
        "", "NVIDIA GPU", "NVIDIA GeForce GTX 1080 Ti", "Quadro RTX 8000", "NVIDIA V100", "Tesla P4", "NVIDIA L4"};
    for (auto name : unknown) EXPECT_FALSE(bench_clock_known(name)) << name;
}

TEST(HwctlRequest, GpuIndexAndTargetRulesOtherFieldsReadOnlyWhenNumbers) {
    struct Case {
        std::string_view payload;
        std::string_view error;  // empty: accepted
    };
    // The cases hold string views into this string, so it has to outlive the table.
    const std::string required(kGpuIndexRequired);
    // The index must be a JSON integer from 0 to 4294967295. 2.0 is refused although it is whole,
    // because it parses as a double, and 4294967296 is refused instead of wrapping to 0. A target
    // that is not a string counts as absent, while an unknown string is an error, even an empty
    // one. When both fields are bad, the index error wins.
    const Case cases[] = {
        {R"({})", required},
        {R"(null)", required},
        {R"([0])", required},
        {R"({"gpuIndex":null})", required},
        {R"({"gpuIndex":"0"})", required},
        {R"({"gpuIndex":-1})", required},
        {R"({"gpuIndex":1.5})", required},
        {R"({"gpuIndex":2.0})", required},
        {R"({"gpuIndex":4294967296})", required},
        {R"({"gpuIndex":18446744073709551615})", required},
        {R"({"gpuIndex":4294967295})", ""},
        {R"({"gpuIndex":0,"target":"turbo"})", "unknown target: turbo"},
        {R"({"gpuIndex":0,"target":"BENCH"})", "unknown target: BENCH"},
        {R"({"gpuIndex":0,"target":""})", "unknown target: "},
        {R"({"gpuIndex":0,"target":7})", ""},
        {R"({"gpuIndex":-1,"target":"turbo"})", required},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        auto request = host_nvidia_request(js(c.payload));
        // An accepted request maps to the empty string, which is how the table marks success.
        EXPECT_EQ(request ? std::string() : request.error(), c.error);
    }
    // Optional fields of the wrong type are dropped without an error. 1400.5 comes through
    // unrounded, since rounding belongs to the planning step.
    auto typed = host_nvidia_request(js(R"({"gpuIndex":3,"target":5,"mhz":"1500","maxMhz":1400.5,"watts":[1]})"));
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->gpu_index, 3u);
    EXPECT_FALSE(typed->target);
    EXPECT_FALSE(typed->mhz);
    EXPECT_EQ(typed->max_mhz, 1400.5);
    EXPECT_FALSE(typed->watts);
}

TEST(HwctlPlan, ByTargetClockAndWatts) {
    // Fractional limits show that the limits are rounded as well: 450.4 caps a request at 450, and
    // 150.5 lifts one to 151.
    const auto rtx = detail(0, "NVIDIA GeForce RTX 4090", 450.4, 150.5);
    const auto odd = detail(2, "Mystery Accelerator", 300.0);
    const auto unlimited = detail(4, "Mystery Accelerator");
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    struct Case {
        const char* name;
        std::string_view payload;
        // Null means that the sweep had no GPU with the requested index, so neither the model name
        // nor the limits are known.
        const gpu::GpuDetail* gpu;
        std::expected<ActionPlan, std::string> plan;
    };
    // The same error covers a bench request on an unknown model and a request that leaves nothing
    // to do.
    const auto unknown = std::unexpected(std::string(kUnknownModel));
    // A plan holds the reset flag, an optional clock range and an optional power limit. For bench,
    // an explicit mhz beats the model's 1200, and an unknown model is accepted only if usable
    // watts remain. An mhz value locks both ends, so 1400 gives 1400 to 1400, while maxMhz leaves
    // the lower end at 0. "max" ignores the requested watts and takes the card's own maximum, so
    // 100 becomes 450. Watts of zero or below count as not given.
    const Case cases[] = {
        {"bench on a known model", R"({"gpuIndex":0,"target":"bench"})", &rtx, ActionPlan{false, {{1200, 1200}}, {}}},
        {"bench, mhz wins over the model", R"({"gpuIndex":0,"target":"bench","mhz":1500.5})", &rtx,
         ActionPlan{false, {{1501, 1501}}, {}}},
        {"bench ignores maxMhz", R"({"gpuIndex":0,"target":"bench","maxMhz":900})", &rtx,
         ActionPlan{false, {{1200, 1200}}, {}}},
        {"bench with clamped watts", R"({"gpuIndex":0,"target":"bench","watts":1000})", &rtx,
         ActionPlan{false, {{1200, 1200}}, 450}},
        {"bench, unknown model", R"({"gpuIndex":2,"target":"bench"})", &odd, unknown},
        {"bench, unknown model, watts only", R"({"gpuIndex":2,"target":"bench","watts":250})", &odd,
         ActionPlan{false, {}, 250}},
        {"bench, GPU missing from the sweep", R"({"gpuIndex":9,"target":"bench"})", nullptr, unknown},
        {"bench, unknown model, watts 0", R"({"gpuIndex":2,"target":"bench","watts":0})", &odd, unknown},
        {"max", R"({"gpuIndex":0,"target":"max","mhz":1000,"watts":100})", &rtx, ActionPlan{true, {}, 450}},
        {"max without a limit", R"({"gpuIndex":4,"target":"max"})", &unlimited, ActionPlan{true, {}, {}}},
        {"max, GPU unknown", R"({"gpuIndex":9,"target":"max"})", nullptr, ActionPlan{true, {}, {}}},
        {"unlock", R"({"gpuIndex":0,"target":"unlock","mhz":1000})", &rtx, ActionPlan{true, {}, {}}},
        {"mhz", R"({"gpuIndex":0,"mhz":1400})", &rtx, ActionPlan{false, {{1400, 1400}}, {}}},
        {"maxMhz", R"({"gpuIndex":0,"maxMhz":1500})", &rtx, ActionPlan{false, {{0, 1500}}, {}}},
        {"mhz wins over maxMhz", R"({"gpuIndex":0,"mhz":1400,"maxMhz":1500})", &rtx,
         ActionPlan{false, {{1400, 1400}}, {}}},
        {"negative mhz", R"({"gpuIndex":0,"mhz":-3})", &rtx, ActionPlan{false, {{0, 0}}, {}}},
        {"huge mhz", R"({"gpuIndex":0,"mhz":5e9})", &rtx, ActionPlan{false, {{kMax, kMax}}, {}}},
        {"watts lowered to the maximum", R"({"gpuIndex":1,"watts":1000})", &rtx, ActionPlan{false, {}, 450}},
        {"watts raised to the minimum", R"({"gpuIndex":0,"watts":100})", &rtx, ActionPlan{false, {}, 151}},
        {"watts rounded", R"({"gpuIndex":2,"watts":250.5})", &odd, ActionPlan{false, {}, 251}},
        {"watts without limits", R"({"gpuIndex":4,"watts":5000000})", &unlimited, ActionPlan{false, {}, 5000000}},
        {"watts saturate", R"({"gpuIndex":9,"watts":1e12})", nullptr, ActionPlan{false, {}, kMax}},
        {"watts with a clock", R"({"gpuIndex":0,"maxMhz":1500,"watts":200})", &rtx,
         ActionPlan{false, {{0, 1500}}, 200}},
        {"watts negative, no clock", R"({"gpuIndex":0,"watts":-5})", &rtx, unknown},
        {"watts not a number", R"({"gpuIndex":0,"watts":"300"})", &rtx, unknown},
        {"nothing asked", R"({"gpuIndex":0})", &rtx, unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = host_nvidia_request(js(c.payload));
        ASSERT_TRUE(request);
        EXPECT_EQ(host_nvidia_plan(*request, c.gpu), c.plan);
    }
}

// Missing write permission only changes the detail text. The module stays available because
// reading GPU details needs no root.
TEST_F(HwctlTest, CapabilityFollowsTheGpuCountAndNamesTheWriteBlocker) {
    EXPECT_EQ(module->capability(*context).detail, "4 GPU(s), NVML writes enabled");
    EXPECT_TRUE(module->capability(*context).available);

    // The same module and context are used again after the file changes, so the status has to be
    // read on each check and not remembered from the first.
    status("user");
    const auto blocked = module->capability(*context);
    EXPECT_TRUE(blocked.available);
    EXPECT_EQ(blocked.detail, "4 GPU(s), NVML writes unavailable — the worker is not running as root");

    // The status file still describes an ordinary user here, so this also shows that having no GPU
    // takes precedence over the write blocker.
    gpu->script_count(0u);
    EXPECT_FALSE(module->capability(*context).available);
    EXPECT_EQ(module->capability(*context).detail, "no GPU present");
}

TEST_F(HwctlTest, WithoutTheDriverTheRouterRefusesAllThreeCommands) {
    const std::string init_failed = "NVML init failed: libnvidia-ml.so.1: cannot open shared object file";
    gpu->script_count(std::unexpected(init_failed));
    const auto capability = module->capability(*context);
    EXPECT_EQ(capability.name, "hwctl");
    EXPECT_FALSE(capability.available);
    EXPECT_EQ(capability.detail, init_failed);

    // Going through the router matters: the refusal comes from its capability check, before the
    // module handles the command.
    auto modules = std::make_shared<const ModuleSet>(std::vector<std::shared_ptr<const CommandModule>>{module});
    for (auto command : kCommands) {
        SCOPED_TRACE(command);
        auto routed =
            test::run(route_command(std::string(command), js(R"({"gpuIndex":0,"target":"bench"})"), modules, context));
        ASSERT_FALSE(routed);
        EXPECT_EQ(routed.error().text(), "capability unavailable: hwctl — " + init_failed);
    }
    // A refused command must leave the driver alone, with no sweep and no write.
    EXPECT_EQ(gpu->calls("details"), 0u);
    EXPECT_TRUE(gpu->writes().empty());
}

TEST_F(HwctlTest, GpuDetailsIsTheSweepInKeyOrderOrItsError) {
    // A null payload works because this command takes no parameters.
    auto reply = handle(kCmdGpuDetails, "null");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->as_array().size(), 4u);
    const auto& first = reply->as_array()[0].as_object();
    // The count pins the reply's shape: a field added to or removed from the GPU details has to be
    // matched here.
    EXPECT_EQ(first.size(), 25u);
    EXPECT_EQ(first.at("name"), "NVIDIA GeForce RTX 4090");
    // A value the card did not report appears as null and keeps its key, so readers can count on
    // the key being present.
    EXPECT_TRUE(first.at("fan_speed").is_null());

    gpu->script_details(std::unexpected(std::string("NVML init failed: no driver")));
    EXPECT_EQ(answer(kCmdGpuDetails, "{}"), "error: NVML init failed: no driver");
    EXPECT_EQ(answer("cmd:host_led", "{}"), "error: hwctl owns no command cmd:host_led");
}

TEST_F(HwctlTest, HostNvidiaCarriesOutThePlanAndReportsWhatWasApplied) {
    EXPECT_EQ(
        answer(kCmdHostNvidia, R"({"gpuIndex":0,"target":"bench"})"),
        R"({"ok":true,"gpuIndex":0,"applied":{"reset":false,"lockMinMhz":1200,"lockMaxMhz":1200,"powerW":null}})");
    // A clock lock is preceded by enabling persistence mode, logged with the value 1. The order is
    // part of the contract, since the vectors are compared element by element.
    EXPECT_EQ(gpu->writes(),
              (std::vector<WriteCall>{{Write::Persistence, 0, 1, 0, true}, {Write::LockClocks, 0, 1200, 1200, true}}));

    // Card 1 has a maximum of 450, so 1000 W is lowered and the reply reports the applied value,
    // not the requested one.
    EXPECT_EQ(answer(kCmdHostNvidia, R"({"gpuIndex":1,"watts":1000})"),
              R"({"ok":true,"gpuIndex":1,"applied":{"reset":false,"lockMinMhz":null,"lockMaxMhz":null,"powerW":450}})");
    EXPECT_EQ(gpu->writes().back(), (WriteCall{Write::PowerLimit, 1, 450, 0, true}));

    EXPECT_EQ(answer(kCmdHostNvidia, R"({"gpuIndex":3,"target":"max"})"),
              R"({"ok":true,"gpuIndex":3,"applied":{"reset":true,"lockMinMhz":null,"lockMaxMhz":null,"powerW":400}})");
    auto writes = gpu->writes();
    // Two writes from bench, one from the watts request and two from "max" make five. Neither a
    // power limit nor a clock reset enables persistence mode first. The assertion also guards the
    // indexing below.
    ASSERT_EQ(writes.size(), 5u);
    EXPECT_EQ(writes[3], (WriteCall{Write::ResetClocks, 3, 0, 0, true}));
    EXPECT_EQ(writes[4], (WriteCall{Write::PowerLimit, 3, 400, 0, true}));

    // Requests that fail in parsing or planning must not reach the card, so the log has to keep
    // this length through all the rejections that follow.
    const std::size_t before = gpu->writes().size();
    EXPECT_EQ(answer(kCmdHostNvidia, R"({"gpuIndex":2,"target":"bench"})"), "error: " + std::string(kUnknownModel));
    EXPECT_EQ(answer(kCmdHostNvidia, R"({"gpuIndex":0,"target":"turbo"})"), "error: unknown target: turbo");
    for (auto bad : {R"({"target":"bench"})", R"({"gpuIndex":-1})", R"({"gpuIndex":1.5})",
                     R"({"gpuIndex":4294967296,"mhz":1000})"})
        EXPECT_EQ(answer(kCmdHostNvidia, bad), "error: gpuIndex is required") << bad;
    EXPECT_EQ(gpu->writes().size(), before);
}

// The sweep only supplies the model name and limits, so its failure is treated like a missing GPU.
// Bench then has no clock to choose, while plain watts still go through: 1000 stays 1000 although
// card 0 would normally cap it at 450.
TEST_F(HwctlTest, FailedSweepLeavesTheGpuUnknownRatherThanFailing) {
    gpu->script_details(std::unexpected(std::string("sweep failed")));
    EXPECT_EQ(answer(kCmdHostNvidia, R"({"gpuIndex":0,"target":"bench"})"), "error: " + std::string(kUnknownModel));
    // No clamp without the GPU's limits.
    EXPECT_EQ(
        answer(kCmdHostNvidia, R"({"gpuIndex":0,"watts":1000})"),
        R"({"ok":true,"gpuIndex":0,"applied":{"reset":false,"lockMinMhz":null,"lockMaxMhz":null,"powerW":1000}})");
}

TEST_F(HwctlTest, PlanStopsAtTheFirstRefusedStepWithTheBlockerAsHint) {
    gpu->refuse(Write::Persistence, std::string(kNoPermission));
    status("user");
    EXPECT_EQ(answer(kCmdHostNvidia, R"({"gpuIndex":0,"target":"bench"})"),
              "error: could not enable persistence mode: the current user does not have permission to perform this "
              "operation — the worker is not running as root");
    // The refused attempt is logged with false, and no clock lock follows it.
    EXPECT_EQ(gpu->writes(), (std::vector<WriteCall>{{Write::Persistence, 0, 1, 0, false}}));

    // Root with every capability and GPUs present: no reason to add.
    status("root");
    // The refusal is still in force, only the status file has changed. The hint must disappear,
    // because being unprivileged no longer explains the failure.
    EXPECT_EQ(answer(kCmdHostNvidia, R"({"gpuIndex":0,"mhz":1500})"),
              "error: could not enable persistence mode: " + std::string(kNoPermission));
}

TEST_F(HwctlTest, StepsBeforeTheFailureStayDone) {
    gpu->refuse(Write::PowerLimit, "write accepted but the card enforces 250 W, not 300 W", 1);
    EXPECT_EQ(answer(kCmdHostNvidia, R"({"gpuIndex":1,"mhz":1400,"watts":300})"),
              "error: could not set power limit to 300 W: write accepted but the card enforces 250 W, not 300 W");
    // Nothing is rolled back: persistence mode and the 1400 MHz lock remain after the power step
    // fails. 300 W is below the card's 450 W maximum, so it is sent unchanged.
    EXPECT_EQ(gpu->writes(), (std::vector<WriteCall>{{Write::Persistence, 1, 1, 0, true},
                                                     {Write::LockClocks, 1, 1400, 1400, true},
                                                     {Write::PowerLimit, 1, 300, 0, false}}));

    gpu->refuse(Write::ResetClocks, "the requested operation is not available on the target device", 3);
    EXPECT_EQ(answer(kCmdHostNvidia, R"({"gpuIndex":3,"target":"max"})"),
              "error: could not reset locked clocks: the requested operation is not available on the target device");
    // The reset comes before the power limit in a "max" plan, so its refusal means the 400 W write
    // is never tried.
    EXPECT_EQ(gpu->writes().back(), (WriteCall{Write::ResetClocks, 3, 0, 0, false}));

    gpu->refuse(Write::LockClocks, "bad clock", 0);
    EXPECT_EQ(answer(kCmdHostNvidia, R"({"gpuIndex":0,"maxMhz":1500})"),
              "error: could not lock clocks to 0–1500 MHz: bad clock");
}

// An element with maxMhz locks the card from 0 up to that clock, and one without it lifts the lock
// by a reset. The element with a text index is skipped and counts neither as applied nor as
// failed.
TEST_F(HwctlTest, ApplyThrottlesCapsEachGpuAndCountsTheOutcomes) {
    EXPECT_EQ(answer(kCmdApplyThrottles, R"({"caps":[{"gpuIndex":0,"maxMhz":1500},{"gpuIndex":"x"},{"gpuIndex":3}]})"),
              R"({"applied":2,"failed":[]})");
    EXPECT_EQ(gpu->writes(), (std::vector<WriteCall>{{Write::Persistence, 0, 1, 0, true},
                                                     {Write::LockClocks, 0, 0, 1500, true},
                                                     {Write::ResetClocks, 3, 0, 0, true}}));
}

// The first five elements have no usable index and are passed over. For card 1 the text "900"
// counts as no maxMhz, so its clocks are reset. A negative number is still a number: -4 becomes a
// lock of 0 to 0, and 1499.5 rounds to 1500.
TEST_F(HwctlTest, ApplyThrottlesSkipsUnusableElementsAndReadsMaxMhzOnlyAsANumber) {
    EXPECT_EQ(answer(kCmdApplyThrottles, R"({"caps":[7,null,{"maxMhz":900},{"gpuIndex":4294967296,"maxMhz":900},)"
                                         R"({"gpuIndex":-2},{"gpuIndex":1,"maxMhz":"900"},{"gpuIndex":2,"maxMhz":-4},)"
                                         R"({"gpuIndex":3,"maxMhz":1499.5}]})"),
              R"({"applied":3,"failed":[]})");
    EXPECT_EQ(gpu->writes(), (std::vector<WriteCall>{{Write::ResetClocks, 1, 0, 0, true},
                                                     {Write::Persistence, 2, 1, 0, true},
                                                     {Write::LockClocks, 2, 0, 0, true},
                                                     {Write::Persistence, 3, 1, 0, true},
                                                     {Write::LockClocks, 3, 0, 1500, true}}));
}

// Failures are reported per element inside a successful reply, and a failure on GPU 0 does not
// keep GPU 3 from being tried.
TEST_F(HwctlTest, ApplyThrottlesSucceedsWithTheFailuresWhenEveryElementFails) {
    gpu->refuse(Write::Persistence, std::string(kNoPermission));
    gpu->refuse(Write::ResetClocks, std::string(kNoPermission));
    status("user");
    const std::string hint = ": " + std::string(kNoPermission) + " — the worker is not running as root";
    EXPECT_EQ(answer(kCmdApplyThrottles, R"({"caps":[{"gpuIndex":0,"maxMhz":1500},{"gpuIndex":3}]})"),
              R"({"applied":0,"failed":[{"gpuIndex":0,"error":"could not enable persistence mode)" + hint +
                  R"("},{"gpuIndex":3,"error":"could not reset locked clocks)" + hint + R"("}]})");
    // No lock after the refused persistence step.
    for (const auto& w : gpu->writes()) EXPECT_NE(w.kind, Write::LockClocks);

    // Only a missing or wrongly typed list fails the command as a whole.
    for (auto bad : {R"({})", R"({"caps":{}})", R"({"caps":"0"})", R"({"caps":null})", R"([])"})
        EXPECT_EQ(answer(kCmdApplyThrottles, bad), "error: caps must be an array") << bad;
}

TEST_F(HwctlTest, ProcessRuntimeRefusesBothWritesBeforeTouchingAnyGpu) {
    test::ScopedEnv env;
    // The capital letter shows that the runtime name is not matched by its lower-case spelling
    // alone.
    env.set("CRVN_ENGINE_RUNTIME", "Process");
    EXPECT_EQ(answer(kCmdHostNvidia, R"({"gpuIndex":0,"target":"bench"})"),
              "error: hwctl writes unavailable in process runtime");
    EXPECT_EQ(answer(kCmdApplyThrottles, R"({"caps":[{"gpuIndex":0}]})"),
              "error: hwctl writes unavailable in process runtime");
    // Refused before the payload is even read.
    EXPECT_EQ(answer(kCmdApplyThrottles, R"({})"), "error: hwctl writes unavailable in process runtime");
    EXPECT_TRUE(gpu->writes().empty());
    // The check comes ahead of the sweep too, so a refused write command costs no driver call.
    EXPECT_EQ(gpu->calls("details"), 0u);
    // Reading is still allowed.
    EXPECT_TRUE(handle(kCmdGpuDetails, "{}").has_value());
}

// Every driver call blocks, so none may come from an async thread: the
// router's capability check, the sweep, the writes and, after a refused
// step, the blocker's GPU count.
TEST_F(HwctlTest, TheDriverIsAskedOnlyFromTheBlockingPool) {
    // With power writes refused, the watts command below fails and so reaches the lookup of the
    // blocker.
    gpu->refuse(Write::PowerLimit, std::string(kNoPermission));
    auto modules = std::make_shared<const ModuleSet>(std::vector<std::shared_ptr<const CommandModule>>{module});
    const std::pair<std::string_view, std::string_view> commands[] = {
        {kCmdGpuDetails, "{}"},
        {kCmdHostNvidia, R"({"gpuIndex":0,"target":"bench"})"},
        {kCmdHostNvidia, R"({"gpuIndex":0,"watts":300})"},
        {kCmdApplyThrottles, R"({"caps":[{"gpuIndex":0,"maxMhz":1500},{"gpuIndex":3}]})"},
    };
    // The replies are dropped on purpose, since one of them is an error and only the thread of
    // each driver call matters here.
    for (const auto& [command, payload] : commands)
        test::run(route_command(std::string(command), js(payload), modules, context));
    // These two checks keep the last one meaningful: zero calls off the pool would prove nothing
    // if no calls had been made.
    EXPECT_GT(gpu->calls("gpu_count"), 0u);
    EXPECT_GT(gpu->calls("details"), 0u);
    // Bench makes two writes, the refused power limit one, and the throttles three: persistence
    // and lock on GPU 0, then a reset on GPU 3.
    EXPECT_EQ(gpu->writes().size(), 6u);
    EXPECT_EQ(gpu->calls_off_pool(), 0u);
}

}  // namespace
}  // namespace corvane::hwctl
