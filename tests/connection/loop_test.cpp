/*
 * Runs connection_loop against scripted session results and checks the waits, addresses, logs,
 * health and exit status that follow. LoopFixture plugs a SteppingClock and ScriptedSessions into
 * a ConnectionLoopEnv; a test fills in the steps and settings, calls run(), and then reads back
 * the recorded sleeps and session calls. A run stops when the loop returns, when the script is
 * used up or when the loop parks. Some tests play a second party on another thread, such as a LAN
 * relay or the old generation of a handover. Environment variables, published ports, the committed
 * flag and the stream state belong to the whole process, so tests set what they depend on. The
 * last test drives the data gateway by itself, without the loop.
 */
#include "connection/loop.h"
#include "gpu/gpu_backend.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include "fixtures/enroll_support.h"
#include "fixtures/fake_controller.h"
#include "fixtures/log_capture.h"
#include "fixtures/notify_socket.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_pki.h"
#include "fixtures/udp_peer.h"
#include "fixtures/worker_identity.h"
#include "gateway/data_gateway_settings.h"
#include "gateway/listeners.h"
#include "gateway/model_transfer_listener.h"
#include "gateway/stream_state.h"
#include "handover/flags.h"
#include "handover/record.h"
#include "health_state.h"
#include "identity/identity.h"
#include "rt/notify.h"
#include "rt/rt_test_support.h"
#include "rt/select.h"
#include "tls/tls.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Duration = rt::Clock::duration;
using SessionResult = std::expected<SessionOutcome, WorkerError>;
namespace asio = boost::asio;

// Time moves only by the loop's own sleeps, which end at once and are
// recorded, so waits of 30 s to 900 s take no real time.
class SteppingClock final : public rt::Clock {
public:
    // Time starts at the clock's epoch, so now() minus a default time_point is the total slept so
    // far. The abort test uses this to act at exactly 130 s.
    time_point now() const override {
        std::lock_guard lock(mutex_);
        return time_point{} + elapsed_;
    }
    std::int64_t unix_millis() const override {
        std::lock_guard lock(mutex_);
        // Wall time follows the same elapsed count: after sleeps of 1 s and 2007 ms it reads
        // 1'700'000'003'507.
        return 1'700'000'000'500 + std::chrono::duration_cast<std::chrono::milliseconds>(elapsed_).count();
    }
    asio::awaitable<void> sleep_until(time_point deadline) override {
        // Named first: GCC 12 frees a temporary built inside a co_await expression twice.
        auto opened = gate_.wait_until([this] { return !held_.load(); });
        // A sleep cancelled while it waits here never reaches the push_back below, so it leaves no
        // entry in sleeps_ and does not move the time.
        co_await std::move(opened);
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            // Records the distance to the deadline from the current time, and zero for a deadline
            // already past, so time never runs backwards. With 1 s elapsed and a deadline at 3.007
            // s, 2007 ms is recorded.
            const Duration slept = std::max(Duration{}, deadline - (time_point{} + elapsed_));
            sleeps_.push_back(slept);
            elapsed_ += slept;
            // The hook is copied under the lock but called after it is released: a hook may call
            // now(), which takes the same non-recursive mutex and would deadlock.
            hook = on_sleep;
        }
        if (hook) hook();
        co_return;
    }
    std::vector<Duration> sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }
    std::size_t sleep_count() const {
        std::lock_guard lock(mutex_);
        return sleeps_.size();
    }
    // Runs after each completed sleep, with the time already advanced, on the thread of the
    // sleeping coroutine. It must not block on something the loop has yet to do, because the loop
    // cannot go on until it returns.
    std::function<void()> on_sleep;

    // While held, sleeps wait (cancellably) instead of ending at once, so a
    // race against a sleep is won by the real event it waits for.
    void hold() { held_ = true; }
    // The flag is cleared before the waiters are woken, so a waiter that checks its condition
    // again finds it true and goes on.
    void release() {
        held_ = false;
        gate_.notify_waiters();
    }

private:
    std::atomic<bool> held_{false};
    rt::Notify gate_;
    // Guards elapsed_, sleeps_ and the copying of on_sleep. held_ is atomic instead, because the
    // gate's condition reads it without this lock while another thread may call release().
    mutable std::mutex mutex_;
    Duration elapsed_{};
    std::vector<Duration> sleeps_;
};

// Plays the controller: each session returns the next scripted result; when
// the script is used up the session hangs and the test ends the loop.
struct ScriptedSessions {
    // What one session was given, copied when it started, so that a later replacement of the
    // identity does not alter earlier entries and two calls can be compared.
    struct Call {
        std::string url;
        std::string worker_id;
        std::string cert_pem;
        std::string spki_pin;
        std::string controller_url;
        // The number of sleeps completed when the session began. Zero for a second session shows
        // that no wait came between the two.
        std::size_t sleeps_before = 0;
        handover::HandoverFlags* handover_flags = nullptr;
    };
    // Used by position: the nth session runs the nth step. An empty function counts as the end of
    // the script.
    std::vector<std::function<SessionResult()>> steps;
    std::mutex mutex;
    std::vector<Call> calls;
    std::atomic<bool> exhausted{false};
    // Signals both ways a run can stop without a result: the script is used up, or the loop has
    // parked. LoopFixture::run() checks both conditions on every wake-up.
    rt::Notify changed;

