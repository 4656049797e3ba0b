#include "connection/session.h"
#include "gpu/gpu_backend.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "build_constants.h"
#include "fixtures/enroll_support.h"
#include "fixtures/fake_controller.h"
#include "fixtures/fake_docker.h"
#include "fixtures/log_capture.h"
#include "fixtures/session_modules.h"
#include "fixtures/worker_identity.h"
#include "handover/flags.h"
#include "modules/bandwidth/inference_pressure.h"
#include "modules/cache/storage_status.h"
#include "modules/module_set.h"
#include "rt/queue.h"
#include "rt/rt_test_support.h"
#include "rt/task.h"

namespace corvane {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;
using test::FakeController;
using test::WsScript;
using test::WsStep;

std::string command(std::string_view type, std::string_view request_id) {
    return fmt::format(R"({{"type":"{}","requestId":"{}","payload":{{}},"timestamp":1}})", type, request_id);
}

using test::session_factories_without_telemetry;

// A module named `name` whose one command "cmd:<name>" may raise the abort
// flag itself, as the replacement's abort command does, then announces itself
// ("worker:<name>_started") and holds until the test releases it or the
// session aborts it. Its session end notes whether that command had ended by
// then.
struct HeldState {
    explicit HeldState(std::string module_name) : name(std::move(module_name)) {}
    const std::string name;
    handover::HandoverFlags* flags = nullptr;
    bool raises_abort = false;
    rt::Notify release;
    std::atomic<bool> command_started{false};
    std::atomic<bool> command_ended{false};
    std::atomic<bool> ended_before_session_end{false};
    std::atomic<int> session_ends{0};
    // When set, the module also runs a background task whose clean-up is slow.
    bool with_background = false;
    std::atomic<bool> background_ended{false};
};

class HeldModule final : public CommandModule {
public:
    explicit HeldModule(std::shared_ptr<HeldState> state)
        : state_(std::move(state)), command_("cmd:" + state_->name), commands_{command_} {}
    std::string_view name() const override { return state_->name; }
    std::span<const std::string_view> commands() const override { return commands_; }
    asio::awaitable<ModuleResult> handle(std::string, bj::value,
                                         std::shared_ptr<const ModuleContext> context) const override {
        struct MarkEnd {
            HeldState* state;
            ~MarkEnd() { state->command_ended = true; }
        } mark{state_.get()};
        if (state_->raises_abort)
            handover::handover_flag_store(*state_->flags, &handover::HandoverFlags::abort_pending, true);
        state_->command_started = true;
        try_queue_event(context->outbound, WsMessage::event(fmt::format("worker:{}_started", state_->name), nullptr));
        co_await state_->release.notified();
        co_return bj::value("released");
    }
    ModuleCapability capability(const ModuleContext&) const override { return {state_->name, true, ""}; }
    std::vector<rt::JoinHandle<void>> background_tasks(std::shared_ptr<const ModuleContext> context) const override {
        std::vector<rt::JoinHandle<void>> tasks;
        if (state_->with_background) tasks.push_back(rt::spawn(context->executor, wait_for_abort(state_)));
        return tasks;
    }
    asio::awaitable<void> on_session_end() const override {
        state_->ended_before_session_end = state_->command_ended.load();
        ++state_->session_ends;
        co_return;
    }

private:
    static asio::awaitable<void> wait_for_abort(std::shared_ptr<HeldState> state) {
        // Slow enough that a session not awaiting its background tasks has
        // returned before this one ends.
        struct MarkEnd {
            HeldState* state;
            ~MarkEnd() {
                std::this_thread::sleep_for(200ms);
                state->background_ended = true;
            }
        } mark{state.get()};
        rt::Notify never;
        co_await never.notified();
    }
    std::shared_ptr<HeldState> state_;
    std::string command_;
    std::array<std::string_view, 1> commands_;
};

class SessionTest : public testing::Test {
protected:
    SessionTest() {
        env.env.set("CRVN_RUNTIME_DIR", (env.tmp.path() / "run").string());
        env.env.set("CRVN_MANIFEST_PATH", (env.tmp.path() / "manifest.json").string());
        env.env.set("DOCKER_HOST", "unix://" + (env.tmp.path() / "no-docker.sock").string());
        env.env.set("CRVN_CONTAINERD_SOCKET", (env.tmp.path() / "no-containerd.sock").string());
        // The session resolves the cache roots, which creates the default
        // one: keep it in the test's tree.
        env.env.set("CRVN_CACHE_HOST_PATH", (env.tmp.path() / "cache").string());
        env.env.unset("NOTIFY_SOCKET");
        env.env.unset("CRVN_DATA_GATEWAY");
    }

