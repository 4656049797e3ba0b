// The daemon's start-up and enrollment, driven through the real executable
// (isolated, with temp directories) and, for the back-off waits, in process
// with a recording clock.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <thread>

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon.h"
#include "fixtures/enroll_support.h"
#include "fixtures/fake_controller.h"
#include "fixtures/isolated_worker.h"
#include "fixtures/log_capture.h"
#include "fixtures/recording_clock.h"
#include "fixtures/reserved_port.h"
#include "fixtures/scoped_env.h"
#include "fixtures/subprocess.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_pki.h"
#include "fixtures/tls_client.h"
#include "fixtures/udp_peer.h"
#include "identity/discovery.h"
#include "rt/blocking.h"
#include "rt/rt_test_support.h"
#include "rt/task.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::Child;
using test::FakeController;
using test::FakeResponse;
using test::ProcessOptions;
using test::ProcessResult;
using test::TempDir;

// Every path the daemon writes or reads lies under `dir`.
ProcessOptions hermetic_env(const TempDir& dir) {
    // The identity and cache directories are not created here; a test that needs files in the
    // identity directory beforehand creates it itself.
    std::filesystem::create_directories(dir.path() / "etc");
    std::filesystem::create_directories(dir.path() / "home");
    std::filesystem::create_directories(dir.path() / "run");
    ProcessOptions o;
    o.env["CRVN_MANIFEST_PATH"] = (dir.path() / "etc" / "manifest.json").string();
    o.env["CRVN_IDENTITY_DIR"] = (dir.path() / "identity").string();
    o.env["CRVN_MACHINE_ID_FILE"] = (dir.path() / "machine-id").string();
    o.env["CRVN_RUNTIME_DIR"] = (dir.path() / "run").string();
    o.env["CRVN_CACHE_HOST_PATH"] = (dir.path() / "cache").string();
    o.env["HOME"] = (dir.path() / "home").string();
    // A default only: a test that queries the health endpoint puts a reserved port here instead.
    o.env["CRVN_WORKER_HEALTH_PORT"] = "0";
    // Clears settings that the shell or service running the tests may have, which would otherwise
    // steer the daemon. A test sets the ones it needs after this call.
    for (const char* v : {"NODE_ID", "CRVN_CONTROLLER_URLS", "DISCOVERY_ENABLED", "CRVN_SELF_ENROLL_FILE", "CRVN_LOG",
                          "CRVN_LOG_FORMAT", "NOTIFY_SOCKET", "HF_HOME", "CRVN_HANDOVER_GENERATION",
                          "CRVN_HANDOVER_TOKEN", "CRVN_HANDOVER_GATEWAY_PORT", "CRVN_HANDOVER_OLD_PID"})
        o.env[v] = std::nullopt;
    return o;
}

// Returns the raw reply, headers included, or an empty string when the connection fails, so a
// caller's search for text simply finds nothing.
std::string http_get(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
        // Asking the server to close is what ends the read loop below, which runs until end of
        // stream; on a connection kept alive it would block.
        const std::string request = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        (void)::write(fd, request.data(), request.size());
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return reply;
}