    // The returned runner keeps a pointer to this object and a reference to the clock, so both
    // must outlive every session started through it.
    SessionRunner runner(const SteppingClock& clock) {
        return [this, &clock](SessionInputs inputs) -> asio::awaitable<SessionResult> {
            EXPECT_EQ(inputs.connect_timeout, 10s);
            EXPECT_EQ(inputs.keepalive, 10s);
            std::function<SessionResult()> step;
            {
                std::lock_guard lock(mutex);
                // The call is recorded before its step runs, so calls.size() also counts the
                // session that hangs at the end. Tests therefore expect one more call than they
                // have steps, unless the loop stops earlier.
                const std::size_t index = calls.size();
                calls.push_back({inputs.controller_url, inputs.identity->meta.worker_id, inputs.identity->cert_pem,
                                 inputs.identity->meta.spki_pin, inputs.identity->meta.controller_url,
                                 clock.sleep_count(), inputs.handover_flags});
                // Only the copying of the step happens under the lock. The step itself runs after
                // it is released, since it may wait for other threads for a while.
                if (index < steps.size()) step = steps[index];
            }
            if (step) co_return step();
            exhausted.store(true);
            changed.notify_waiters();
            // Nobody else can reach this Notify, so the session ends only by cancellation, when
            // run() drops the loop. The co_return below it just gives the coroutine its result
            // type.
            rt::Notify never;
            co_await never.notified();
            co_return SessionResult(session::Closed{});
        };
    }
    std::vector<std::string> urls() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& call : calls) out.push_back(call.url);
        return out;
    }
};

// Returns a callable rather than a result, so that one value can stand at several places in a
// script and each session gets its own copy.
std::function<SessionResult()> outcome(SessionOutcome value) {
    return [value] { return SessionResult(value); };
}
std::function<SessionResult()> failure(WorkerError error) {
    return [error] { return SessionResult(std::unexpected(error)); };
}

void write_file_text(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of the statement, so the whole text is
    // written before the function returns. An existing file is replaced.
    std::ofstream(path) << text;
}

// Writes the key, certificate, CA and metadata of the shared test identity. All tests start from
// this worker, so a changed certificate or pin in a later session call means that the identity was
// replaced.
void save_identity(const std::filesystem::path& dir) {
    const auto& id = test::test_worker_identity();
    write_file_text(dir / "key.pem", id.key_pem);
    write_file_text(dir / "cert.pem", id.cert_pem);
    write_file_text(dir / "ca.pem", id.ca_pem);
    write_file_text(dir / "identity.json", encode_identity_meta(id.meta));
}

// A loop with scripted sessions, stub services and its own flags and health.
struct LoopFixture {
    test::TempDir tmp;
    test::ScopedEnv env;
    SteppingClock clock;
    ScriptedSessions sessions;
    handover::HandoverFlags flags;
    health::HealthState health;
    DaemonConfig config;
    std::atomic<int> listener_starts{0};
    // Stays at -1 until the loop calls its exit hook, which tells "never asked to exit" apart from
    // an exit with status 0.
    std::atomic<int> exit_status{-1};
    std::atomic<bool> parked{false};
    // Holds pointers to the clock, flags and health above, and lambdas that capture this, so a
    // fixture must stay where it was built and must not be copied or moved.
    ConnectionLoopEnv loop_env;

    LoopFixture() {
        // Values inherited from the environment of the test run could make the loop act as a
        // handover replacement or write to a real service manager. Tests that want either set the
        // variables again after construction.
        for (const char* name : {"CRVN_HANDOVER_GENERATION", "CRVN_HANDOVER_TOKEN", "CRVN_HANDOVER_GATEWAY_PORT",
                                 "CRVN_HANDOVER_OLD_PID", "NOTIFY_SOCKET"})
            env.unset(name);
        env.set("CRVN_RUNTIME_DIR", (tmp.path() / "run").string());
        save_identity(tmp.path() / "identity");
        config.controller_urls = {"127.0.0.1:18443"};
        config.discovery_enabled = false;
        loop_env.clock = &clock;
        loop_env.identity_dir = tmp.path() / "identity";
        loop_env.session = sessions.runner(clock);
        // The watchdog and the gateway finish at once, while the listener stub below runs until it
        // is cancelled. Because this gateway never publishes a port, a replacement's wait for its
        // gateway runs to the deadline.
        loop_env.renewal_watchdog = []() -> asio::awaitable<void> { co_return; };
        loop_env.data_gateway = []() -> asio::awaitable<void> { co_return; };
        loop_env.model_transfer_listener = [this]() -> asio::awaitable<void> {
            ++listener_starts;
            rt::Notify never;
            co_await never.notified();
        };
        // A fixed jitter makes the back-off exact: twice 1 s plus 7 ms is 2007 ms, and twice 2007
        // ms plus 7 ms is 4021 ms.
        loop_env.jitter = [] { return 7ms; };
        loop_env.flags = &flags;
        loop_env.health = &health;
        // Only stores the status and returns, so the test process lives on and the loop still
        // delivers its result to run().
        loop_env.exit = [this](int status) { exit_status = status; };
        loop_env.parked = [this] {
            parked = true;
            sessions.changed.notify_waiters();
        };
    }

    // The loop's result when it ended by itself; none when it used up the
    // script or parked for good.
    std::optional<std::expected<void, WorkerError>> run() {
        // The config is copied when the loop is created and loop_env is passed to it here, so a
        // test must finish its settings before calling run().
        auto runtime = test::make_runtime(2);
        auto loop = connection_loop(std::make_shared<const DaemonConfig>(config), gpu::make_gpu_backend_without_gpus(),
                                    loop_env);
        auto used_up = sessions.changed.wait_until([this] { return sessions.exhausted.load() || parked.load(); });
        auto result = runtime->block_on(rt::race_biased(std::move(loop), std::move(used_up)));
        // Index 0 is the loop's own result. There are two layers: an empty optional means the loop
        // was still alive when the run was stopped, and the expected inside a filled one says
        // whether the loop ended well or with an error. Hence ASSERT_FALSE(f.run().has_value())
        // checks that the loop did not give up.
        if (result.index() == 0) return std::get<0>(std::move(result));
        return std::nullopt;
    }
};