    SessionInputs inputs(std::shared_ptr<const WorkerIdentity> identity = nullptr) {
        SessionInputs in;
        in.controller_url = fmt::format("wss://127.0.0.1:{}/ws/worker", fake.port());
        in.identity = identity ? identity : std::make_shared<WorkerIdentity>(test::test_worker_identity());
        in.config = std::make_shared<DaemonConfig>();
        in.gpu = gpu::make_gpu_backend_without_gpus();
        auto factories = session_factories_without_telemetry();
        factories.push_back([state = slow] { return std::make_shared<HeldModule>(state); });
        in.module_factories = std::move(factories);
        return in;
    }

    std::expected<SessionOutcome, WorkerError> run_session(SessionInputs in) {
        return test::run(controller_session(std::move(in)));
    }

    static std::vector<bj::object> sent(const test::WsConnectionSeen& connection) {
        std::vector<bj::object> out;
        for (const auto& text : connection.texts()) out.push_back(bj::parse(text).as_object());
        return out;
    }

    test::EnrollEnv env;
    FakeController fake{FakeController::standard_options()};
    std::shared_ptr<HeldState> slow = std::make_shared<HeldState>("slow");
};

TEST_F(SessionTest, RegistersFirstThenAnswersEachCommandOnce) {
    WsScript script;
    script.steps = {WsStep::await_texts(2), WsStep::text(command("cmd:host_status", "r1")),
                    WsStep::text(command("cmd:x", "r2")), WsStep::await_texts(4), WsStep::close(1000, "bye")};
    fake.script_ws(script);
    auto& pressure = bandwidth::inference_pressure_state();
    pressure.controller_active = true;
    pressure.controller_reported = true;
    pressure.floor = 7;

    auto outcome = run_session(inputs());
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(*outcome, SessionOutcome(session::Closed{}));
    // The session's end forgets only that the controller reported.
    EXPECT_FALSE(pressure.controller_reported);
    EXPECT_TRUE(pressure.controller_active);
    EXPECT_EQ(pressure.floor, 7u);
    pressure.controller_active = false;
    pressure.floor = 0;

    const auto connections = fake.ws_connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_TRUE(connections[0].client_verified);
    const auto messages = sent(connections[0]);
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0].at("type"), "worker:register");
    const auto& registration = messages[0].at("payload").as_object();
    EXPECT_EQ(registration.at("capabilities").at("docker"), false) << bj::serialize(registration);
    EXPECT_TRUE(registration.contains("dataGatewayCsr"));
    EXPECT_EQ(messages[1].at("type"), "worker:gpu_inventory");

    std::map<std::string, bj::object> responses;
    for (std::size_t i = 2; i < messages.size(); ++i) {
        ASSERT_EQ(messages[i].at("type"), bj::value(kCommandResponseType));
        const auto& payload = messages[i].at("payload").as_object();
        responses[std::string(payload.at("requestId").as_string())] = payload;
    }
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_EQ(responses["r1"].at("success"), true);
    EXPECT_TRUE(responses["r1"].contains("data"));
    EXPECT_EQ(responses["r2"].at("error"), "not implemented: cmd:x");
    EXPECT_EQ(slow->session_ends, 1);
}

// The controller's last pressure report outlives its session: a reconnect
// forgets only that it reported, so a node left under pressure stays paused
// (or at its floor) until the next session's report.
TEST_F(SessionTest, PressureLeftActiveOutlivesTheSessionUntilTheNextReport) {
    using Kind = bandwidth::TrafficAdmission::Kind;
    auto& pressure = bandwidth::inference_pressure_state();
    const auto session_reporting = [&](std::string_view report) {
        WsScript script;
        script.steps = {WsStep::await_texts(2),
                        WsStep::text(fmt::format(R"({{"type":"cmd:update_inference_pressure","requestId":"p",)"
                                                 R"("payload":{},"timestamp":1}})",
                                                 report)),
                        WsStep::await_texts(3), WsStep::close(1000, "bye")};
        fake.script_ws(script);
        auto outcome = run_session(inputs());
        ASSERT_TRUE(outcome) << outcome.error().to_string();
        const auto connections = fake.ws_connections();
        const auto messages = sent(connections.back());
        ASSERT_EQ(messages.size(), 3u);
        EXPECT_EQ(messages[2].at("payload").at("success"), true) << bj::serialize(messages[2]);
    };

    session_reporting(R"({"active":true,"mode":"throttled","floorBytesPerSecond":5})");
    EXPECT_FALSE(pressure.controller_reported);
    EXPECT_EQ(bandwidth::traffic_admission_state(), (bandwidth::TrafficAdmission{Kind::Throttled, 5}));

    session_reporting(R"({"active":true})");
    EXPECT_EQ(bandwidth::traffic_admission_state().kind, Kind::Paused);

    session_reporting(R"({"active":false})");
    EXPECT_EQ(bandwidth::traffic_admission_state().kind, Kind::Free);
}

