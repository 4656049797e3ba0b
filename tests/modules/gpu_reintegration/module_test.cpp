/*
 * Drives the module through its command interface and checks the JSON replies, the error texts and
 * the events it sends. The fixture wires the module to a fake host, a fake GPU backend and an
 * outbound queue whose receiving end the tests read. Torture tests run on a thread of their own,
 * so a shared gate keeps one running while a test sends further commands. The gate has to open
 * before the session ends, unless the test moves the fixture's clock past the wait.
 */
#include "modules/gpu_reintegration/gpu_reintegration_module.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <future>
#include <thread>

#include "fixtures/fake_gpu_backend.h"
#include "fixtures/runtime.h"
#include "fixtures/wait.h"
#include "framework/outbound.h"
#include "modules/gpu_reintegration/fake_host.h"

namespace corvane::gpu_reintegration {
namespace {

namespace bj = boost::json;
using test::FakeReintegrationHost;

// The hex letters are lower case and the prefix upper case, so lowering the text changes just the
// prefix. That is enough for the case test below.
constexpr const char* kUuid = "GPU-aaaaaaaa-2222-3333-4444-555555555555";

// Holds the test thread's device until released, so a test stays running.
struct Gate {
    // Guards open, so a release that comes before the wait is not lost.
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return open; });
    }
    // The gate stays open for good: later waits return at once, and a second release, as in the
    // fixture's destructor, does nothing more.
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
};

class ReintegrationModuleTest : public ::testing::Test {
protected:
    ReintegrationModuleTest() {
        auto [sender, receiver] = make_outbound_queue(64);
        context->outbound = sender;
        receiver_.emplace(std::move(receiver));
        context->clock = &clock;
        context->gpu = backend;
        // Hands the module the same host object the tests script, so a change to host->pids or
        // host->open reaches the running module.
        module = make_gpu_reintegration_module([this](const ModuleContext&) { return host; });
    }
    ~ReintegrationModuleTest() override {
        // Must come before the session end. A thread still held at the gate would make the session
        // end wait on the manual clock, which nobody advances here.
        gate->release();
        test::run(module->on_session_end());
    }

    // Folds success and failure into one string, so a single comparison covers both. The payload
    // must be valid JSON, since the parse here throws on bad text before the module sees it.
    std::string answer(std::string_view command, std::string_view payload) {
        auto result = test::run(module->handle(std::string(command), bj::parse(payload), context));
        if (!result) return "error: " + result.error().text();
        return bj::serialize(*result);
    }
    // The next event of `type`, skipping others.
    bj::object next_event(std::string_view type) {
        for (;;) {
            // Blocks until a message arrives. Events of other types are consumed and lost, so a
            // test must ask for events in the order they are sent.
            auto message = test::run(receiver_->recv());
            // A closed queue gives an empty object, and the caller's at() then throws instead of
            // waiting for ever.
            if (!message) return {};
            if (message->type == type) return message->payload.as_object();
        }
    }
    // A torture whose memory pass blocks until the gate opens.
    void hold_tests() {
        // The block sits in the open call, before a device exists. The lambda shares ownership of
        // the gate, so the gate lives as long as the script that waits on it.
        host->open = [gate = gate](FakeReintegrationHost& h,
                                   bool) -> std::expected<std::unique_ptr<gpu::ValidationDevice>, std::string> {
            ++h.devices_alive;
            gate->wait();
            return std::make_unique<test::FakeValidationDevice>(h, test::FakeDeviceScript{});
        };
    }

    // The module's own clock, used for the session-end wait. The fake host has a separate one that
    // moves when a run spends time, so a torture test does not advance this one.
    rt::ManualClock clock;
    std::shared_ptr<test::FakeGpuBackend> backend = std::make_shared<test::FakeGpuBackend>();
    std::shared_ptr<ModuleContext> context = std::make_shared<ModuleContext>();
    std::optional<OutboundReceiver> receiver_;
    std::shared_ptr<FakeReintegrationHost> host = std::make_shared<FakeReintegrationHost>();
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    // Declared last and so destroyed first, while the host, the context and the clock it works
    // with still exist.
    std::shared_ptr<const CommandModule> module;
};