Duration ms(std::int64_t n) { return std::chrono::milliseconds(n); }

// A datagram socket standing in for the service manager.
using test::NotifySocket;

TEST(ConnectionLoop, WaitsFollowEachSessionResult) {
    LoopFixture f;
    NotifySocket notify(f.tmp.path() / "notify.sock");
    f.env.set("NOTIFY_SOCKET", notify.path);
    const auto error = failure(WorkerError::websocket("connection refused"));
    // Eleven results give eleven waits. The five errors in a row go 2007, 4021, 8049 and 16105 ms;
    // the next doubling would be 32217 ms and is cut to 30 s. The second clean close then shows
    // that the delay falls back to 1 s.
    f.sessions.steps = {outcome(session::Closed{}),
                        error,
                        error,
                        error,
                        error,
                        error,
                        outcome(session::Closed{}),
                        outcome(session::RegistrationRejected{}),
                        outcome(session::ProtocolMismatch{"ctrl-rev", "worker-rev"}),
                        error,
                        outcome(session::Refused{"revoked"})};
    test::LogCapture logs;
    ASSERT_FALSE(f.run().has_value());
    const std::string text = logs.take();

    // A run of errors doubles the delay and adds the jitter, never beyond 30 s;
    // a clean close starts again at 1 s; a mismatch waits 900 s in full and
    // the error after it 30 s.
    const std::vector<Duration> expected{1s, ms(2007), ms(4021), ms(8049), ms(16105), 30s, 1s, 30s, 900s, 30s, 30s};
    EXPECT_EQ(f.clock.sleeps(), expected);
    for (const auto& url : f.sessions.urls()) EXPECT_EQ(url, "wss://127.0.0.1:18443/ws/worker");

    EXPECT_NE(text.find("registration rejected — backing off 30s"), std::string::npos);
    EXPECT_NE(text.find("connection refused"), std::string::npos);
    EXPECT_NE(text.find("worker protocol mismatch — rebuild or update this worker before retrying; backing off 15 "
                        "minutes"),
              std::string::npos);
    EXPECT_NE(text.find("controller refused the connection"), std::string::npos);
    EXPECT_NE(text.find("this node was removed or its certificate revoked"), std::string::npos);
    // The error, the refusal and the hung session that follow the mismatch do not clear it: health
    // still reports degraded with both revisions at the end of the run.
    const std::string body = f.health.body();
    EXPECT_NE(body.find("degraded"), std::string::npos) << body;
    EXPECT_NE(body.find("ctrl-rev"), std::string::npos) << body;
    EXPECT_NE(body.find("worker-rev"), std::string::npos) << body;
    EXPECT_NE(notify.all().find("STATUS=Protocol mismatch: controller ctrl-rev, worker worker-rev; rebuild worker"),
              std::string::npos);
}

// A service manager that stopped reading its socket: the status line of a
// protocol mismatch is dropped, and the loop goes on to its next session. If
// the send waited, the watchdog frees it by reading the queue, so the test
// fails instead of hanging.
TEST(ConnectionLoop, AServiceManagerThatStoppedReadingDoesNotHoldTheLoop) {
    LoopFixture f;
    NotifySocket notify(f.tmp.path() / "notify.sock");
    f.env.set("NOTIFY_SOCKET", notify.path);
    const int filler = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", notify.path.c_str());
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Each datagram of 10 bytes is sent without waiting until the receiver's queue is full; the
    // next send then returns -1 and ends the loop.
    while (::send(filler, "STATUS=old", 10, MSG_DONTWAIT) == 10) {
    }
    // EAGAIN shows that the queue is full and that the sends did not stop for some other reason,
    // which would leave room for the loop's status line and prove nothing.
    ASSERT_EQ(errno, EAGAIN);
    f.sessions.steps = {outcome(session::ProtocolMismatch{"ctrl-rev", "worker-rev"})};
    std::atomic<bool> went_on{false};
    // Runs beside the loop because run() blocks this thread. It drains the queue only when the
    // loop has not reached its second session in time, so went_on records whether the loop got
    // there without that help.
    std::thread watchdog([&] {
        went_on = rt_test::eventually([&] { return f.sessions.exhausted.load(); });
        if (!went_on) notify.all();
    });
    ASSERT_FALSE(f.run().has_value());
    watchdog.join();
    ::close(filler);
    EXPECT_TRUE(went_on.load());
    // The mismatch's wait is the only one, so dropping the status line adds no retry sleep.
    EXPECT_EQ(f.clock.sleeps(), std::vector<Duration>{900s});
}