TEST_F(SessionTest, WithTheRealMonitorTheFirstHeartbeatFollowsTheRegistrationWithSeqZero) {
    WsScript script;
    script.steps = {WsStep::await_texts(3), WsStep::close(1000, "")};
    fake.script_ws(script);
    SessionInputs in = inputs();
    auto factories = modules::session_module_factories();
    test::use_offline_led(factories);
    in.module_factories = std::move(factories);
    // The record is the process's: what an earlier session published stays
    // until this session's storage status task publishes its own.
    const std::string earlier = cache::storage_status_digest();

    auto outcome = run_session(std::move(in));
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    const auto messages = sent(fake.ws_connections().at(0));
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[0].at("type"), "worker:register");
    EXPECT_EQ(messages[1].at("type"), "worker:gpu_inventory");
    // No GPU, no engine and no error report: the heartbeat is the only
    // telemetry, and it leaves without waiting for its first period.
    EXPECT_EQ(messages[2].at("type"), "worker:heartbeat");
    const auto& heartbeat = messages[2].at("payload").as_object();
    EXPECT_EQ(heartbeat.at("nodeId"), messages[0].at("payload").at("nodeId")) << bj::serialize(heartbeat);
    EXPECT_EQ(heartbeat.at("seq"), 0);
    // The storage status task publishes at session start too: the first
    // heartbeat may leave before or after it.
    const auto& cache = heartbeat.at("digests").at("cache");
    EXPECT_TRUE(cache == bj::value(earlier) || cache == bj::value(cache::storage_status_digest()))
        << bj::serialize(heartbeat) << " earlier: " << earlier;
    EXPECT_TRUE(heartbeat.at("gpuError").is_null());
}

TEST_F(SessionTest, WithDockerTheImagesFollowTheRegistration) {
    test::FakeDocker docker(env.tmp.path() / "docker.sock");
    for (int i = 0; i < 300; ++i)
        docker.add_image(
            {fmt::format("sha256:{:064}", i), std::vector<std::string>{fmt::format("repo/img:{}", i)}, {}, i});
    env.env.set("DOCKER_HOST", docker.address());
    WsScript script;
    script.steps = {WsStep::await_texts(3), WsStep::close(1000, "")};
    fake.script_ws(script);

    auto outcome = run_session(inputs());
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    const auto messages = sent(fake.ws_connections().at(0));
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].at("type"), "worker:register");
    EXPECT_EQ(messages[0].at("payload").at("capabilities").at("docker"), true);
    EXPECT_EQ(messages[1].at("type"), "worker:gpu_inventory");
    EXPECT_EQ(messages[2].at("type"), "worker:images_event");
    const auto& images = messages[2].at("payload").as_object();
    EXPECT_EQ(images.at("images").as_array().size(), 256u);
    EXPECT_EQ(images.at("truncated"), true);
}

TEST_F(SessionTest, HowTheControllerEndsTheSessionDecidesTheOutcome) {
    const std::string own(CORVANE_PROTOCOL_REVISION);
    const std::pair<WsStep, SessionOutcome> cases[] = {
        {WsStep::close(4401, ""), session::Refused{"client certificate refused"}},
        {WsStep::close(4401, "revoked"), session::Refused{"revoked"}},
        {WsStep::close(4412, "too old"), session::ProtocolMismatch{"unknown", own}},
        {WsStep::close(1000, ""), session::Closed{}},
        {WsStep::close_without_code(), session::Closed{}},
        {WsStep::drop(), session::Closed{}},
        {WsStep::text(std::string(17u * 1024 * 1024, 'x')), session::Closed{}},
        {WsStep::text(
             R"({"type":"controller:register_rejected","payload":{"leader_addr":"leader.example:9000"},"timestamp":1})"),
         session::Redirect{"wss://leader.example:9000/ws/worker"}},
    };
    for (const auto& [step, expected] : cases) {
        WsScript script;
        script.steps = {WsStep::await_texts(2), WsStep::binary("ignored"), WsStep::ping(), step};
        fake.script_ws(script);
        auto outcome = run_session(inputs());
        ASSERT_TRUE(outcome) << outcome.error().to_string();
        EXPECT_EQ(*outcome, expected) << static_cast<int>(step.kind) << " " << step.code;
    }
    // Only frames the worker sends are masked, and it never sends a close frame of its own.
    for (const auto& connection : fake.ws_connections()) {
        for (const auto& frame : connection.frames) EXPECT_TRUE(frame.masked);
        EXPECT_LE(std::count_if(connection.frames.begin(), connection.frames.end(),
                                [](const auto& f) { return f.opcode == 8; }),
                  1);
    }
}