// Each bad payload must be refused with its exact text and without touching the GPU.
TEST_F(ReintegrationModuleTest, PayloadsAreCheckedBeforeAnythingChanges) {
    // One character over the limit of 128; the last check of this test uses exactly 128.
    const std::string uuid129(129, 'u');
    const std::string duration = "bad payload: durationSec must be an integer in 60..=3600";
    const std::string uuid_text = "bad payload: gpuUuid must be a GPU UUID of 1..=128 characters";
    std::string many = R"({"gpuUuids":[)";
    // Builds "g0" to "g64", 65 different entries and one more than allowed, so removing duplicates
    // could not bring the list under the limit.
    for (int i = 0; i < 65; ++i) many += (i ? "," : "") + std::string(R"("g)") + std::to_string(i) + "\"";
    many += "]}";
    struct Case {
        std::string_view command;
        std::string payload;
        std::string error;
    };
    // Durations are tried just outside both bounds, at 59 and 3601. 60.0 is refused although its
    // value is in range, because JSON parsing makes it a double and not an integer.
    const std::vector<Case> cases = {
        {kCmdTortureStart, R"({"gpuUuid":"G","durationSec":59})", duration},
        {kCmdTortureStart, R"({"gpuUuid":"G","durationSec":3601})", duration},
        {kCmdTortureStart, R"({"gpuUuid":"G","durationSec":"600"})", duration},
        {kCmdTortureStart, R"({"gpuUuid":"G","durationSec":60.0})", duration},
        {kCmdTortureStart, R"({"gpuUuid":"G","durationSec":-60})", duration},
        {kCmdTortureStart, R"({"gpuUuid":"G"})", duration},
        {kCmdTortureStart, R"({"gpuUuid":"G","durationSec":60,"force":true})", "bad payload: unexpected field force"},
        {kCmdTortureStart, R"({"gpuUuid":"","durationSec":60})", uuid_text},
        {kCmdTortureStart, R"({"gpuUuid":")" + uuid129 + R"(","durationSec":60})", uuid_text},
        {kCmdTortureStart, R"({"durationSec":60})", uuid_text},
        {kCmdTortureStart, "[]", "bad payload: payload must be an object"},
        {kCmdTortureCancel, R"({"gpuUuid":7})", uuid_text},
        {kCmdTortureCancel, "null", "bad payload: payload must be an object"},
        {kCmdBurnIn, R"({"gpuUuids":"G"})", "bad payload: gpuUuids must be an array"},
        {kCmdBurnIn, "{}", "bad payload: gpuUuids must be an array"},
        {kCmdBurnIn, many, "bad payload: gpuUuids holds at most 64 entries"},
        {kCmdBurnIn, R"({"gpuUuids":["A",3]})", "bad payload: gpuUuids[] must be a GPU UUID of 1..=128 characters"},
        {kCmdBurnIn, R"({"gpuUuids":[],"x":1})", "bad payload: unexpected field x"},
        {"cmd:x", "{}", "capability unavailable: gpu_reintegration owns no command cmd:x"},
    };
    for (const auto& c : cases) EXPECT_EQ(answer(c.command, c.payload), "error: " + c.error) << c.payload;
    // No device was opened, so none of the refused commands got as far as starting a run or a
    // burn-in worker.
    EXPECT_TRUE(host->opens.empty());
    // A 128-byte UUID is fine.
    EXPECT_EQ(answer(kCmdTortureCancel, R"({"gpuUuid":")" + std::string(128, 'u') + "\"}"), R"({"cancelled":false})");
}

// Walks through the reasons a start can be refused, then starts on the same GPU to show that no
// refusal left it marked as running.
TEST_F(ReintegrationModuleTest, StartRefusesAnOccupiedGpuAndLeavesItFree) {
    const std::string start = std::string(R"({"gpuUuid":")") + kUuid + R"(","durationSec":60})";
    host->in_use = [](double) { return true; };
    EXPECT_EQ(answer(kCmdTortureStart, start), "error: gpu_busy: a Corvane workload holds this GPU");
    host->in_use = [](double) { return false; };
    // 100 is the host's own PID and is left out of the message; the others keep the order of the
    // list.
    host->pids = [](double) { return std::vector<std::uint32_t>{100, 555, 7}; };
    EXPECT_EQ(answer(kCmdTortureStart, start), "error: gpu_busy: compute process(es) PID 555, 7 on this GPU");
    // A process list that cannot be read refuses the start: an unknown state does not count as
    // free.
    host->pids = [](double) -> std::expected<std::vector<std::uint32_t>, std::string> {
        return std::unexpected(std::string("NVML gone"));
    };
    EXPECT_EQ(answer(kCmdTortureStart, start),
              std::string("error: cannot list the compute processes of ") + kUuid + ": NVML gone");
    host->pids = [](double) { return std::vector<std::uint32_t>{100}; };

    // Each refusal removed the GPU from the running set again.
    hold_tests();
    EXPECT_EQ(answer(kCmdTortureStart, start), R"({"started":true})");
    EXPECT_EQ(answer(kCmdTortureStart, start), "error: gpu_busy: a torture test already runs on this GPU");
    // Cancelling only raises a flag. The reply is true while the thread is still held at the gate,
    // and the verdict follows after the release.
    EXPECT_EQ(answer(kCmdTortureCancel, std::string(R"({"gpuUuid":")") + kUuid + "\"}"), R"({"cancelled":true})");
    gate->release();
    const auto result = next_event("worker:gpu_torture_result");
    EXPECT_EQ(result.at("failure"), "cancelled");
    // Once the result is out, there is nothing to cancel.
    EXPECT_EQ(answer(kCmdTortureCancel, std::string(R"({"gpuUuid":")") + kUuid + "\"}"), R"({"cancelled":false})");
    EXPECT_EQ(answer(kCmdTortureCancel, R"({"gpuUuid":"GPU-none"})"), R"({"cancelled":false})");
    // The marker carries the kind, the UUID and the counter.
    ASSERT_FALSE(host->markers.empty());
    // The counter is still 0, so the refused starts before this one used up no number.
    EXPECT_EQ(host->markers.front().first, std::string("crvn-reintegration-torture-") + kUuid + "-0");
}

// One GPU however its UUID is spelled: the driver matches UUIDs without
// regard to case, so the running set and the burn-in list must too, while
// events carry the text the controller sent.
TEST_F(ReintegrationModuleTest, UuidsThatDifferOnlyInCaseNameOneGpu) {
    const std::string upper = kUuid;
    std::string lower = upper;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    hold_tests();
    EXPECT_EQ(answer(kCmdTortureStart, R"({"gpuUuid":")" + upper + R"(","durationSec":60})"), R"({"started":true})");
    // The other spelling must hit the same entry in the running set, or two tests would share one
    // GPU.
    EXPECT_EQ(answer(kCmdTortureStart, R"({"gpuUuid":")" + lower + R"(","durationSec":60})"),
              "error: gpu_busy: a torture test already runs on this GPU");
    EXPECT_EQ(answer(kCmdTortureCancel, R"({"gpuUuid":")" + lower + "\"}"), R"({"cancelled":true})");
    gate->release();
    const auto result = next_event("worker:gpu_torture_result");
    EXPECT_EQ(result.at("failure"), "cancelled");
    // The event repeats the spelling from the start command, not the one from the cancel.
    EXPECT_EQ(result.at("gpuUuid").as_string(), upper);

    // Makes each burn-in open fail, so the workers started below never hold a device and only
    // their list is under test.
    host->open = [](FakeReintegrationHost&,
                    bool) -> std::expected<std::unique_ptr<gpu::ValidationDevice>, std::string> {
        return std::unexpected(std::string("no CUDA device matches it"));
    };
    // The two spellings collapse into one entry and the first one is kept.
    EXPECT_EQ(answer(kCmdBurnIn, R"({"gpuUuids":[")" + upper + R"(",")" + lower + R"("]})"),
              R"({"gpuUuids":[")" + upper + R"("]})");
    EXPECT_EQ(answer(kCmdBurnIn, R"({"gpuUuids":[]})"), R"({"gpuUuids":[]})");
}

