/*
 * Runs the torture test and the burn-in loop directly on the test's thread, against a fake host
 * whose clock moves only when the run spends time. A test scripts the host first, then calls the
 * fixture's run helper, which returns when the run has ended. The helpers also check what must
 * hold after any outcome: devices closed, markers switched off again and, for a torture, exactly
 * one result. Since nothing runs in parallel, changes in the middle of a run come from scripts
 * that look at the time or from the on_time callback.
 */
#include "modules/gpu_reintegration/runs.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "modules/gpu_reintegration/fake_host.h"

namespace corvane::gpu_reintegration {
namespace {

namespace bj = boost::json;
using test::FakeDeviceScript;
using test::FakeReintegrationHost;

constexpr const char* kUuid = "GPU-11111111-2222-3333-4444-555555555555";

// The pass number starts at zero, so mismatching(1, 7) fails the second pass with 7 wrong words.
FakeDeviceScript mismatching(std::size_t pass, std::uint64_t words) {
    FakeDeviceScript s;
    s.mismatches[pass] = words;
    return s;
}
FakeDeviceScript failing_pass(std::string error) {
    FakeDeviceScript s;
    s.pass_error = std::move(error);
    return s;
}
FakeDeviceScript failing_burn(std::string error) {
    FakeDeviceScript s;
    s.burn_error = std::move(error);
    return s;
}
// Strings come back without quotes and other values as JSON text, so an unexpected null shows up
// as "null" in a failed comparison instead of throwing.
std::string str(const bj::value& v) { return v.is_string() ? std::string(v.as_string()) : bj::serialize(v); }

// Keeps the events in the order they were sent, with both filters preserving it.
struct Events {
    std::vector<std::pair<std::string, bj::object>> all;
    std::vector<bj::object> progress() const {
        std::vector<bj::object> out;
        for (const auto& [type, o] : all)
            if (type == kProgressEvent) out.push_back(o);
        return out;
    }
    std::vector<bj::object> results() const {
        std::vector<bj::object> out;
        for (const auto& [type, o] : all)
            if (type == kResultEvent) out.push_back(o);
        return out;
    }
};

class TortureTest : public ::testing::Test {
protected:
    // Runs one torture to its end and returns its result event, or an empty object if there was
    // none, in which case the size check has already failed.
    bj::object run(std::uint64_t duration = 60) {
        TortureRequest request;
        request.uuid = kUuid;
        request.marker = std::string("crvn-reintegration-torture-") + kUuid + "-0";
        request.duration_sec = duration;
        request.cancel = cancel;
        request.host = host;
        // The fixture's pointer is reset below, so a second run in the same test passes an empty
        // one.
        request.liveness = liveness;
        // The caller enters the GPU in the set and the registration takes it out again. The check
        // after the run shows that this happened whatever the verdict was.
        running->lock_ignoring_poison()->insert(kUuid);
        request.registration.emplace(running, kUuid);
        // Called on this thread during run_torture, so events needs no lock.
        request.send = [this](std::string_view type, bj::value payload) {
            events.all.emplace_back(std::string(type), payload.as_object());
        };
        liveness.reset();
        run_torture(std::move(request));
        EXPECT_FALSE(running->lock_ignoring_poison()->contains(kUuid));
        EXPECT_EQ(host->devices_alive, 0);
        // Every marker on is paired with an off.
        int on = 0;
        // Only the final sum is checked here, which also holds for a run that set no marker.
        for (const auto& [name, state] : host->markers) on += state ? 1 : -1;
        EXPECT_EQ(on, 0);
        const auto results = events.results();
        EXPECT_EQ(results.size(), 1u);
        return results.empty() ? bj::object{} : results.front();
    }