TEST_F(SessionTest, AClientCertificateFromAnotherIssuerIsRefused) {
    auto identity = std::make_shared<WorkerIdentity>(test::test_worker_identity());
    auto csr = tls::csr_for_key_pem(identity->key_pem);
    ASSERT_TRUE(csr);
    identity->cert_pem = test::issue_from_csr(*csr, test::test_pki().other_root);
    auto outcome = run_session(inputs(identity));
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(*outcome, SessionOutcome(session::Refused{"client certificate refused"}));
}

TEST_F(SessionTest, BrokenIdentitiesFailBeforeAnyTraffic) {
    auto no_ca = std::make_shared<WorkerIdentity>(test::test_worker_identity());
    no_ca->ca_pem = "not a certificate";
    auto no_key = std::make_shared<WorkerIdentity>(test::test_worker_identity());
    no_key->key_pem = "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n";
    const std::pair<std::shared_ptr<const WorkerIdentity>, std::string> cases[] = {
        {no_ca, "persisted CA has no SPKI"}, {no_key, "persisted key not PKCS#8"}};
    for (const auto& [identity, text] : cases) {
        auto outcome = run_session(inputs(identity));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().kind(), WorkerError::Kind::IdentityStore);
        EXPECT_NE(outcome.error().to_string().find(text), std::string::npos) << outcome.error().to_string();
    }
    auto bad_url = inputs();
    bad_url.controller_url = "wss://:1/ws/worker";
    auto outcome = run_session(std::move(bad_url));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), WorkerError::Kind::Config);
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(SessionTest, ACommandStillRunningAtTheEndIsAbortedBeforeTheModulesCleanUp) {
    WsScript script;
    script.steps = {WsStep::await_texts(2), WsStep::text(command("cmd:slow", "r9")), WsStep::await_texts(3),
                    WsStep::close(1000, "")};
    fake.script_ws(script);
    slow->with_background = true;
    auto outcome = run_session(inputs());
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(*outcome, SessionOutcome(session::Closed{}));
    EXPECT_TRUE(slow->command_ended);
    EXPECT_TRUE(slow->ended_before_session_end);
    // Background tasks have ended too: they hold the session's context and clock.
    EXPECT_TRUE(slow->background_ended);
    const auto messages = sent(fake.ws_connections().at(0));
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[2].at("type"), "worker:slow_started");
}

