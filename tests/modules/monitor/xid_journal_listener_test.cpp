/*
 * Runs the Xid journal listener on a thread of its own against a fake NVML library and a
 * hand-driven clock, and checks what ends up in memory and in the journal file. A test loads a
 * scenario, starts the thread, then injects events or moves the clock and polls until the journal
 * shows the effect. The in-memory journal is shared with the listener and read under its lock,
 * while the file is read back from disk. The last test needs no thread: it loads a saved journal
 * beside a fake proc directory and checks the boot ID rule.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "fixtures/fake_nvml/control.h"
#include "fixtures/log_capture.h"
#include "fixtures/temp_dir.h"
#include "rt/thread.h"
#include "xid_journal.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::FakeNvml;

constexpr unsigned long long kXid = 8;
constexpr std::int64_t kStart = 1'700'000'000'000;

// Waits (in real time, bounded so a fault fails instead of hanging) until the
// listener thread has made `ready` true.
void eventually(const std::function<bool()>& ready, const char* what) {
    // The limit uses the real clock because clock_ moves only when a test advances it. ASSERT_LT
    // leaves just this helper on a timeout, so the calling test records the failure and still runs
    // its next lines.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!ready()) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "never: " << what;
        std::this_thread::sleep_for(1ms);
    }
}

// Builds the inside of a JSON device list: devices(2) gives GPU-00 and GPU-01 joined by a comma,
// each with event mask 8 | 1 = 9. The text in extra lands before the closing brace, so it must
// bring its own leading comma.
std::string devices(int n, std::string_view extra = "") {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += fmt::format(R"({}{{"uuid":"GPU-{:02}","event_types":{}{}}})", i ? "," : "", i, kXid | 0x1, extra);
    return out;
}

// The listener thread works on pointers to clock_ and journal_ and reads path_ through this, so it
// must have ended before they go. TearDown joins it first, and thread_ is declared last so that
// its destructor, too, would stop and join before the other members are destroyed.
class XidListener : public ::testing::Test {
protected:
    void start(const std::string& scenario, std::string library = test::kFakeNvml) {
        fake_.load(scenario);
        thread_ = rt::spawn_named_thread("xid-journal", [this, library](std::stop_token stop) {
            XidListenerEnv env;
            env.library = library;
            env.clock = &clock_;
            env.journal = &journal_;
            env.stop = stop;
            xid_journal_listener(path_, env);
        });
    }
    void stop() {
        thread_.request_stop();
        if (thread_.joinable()) thread_.join();
    }
    void TearDown() override {
        stop();
        fake_.reset();
    }

    template <class F>
    auto with_journal(F f) {
        auto g = journal_.lock_ignoring_poison();
        // The callbacks return copies, so nothing read from the journal is used after the guard
        // lets go of the lock.
        return f(*g);
    }
    std::set<std::string> watched() {
        return with_journal([](XidJournal& j) { return j.watched; });
    }
    GpuJournal gpu(const std::string& uuid) {
        // Looks before reading so that asking for an unknown GPU adds no entry to the map; the
        // caller gets an empty journal instead.
        return with_journal([&](XidJournal& j) { return j.gpus.contains(uuid) ? j.gpus.at(uuid) : GpuJournal{}; });
    }
    // What the file holds now, or an empty journal.
    PersistedJournal file() {
        std::ifstream in(path_);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return xid_journal_decode(text).value_or(PersistedJournal{});
    }
    GpuJournal file_gpu(const std::string& uuid) {
        auto f = file();
        return f.gpus.contains(uuid) ? f.gpus.at(uuid) : GpuJournal{};
    }
    void wait_until_sleeping() {
        // Tests call this before advancing the clock past a retry delay, so the sleep has begun
        // and its 30 seconds count from a known time.
        eventually([&] { return clock_.blocking_sleepers() == 1; }, "the listener sleeps");
    }

    FakeNvml fake_;
    test::TempDir dir_;
    std::filesystem::path path_ = dir_.path() / "xid-journal.json";
    rt::ManualClock clock_{kStart};
    rt::Guarded<XidJournal> journal_;
    std::jthread thread_;
};

TEST_F(XidListener, RegistersSupportingGpusAndRecordsWhatNvmlReportsPersistingEveryEvent) {
    // GPU-02 lacks Xid events, GPU-03 refuses registration, GPU-04 has no
    // readable UUID: only GPU-00 and GPU-01 are watched.
    start(fmt::format(R"({{"devices":[{},{{"uuid":"GPU-02","event_types":1}},{{"uuid":"GPU-03","event_types":8}},)"
                      R"({{"event_types":8}}],"returns":{{"nvmlDeviceRegisterEvents":{{"3":3}}}}}})",
                      devices(2)));
    eventually([&] { return watched().size() == 2; }, "two GPUs watched");
    EXPECT_EQ(watched(), (std::set<std::string>{"GPU-00", "GPU-01"}));
    EXPECT_EQ(file_gpu("GPU-00").coverage, (std::vector<XidCoverageSegment>{{kStart, kStart}}))
        << "registration opens a segment and persists";
    EXPECT_FALSE(file().gpus.contains("GPU-02"));

    clock_.advance(5s);
    fake_.event(0, kXid, 79);
    fake_.event(1, 0x1, 0);  // not an Xid: only moves coverage on
    fake_.event_of_unknown_device(kXid, 31);
    fake_.event(0, kXid, 48);
    // The unattributed event shows up as a loss on both watched GPUs, so the wait covers GPU-01 as
    // well as the two events of GPU-00 before the copies below are taken.
    eventually([&] { return gpu("GPU-00").events.size() == 2 && !gpu("GPU-01").losses.empty(); }, "events recorded");

    const std::int64_t t = kStart + 5000;
    const GpuJournal g0 = gpu("GPU-00");
    EXPECT_EQ(g0.events, (std::deque<XidJournalEvent>{{79, t}, {48, t}}));
    EXPECT_EQ(g0.losses, (std::vector<XidLoss>{{t, t, 1, XidLossReason::Unattributed}}));
    EXPECT_EQ(g0.coverage.back(), (XidCoverageSegment{kStart, t}));
    const GpuJournal g1 = gpu("GPU-01");
    EXPECT_TRUE(g1.events.empty()) << "the unreadable UUID adds no event anywhere";
    EXPECT_EQ(g1.losses, (std::vector<XidLoss>{{t, t, 1, XidLossReason::Unattributed}}));
    eventually([&] { return file_gpu("GPU-00") == gpu("GPU-00"); }, "the file follows every event");
    EXPECT_EQ(file_gpu("GPU-01"), g1);
}

TEST_F(XidListener, PersistsTheGrowingCoverageAtLeastEveryThirtySeconds) {
    start(fmt::format(R"({{"devices":[{}]}})", devices(1)));
    eventually([&] { return watched().size() == 1; }, "watched");
    clock_.advance(10s);
    eventually([&] { return gpu("GPU-00").coverage.back().to == kStart + 10'000; }, "coverage grows in memory");
    // Growth alone is written at 30 s steps: at 10 s the file still ends at kStart, and the
    // further 20 s bring it to kStart + 30000.
    EXPECT_EQ(file_gpu("GPU-00").coverage.back().to, kStart) << "not written before 30 s";
    clock_.advance(20s);
    eventually([&] { return file_gpu("GPU-00").coverage.back().to == kStart + 30'000; }, "written after 30 s");
}

TEST_F(XidListener, ASixtyFifthGpuIsNeitherWatchedNorRecorded) {
    start(fmt::format(R"({{"devices":[{}]}})", devices(65)));
    eventually([&] { return watched().size() == 64; }, "64 watched");
    // Device index 64 is the sixty-fifth. Its event is sent ahead of GPU-00's, so by the time the
    // latter is recorded a wrongly kept one would have had its chance to show.
    fake_.event(64, kXid, 79);
    fake_.event(0, kXid, 79);
    eventually([&] { return gpu("GPU-00").events.size() == 1; }, "GPU-00's event");
    EXPECT_FALSE(watched().contains("GPU-64"));
    EXPECT_EQ(with_journal([](XidJournal& j) { return j.gpus.size(); }), 64u);
}

TEST_F(XidListener, AWaitErrorTearsDownAndRegistersAgainThirtySecondsLater) {
    start(fmt::format(R"({{"devices":[{}]}})", devices(1)));
    eventually([&] { return watched().size() == 1; }, "watched");
    clock_.advance(2s);
    fake_.wait_error(999);
    wait_until_sleeping();
    EXPECT_TRUE(watched().empty());
    // The teardown writes the segment's end at once: only 2 s have passed, well short of the 30 s
    // between coverage writes.
    EXPECT_EQ(file_gpu("GPU-00").coverage, (std::vector<XidCoverageSegment>{{kStart, kStart + 2000}}));
    auto state = fake_.read();
    EXPECT_TRUE(state.at("event_sets").as_array().empty()) << "the event set is freed";
    EXPECT_EQ(state.at("refs").as_int64(), 0) << "NVML is shut down";

    clock_.advance(30s);
    eventually([&] { return watched().size() == 1; }, "watched again");
    EXPECT_EQ(gpu("GPU-00").coverage.back(), (XidCoverageSegment{kStart + 32'000, kStart + 32'000}))
        << "a new segment shows the gap";
}

TEST_F(XidListener, WithoutNvmlOrAnyXidGpuRetriesEveryThirtySecondsWithNothingLive) {
    struct Case {
        const char* name;
        std::string scenario;
        std::string library;
        const char* counted;
    };
    const Case cases[] = {
        {"init fails", R"({"init":9,"devices":[{"uuid":"GPU-0","event_types":8}]})", test::kFakeNvml, "nvmlInit_v2"},
        {"no event set", R"({"devices":[{"uuid":"GPU-0","event_types":8}],"returns":{"nvmlEventSetCreate":3}})",
         test::kFakeNvml, "nvmlEventSetCreate"},
        {"no Xid GPU", R"({"devices":[{"uuid":"GPU-0","event_types":1}]})", test::kFakeNvml, "nvmlInit_v2"},
        {"no library", "{}", (dir_.path() / "libnvidia-ml.so.1").string(), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.scenario, c.library);
        wait_until_sleeping();
        EXPECT_TRUE(watched().empty());
        if (c.counted) {
            // A count of 1 relies on start() loading a fresh scenario with a fresh tally, since
            // two cases count nvmlInit_v2. The missing library has no calls to count, hence its
            // null.
            EXPECT_EQ(fake_.calls(c.counted), 1);
        }
        clock_.advance(29s);
        EXPECT_EQ(clock_.blocking_sleepers(), 1u);
        clock_.advance(1s);
        if (c.counted) eventually([&] { return fake_.calls(c.counted) == 2; }, "a second attempt");
        wait_until_sleeping();
        EXPECT_TRUE(watched().empty());
        EXPECT_EQ(fake_.read().at("refs").as_int64(), 0);
        stop();
    }
}

TEST_F(XidListener, AFailedPersistIsLoggedAndTheNextPersistTriesAgain) {
    std::ofstream(dir_.path() / "blocker") << "not a directory";
    // A regular file in the place of the parent directory makes the write fail. path_ must change
    // before start(), because the listener reads it from its own thread.
    path_ = dir_.path() / "blocker" / "xid-journal.json";
    test::LogCapture log;
    start(fmt::format(R"({{"devices":[{}]}})", devices(1)));
    eventually([&] { return watched().size() == 1; }, "watched");
    fake_.event(0, kXid, 79);
    eventually([&] { return gpu("GPU-00").events.size() == 1; }, "the event is kept in memory");
    stop();
    const std::string logged = log.take();
    EXPECT_NE(logged.find("could not persist the Xid journal"), std::string::npos) << logged;
    EXPECT_NE(logged.find(path_.string()), std::string::npos) << logged;

    std::filesystem::remove(dir_.path() / "blocker");
    std::filesystem::create_directory(dir_.path() / "blocker");
    start(fmt::format(R"({{"devices":[{}]}})", devices(1)));
    // journal_ outlived the first thread, so the event comes from memory: no new one is injected
    // after the restart.
    eventually([&] { return file_gpu("GPU-00").events.size() == 1; }, "the retry writes what memory kept");
}

TEST(XidJournalLoad, ASameBootRestartKeepsEventsAndAnotherBootStartsEmpty) {
    test::TempDir dir;
    const auto proc = dir.path() / "proc";
    std::filesystem::create_directories(proc / "sys/kernel/random");
    std::ofstream(proc / "sys/kernel/random/boot_id") << "boot-a\n";
    const auto path = dir.path() / "xid-journal.json";
    XidJournal before;
    before.boot_id = "boot-a";
    xid_journal_append_event(before.gpus["GPU-00"], 79, 42);
    ASSERT_TRUE(xid_journal_persist(path, before));
    const std::vector<std::string> uuids = {"GPU-00"};

    // Load and snapshot take no journal argument: they work on shared state, which the second load
    // below replaces.
    xid_journal_load(path, proc);
    XidJournalView view = xid_journal_snapshot(uuids, 0);
    EXPECT_EQ(view.boot_id, "boot-a");
    EXPECT_EQ(view.gpus.at(0).events, (std::vector<XidJournalEvent>{{79, 42}}));
    EXPECT_FALSE(view.gpus.at(0).live);

    std::ofstream(proc / "sys/kernel/random/boot_id") << "boot-b\n";
    xid_journal_load(path, proc);
    view = xid_journal_snapshot(uuids, 0);
    EXPECT_EQ(view.boot_id, "boot-b");
    EXPECT_TRUE(view.gpus.at(0).events.empty());
    EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace corvane