    std::shared_ptr<FakeReintegrationHost> host = std::make_shared<FakeReintegrationHost>();
    // Shared with the request, so a script can raise it while the run is under way.
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<void> liveness = std::make_shared<int>(0);
    std::shared_ptr<RunningSet> running = std::make_shared<RunningSet>();
    Events events;
};

// The plain successful run, checked from the pass table to the key order of the result.
TEST_F(TortureTest, SixtySecondsOfMemoryPassesThenCompute) {
    host->open = test::open_with(FakeDeviceScript{});
    host->thermal = [](double t) -> std::expected<ThermalReading, std::string> {
        // The core temperature climbs from 60 °C to 66 °C at 60 s. The expected maximum of 66
        // therefore needs a sample at the very end of the run.
        return ThermalReading{60 + t / 10, std::nullopt, 250.0, 0};
    };
    const auto result = run(60);

    // 24 s of 3 s passes: eight, the seventh starting the table again.
    ASSERT_EQ(host->passes.size(), 8u);
    EXPECT_EQ(host->passes[4], (std::pair<std::uint32_t, std::uint32_t>{1, 0}));
    // The same pair as at the start of the table: six entries, so pass 6 uses entry 0 and pass 7
    // uses entry 1.
    EXPECT_EQ(host->passes[6], (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
    EXPECT_EQ(host->passes[7], (std::pair<std::uint32_t, std::uint32_t>{0, 0xFFFFFFFF}));
    EXPECT_DOUBLE_EQ(host->now_s(), 60.0);

    std::vector<std::pair<std::string, std::int64_t>> progress;
    for (const auto& p : events.progress())
        progress.emplace_back(std::string(p.at("phase").as_string()), p.at("elapsedSec").as_int64());
    ASSERT_GE(progress.size(), 4u);
    EXPECT_EQ(progress[0], (std::pair<std::string, std::int64_t>{"memory", 0}));
    // The first compute event marks the change of phase, at 24 s, which is 40 % of the 60 s.
    auto compute = std::find_if(progress.begin(), progress.end(), [](const auto& p) { return p.first == "compute"; });
    ASSERT_NE(compute, progress.end());
    EXPECT_EQ(compute->second, 24);
    for (std::size_t i = 1; i < progress.size(); ++i)
        if (progress[i].first == progress[i - 1].first) {
            // Progress comes at most once in 5 s within a phase. The first event of a new phase is
            // exempt, since it reports the change.
            EXPECT_GE(progress[i].second - progress[i - 1].second, 5);
        }
    EXPECT_LE(events.progress().back().at("progress").as_double(), 1.0);

    EXPECT_EQ(bj::serialize(result.at("passed")), "true");
    EXPECT_TRUE(result.at("failure").is_null());
    EXPECT_EQ(str(result.at("detail")), "0.5 GiB tested over 8 memory pass(es), then sustained compute");
    EXPECT_EQ(str(result.at("bootId")), "boot-1");
    EXPECT_EQ(str(result.at("driverVersion")), "550.54.15");
    // Wall-clock times in milliseconds, so the 60 s run differs by 60000.
    EXPECT_EQ(result.at("endedAt").as_int64() - result.at("startedAt").as_int64(), 60000);
    EXPECT_TRUE(result.at("eccBefore").is_null());
    EXPECT_EQ(bj::serialize(result.at("thermal")),
              R"({"maxCoreC":6.6E1,"maxMemoryC":null,"maxPowerW":2.5E2,"hwThermalSlowdown":false})");
    std::vector<std::string> keys;
    // Boost.JSON objects keep insertion order, so this pins the order in which the result is
    // built.
    for (const auto& kv : result) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"gpuUuid", "passed", "failure", "detail", "startedAt", "bootId",
                                              "endedAt", "driverVersion", "eccBefore", "eccAfter", "thermal",
                                              "xidCodes", "patternErrors"}));
    ASSERT_EQ(host->markers.size(), 2u);
    EXPECT_EQ(host->markers[0].first, std::string("crvn-reintegration-torture-") + kUuid + "-0");
}

// Each case scripts one problem and expects the matching failure code and text.
TEST_F(TortureTest, VerdictsEndTheRun) {
    struct Case {
        std::string name;
        // Gets the cancel flag as well as the host, for the case that cancels in the middle of the
        // run.
        std::function<void(FakeReintegrationHost&, std::atomic<bool>&)> script;
        std::string failure;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"busy at start",
         [](FakeReintegrationHost& h, std::atomic<bool>&) {
             // 100 is the run's own PID, so only 555 and 556 are reported.
             h.pids = [](double) { return std::vector<std::uint32_t>{100, 555, 556}; };
         },
         "gpu_busy", "another process started computing on the GPU (PID 555, 556)"},
        {"open fails",
         [](FakeReintegrationHost& h, std::atomic<bool>&) {
             h.open = [](FakeReintegrationHost&,
                         bool) -> std::expected<std::unique_ptr<gpu::ValidationDevice>, std::string> {
                 return std::unexpected(std::string("no CUDA device matches GPU-1"));
             };
         },
         "cuda_error", "no CUDA device matches GPU-1"},
        {"mismatch on the second pass",
         [](FakeReintegrationHost& h, std::atomic<bool>&) { h.open = test::open_with(mismatching(1, 7)); },
         "pattern_mismatch", "7 memory word(s) read back wrong over 0.5 GiB"},
        {"pass error",
         [](FakeReintegrationHost& h, std::atomic<bool>&) {
             h.open = test::open_with(failing_pass("cuLaunchKernel failed (CUresult 719)"));
         },
         "cuda_error", "cuLaunchKernel failed (CUresult 719)"},
        {"xid during the test",
         [](FakeReintegrationHost& h, std::atomic<bool>&) {
             const auto at = h.clock.unix_millis() + 10'000;
             // The code 13 lies 1 ms before the start and must be left out. The second 79 is
             // dropped as a repeat, which leaves 79, 48 in order of first appearance.
             h.xids = {{79, at}, {48, at}, {79, at + 1}, {13, h.clock.unix_millis() - 1}};
         },
         "xid", "Xid 79, 48 reported during the test"},
        {"ecc rose",
         [](FakeReintegrationHost& h, std::atomic<bool>&) {
             // Only the increase counts: the one error present before the test is not held against
             // it.
             h.ecc = {gpu::EccCounters{0, 1, false}, gpu::EccCounters{0, 2, false}};
         },
         "ecc_uncorrected", "uncorrectable ECC errors rose from 1 to 2"},
        {"retirement pending",
         [](FakeReintegrationHost& h, std::atomic<bool>&) {
             // The uncorrectable count stays at 1, so the verdict can only come from the pending
             // flag.
             h.ecc = {gpu::EccCounters{0, 1, false}, gpu::EccCounters{0, 1, true}};
         },
         "retirement_pending", "memory pages are pending retirement: reboot the node before retrying"},
        {"thermal slowdown",
         [](FakeReintegrationHost& h, std::atomic<bool>&) {
             h.thermal = [](double t) -> std::expected<ThermalReading, std::string> {
                 // Both values change once 30 s have passed. The text gives 91.4 as a whole
                 // number, 91.
                 return ThermalReading{t > 30 ? 91.4 : 70.0, 80.0, 300.0, t > 30 ? 0x40u : 0u};
             };
         },
         "thermal_slowdown", "HW thermal slowdown asserted at 91 °C"},
        {"cancel while computing",
         [](FakeReintegrationHost& h, std::atomic<bool>& cancel) {
             // The callback runs as time passes, so the flag goes up during the compute phase,
             // which began at 24 s.
             h.on_time = [&cancel](double t) {
                 if (t >= 40) cancel = true;
             };
         },
         "cancelled", "cancelled"},
        {"late foreign process",
         [](FakeReintegrationHost& h, std::atomic<bool>&) {
             // 300 shows up with the device's own context; 400 arrives later.
             h.pids = [&h](double t) {
                 std::vector<std::uint32_t> pids{100};
                 // 300 is visible only while a device is open. The run has to accept the processes
                 // that appear with its own open and report just the later 400.
                 if (h.devices_alive > 0) pids.push_back(300);
                 if (t > 30) pids.push_back(400);
                 return pids;
             };
         },
         "gpu_busy", "another process started computing on the GPU (PID 400)"},
        {"a long detail is cut",
         [](FakeReintegrationHost& h, std::atomic<bool>&) {
             h.open = [](FakeReintegrationHost&,
                         bool) -> std::expected<std::unique_ptr<gpu::ValidationDevice>, std::string> {
                 std::string long_text;
                 // Each é takes two bytes in UTF-8, so a cut by bytes would keep fewer characters
                 // than the 499 expected below.
                 for (int i = 0; i < 600; ++i) long_text += "\u00e9";
                 return std::unexpected(long_text);
             };
         },
         "cuda_error", ""},
        {"a host that throws",
         [](FakeReintegrationHost& h, std::atomic<bool>&) {
             h.thermal = [](double) -> std::expected<ThermalReading, std::string> {
                 // The exception must not escape the run: it becomes a cuda_error result, and the
                 // marker and device checks in run still have to hold.
                 throw std::runtime_error("sensor exploded");
             };
         },
         "cuda_error", "the test failed unexpectedly: sensor exploded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh host per case puts the time back to zero and empties markers, passes and opens.
        // The cancel flag and the events belong to the fixture and are reset separately.
        host = std::make_shared<FakeReintegrationHost>();
        // The default comes first, so a case's script can replace it.
        host->open = test::open_with(FakeDeviceScript{});
        *cancel = false;
        events = {};
        c.script(*host, *cancel);
        const auto result = run(60);
        EXPECT_EQ(str(result.at("failure")), c.failure);
        EXPECT_EQ(bj::serialize(result.at("passed")), "false");
        // An empty detail means the text is checked separately below, as for the long one.
        if (!c.detail.empty()) {
            EXPECT_EQ(str(result.at("detail")), c.detail);
        }
        if (c.name == "busy at start") {
            // The foreign process is noticed before any device is opened.
            EXPECT_TRUE(host->opens.empty());
        }
        if (c.name == "mismatch on the second pass") {
            // The run stops right after the bad pass instead of finishing the eight that fit in
            // the memory phase.
            EXPECT_EQ(host->passes.size(), 2u);
            EXPECT_EQ(result.at("patternErrors").as_uint64(), 7u);
        }
        if (c.name == "xid during the test") {
            EXPECT_EQ(bj::serialize(result.at("xidCodes")), "[79,48]");
        }
        if (c.name == "cancel while computing") {
            // The flag goes up at 40 s, so the run has at most 2 s to notice it.
            EXPECT_LE(host->now_s(), 42.0);
        }
        if (c.name == "thermal slowdown") {
            EXPECT_EQ(result.at("thermal").at("maxMemoryC").as_double(), 80.0);
        }
        if (c.name == "a long detail is cut") {
            std::string expected;
            for (int i = 0; i < 499; ++i) expected += "\u00e9";
            // 499 characters and the ellipsis make 500 in all.
            EXPECT_EQ(str(result.at("detail")), expected + "\u2026");
        }
    }
}

// 500 characters pass unchanged. At 501 the text is cut to 499 so that the ellipsis still fits
// within the limit.
TEST(BoundedDetail, CutsAtFiveHundredCharacters) {
    EXPECT_EQ(bounded_detail(std::string(500, 'a')), std::string(500, 'a'));
    EXPECT_EQ(bounded_detail(std::string(501, 'a')), std::string(499, 'a') + "\u2026");
    EXPECT_EQ(bounded_detail(""), "");
}

class BurnInTest : public ::testing::Test {
protected:
    // Runs the loop until the given time is reached. Call it after setting on_time: it wraps the
    // callback found at that moment, and one set later would replace the stop and the loop would
    // not end.
    void run_until(double seconds) {
        host->on_time = [this, seconds, previous = host->on_time](double t) {
            previous(t);
            if (t >= seconds) flags->stop = true;
        };
        run_burn_in(kUuid, "crvn-reintegration-burn-in-x-1", host, flags, running);
        EXPECT_TRUE(flags->done);
        EXPECT_FALSE(flags->held);
        EXPECT_EQ(host->devices_alive, 0);
        int on = 0;
        for (const auto& [name, state] : host->markers) {
            on += state ? 1 : -1;
            // Stricter than the torture check: the running total may never reach 2 or fall below
            // 0, so each marker is switched off before the next goes on.
            EXPECT_TRUE(on == 0 || on == 1);
        }
        EXPECT_EQ(on, 0);
    }