TEST(ConnectionLoop, JitterIsRandomNotTheWallClock) {
    LoopFixture f;
    // Without a jitter function the loop draws its own, which is what this test looks at.
    f.loop_env.jitter = nullptr;
    const auto error = failure(WorkerError::websocket("connection refused"));
    f.sessions.steps = {error, error, error, error};
    ASSERT_FALSE(f.run().has_value());
    const auto sleeps = f.clock.sleeps();
    ASSERT_EQ(sleeps.size(), 4u);
    std::vector<Duration> jitters;
    // Each wait is twice the one before plus a fresh jitter, so the jitter can be worked out from
    // neighbours: 2.1 s followed by 4.35 s gives 150 ms. Four sleeps give three such values; the
    // jitter of the first sleep is not recovered.
    for (std::size_t i = 0; i + 1 < sleeps.size(); ++i) {
        const Duration jitter = sleeps[i + 1] - 2 * sleeps[i];
        EXPECT_GE(jitter, 0ms);
        EXPECT_LE(jitter, 999ms);
        jitters.push_back(jitter);
    }
    // The test clock's wall time ends in 500 ms and moves only in whole
    // seconds plus the jitter; three equal draws from 1000 values is unlikely.
    EXPECT_FALSE(jitters[0] == jitters[1] && jitters[1] == jitters[2]);
}

TEST(ConnectionLoop, AddressesAlternateAndARedirectIsFollowedOnce) {
    LoopFixture f;
    f.config.controller_urls = {"127.0.0.1:18443", "127.0.0.2:18443"};
    // The third session, on the first address, is redirected to the leader, and the fourth goes
    // there. When that one fails, the fifth goes on with the second address: the redirect takes no
    // turn in the rotation, and its target is not tried again.
    f.sessions.steps = {outcome(session::Closed{}), outcome(session::Closed{}),
                        outcome(session::Redirect{"wss://leader.test:9443/ws/worker"}),
                        failure(WorkerError::websocket("reset")), outcome(session::Closed{})};
    ASSERT_FALSE(f.run().has_value());
    const std::vector<std::string> expected{"wss://127.0.0.1:18443/ws/worker", "wss://127.0.0.2:18443/ws/worker",
                                            "wss://127.0.0.1:18443/ws/worker", "wss://leader.test:9443/ws/worker",
                                            "wss://127.0.0.2:18443/ws/worker", "wss://127.0.0.1:18443/ws/worker"};
    EXPECT_EQ(f.sessions.urls(), expected);
    // The redirect leaves the delay as it was: the error after it waits 2 s plus the jitter.
    const std::vector<Duration> sleeps{1s, 1s, 250ms, ms(2007), 1s};
    // Following the redirect costs a short wait of 250 ms, and the clean close at the end brings
    // the delay back to 1 s.
    EXPECT_EQ(f.clock.sleeps(), sleeps);
}

// Whatever is wrong with the token file, a refusal must leave the worker on its old identity and
// retry after 30 s. The cases differ only in the log line that gives the reason.
TEST(ConnectionLoop, RefusalWithoutAUsableLocalTokenWaits30Seconds) {
    struct Case {
        const char* name;
        std::optional<std::string> file_text;  // none: no file configured
        bool create_file;
        const char* log;
    };
    // An absent file_text leaves the setting empty, whereas text with create_file false configures
    // a path at which no file exists. The byte 0xff can never occur in UTF-8, so the last case
    // fails before the token is looked at.
    const Case cases[] = {
        {"no file configured", std::nullopt, false, "Backing off 30s."},
        {"missing file", "", false, "cannot read local enrollment file"},
        {"blank file", " \n\t", true, "local enrollment file is empty"},
        {"file that is not text", "\xff\xfe token", true, "stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case, since sleeps, calls and health add up over the life of one.
        LoopFixture f;
        if (c.file_text) {
            const auto path = f.tmp.path() / "enroll-token";
            f.config.self_enroll_file = path;
            if (c.create_file) write_file_text(path, *c.file_text);
        }
        f.sessions.steps = {outcome(session::Refused{"revoked"})};
        test::LogCapture logs;
        ASSERT_FALSE(f.run().has_value());
        const std::string text = logs.take();
        EXPECT_NE(text.find(c.log), std::string::npos) << text;
        if (c.file_text) {
            EXPECT_NE(text.find("waiting for the controller-managed local enrollment token; backing off 30s"),
                      std::string::npos);
        }
        EXPECT_EQ(f.clock.sleeps(), std::vector<Duration>{30s});
        // The refused session and the hung one after it. The second still carries the old worker
        // id, so nothing was enrolled in between.
        ASSERT_EQ(f.sessions.calls.size(), 2u);
        EXPECT_EQ(f.sessions.calls[1].worker_id, "wrk-1");
    }
}

TEST(ConnectionLoop, RefusalWithAPublishedTokenReenrollsAndReconnectsAtOnce) {
    LoopFixture f;
    test::FakeController fake(test::FakeController::standard_options());
    // The same directory as loop_env.identity_dir, so that both settings name the one identity
    // which re-enrollment replaces.
    f.env.set("CRVN_IDENTITY_DIR", (f.tmp.path() / "identity").string());
    f.env.set("CRVN_MACHINE_ID_FILE", (f.tmp.path() / "machine-id").string());
    f.config.controller_urls = {fake.url()};
    f.config.self_enroll_file = f.tmp.path() / "enroll-token";
    // The token carries the pin of the test root. The newline at its end is allowed: the
    // enrollment below succeeds with it.
    write_file_text(*f.config.self_enroll_file, test::token_for(test::test_pki().root_pin()) + "\n");
    // Set beforehand so that the mode check at the end proves the loop switched back to worker
    // mode, and does not just see the initial value.
    f.health.set_awaiting(true);
    f.sessions.steps = {outcome(session::Refused{"revoked"})};
    test::LogCapture logs;
    ASSERT_FALSE(f.run().has_value());
    const std::string text = logs.take();
    EXPECT_NE(text.find("local worker re-enrolled; reconnecting with the replacement certificate"), std::string::npos)
        << text;
    EXPECT_TRUE(f.clock.sleeps().empty());
    ASSERT_EQ(f.sessions.calls.size(), 2u);
    EXPECT_NE(f.sessions.calls[1].cert_pem, f.sessions.calls[0].cert_pem);
    EXPECT_EQ(f.health.mode.load(), health::kModeWorker);
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].path, "/enroll");
}