// Answers every discovery query with one announce, from a loopback port.
class Announcer {
public:
    explicit Announcer(std::string announce) : announce_(std::move(announce)) {
        // Set before the thread starts, because the receive call must return regularly for the
        // loop to notice stop_. The limit also bounds how long the destructor waits, to about 20
        // ms.
        peer_.set_receive_limit(20ms);
        thread_ = std::thread([this] {
            while (!stop_)
                if (auto query = peer_.receive()) peer_.send_to(query->from_port, announce_);
        });
    }
    // The thread uses the other members, so it has to be joined before they are destroyed.
    ~Announcer() {
        stop_ = true;
        thread_.join();
    }
    std::uint16_t port() const { return peer_.port(); }

private:
    std::string announce_;
    test::UdpPeer peer_;
    // Atomic because the destructor writes it while the thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Describes the fake controller to the daemon: its loopback address and port, and the pin of the
// root behind its certificate, so that an enrollment following this announce passes the TLS check.
std::string approval_announce(std::uint16_t mtls_port) {
    LanAnnounce a;
    a.cluster = "default";
    a.host = "127.0.0.1";
    a.mtls_port = mtls_port;
    a.spki_pin = test::test_pki().root_pin();
    a.enrollment_mode = "approval";
    a.manager_version = "test";
    a.ts = 1;
    return relay_announce_encode(a);
}

class DaemonStartup : public testing::Test {
protected:
    // A skip in SetUp keeps the test body from running, so no test of this fixture needs its own
    // check.
    void SetUp() override {
        if (!test::can_isolate_worker()) GTEST_SKIP() << "needs root and mount namespaces";
    }
    TempDir dir_;
};

TEST_F(DaemonStartup, ConfigurationErrorsEndItWithStatusOne) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::string error;
        // Tells how far the start-up came: a malformed address is rejected before the GPU probe,
        // whereas the two enrollment errors appear after it.
        bool gpu_probed;
    };
    // The file is never created, so the second case shows that the missing address is reported
    // whatever the state of the file.
    const std::string token_file = (dir_.path() / "token").string();
    const Case cases[] = {
        {"not enrolled, discovery off",
         {{"DISCOVERY_ENABLED", "false"}},
         "[worker] config: worker is not enrolled and LAN discovery is disabled\n",
         true},
        {"enrollment file without an address, discovery on",
         {{"CRVN_SELF_ENROLL_FILE", token_file}, {"DISCOVERY_ENABLED", "true"}},
         "[worker] config: CRVN_SELF_ENROLL_FILE requires a controller URL in CRVN_CONTROLLER_URLS\n",
         true},
        {"invalid address after a valid one",
         {{"CRVN_CONTROLLER_URLS", "wss://ok:1, wss://bad:2/api"}},
         "[worker] config: controller URL wss://bad:2/api carries a path (/api) — expected authority only "
         "(scheme://host:port; the worker adds /ws/worker itself)\n",
         false},
    };
    for (const auto& c : cases) {
        // Rebuilt for each case so that no variable carries over, while the directory, and with it
        // the node id under HOME, is shared by the three runs.
        auto o = hermetic_env(dir_);
        for (const auto& [k, v] : c.env) o.env[k] = v;
        const ProcessResult r = test::run_process(test::isolated_worker_argv({}), o);
        EXPECT_EQ(r.exit_code, 1) << c.name << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << c.name << r.err;
        // Compares in both directions: the probe must be logged where it is expected and absent
        // where it is not.
        EXPECT_EQ(r.err.find("gpu probe") != std::string::npos, c.gpu_probed) << c.name << r.err;
    }
    std::ifstream node_id(dir_.path() / "home" / ".corvane-node-id");
    std::string id;
    // Extraction stops at whitespace, so a trailing newline does not count towards the length.
    node_id >> id;
    EXPECT_EQ(id.size(), 36u) << "the node id is kept under HOME";
}

TEST_F(DaemonStartup, LocalEnrollmentFileEnrollsThenASigtermEndsTheConnectedDaemon) {
    FakeController fake(FakeController::standard_options());
    // The blanks and the newline around the token must be trimmed by the daemon. The temporary
    // stream is closed at the end of the statement, so the content is on disk before the child
    // starts.
    std::ofstream(dir_.path() / "token") << "  " << test::token_for(test::test_pki().root_pin()) << "\n";
    auto o = hermetic_env(dir_);
    o.env["CRVN_SELF_ENROLL_FILE"] = (dir_.path() / "token").string();
    o.env["CRVN_CONTROLLER_URLS"] = fake.url() + ",wss://127.0.0.1:1";
    Child child(test::isolated_worker_argv({"run"}), o);
    ASSERT_TRUE(child.wait_for_stderr("local enrollment accepted and persisted", 30s));
    // Needs no polling, because the awaited message is logged once the identity has been
    // persisted.
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / "identity" / "identity.json"));
    // Connected with the new identity, a SIGTERM ends the daemon cleanly.
    ASSERT_TRUE(fake.wait_ws([](const auto& seen) { return !seen.empty(); }));
    child.signal(SIGTERM);
    const ProcessResult r = child.wait(20s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Looks at the last line alone. Starting the search at size - 2 steps over the final newline:
    // in "a\nbye\n", of size 6, it starts at 4 and finds the newline at 1, leaving "\nbye\n". This
    // relies on the log having at least two lines.
    EXPECT_NE(r.err.substr(r.err.rfind('\n', r.err.size() - 2)).find("shutting down"), std::string::npos) << r.err;
    // The token file was there from the start, so the loop must not have gone through its waiting
    // state.
    EXPECT_EQ(r.err.find("waiting for the controller to publish local enrollment"), std::string::npos) << r.err;
    const auto requests = fake.requests();
    ASSERT_FALSE(requests.empty());
    // Enrollment has to come before any other request the fake has recorded.
    EXPECT_EQ(requests.front().path, "/enroll");
}