// A manual clock that also lists the deadlines of the sleeps in progress, so a
// test sees which of the session's waits have begun, not only how many. The
// writer waits on its ticker while idle and on the 30 s limit of a write while
// a real write is in flight; an advance past 30 s while the registration's
// write is still being completed would let that limit pass as well.
class ListingClock final : public rt::Clock {
public:
    time_point now() const override { return manual_.now(); }
    std::int64_t unix_millis() const override { return manual_.unix_millis(); }
    asio::awaitable<void> sleep_until(time_point deadline) override {
        const Listed listed(state_, deadline);
        auto sleeping = manual_.sleep_until(deadline);
        co_await std::move(sleeping);
    }
    bool sleep_until_blocking(time_point deadline, std::stop_token stop) override {
        return manual_.sleep_until_blocking(deadline, std::move(stop));
    }
    void advance(duration d) { manual_.advance(d); }
    std::size_t sleepers() const { return manual_.sleepers(); }
    // Since the clock's start, soonest first.
    std::vector<duration> deadlines() const {
        std::lock_guard lock(state_->mutex);
        std::vector<duration> out;
        for (const auto deadline : state_->pending) out.push_back(deadline - time_point{});
        return out;
    }
    // Until the sleeps due by `horizon` are exactly `expected`; later ones
    // (the modules' own long periods) are not the test's business.
    bool wait_due(const std::vector<duration>& expected, duration horizon, std::chrono::seconds bound = 60s) const {
        return rt_test::eventually(
            [&] {
                auto due = deadlines();
                std::erase_if(due, [&](duration d) { return d > horizon; });
                return due == expected;
            },
            bound);
    }

private:
    struct State {
        std::mutex mutex;
        std::multiset<time_point> pending;
    };
    // Shared, as a sleep's frame may be destroyed after the clock.
    struct Listed {
        Listed(std::shared_ptr<State> s, time_point deadline) : state(std::move(s)) {
            std::lock_guard lock(state->mutex);
            entry = state->pending.insert(deadline);
        }
        Listed(const Listed&) = delete;
        Listed& operator=(const Listed&) = delete;
        ~Listed() {
            std::lock_guard lock(state->mutex);
            state->pending.erase(entry);
        }
        std::shared_ptr<State> state;
        std::multiset<time_point>::iterator entry;
    };
    rt::ManualClock manual_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

std::string listed(const std::vector<rt::Clock::duration>& deadlines) {
    std::string out;
    for (const auto d : deadlines)
        out += fmt::format("{}{}s", out.empty() ? "" : " ",
                           std::chrono::duration_cast<std::chrono::duration<double>>(d).count());
    return out;
}

class SessionClockTest : public SessionTest {
protected:
    std::expected<SessionOutcome, WorkerError> run_with_clock(const std::function<void()>& drive) {
        auto in = inputs();
        in.clock = &clock;
        auto task = rt::spawn(test::test_runtime().executor(), controller_session(std::move(in)));
        drive();
        // A drive that failed half-way leaves the session waiting for ever.
        if (HasFatalFailure()) task.abort();
        auto joined = test::run(task.join());
        if (!joined) throw std::runtime_error(joined.error().message);
        return std::move(*joined);
    }
    ListingClock clock;
};

TEST_F(SessionClockTest, ThreeSilentKeepalivePeriodsEndTheSession) {
    WsScript script;
    script.answer_pings = false;
    fake.script_ws(script);
    test::LogCapture capture;
    auto outcome = run_with_clock([&] {
        ASSERT_TRUE(fake.wait_ws([](const auto& c) { return !c.empty() && c[0].texts().size() == 2; }));
        // The writer idle on its ticker, so no write is in flight, and the
        // read's limit.
        ASSERT_TRUE(clock.wait_due({10s, 30s}, 30s)) << listed(clock.deadlines());
        clock.advance(29s);
        // The ping due at 10 s has gone out; the ticker waits for the next.
        ASSERT_TRUE(clock.wait_due({30s, 39s}, 40s)) << listed(clock.deadlines());
        clock.advance(1s);
    });
    const std::string logs = capture.take();
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(*outcome, SessionOutcome(session::Closed{}));
    EXPECT_NE(logs.find(kControllerSilent), std::string::npos) << logs;
    EXPECT_EQ(logs.find(kWriterFailedWarning), std::string::npos) << logs;
}

TEST_F(SessionClockTest, AConnectionNotOpenWithinTenSecondsFails) {
    WsScript script;
    script.upgrade = WsScript::Upgrade::NoAnswer;
    fake.script_ws(script);
    auto outcome = run_with_clock([&] {
        ASSERT_TRUE(fake.wait_ws([](const auto& c) { return !c.empty(); }));
        ASSERT_TRUE(rt_test::eventually([&] { return clock.sleepers() >= 1; }));
        clock.advance(10s);
    });
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), WorkerError::Kind::Io);
    EXPECT_EQ(outcome.error().detail(), kConnectTimedOut);
    EXPECT_EQ(outcome.error().os_error(), ETIMEDOUT);
}

class SessionHandoverTest : public SessionClockTest {
protected:
    SessionHandoverTest() { hold->flags = &flags; }

    std::expected<SessionOutcome, WorkerError> run_handing_over(const std::function<void()>& drive) {
        WsScript script;
        script.steps = {WsStep::await_texts(2), WsStep::text(command("cmd:hold", "h1"))};
        fake.script_ws(script);
        auto in = inputs();
        in.clock = &clock;
        in.handover_flags = &flags;
        in.module_factories->push_back([state = hold] { return std::make_shared<HeldModule>(state); });
        auto task = rt::spawn(test::test_runtime().executor(), controller_session(std::move(in)));
        drive();
        if (HasFatalFailure()) task.abort();
        auto joined = test::run(task.join());
        if (!joined) throw std::runtime_error(joined.error().message);
        return std::move(*joined);
    }

    // Once the command has announced itself, the session has stopped reading
    // (the read's 30 s limit is gone) and waits for the command, next to the
    // writer's idle ticker.
    void await_settling() {
        ASSERT_TRUE(fake.wait_ws([](const auto& c) { return !c.empty() && c[0].texts().size() == 3; }));
        ASSERT_TRUE(clock.wait_due({10s, 10s}, 30s, 20s)) << listed(clock.deadlines());
    }

    handover::HandoverFlags flags;
    std::shared_ptr<HeldState> hold = std::make_shared<HeldState>("hold");
};

TEST_F(SessionHandoverTest, AnAbortEndsTheSessionAfterTheRunningCommandHasAnswered) {
    hold->raises_abort = true;
    auto outcome = run_handing_over([&] {
        await_settling();
        EXPECT_FALSE(hold->command_ended) << "the command is waited for, not cut";
        hold->release.notify_one();
    });
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(*outcome, SessionOutcome(session::Closed{}));
    ASSERT_TRUE(fake.wait_ws([](const auto& c) { return !c.empty() && c[0].ended; }));
    const auto messages = sent(fake.ws_connections().at(0));
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[2].at("type"), "worker:hold_started");
    EXPECT_EQ(messages[3].at("type"), bj::value(kCommandResponseType));
    EXPECT_EQ(messages[3].at("payload").at("requestId"), "h1");
    EXPECT_EQ(messages[3].at("payload").at("data"), "released");
}