TEST(ConnectionLoop, DeadCaPinWithoutAnswerKeepsTheIdentityAndWaits30Seconds) {
    LoopFixture f;
    // A port nobody answers on: the directed search finds nothing.
    asio::io_context io;
    // Keeps a port bound for the whole run without ever reading from it. The system chooses the
    // port, and no other program can take it and answer the query.
    asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    f.config.discovery_port = silent.local_endpoint().port();
    f.loop_env.discovery.bind_address = "127.0.0.1";
    // With no broadcast targets, the search asks only the configured controller address and sends
    // nothing to the real network.
    f.loop_env.discovery.broadcast_targets = {};
    f.sessions.steps = {failure(WorkerError::tls_pin_not_found(std::string(tls::kPinNotFound)))};
    test::LogCapture logs;
    ASSERT_FALSE(f.run().has_value());
    const std::string text = logs.take();
    EXPECT_NE(text.find("this identity's trust anchor is dead"), std::string::npos) << text;
    EXPECT_NE(text.find("no directed LAN discovery response from the controller; keeping the existing identity"),
              std::string::npos);
    EXPECT_NE(text.find("the controller replaced its worker CA, but LAN automatic/approval recovery is unavailable"),
              std::string::npos);
    // The search can sleep on this clock too, so only the last wait is checked: the back-off
    // before the second session.
    EXPECT_EQ(f.clock.sleeps().back(), 30s);
    EXPECT_NE(f.health.body().find("awaiting_enrollment"), std::string::npos) << f.health.body();
}

// A controller whose worker CA was replaced: the identity's pin (the test
// root's) is dead, and the controller now answers with another CA. Its relay
// answers the directed query from the address asked, while the announce
// names a host of the sender's choosing; enrollment must go to the host that
// was asked. The clock is held while the search listens, so the answer and
// not an instant sleep ends it; it runs freely again once the enrollment
// request has reached the controller.
struct CaReplacement {
    LoopFixture f;
    test::FakeController fake{replaced_options()};
    test::UdpPeer relay;
    std::string new_pin = *tls::spki_pin_from_pem(test::test_pki().other_root.cert_pem);
    // This and reached_controller are plain values written by the relay thread. Join relay_thread
    // before reading either of them, otherwise the read races with the write.
    std::optional<LanQuery> query;
    bool reached_controller = false;
    std::thread relay_thread;

    static test::FakeController::Options replaced_options() {
        const auto& pki = test::test_pki();
        test::FakeController::Options o;
        // The leaf comes first and its root after it, the order in which TLS presents a chain.
        // Certificates issued on enrollment come from the same replacement root, so the new
        // identity's pin matches new_pin.
        o.chain_pem = pki.other_leaf.cert_pem + pki.other_root.cert_pem;
        o.key_pem = pki.other_leaf.key_pem;
        o.issuer = pki.other_root;
        return o;
    }

    CaReplacement() {
        f.env.set("CRVN_IDENTITY_DIR", (f.tmp.path() / "identity").string());
        f.env.set("CRVN_MACHINE_ID_FILE", (f.tmp.path() / "machine-id").string());
        // The same cluster name that start_relay() announces.
        f.config.cluster = "lab";
        f.config.discovery_port = relay.port();
        f.loop_env.discovery.bind_address = "127.0.0.1";
        f.loop_env.discovery.broadcast_targets = {};
        f.sessions.steps = {failure(WorkerError::tls_pin_not_found(std::string(tls::kPinNotFound)))};
        // The discovery request is answered as pending with the id req-7, which is why the tests
        // script the claim path for that id. The pin in the answer is the replacement root's,
        // equal to the one in the announce.
        fake.script("/enroll/discovery",
                    test::FakeResponse{202, fmt::format(R"({{"request_id":"req-7","claim_secret":"s3",)"
                                                        R"("status":"pending","expires_at":"later","spki_pin":"{}"}})",
                                                        new_pin)});
    }

    // Call this before run(). The clock is held before the thread starts, because a release that
    // came first would be undone by the hold and leave the loop waiting forever.
    void start_relay() {
        LanAnnounce announce;
        announce.cluster = "lab";
        announce.host = "127.0.0.2";
        announce.mtls_port = fake.port();
        announce.spki_pin = new_pin;
        announce.enrollment_mode = "approval";
        announce.manager_version = "test";
        announce.ts = 1;
        f.clock.hold();
        relay_thread = std::thread([this, datagram = relay_announce_encode(announce)] {
            // One query is answered, to the port it came from. The search binds a port of its own,
            // so the reply cannot go to the discovery port.
            if (auto received = relay.receive()) {
                query = relay_query_parse(received->bytes);
                relay.send_to(received->from_port, datagram);
            }
            reached_controller = rt_test::eventually([this] { return !fake.requests().empty(); });
            // Released even when no request arrived in time, so that a failing run moves on to its
            // checks instead of hanging on a held sleep. It also lets the waits between claims end
            // at once.
            f.clock.release();
        });
    }

    std::vector<std::string> request_paths() const {
        std::vector<std::string> paths;
        for (const auto& request : fake.requests()) paths.push_back(request.path);
        return paths;
    }