// The data gateway of the running daemon: it binds CRVN_DATA_PORT once its
// credentials are on disk and serves TLS there; switched off it says so and
// binds nothing.
TEST_F(DaemonStartup, DataGatewayFollowsItsSwitchAndPort) {
    // The capital in "Off" checks that the switch is read without regard to case.
    for (const char* gateway_switch : {"on", "Off"}) {
        SCOPED_TRACE(gateway_switch);
        // A new directory per pass, because the identity saved in the first would leave the second
        // already enrolled.
        TempDir dir;
        FakeController fake(FakeController::standard_options());
        std::ofstream(dir.path() / "token") << test::token_for(test::test_pki().root_pin()) << "\n";
        // The key, certificate and token are laid down before the start, so the gateway finds its
        // credentials without the controller having to supply them.
        std::filesystem::create_directories(dir.path() / "identity");
        std::ofstream(dir.path() / "identity" / "data_gateway_key.pem") << test::test_pki().leaf.key_pem;
        std::ofstream(dir.path() / "identity" / "data_gateway_cert.pem") << test::test_pki().leaf.cert_pem;
        std::ofstream(dir.path() / "identity" / "data_token") << "tok\n";
        // Stays in scope until the pass ends, so the reservation covers the whole life of the
        // child.
        const test::ReservedPort reserved;
        const std::uint16_t port = reserved.port();
        auto o = hermetic_env(dir);
        o.env["CRVN_SELF_ENROLL_FILE"] = (dir.path() / "token").string();
        o.env["CRVN_CONTROLLER_URLS"] = fake.url();
        o.env["CRVN_DATA_GATEWAY"] = gateway_switch;
        o.env["CRVN_DATA_PORT"] = std::to_string(port);
        Child child(test::isolated_worker_argv({"run"}), o);
        const bool on = std::string_view(gateway_switch) == "on";
        // Either message marks the point at which the gateway's state is settled; connecting
        // before "listening" could be refused.
        ASSERT_TRUE(child.wait_for_stderr(on ? "data gateway listening on https://0.0.0.0"
                                             : "data gateway disabled (CRVN_DATA_GATEWAY=off)",
                                          30s));
        if (on) {
            test::TlsClient client(port);
            EXPECT_TRUE(client.handshake_ok()) << client.error();
            // A matching certificate proves that the gateway serves the one from the identity
            // directory and not one it made itself.
            EXPECT_EQ(client.server_certificate_der(), test::certificate_der(test::test_pki().leaf.cert_pem));
        }
        child.signal(SIGTERM);
        const ProcessResult r = child.wait(20s);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        if (on) {
            EXPECT_NE(r.err.find(fmt::format("port={}", port)), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.err.find("data gateway failed"), std::string::npos) << r.err;
    }
}

// The only state besides the main loop in which a signal ends the daemon
// cleanly; the log format and the signal do not change that.
TEST_F(DaemonStartup, RefusedTokenlessEnrollmentWaitsForASignal) {
    struct Case {
        const char* format;
        int signal;
    };
    // Two runs are enough to cover both formats and both signals, since the two are varied
    // together.
    for (const Case c : {Case{"json", SIGTERM}, Case{"text", SIGINT}}) {
        TempDir dir;
        FakeController fake(FakeController::standard_options());
        // The fake refuses the tokenless request, which sends the daemon into its waiting state
        // instead of another attempt.
        fake.script("/enroll/discovery", FakeResponse{403, R"({"error":{"code":"discovery_ip_blocked"}})"});
        // The announce leads back to the same fake, so the daemon discovers the very controller
        // that will refuse it.
        Announcer announcer(approval_announce(fake.port()));
        const test::ReservedPort health;
        const std::uint16_t health_port = health.port();
        auto o = hermetic_env(dir);
        o.env["CRVN_CONTROLLER_URLS"] = fake.url();
        o.env["CRVN_DISCOVERY_PORT"] = std::to_string(announcer.port());
        o.env["CRVN_WORKER_HEALTH_PORT"] = std::to_string(health_port);
        o.env["CRVN_LOG_FORMAT"] = c.format;
        Child child(test::isolated_worker_argv({"run"}), o);
        ASSERT_TRUE(
            child.wait_for_stderr("tokenless LAN enrollment was rejected; waiting for explicit token enrollment", 30s))
            << c.format;
        // Has to be asked before the signal, while the waiting daemon still serves its health
        // endpoint.
        EXPECT_NE(http_get(health_port).find(R"("detail":"explicit_token_required")"), std::string::npos);
        child.signal(c.signal);
        const ProcessResult r = child.wait(20s);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err.find("main loop started"), std::string::npos) << "never connects";
        EXPECT_NE(r.err.find("not enrolled; querying configured controller address(es)"), std::string::npos);
        if (std::string_view(c.format) == "text") {
            EXPECT_NE(r.err.find(" INFO corvane_worker::daemon: worker starting"), std::string::npos) << r.err;
            // The escape byte starts terminal colour sequences; stderr is captured here, so none
            // may appear.
            EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "no colour without a terminal";
            EXPECT_NE(r.err.substr(r.err.rfind('\n', r.err.size() - 2)).find("shutting down"), std::string::npos)
                << r.err;
            continue;
        }
        std::vector<std::string> messages;
        std::size_t start = 0;
        // In JSON format the whole of stderr must consist of one object per line. A stray
        // plain-text line makes the parser throw and fails the test, and an unfinished last line
        // fails the check for a newline.
        while (start < r.err.size()) {
            const std::size_t end = r.err.find('\n', start);
            ASSERT_NE(end, std::string::npos) << "every line is complete";
            const auto line = boost::json::parse(r.err.substr(start, end - start)).as_object();
            EXPECT_TRUE(line.at("target").as_string().starts_with("corvane_worker::"));
            messages.emplace_back(line.at("fields").at("message").as_string());
            start = end + 1;
        }
        ASSERT_FALSE(messages.empty());
        // First and last message together show that nothing is logged before the start-up line or
        // after the shutdown line.
        EXPECT_EQ(messages.front(), "worker starting");
        EXPECT_EQ(messages.back(), "shutting down");
    }
}