    std::shared_ptr<FakeReintegrationHost> host = std::make_shared<FakeReintegrationHost>();
    std::shared_ptr<BurnInFlags> flags = std::make_shared<BurnInFlags>();
    std::shared_ptr<RunningSet> running = std::make_shared<RunningSet>();
};

// Opens are expected at about 0, 30 and 60 s. Stopping at 61 s leaves room for the third but not
// for a fourth.
TEST_F(BurnInTest, BacksOffThirtySecondsAfterAFailedOpen) {
    host->open = [](FakeReintegrationHost&,
                    bool compute_only) -> std::expected<std::unique_ptr<gpu::ValidationDevice>, std::string> {
        // The burn-in must ask for a device for compute only.
        EXPECT_TRUE(compute_only);
        return std::unexpected(std::string("cuInit failed (CUresult 100)"));
    };
    run_until(61);
    ASSERT_EQ(host->opens.size(), 3u);
    EXPECT_NEAR(host->opens[1], 30.0, 0.26);
    // The tolerance grows from 0.26 to 0.51, about a quarter second for each wait, because small
    // delays add up.
    EXPECT_NEAR(host->opens[2], 60.0, 0.51);
    // A marker goes on only once a device is open, so failed opens leave none.
    EXPECT_TRUE(host->markers.empty());
}

TEST_F(BurnInTest, BacksOffThirtySecondsAfterAFailedBurn) {
    // The open succeeds and the burn fails without spending time, so the loop gets from one try to
    // the next only by its back-off.
    host->open = test::open_with(failing_burn("cuLaunchKernel failed (CUresult 719)"));
    run_until(61);
    ASSERT_EQ(host->opens.size(), 3u);
    // Three opens with one on and one off each: the marker is taken back during the wait as well.
    EXPECT_EQ(host->markers.size(), 6u);
}

TEST_F(BurnInTest, BurnsUntilStoppedAndYieldsToTortureAndWorkloads) {
    host->open = test::open_with(FakeDeviceScript{});
    host->in_use = [](double t) { return t >= 10 && t < 20; };
    // Must be set before run_until, which chains to it. It locks the running set, so the loop must
    // not hold that lock while it sleeps or burns.
    host->on_time = [this](double t) {
        // Inserting again at each step within this second changes nothing, as the set holds the
        // GPU once.
        if (t >= 30 && t < 31) running->lock_ignoring_poison()->insert(kUuid);
        if (t >= 40) running->lock_ignoring_poison()->erase(kUuid);
        // While a workload or a test wants the GPU, the burn-in holds nothing.
        if ((t > 10.25 && t < 20) || (t > 30.25 && t < 40)) {
            EXPECT_FALSE(flags->held) << t;
        }
    };
    run_until(50);
    // Opened at the start, after the workload and after the test.
    EXPECT_EQ(host->opens.size(), 3u);
}

TEST_F(BurnInTest, ForeignProcessesMakeItLetGo) {
    host->open = test::open_with(FakeDeviceScript{});
    // 300 appears with the device's own context; 400 arrives later and stays.
    host->pids = [this](double t) {
        std::vector<std::uint32_t> pids{100};
        if (host->devices_alive > 0) pids.push_back(300);
        if (t >= 5) pids.push_back(400);
        return pids;
    };
    run_until(20);
    // The loop lets go after 5 s and does not open again, since 400 is still there when the run
    // stops at 20 s.
    EXPECT_EQ(host->opens.size(), 1u);
}

}  // namespace
}  // namespace corvane::gpu_reintegration