    // The tests join the thread themselves before reading its results. This covers a test that
    // returns early from a failed ASSERT, where destroying a joinable thread would end the
    // process.
    ~CaReplacement() {
        if (relay_thread.joinable()) relay_thread.join();
    }
};

TEST(ConnectionLoop, DeadCaPinRecoveredThroughAnApprovedLanClaim) {
    CaReplacement c;
    // Only the first claim is scripted. The next one gets the fake controller's own answer, which
    // issues the identity.
    c.fake.script("/enroll/requests/req-7/claim", test::FakeResponse{202, R"({"status":"pending"})"});
    c.start_relay();
    test::LogCapture logs;
    ASSERT_FALSE(c.f.run().has_value());
    c.relay_thread.join();
    const std::string text = logs.take();
    ASSERT_TRUE(c.query.has_value());
    // The query names the host the loop already knew, taken from its configured address, and the
    // relay's announce does not change it.
    EXPECT_EQ(c.query->directed_to, "127.0.0.1");
    EXPECT_TRUE(c.reached_controller) << text;
    // Claimed twice: pending, then the identity.
    const std::vector<std::string> paths{"/enroll/discovery", "/enroll/requests/req-7/claim",
                                         "/enroll/requests/req-7/claim"};
    EXPECT_EQ(c.request_paths(), paths);
    EXPECT_NE(text.find("LAN re-enrollment persisted; reconnecting with the replacement CA"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("127.0.0.2"), std::string::npos) << "the announced host is never used";

    // The next session at once, with the identity of the replacement CA.
    ASSERT_EQ(c.f.sessions.calls.size(), 2u);
    const auto& next = c.f.sessions.calls[1];
    EXPECT_EQ(next.spki_pin, c.new_pin);
    EXPECT_NE(next.cert_pem, c.f.sessions.calls[0].cert_pem);
    EXPECT_EQ(next.controller_url, fmt::format("wss://127.0.0.1:{}/ws/worker", c.fake.port()));
    // The search's own timeout is absent because the relay's answer cancelled that sleep while the
    // clock was held.
    EXPECT_EQ(c.f.clock.sleeps(), (std::vector<Duration>{1s, 2s})) << "the claim loop's waits, no back-off";
    EXPECT_EQ(c.f.health.mode.load(), health::kModeWorker);
}

TEST(ConnectionLoop, DeadCaPinWithARefusedLanClaimParksForGood) {
    CaReplacement c;
    c.fake.script("/enroll/requests/req-7/claim",
                  test::FakeResponse{202, R"({"status":"rejected","reason":"an administrator declined"})"});
    c.start_relay();
    test::LogCapture logs;
    // An empty result alone could also mean a used-up script. The parked flag and the single
    // session call below show that the loop stopped for good without trying again.
    ASSERT_FALSE(c.f.run().has_value());
    c.relay_thread.join();
    const std::string text = logs.take();
    EXPECT_TRUE(c.reached_controller) << text;
    EXPECT_TRUE(c.f.parked.load()) << text;
    EXPECT_NE(text.find("LAN re-enrollment requires an explicit token"), std::string::npos) << text;
    EXPECT_NE(text.find("an administrator declined"), std::string::npos) << text;
    EXPECT_NE(c.f.health.body().find("explicit_token_required"), std::string::npos) << c.f.health.body();
    EXPECT_EQ(c.f.sessions.calls.size(), 1u);
    EXPECT_EQ(c.f.clock.sleeps(), std::vector<Duration>{1s}) << "no back-off wait for another session";
    // The refused claim must leave the files on disk untouched: the identity still loads and still
    // has the pin of the old root.
    auto kept = identity_load(c.f.tmp.path() / "identity");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->meta.spki_pin, test::test_pki().root_pin());
}

TEST(ConnectionLoop, IdentityThatCannotBeLoadedEndsTheLoop) {
    LoopFixture f;
    // The key and certificates stay in place; the lost metadata alone is enough for the worker to
    // count as not enrolled.
    std::filesystem::remove(f.tmp.path() / "identity" / "identity.json");
    auto result = f.run();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().kind(), WorkerError::Kind::NotEnrolled);
    // The identity is loaded before the services start, so a worker without one never opens the
    // listener.
    EXPECT_EQ(f.listener_starts.load(), 0);
}

// Set together, these make the loop act as the replacement in a handover. The token and pid agree
// with the records built by record_in(), so a test can make the generation the only difference.
void set_handover_env(test::ScopedEnv& env, const std::string& generation) {
    env.set("CRVN_HANDOVER_GENERATION", generation);
    env.set("CRVN_HANDOVER_TOKEN", "tok");
    env.set("CRVN_HANDOVER_GATEWAY_PORT", "18300");
    env.set("CRVN_HANDOVER_OLD_PID", "4242");
}

TEST(ConnectionLoop, ReplacementWhoseGatewayNeverBindsFailsAtTheDeadline) {
    LoopFixture f;
    set_handover_env(f.env, "gen-1");
    // The published port is shared by the process and could still hold a value from another test,
    // which would look like a gateway that is ready.
    gateway::data_gateway_bound_port_publish(0);
    auto result = f.run();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().to_string(),
              "config: replacement data gateway did not bind before the readiness deadline");
    EXPECT_EQ(f.clock.sleeps(), std::vector<Duration>{30s});
    // A replacement opens no session before its gateway is bound, so the controller never hears
    // from one that cannot serve.
    EXPECT_TRUE(f.sessions.calls.empty());
}