// In process: the back-off waits of the local-enrollment loop.
TEST(EnrollmentLoops, LocalEnrollmentBacksOffFromTwoToThirtySeconds) {
    TempDir dir;
    auto runtime = test::make_runtime(2);
    // The 7 given to the clock and the eight sleeps awaited below belong together; change one with
    // the other.
    test::RecordingClock clock(7);
    EnrollmentEnv env;
    env.clock = &clock;
    // The file never exists, so every attempt ends in a wait, and no request to the address is
    // needed.
    auto task = rt::spawn(runtime->executor(),
                          local_enrollment_loop(dir.path() / "missing", "wss://127.0.0.1:1", std::move(env)));
    ASSERT_TRUE(rt_test::eventually([&] { return clock.sleeps().size() == 8; }));
    task.abort();
    // The wait doubles from 2 to 16 seconds; the next step would be 32 and is capped at 30, where
    // it stays. The recorded waits add up to 150 seconds, which the recording clock spares the
    // test.
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::seconds>{2s, 4s, 8s, 16s, 30s, 30s, 30s, 30s}));
}

// Whatever lies at the path, the loop reports it and keeps polling: a FIFO
// or a link to /dev/zero planted there neither blocks it nor fills memory.
TEST(EnrollmentLoops, LocalEnrollmentReportsEachFileStateAndKeepsPolling) {
    TempDir dir;
    const auto blank = dir.path() / "blank";
    // Not zero bytes but whitespace: what counts as empty is the trimmed content.
    std::ofstream(blank) << " \n";
    const auto fifo = dir.path() / "fifo";
    // A plain open for reading would block here, since the FIFO has no writer.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto zero_link = dir.path() / "zero-link";
    // The target has no end, so reading it whole would not finish. The expected error 40 is ELOOP
    // on Linux, the answer to opening a symbolic link with O_NOFOLLOW: the link itself is refused
    // before its target is read.
    std::filesystem::create_symlink("/dev/zero", zero_link);
    const auto oversized = dir.path() / "oversized";
    // 65537 bytes, one more than 64 KiB, the smallest size that is over the limit.
    std::ofstream(oversized) << std::string(64 * 1024 + 1, 'a');
    struct Case {
        const char* name;
        std::filesystem::path path;
        // Fragments that must each occur somewhere in the captured log; their order is not
        // checked.
        std::vector<std::string> logs;
    };
    const Case cases[] = {
        {"missing", dir.path() / "missing", {"waiting for the controller to publish local enrollment"}},
        {"blank", blank, {"local enrollment file is empty; waiting"}},
        {"FIFO", fifo, {"cannot read local enrollment file", "not a regular file"}},
        {"link to /dev/zero", zero_link, {"cannot read local enrollment file", "(os error 40)"}},
        {"oversized", oversized, {"cannot read local enrollment file", "local enrollment file too large"}},
    };
    auto runtime = test::make_runtime(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::RecordingClock clock(1);
        EnrollmentEnv env;
        env.clock = &clock;
        // In place before the task is spawned, so the first report cannot slip past it.
        test::LogCapture logs;
        auto task = rt::spawn(runtime->executor(), local_enrollment_loop(c.path, "wss://127.0.0.1:1", std::move(env)));
        // The second sleep is the proof of polling: it can be reached only by going round the loop
        // again after the first report.
        const bool polled_twice = rt_test::eventually([&] { return clock.sleeps().size() == 2; });
        // The abort is followed by a join, so the task is finished with this pass's clock before
        // the pass destroys it, and the log is complete when it is taken.
        task.abort();
        (void)runtime->block_on(task.join());
        const std::string text = logs.take();
        ASSERT_TRUE(polled_twice) << text;
        for (const auto& expected : c.logs) EXPECT_NE(text.find(expected), std::string::npos) << text;
    }
}