TEST_F(SessionHandoverTest, AYieldCutsACommandThatOutlastsTheWait) {
    auto outcome = run_handing_over([&] {
        ASSERT_TRUE(fake.wait_ws([](const auto& c) { return !c.empty() && c[0].texts().size() == 3; }));
        handover::handover_flag_store(flags, &handover::HandoverFlags::yield_requested, true);
        await_settling();
        clock.advance(10s);
    });
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(*outcome, SessionOutcome(session::Closed{}));
    EXPECT_TRUE(hold->command_ended);
    ASSERT_TRUE(fake.wait_ws([](const auto& c) { return !c.empty() && c[0].ended; }));
    const auto messages = sent(fake.ws_connections().at(0));
    ASSERT_EQ(messages.size(), 3u) << "the cut command sends no response";
    EXPECT_EQ(messages[2].at("type"), "worker:hold_started");
}

// Frames handed in by the test, in order.
class ScriptedFrames final : public FrameSource {
public:
    asio::awaitable<WsInbound> next() override {
        auto queue = queue_;
        auto popping = queue->pop();
        auto item = co_await std::move(popping);
        co_return item ? std::move(*item) : WsInbound{};
    }
    void push(WsInbound inbound) { ASSERT_TRUE(queue_->try_push(std::move(inbound))); }

private:
    std::shared_ptr<rt::BoundedQueue<WsInbound>> queue_ = std::make_shared<rt::BoundedQueue<WsInbound>>(16);
};

WsInbound text_frame(std::string text) { return {WsInbound::Kind::Text, std::move(text), std::nullopt}; }
WsInbound close_frame(std::uint16_t code, std::string reason) {
    return {WsInbound::Kind::Close, std::move(reason), code};
}

// Sleeps of at most `instant` end at once; longer ones last until cancelled.
class ThresholdClock final : public rt::Clock {
public:
    explicit ThresholdClock(duration instant) : instant_(instant) {}
    time_point now() const override { return time_point{}; }
    std::int64_t unix_millis() const override { return 1'700'000'000'000; }
    asio::awaitable<void> sleep_until(time_point deadline) override {
        if (deadline - time_point{} <= instant_) co_return;
        rt::Notify never;
        co_await never.notified();
    }

private:
    duration instant_;
};

// One keepalive period passes once `settled` holds (a test notifies `changed`
// when it may have come to hold); longer limits never pass.
class SettledClock final : public rt::Clock {
public:
    explicit SettledClock(std::function<bool()> settled) : settled_(std::move(settled)) {}
    time_point now() const override { return time_point{}; }
    std::int64_t unix_millis() const override { return 1'700'000'000'000; }
    asio::awaitable<void> sleep_until(time_point deadline) override {
        if (deadline - time_point{} <= 10s) {
            auto waiting = changed.wait_until(settled_);
            co_await std::move(waiting);
            co_return;
        }
        rt::Notify never;
        co_await never.notified();
    }
    rt::Notify changed;

private:
    std::function<bool()> settled_;
};

// Stands in for the writer: ends once `end` is notified, handing `last` to the
// frames just before, so the frame and the writer's end are ready together.
asio::awaitable<void> writer_that_ends(std::shared_ptr<rt::Notify> end, ScriptedFrames* frames,
                                       std::optional<WsInbound> last, std::atomic<int>* in_transit) {
    auto ending = end->notified();
    co_await std::move(ending);
    if (last) {
        ++*in_transit;
        frames->push(std::move(*last));
    }
}

asio::awaitable<std::optional<SessionOutcome>> keep_reading() { co_return std::nullopt; }

class ReadingLoopTest : public testing::Test {
protected:
    // Runs the loop to its end, which must come within 10 s.
    SessionOutcome run_loop(rt::JoinHandle<void>& writer, rt::Clock& clock, rt::Notify* handled = nullptr) {
        TextHandler on_text = [this, handled](std::string text) {
            {
                std::lock_guard lock(mutex);
                texts.push_back(std::move(text));
            }
            --in_transit;
            if (handled) handled->notify_waiters();
            return keep_reading();
        };
        auto loop = rt::spawn(test::test_runtime().executor(),
                              run_reading_loop(frames, writer, reconnect, clock, 10s, std::move(on_text)));
        if (!rt_test::eventually([&] { return loop.is_finished(); }))
            throw std::runtime_error("the reading loop did not end");
        auto joined = test::run(loop.join());
        if (!joined) throw std::runtime_error(joined.error().message);
        return *joined;
    }
    std::vector<std::string> taken_texts() {
        std::lock_guard lock(mutex);
        return std::exchange(texts, {});
    }
    rt::JoinHandle<void> endless_writer() {
        return rt::spawn(test::test_runtime().executor(),
                         writer_that_ends(std::make_shared<rt::Notify>(), frames.get(), std::nullopt, &in_transit));
    }