TEST(ConnectionLoop, YieldReleasesTheListenerAndResumesWhenWithdrawn) {
    LoopFixture f;
    {
        std::ofstream token(f.tmp.path() / "identity" / "model_transfer_token");
        token << "transfer-token\n";
    }
    // The listener's own waits (its token watcher) stay off the loop's clock.
    rt::ManualClock listener_clock;
    // Replaces the stub with the real listener on a port chosen by the system, so that giving way
    // can be seen in the published port. The start counter is kept in order to see the restart.
    f.loop_env.model_transfer_listener = [&f, &listener_clock] {
        ++f.listener_starts;
        return gateway::run_model_transfer_listener({.address = "127.0.0.1",
                                                     .port = 0,
                                                     .clock = &listener_clock,
                                                     .identity_dir = f.tmp.path() / "identity"});
    };
    std::atomic<bool> port_free_while_yielded{false};
    // The yield is requested only once the listener is bound. Otherwise the wait for port 0 in the
    // other thread could succeed before there was anything to release.
    f.sessions.steps = {[&f] {
        // The listener binds once it has read its token and identity.
        EXPECT_TRUE(rt_test::eventually([] { return gateway::model_transfer_bound_port().load() != 0; }));
        handover::handover_flag_store(f.flags, &handover::HandoverFlags::yield_requested, true);
        return SessionResult(session::Closed{});
    }};
    // The handover is withdrawn once the old generation has given way.
    std::thread withdraw([&f, &port_free_while_yielded] {
        // The yielded flag is awaited first, then the port. Withdrawing the request before the
        // port is free would let the loop resume without having proved that the replacement could
        // bind it.
        ASSERT_TRUE(rt_test::eventually([&f] { return f.flags.yielded.load(); }));
        ASSERT_TRUE(rt_test::eventually([] { return gateway::model_transfer_bound_port().load() == 0; }));
        port_free_while_yielded = true;
        handover::handover_flag_store(f.flags, &handover::HandoverFlags::yield_requested, false);
    });
    ASSERT_FALSE(f.run().has_value());
    withdraw.join();
    EXPECT_TRUE(port_free_while_yielded.load());
    // Withdrawing the request does not clear this flag; it stays set after the loop has resumed.
    EXPECT_TRUE(f.flags.yielded.load());
    // Once at the start, and once more when the withdrawn yield brings the listener back.
    EXPECT_EQ(f.listener_starts.load(), 2);
    ASSERT_EQ(f.sessions.calls.size(), 2u);
    // The sessions watch the loop's own flags, so the yield ends them.
    EXPECT_EQ(f.sessions.calls[0].handover_flags, &f.flags);
    // A clean close normally costs a wait of 1 s. After a withdrawn yield the loop reconnects
    // without one.
    EXPECT_EQ(f.sessions.calls[1].sleeps_before, 0u);
}

// Sets the process-wide committed flag for one scope. The destructor clears it even when a failed
// ASSERT leaves the test early, so later tests do not start in a committed handover.
struct CommittedHandover {
    CommittedHandover() { handover::handover_committed().store(true); }
    ~CommittedHandover() { handover::handover_committed().store(false); }
};

handover::HandoverRecord record_in(std::string generation, handover::HandoverState state) {
    handover::HandoverRecord record;
    record.generation = std::move(generation);
    record.token = "tok";
    record.old_pid = 4242;
    record.state = state;
    return record;
}

TEST(ConnectionLoop, AbortFinalisationWaitsWindowsThenDrainsAndExitsOnceStreamsEnd) {
    LoopFixture f;
    // The abort path is tested for a replacement that has already taken over, so the flag must be
    // set before the loop starts.
    CommittedHandover committed;
    set_handover_env(f.env, "gen-1");
    NotifySocket notify(f.tmp.path() / "notify.sock");
    f.env.set("NOTIFY_SOCKET", notify.path);
    const auto record_path = f.tmp.path() / "run" / handover::kRecordFile;
    std::filesystem::create_directories(record_path.parent_path());
    ASSERT_TRUE(
        handover::handover_record_write(record_path, record_in("gen-1", handover::HandoverState::AbortRequested)));
    auto& streams = gateway::gateway_stream_state();
    (*streams.streams.lock())->active = 1;
    // The old generation finalises after a little more than one window.
    f.clock.on_sleep = [&] {
        // The hook runs after the time has advanced, so it sees the sleep that ends at 130 s. By
        // then the first window of 120 s has timed out and been logged, and the second one picks
        // up the finalised record.
        if (f.clock.now() - rt::Clock::time_point{} == 130s) {
            EXPECT_TRUE(handover::handover_record_write(record_path,
                                                        record_in("gen-1", handover::HandoverState::AbortFinalized)));
            // This needs its own thread: the hook runs inside the loop's sleep, and waiting there
            // for draining would block the very loop that has to set it.
            std::thread([&streams, &f] {
                // The finalised replacement takes no new stream while the running one ends.
                EXPECT_TRUE(rt_test::eventually([&] { return (*streams.streams.lock())->draining; }));
                EXPECT_FALSE(gateway::gateway_stream_begin().has_value());
                EXPECT_EQ(gateway::gateway_active_streams(), 1u);
                // One stream is still active, so the loop must not have called exit yet.
                EXPECT_EQ(f.exit_status.load(), -1);
                (*streams.streams.lock())->active = 0;
                // Notified after the count has dropped to zero, so the drain wait finds no streams
                // left when it checks again.
                streams.notify.notify_waiters();
            }).detach();
        }
    };
    // The stream state is shared by the process. Draining left on would make
    // gateway_stream_begin() refuse streams in later tests, so it is undone however this test
    // ends.
    struct RestoreStreams {
        ~RestoreStreams() {
            auto guard = gateway::gateway_stream_state().streams.lock();
            (*guard)->active = 0;
            (*guard)->draining = false;
        }
    } restore;
    // The session raises abort_pending and closes cleanly, and the loop acts on the flag instead
    // of opening another session.
    f.sessions.steps = {[&f] {
        f.flags.abort_pending.store(true);
        return SessionResult(session::Closed{});
    }};
    test::LogCapture logs;
    auto result = f.run();
    const std::string text = logs.take();
    ASSERT_TRUE(result.has_value());
    // The end is a success in both layers: the loop returned by itself, without an error, after
    // calling exit with 0.
    EXPECT_TRUE(result->has_value());
    EXPECT_EQ(f.exit_status.load(), 0);
    const std::string timeout =
        "timed out after 120s waiting for the old generation to finalize the abort in handover generation gen-1 (last "
        "state: abort_requested); keep the replacement gateway active and retry finalization from the controller";
    EXPECT_NE(text.find("replacement abort is not finalized; keeping its gateway active"), std::string::npos);
    EXPECT_NE(text.find(timeout), std::string::npos) << text;
    // The service manager gets the same explanation as the log, with its own prefix, so both must
    // change together.
    EXPECT_NE(notify.all().find("STATUS=Worker handover abort still awaits controller finalization: " + timeout),
              std::string::npos);
    EXPECT_EQ(f.sessions.calls.size(), 1u);
}