TEST_F(ReintegrationModuleTest, BurnInListSetsTheWorkers) {
    host->open = [](FakeReintegrationHost&,
                    bool) -> std::expected<std::unique_ptr<gpu::ValidationDevice>, std::string> {
        return std::unexpected(std::string("no CUDA device matches it"));
    };
    // The reply is the list now in force: the repeated A is dropped and the order of first
    // appearance stays.
    EXPECT_EQ(answer(kCmdBurnIn, R"({"gpuUuids":["A","B","A"]})"), R"({"gpuUuids":["A","B"]})");
    // The command replaces the whole list, so leaving A out stops its worker while B stays.
    EXPECT_EQ(answer(kCmdBurnIn, R"({"gpuUuids":["B"]})"), R"({"gpuUuids":["B"]})");
    EXPECT_EQ(answer(kCmdBurnIn, R"({"gpuUuids":[]})"), R"({"gpuUuids":[]})");
    // A stopped worker that has finished is joined by the next call.
    EXPECT_EQ(answer(kCmdBurnIn, R"({"gpuUuids":[]})"), R"({"gpuUuids":[]})");
}

// The session end must not hang on a stuck test thread: it gives up after 10 s of the module's
// clock.
TEST_F(ReintegrationModuleTest, SessionEndWaitsTenSecondsForAThreadThatIgnoresItsFlag) {
    hold_tests();
    EXPECT_EQ(answer(kCmdTortureStart, std::string(R"({"gpuUuid":")") + kUuid + R"(","durationSec":60})"),
              R"({"started":true})");
    // The session end blocks this thread, so a second one has to move the clock. It waits for a
    // sleeper first: time advanced before the sleep began would not count towards the 10 s.
    std::thread advancer([this] {
        if (corvane::test::wait_until([this] { return clock.sleepers() != 0; }, "the session end sleeps on the clock"))
            clock.advance(std::chrono::seconds(10));
    });
    test::run(module->on_session_end());
    advancer.join();
    // The test thread still runs; released now, it ends on its own.
    gate->release();
    // No cancel command was sent, so the flag was raised by the session end itself. The fixture's
    // destructor ends the session once more, which must return without anyone moving the clock.
    EXPECT_EQ(next_event("worker:gpu_torture_result").at("failure"), "cancelled");
}

// The same module is asked twice with different backend answers, so the capability must be worked
// out at each call and not remembered.
TEST_F(ReintegrationModuleTest, CapabilityFollowsTheGpuBackend) {
    backend->script_count(2u);
    auto up = module->capability(*context);
    EXPECT_TRUE(up.available);
    EXPECT_EQ(up.detail, "CUDA torture test and burn-in");
    // The backend's error text becomes the detail unchanged.
    backend->script_count(std::unexpected(std::string("NVML init failed")));
    auto down = module->capability(*context);
    EXPECT_FALSE(down.available);
    EXPECT_EQ(down.detail, "NVML init failed");
}

}  // namespace
}  // namespace corvane::gpu_reintegration