    std::shared_ptr<ScriptedFrames> frames = std::make_shared<ScriptedFrames>();
    rt::Notify reconnect;
    std::mutex mutex;
    std::vector<std::string> texts;
    // Frames handed to the source and not yet dispatched.
    std::atomic<int> in_transit{0};
};

// The frame and the writer's end arrive together, again and again: whichever
// wait wins, the frame is handled (a 4401 never reads as Closed, a command is
// dispatched once), and with nothing left to read the loop waits one period,
// not three.
TEST_F(ReadingLoopTest, AFrameReadAsTheWriterEndsIsHandledByTheOneMoreRead) {
    struct Case {
        const char* name;
        std::optional<WsInbound> last;
        SessionOutcome outcome;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {"refusal", close_frame(kCloseRefused, "revoked"), session::Refused{"revoked"}, {}},
        {"command", text_frame("cmd"), session::Closed{}, {"cmd"}},
        {"nothing", std::nullopt, session::Closed{}, {}},
    };
    SettledClock clock([this] { return in_transit == 0; });
    for (const auto& c : cases) {
        test::LogCapture log;
        for (int round = 0; round < 50; ++round) {
            frames = std::make_shared<ScriptedFrames>();
            in_transit = 0;
            auto end = std::make_shared<rt::Notify>();
            auto writer =
                rt::spawn(test::test_runtime().executor(), writer_that_ends(end, frames.get(), c.last, &in_transit));
            end->notify_one();
            ASSERT_EQ(run_loop(writer, clock, &clock.changed), c.outcome) << c.name << " round " << round;
            ASSERT_EQ(taken_texts(), c.texts) << c.name << " round " << round;
            EXPECT_EQ(frames.use_count(), 1) << c.name;
        }
        EXPECT_EQ(log.take(), "") << c.name;
    }
}