TEST(ConnectionLoop, AbortFinalisationFailuresEndTheLoop) {
    struct Case {
        const char* name;
        std::optional<handover::HandoverRecord> record;
        const char* error;
    };
    // Each of these ends the wait at once instead of using up the window: a record of another
    // generation, a state from which no finalisation can follow, and no record at all.
    const Case cases[] = {
        {"another generation", record_in("gen-2", handover::HandoverState::AbortRequested),
         "config: replacement cannot finish the handover abort: handover record was replaced by another generation"},
        {"unexpected state", record_in("gen-1", handover::HandoverState::Claimed),
         "config: replacement cannot finish the handover abort: handover state claimed cannot wait for abort "
         "finalization"},
        {"no record", std::nullopt, "config: replacement cannot finish the handover abort: read handover record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopFixture f;
        CommittedHandover committed;
        set_handover_env(f.env, "gen-1");
        const auto record_path = f.tmp.path() / "run" / handover::kRecordFile;
        std::filesystem::create_directories(record_path.parent_path());
        // Without a record the run directory still exists, so only the reading of the file fails.
        if (c.record) {
            ASSERT_TRUE(handover::handover_record_write(record_path, *c.record));
        }
        f.sessions.steps = {[&f] {
            f.flags.abort_pending.store(true);
            return SessionResult(session::Closed{});
        }};
        auto result = f.run();
        ASSERT_TRUE(result.has_value());
        ASSERT_FALSE(result->has_value());
        // Only the start is compared, because the read failure goes on with details that depend on
        // the system and the temporary path.
        EXPECT_TRUE(result->error().to_string().starts_with(c.error)) << result->error().to_string();
        // A failed finalisation is returned to the caller, and the exit hook is not used.
        EXPECT_EQ(f.exit_status.load(), -1);
    }
}

// Checks the contract that other tests rely on: the published port is nonzero while the gateway
// accepts connections, and goes back to 0 once it has let the port go.
TEST(Listeners, PublishTheirPortAcceptAndReleaseItWhenAborted) {
    // The gateway binds once its credentials are on disk.
    test::TempDir tmp;
    test::ScopedEnv env;
    env.set("CRVN_IDENTITY_DIR", tmp.path().string());
    save_identity(tmp.path());
    write_file_text(tmp.path() / "data_gateway_key.pem", test::test_pki().leaf.key_pem);
    write_file_text(tmp.path() / "data_gateway_cert.pem", test::test_pki().leaf.cert_pem);
    write_file_text(tmp.path() / "data_token", "tok");
    auto runtime = test::make_runtime(2);
    auto task = rt::spawn(runtime->executor(), gateway::data_gateway_task({.address = "127.0.0.1", .port = 0}));
    ASSERT_TRUE(rt_test::eventually([] { return gateway::data_gateway_bound_port().load() != 0; }));
    const std::uint16_t port = gateway::data_gateway_bound_port().load();
    asio::io_context io;
    asio::ip::tcp::socket client(io);
    client.connect({asio::ip::make_address("127.0.0.1"), port});
    // Bytes that are no TLS end the connection.
    asio::write(client, asio::buffer(std::string_view("GET / HTTP/1.1\r\n\r\n")));
    char byte;
    boost::system::error_code ec;
    // The gateway may send a few bytes, such as a TLS alert, before it closes. Up to 64 of them
    // are read one at a time until an error reports the end of the connection.
    for (int i = 0; i < 64 && !ec; ++i) client.read_some(asio::buffer(&byte, 1), ec);
    // A close with the request's rest unread may arrive as a reset.
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    task.abort();
    ASSERT_TRUE(rt_test::eventually([] { return gateway::data_gateway_bound_port().load() == 0; }));
    asio::ip::tcp::socket late(io);
    // Connects to the old port number again. A refusal proves that the socket itself is closed,
    // and not just that the published number was cleared.
    late.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    EXPECT_EQ(ec, asio::error::connection_refused) << ec.message();
}

}  // namespace
}  // namespace corvane