// The executable's hash makes the first build-information call slow file
// I/O: it must not hold an async thread, and its failure ends the start-up.
TEST(DaemonSteps, BuildInformationIsComputedOnTheBlockingPool) {
    // Each case replaces the real hashing with a fixed result, so that the thread it runs on and
    // the handling of its outcome can be checked alone.
    struct Case {
        const char* name;
        std::expected<BuildInfo, IoError> computed;
        std::string error;  // empty: success
    };
    BuildInfo info;
    info.build_id = "20260101000000-0123456789012345678901234567890123456789";
    const Case cases[] = {
        {"computed", info, ""},
        {"unreadable executable", std::unexpected(IoError::other("no such file")), "io: no such file"},
    };
    auto runtime = test::make_runtime(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Atomic because the callback sets them on a pool thread while the test reads them on its
        // own.
        std::atomic<bool> called{false};
        std::atomic<bool> on_pool{false};
        std::function<std::expected<BuildInfo, IoError>()> compute = [&] {
            called = true;
            on_pool = rt::on_blocking_thread();
            return c.computed;
        };
        auto result = runtime->block_on(startup_build_info(std::move(compute)));
        // Checked apart from on_pool, so a callback that was not run at all is told from one run
        // on the wrong thread.
        EXPECT_TRUE(called.load());
        EXPECT_TRUE(on_pool.load());
        if (c.error.empty()) {
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(result->build_id, info.build_id);
        } else {
            ASSERT_FALSE(result.has_value());
            // The callback's error text was "no such file"; the "io: " in front comes from turning
            // it into the start-up's own error type.
            EXPECT_EQ(result.error().to_string(), c.error);
        }
    }
}

// The refusal's reason is the controller's own text, not the whole error
// display, so the warning's `reason` field does not repeat the error's prefix.
TEST(EnrollmentLoops, RefusedTokenlessLanEnrollmentReportsTheControllersReason) {
    TempDir dir;
    // This test runs in process, so the paths are set in the test's own environment, and the
    // scoped object confines the change to this test.
    test::ScopedEnv env;
    env.set("CRVN_IDENTITY_DIR", (dir.path() / "identity").string());
    env.set("CRVN_MACHINE_ID_FILE", (dir.path() / "machine-id").string());
    FakeController fake(FakeController::standard_options());
    fake.script("/enroll/discovery", FakeResponse{403, R"({"error":{"code":"discovery_ip_blocked"}})"});
    Announcer announcer(approval_announce(fake.port()));
    DaemonConfig config;
    config.cluster = "default";
    // The configured host combined with discovery_port is where the announcer listens, so the
    // query finds it there.
    config.controller_urls = {fake.url()};
    config.discovery_port = announcer.port();
    LanEnrollMetadata metadata{.hostname = "node-a", .display_name = "node-a", .gpu_summary = "0 GPU(s)"};
    test::RecordingClock clock(7);
    EnrollmentEnv enroll_env;
    enroll_env.clock = &clock;
    enroll_env.discovery.bind_address = "127.0.0.1";
    // With no broadcast targets and a loopback bind address, discovery queries just the configured
    // controller and sends nothing to the real network.
    enroll_env.discovery.broadcast_targets = {};
    auto runtime = test::make_runtime(2);
    // Returns because a refusal ends the loop; an outcome that is merely retried would keep it
    // running.
    auto result = runtime->block_on(lan_enrollment_loop(config, metadata, std::move(enroll_env)));
    const auto* refused = std::get_if<LanTokenRequired>(&result);
    // get_if yields null for any other outcome, so this must stop the test before the pointer is
    // used.
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->host, "127.0.0.1");
    // The scripted body holds just an error code; the reason expected for it is this bare
    // sentence, with no error prefix in front.
    EXPECT_EQ(refused->reason, "this source IP was rejected by the controller");
    // A refused enrollment must leave no identity behind, or a later start would take the worker
    // for enrolled.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "identity" / "identity.json"));
}

}  // namespace
}  // namespace corvane