TEST_F(ReadingLoopTest, FramesAreHandledInOrderUntilOneDecidesTheOutcome) {
    rt::ManualClock clock;
    auto writer = endless_writer();
    frames->push({WsInbound::Kind::Ping, {}, std::nullopt});
    frames->push(text_frame("a"));
    frames->push({WsInbound::Kind::Binary, {}, std::nullopt});
    frames->push(text_frame("b"));
    frames->push(close_frame(kCloseProtocolMismatch, "too old"));
    frames->push(text_frame("never"));
    EXPECT_EQ(run_loop(writer, clock), SessionOutcome(session::ProtocolMismatch{"unknown", CORVANE_PROTOCOL_REVISION}));
    EXPECT_EQ(taken_texts(), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(writer.is_finished());
    EXPECT_EQ(frames.use_count(), 1);
}

TEST_F(ReadingLoopTest, SilenceAndTheReconnectSignalEndTheLoopWithoutTouchingTheWriter) {
    auto writer = endless_writer();
    {
        test::LogCapture log;
        ThresholdClock every_limit_passes(30s);
        EXPECT_EQ(run_loop(writer, every_limit_passes), SessionOutcome(session::Closed{}));
        EXPECT_NE(log.take().find(kControllerSilent), std::string::npos);
    }
    {
        test::LogCapture log;
        rt::ManualClock clock;
        // Notified while nobody waits: remembered for the next pass.
        reconnect.notify_one();
        EXPECT_EQ(run_loop(writer, clock), SessionOutcome(session::Closed{}));
        EXPECT_EQ(log.take(), "");
    }
    EXPECT_FALSE(writer.is_finished());
    EXPECT_EQ(frames.use_count(), 1);
}

// Queues messages too large for both sides' socket buffers at the session's
// start and keeps the context, so a test can reach the reconnect signal.
struct BulkState {
    std::size_t frames = 2;
    std::size_t bytes = 16u * 1024 * 1024;
    std::mutex mutex;
    std::shared_ptr<const ModuleContext> context;

    void reconnect() {
        std::lock_guard lock(mutex);
        context->reconnect->notify_one();
    }
};

class BulkModule final : public CommandModule {
public:
    explicit BulkModule(std::shared_ptr<BulkState> state) : state_(std::move(state)) {}
    std::string_view name() const override { return "bulk"; }
    std::span<const std::string_view> commands() const override { return {}; }
    asio::awaitable<ModuleResult> handle(std::string command, bj::value,
                                         std::shared_ptr<const ModuleContext>) const override {
        co_return std::unexpected(owns_no_command(name(), command, ModuleError::Kind::Failed));
    }
    std::vector<rt::JoinHandle<void>> background_tasks(std::shared_ptr<const ModuleContext> context) const override {
        for (std::size_t i = 0; i < state_->frames; ++i)
            try_queue_event(context->outbound,
                            WsMessage::event("worker:bulk", bj::value(std::string(state_->bytes, 'x'))));
        std::lock_guard lock(state_->mutex);
        state_->context = std::move(context);
        return {};
    }
    ModuleCapability capability(const ModuleContext&) const override { return {"bulk", true, ""}; }

private:
    std::shared_ptr<BulkState> state_;
};

// The real write half with a frame in flight: the fake controller stops
// reading once the registration is in, so the first bulk frame's send stays
// pending until something ends the session.
class SessionInFlightTest : public SessionTest {
protected:
    std::expected<SessionOutcome, WorkerError> run_in_flight(std::vector<WsStep> steps,
                                                             const std::function<void()>& drive) {
        WsScript script;
        script.steps = std::move(steps);
        fake.script_ws(script);
        auto in = inputs();
        in.clock = &clock;
        in.module_factories =
            std::vector<ModuleFactory>{[state = bulk] { return std::make_shared<BulkModule>(state); },
                                       [state = slow] { return std::make_shared<HeldModule>(state); }};
        auto task = rt::spawn(test::test_runtime().executor(), controller_session(std::move(in)));
        drive();
        // A drive that failed half-way leaves the session waiting for ever.
        // The bound is only a hang guard: moving 32 MiB through a stalled
        // socket takes several seconds under the sanitizers on a busy machine.
        if (!rt_test::eventually([&] { return task.is_finished(); }, kInFlightBound)) task.abort();
        auto joined = test::run(task.join());
        if (!joined) throw std::runtime_error(joined.error().message);
        return std::move(*joined);
    }
    // The fake has finished `n` steps of its script.
    void wait_steps(std::size_t n) {
        ASSERT_TRUE(fake.wait_ws([n](const auto& c) { return !c.empty() && c[0].steps_done >= n; }));
    }
    static constexpr std::chrono::seconds kInFlightBound{120};

    ListingClock clock;
    std::shared_ptr<BulkState> bulk = std::make_shared<BulkState>();
};

TEST_F(SessionInFlightTest, ARefusalArrivingDuringASendStillReadsAsRefused) {
    test::LogCapture log;
    // The refusal waits behind the stalled send until the fake reads again;
    // the send then completes, the next one fails on the closed stream, and
    // the writer ends just as the close frame is read.
    auto outcome =
        run_in_flight({WsStep::await_texts(2), WsStep::stop_reading(), WsStep::close(4401, "revoked")}, [] {});
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(*outcome, SessionOutcome(session::Refused{"revoked"}));
    EXPECT_EQ(log.take().find(kControllerSilent), std::string::npos);
}

TEST_F(SessionInFlightTest, TheReconnectSignalAbortsASendInFlight) {
    test::LogCapture log;
    auto outcome = run_in_flight({WsStep::await_texts(2), WsStep::stop_reading(), WsStep::gate()}, [&] {
        wait_steps(2);
        bulk->reconnect();
    });
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(*outcome, SessionOutcome(session::Closed{}));
    const std::string logged = log.take();
    EXPECT_EQ(logged.find(kWriterFailedWarning), std::string::npos) << logged;
    EXPECT_EQ(logged.find(kControllerSilent), std::string::npos) << logged;
}

TEST_F(SessionInFlightTest, ASendOutlastingThreePeriodsEndsTheWriterThenTheSession) {
    test::LogCapture log;
    auto outcome = run_in_flight({WsStep::await_texts(2), WsStep::stop_reading(), WsStep::gate(),
                                  WsStep::text(command("cmd:slow", "r1")), WsStep::gate()},
                                 [&] {
                                     // The read's limit and the bulk frame's send bound, both 30 s away.
                                     wait_steps(2);
                                     ASSERT_TRUE(clock.wait_due({30s, 30s}, 30s, kInFlightBound))
                                         << listed(clock.deadlines());
                                     clock.advance(20s);
                                     // A command renews the read's limit, so only the send's bound is due next.
                                     fake.open_gate();
                                     ASSERT_TRUE(rt_test::eventually([&] { return slow->command_started.load(); }));
                                     ASSERT_TRUE(clock.wait_due({30s, 50s}, 50s, kInFlightBound))
                                         << listed(clock.deadlines());
                                     clock.advance(10s);
                                 });
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(*outcome, SessionOutcome(session::Closed{}));
    const std::string logged = log.take();
    EXPECT_NE(logged.find(kWriterFailedWarning), std::string::npos) << logged;
    EXPECT_EQ(logged.find(kControllerSilent), std::string::npos) << logged;
    EXPECT_TRUE(slow->command_ended);
}

}  // namespace
}  // namespace corvane
