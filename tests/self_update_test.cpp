// The self-update handover end to end: two real workers (the test variant,
// copied into a temp dir and run in a private mount namespace with their
// own /run/lock and /var/lib/corvane), the fake controller holding one
// connection per worker session, the new executable served over loopback
// HTTPS and signed at test time, a notification socket standing in for
// systemd, a fake systemctl and a cgroup named like a service unit.
//
// The artifact is the running executable's own bytes with a few bytes
// appended: the loader ignores them, the build id stays the running one (a
// build of the same second is no downgrade), and its digest differs, so the
// new file, the rollback copy and a restore tell apart by their bytes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <condition_variable>
#include <mutex>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "fixtures/enroll_support.h"
#include "fixtures/fake_docker.h"
#include "fixtures/fake_controller.h"
#include "fixtures/gateway_support.h"
#include "fixtures/http_server.h"
#include "fixtures/isolated_worker.h"
#include "fixtures/notify_socket.h"
#include "fixtures/subprocess.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_pki.h"
#include "fixtures/tls_client.h"
#include "fixtures/tls_http_server.h"
#include "handover/record.h"
#include "handover/update_marker.h"

namespace corvane::selfupdate_e2e {
namespace {

#ifdef CORVANE_TEST_VARIANT

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeController;
using test::WsStep;

constexpr auto kLong = 120s;

std::string command(std::string_view type, std::string_view id, std::string_view payload) {
    return fmt::format(R"({{"type":"{}","requestId":"{}","payload":{},"timestamp":1}})", type, id, payload);
}

std::uint16_t free_tcp_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(fd);
    return ntohs(a.sin_port);
}

template <class Condition>
bool poll_until(Condition&& condition, std::chrono::milliseconds bound = kLong) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

bool process_exists(pid_t pid) {
    // A zombie still has its /proc entry: it counts as gone.
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string line;
    if (!std::getline(in, line)) return false;
    const auto close = line.rfind(") ");
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

std::string build_id_of(const fs::path& exe) {
    const auto r = test::run_process({exe.string(), "--version"});
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    const auto blank = out.rfind(' ');
    return blank == std::string::npos ? out : out.substr(blank + 1);
}

// The detached signature of `bytes` for "corvane-worker@<build>".
std::string sign(const fs::path& work, const std::string& bytes, const std::string& build) {
    const auto file = work / "artifact";
    const auto sig = work / "artifact.minisig";
    test::write_text(file, bytes);
    const auto r = test::run_process({"/usr/bin/minisign", "-S", "-s", CORVANE_TEST_SIGNING_SECRET_KEY, "-m",
                                      file.string(), "-x", sig.string(), "-t", "corvane-worker@" + build});
    if (r.exit_code != 0) throw std::runtime_error("minisign: " + r.err);
    return test::read_text(sig);
}

std::optional<bj::object> parse_object(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    bj::error_code ec;
    auto v = bj::parse(*text, ec);
    if (ec || !v.is_object()) return std::nullopt;
    return v.as_object();
}

// Every event of `type` the connection carried, payloads as JSON text.
std::vector<std::string> events_of(const FakeController& fake, std::size_t connection, std::string_view type) {
    std::vector<std::string> out;
    for (const auto& text : fake.texts_of(connection)) {
        bj::error_code ec;
        auto v = bj::parse(text, ec);
        if (ec || !v.is_object()) continue;
        const auto* t = v.as_object().if_contains("type");
        if (t && t->is_string() && t->get_string() == type) out.push_back(bj::serialize(v.as_object().at("payload")));
    }
    return out;
}

// A gate the engine's event stream waits at until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, 120s, [&] { return open; });
    }
};

// Two workers' worth of set-up, and the teardown that leaves nothing running.
class SelfUpdate : public testing::Test {
protected:
    void SetUp() override {
        if (!test::can_isolate_worker()) GTEST_SKIP() << "needs root and mount namespaces";
        cgroup_ = fs::path("/sys/fs/cgroup/systemd") / fmt::format("corvane-test-{}.service", ::getpid());
        std::error_code ec;
        if (!fs::create_directory(cgroup_, ec) || ec) GTEST_SKIP() << "the systemd cgroup tree is not writable";
        // Orphans (the replacement once its parent has gone) come back to the
        // test, which reaps them.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        subreaper_ = true;

        for (const char* d : {"etc", "home", "run", "cache", "state", "bin", "fakebin", "identity", "work"})
            fs::create_directories(dir_.path() / d);
        exe_ = dir_.path() / "bin" / "corvane-worker";
        fs::copy_file(CORVANE_TESTKEY_WORKER_BIN, exe_);
        fs::permissions(exe_, fs::perms(0755));
        old_bytes_ = test::read_text(exe_);
        new_bytes_ = old_bytes_ + "\n#handover-test-artifact-1\n";
        build_ = build_id_of(exe_);

        std::ofstream(dir_.path() / "token") << test::token_for(test::test_pki().root_pin()) << "\n";
        const auto identity = dir_.path() / "identity";
        std::ofstream(identity / "data_gateway_key.pem") << test::test_pki().leaf.key_pem;
        std::ofstream(identity / "data_gateway_cert.pem") << test::test_pki().leaf.cert_pem;
        std::ofstream(identity / "data_token") << "tok\n";
        std::ofstream(identity / "model_transfer_token") << "transfer-token\n";
        test::write_text(dir_.path() / "ca.pem", test::test_pki().root.cert_pem);
        test::write_text(dir_.path() / "fakebin" / "systemctl", "#!/bin/sh\necho all\n");
        fs::permissions(dir_.path() / "fakebin" / "systemctl", fs::perms(0755));

        port_a_ = free_tcp_port();
        do port_b_ = free_tcp_port();
        while (port_b_ == port_a_);
        transfer_port_ = free_tcp_port();

        notify_ = std::make_unique<test::NotifySocket>(dir_.path() / "notify.sock");

        // The engine behind both gateways: "/sse" sends one event, waits at
        // the gate, sends the second and ends; anything else answers at once.
        engine_ = std::make_unique<test::HttpServer>([this](const test::HttpServerRequest& r, test::HttpConnection& c) {
            if (r.target.starts_with("/sse")) {
                c.send("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nconnection: close\r\n\r\n");
                c.send("data: 1\n\n");
                sse_gate_.wait();
                c.send("data: 2\n\n");
                return;
            }
            c.send(test::http_reply(200, "engine", {{"connection", "close"}}));
        });
        // A running engine container routes the engine's port to loopback.
        docker_ = std::make_unique<test::FakeDocker>(dir_.path() / "docker.sock");
        docker_->add_container({.id = std::string(64, 'e'),
                                .names = {"/recipe-sse"},
                                .labels = {{"com.corvane.engine-metrics.engine", "vllm"},
                                           {"com.corvane.engine-metrics.port", std::to_string(engine_->port())}}});
        // Every connection the workers open is one the test can address.
        for (int i = 0; i < 8; ++i) {
            test::WsScript script;
            script.steps = {WsStep::live()};
            fake_.script_ws(script);
        }
    }

    void TearDown() override {
        sse_gate_.release();
        if (cgroup_.empty()) return;
        // Everything the workers started is in the cgroup: end it all, reap
        // what came back to the test, then put the cgroup away.
        std::set<pid_t> seen;
        poll_until(
            [&] {
                const auto pids = cgroup_pids();
                for (pid_t pid : pids) {
                    ::kill(pid, SIGKILL);
                    seen.insert(pid);
                }
                for (pid_t pid : seen) (void)::waitpid(pid, nullptr, WNOHANG);
                return pids.empty();
            },
            20s);
        old_.reset();
        std::error_code ec;
        fs::remove(cgroup_, ec);
        if (subreaper_) ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    std::vector<pid_t> cgroup_pids() const {
        std::vector<pid_t> out;
        std::ifstream in(cgroup_ / "cgroup.procs");
        pid_t pid = 0;
        while (in >> pid) out.push_back(pid);
        return out;
    }

    // Starts the old generation, inside the cgroup before it runs.
    void start_old(bool gateway) {
        notify_->serve_barriers(test::NotifySocket::Barrier::Close, barriers_kept_);
        test::ProcessOptions o;
        o.env["CRVN_MANIFEST_PATH"] = (dir_.path() / "etc" / "manifest.json").string();
        o.env["CRVN_IDENTITY_DIR"] = (dir_.path() / "identity").string();
        o.env["CRVN_MACHINE_ID_FILE"] = (dir_.path() / "machine-id").string();
        o.env["CRVN_RUNTIME_DIR"] = runtime().string();
        o.env["CRVN_CACHE_HOST_PATH"] = (dir_.path() / "cache").string();
        o.env["HOME"] = (dir_.path() / "home").string();
        o.env["CRVN_WORKER_HEALTH_PORT"] = "0";
        o.env["CRVN_SELF_ENROLL_FILE"] = (dir_.path() / "token").string();
        o.env["CRVN_CONTROLLER_URLS"] = fake_.url();
        o.env["CRVN_DATA_GATEWAY"] = gateway ? "on" : "off";
        o.env["CRVN_DATA_PORT"] = std::to_string(port_a_);
        o.env["CRVN_HANDOVER_DATA_PORT"] = std::to_string(port_b_);
        o.env["CRVN_MODEL_TRANSFER_PORT"] = std::to_string(transfer_port_);
        o.env["DOCKER_HOST"] = docker_->address();
        o.env["CRVN_CONTAINERD_SOCKET"] = (dir_.path() / "no-containerd.sock").string();
        o.env["INVOCATION_ID"] = "0123456789abcdef0123456789abcdef";
        o.env["NOTIFY_SOCKET"] = notify_->path;
        o.env["SSL_CERT_FILE"] = (dir_.path() / "ca.pem").string();
        const char* path = std::getenv("PATH");
        o.env["PATH"] = (dir_.path() / "fakebin").string() + ":" + (path ? path : "/usr/bin:/bin");
        for (const char* v : {"NODE_ID", "DISCOVERY_ENABLED", "CRVN_LOG", "CRVN_LOG_FORMAT", "HF_HOME",
                              "CRVN_HANDOVER_GENERATION", "CRVN_HANDOVER_TOKEN", "CRVN_HANDOVER_GATEWAY_PORT",
                              "CRVN_HANDOVER_OLD_PID", "CRVN_MODELS_SHARED_PATH", "CRVN_MODEL_TRANSFER_MAX_CONNS",
                              "CRVN_ENGINE_RUNTIME", "CRVN_RELEASE_BASE", "SSL_CERT_DIR"})
            o.env[v] = std::nullopt;
        std::vector<std::string> argv = {"/bin/sh", "-c", "echo $$ > \"$0\" && exec \"$@\"",
                                         (cgroup_ / "cgroup.procs").string()};
        const auto isolated = test::isolated_worker_argv({"run"}, {.state_dir = dir_.path() / "state", .executable = exe_});
        argv.insert(argv.end(), isolated.begin(), isolated.end());
        old_.emplace(argv, o);
    }

    // Serves `bytes` at one URL; the update payload naming it with its
    // signature inline.
    std::string serve_artifact(const std::string& bytes) {
        artifact_ = std::make_unique<test::TlsHttpServer>(
            fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", bytes.size()) + bytes);
        const std::string signature = sign(dir_.path() / "work", bytes, build_);
        bj::object payload;
        payload["url"] = fmt::format("https://127.0.0.1:{}/corvane-worker", artifact_->port());
        payload["signature"] = signature;
        return bj::serialize(payload);
    }

    // The data object of a successful command response, or a failure.
    bj::object answer(std::size_t connection, const std::string& id, std::string_view type, std::string_view payload) {
        fake_.push_text(connection, command(type, id, payload));
        auto response = parse_object(fake_.wait_command_response(connection, id, kLong));
        if (!response) {
            ADD_FAILURE() << type << " " << id << ": no answer on connection " << connection << "\n" << log_tail();
            return {};
        }
        if (!response->at("success").as_bool()) {
            ADD_FAILURE() << type << " " << id << ": " << bj::serialize(*response) << "\n" << log_tail();
            return {};
        }
        return response->at("data").as_object();
    }

    // The command's error text ("" when it succeeded or did not answer).
    std::string refusal(std::size_t connection, const std::string& id, std::string_view type, std::string_view payload) {
        fake_.push_text(connection, command(type, id, payload));
        auto response = parse_object(fake_.wait_command_response(connection, id, kLong));
        if (!response || response->at("success").as_bool()) {
            ADD_FAILURE() << type << " " << id << ": " << (response ? bj::serialize(*response) : "no answer");
            return {};
        }
        return std::string(response->at("error").as_string());
    }

    std::optional<handover::HandoverRecord> record() const {
        const std::string text = test::read_text(runtime() / "worker-handover.json");
        if (text.empty()) return std::nullopt;
        auto decoded = handover::decode_handover_record(text);
        if (!decoded) return std::nullopt;
        return *decoded;
    }
    bool record_reaches(handover::HandoverState state, std::chrono::milliseconds bound = kLong) const {
        return poll_until(
            [&] {
                auto r = record();
                return r && r->state == state;
            },
            bound);
    }

    std::optional<handover::UpdateMarker> marker() const {
        return handover::update_marker_read(handover::update_marker_path(dir_.path() / "state"));
    }

    bool registered(std::size_t connection) {
        return fake_.wait_text(connection, R"("type":"worker:register")", kLong).has_value();
    }
    std::optional<std::uint64_t> registered_data_port(std::size_t connection) {
        auto text = fake_.wait_text(connection, R"("type":"worker:register")", kLong);
        auto message = parse_object(text);
        if (!message) return std::nullopt;
        const auto* port = message->at("payload").as_object().at("capabilities").as_object().if_contains(
            "dataGatewayPort");
        if (!port || !port->is_number()) return std::nullopt;
        return port->to_number<std::uint64_t>();
    }
    bool connection_ended(std::size_t connection, std::chrono::milliseconds bound = kLong) {
        return poll_until(
            [&] {
                const auto seen = fake_.ws_connections();
                return seen.size() > connection && seen[connection].ended;
            },
            bound);
    }

    // Whether the datagrams so far hold `needle`.
    bool notified(const std::string& needle, std::size_t times = 1) {
        return poll_until([&] {
            std::size_t count = 0;
            for (const auto& d : notify_datagrams()) count += d == needle ? 1 : 0;
            return count >= times;
        });
    }
    std::vector<std::string> notify_datagrams() { return notify_->datagrams(0); }

    std::string engine_request(std::string_view method, std::string_view rest) const {
        return fmt::format("{} /engine/{}{} HTTP/1.1\r\nhost: gw\r\nauthorization: Bearer tok\r\nconnection: close\r\n\r\n",
                           method, engine_->port(), rest);
    }
    // The status line of a whole answer of the gateway on `port` ("" when
    // the connection or handshake failed).
    std::string gateway_status(std::uint16_t port) const {
        test::TlsClient client(port);
        if (!client.handshake_ok()) return {};
        client.send(engine_request("GET", "/v1/models"));
        client.wait_closed();
        const std::string& got = client.received();
        return got.substr(0, got.find("\r\n"));
    }
    // Waits until the gateway on `port` routes to the engine.
    bool gateway_routes(std::uint16_t port) const {
        return poll_until([&] { return gateway_status(port) == "HTTP/1.1 200 OK"; });
    }
    // An event stream through the gateway on `port`, once its first event
    // has arrived.
    std::unique_ptr<test::TlsClient> open_stream(std::uint16_t port) const {
        auto client = std::make_unique<test::TlsClient>(port);
        if (!client->handshake_ok()) return nullptr;
        client->send(engine_request("GET", "/sse"));
        if (client->read_until("data: 1\n\n", kLong).find("data: 1\n\n") == std::string::npos) return nullptr;
        return client;
    }

    std::string log_tail() {
        if (!old_) return {};
        const std::string& err = old_->err_so_far();
        return err.substr(err.size() > 6000 ? err.size() - 6000 : 0);
    }

    // The old generation with its gateway on A, updated; the replacement
    // registered with B and the old session ended. The generation and the
    // replacement's pid; an empty generation after a failure.
    std::pair<std::string, pid_t> prepared_handover() {
        start_old(true);
        if (!registered(0) || !old_->wait_for_stderr("data gateway listening on https://0.0.0.0", kLong) ||
            !gateway_routes(port_a_)) {
            ADD_FAILURE() << "the old generation did not come up\n" << log_tail();
            return {};
        }
        const auto reply = answer(0, "u1", "cmd:host_update", serve_artifact(new_bytes_));
        if (!reply.contains("generation") || !reply.at("generation").is_string()) return {};
        const std::string generation(reply.at("generation").as_string());
        if (!registered(1) || !connection_ended(0)) {
            ADD_FAILURE() << "the replacement did not take over the controller link\n" << log_tail();
            return {};
        }
        const auto r = record();
        if (!r || !r->replacement_pid) {
            ADD_FAILURE() << "no claimed record";
            return {};
        }
        return {generation, static_cast<pid_t>(*r->replacement_pid)};
    }

    fs::path runtime() const { return dir_.path() / "run"; }
    fs::path backup() const { return handover::rollback_backup_path(exe_); }

    test::TempDir dir_;
    fs::path cgroup_;
    bool subreaper_ = false;
    fs::path exe_;
    std::string old_bytes_;
    std::string new_bytes_;
    std::string build_;
    std::uint16_t port_a_ = 0;
    std::uint16_t port_b_ = 0;
    std::uint16_t transfer_port_ = 0;
    FakeController fake_{FakeController::standard_options()};
    std::unique_ptr<test::NotifySocket> notify_;
    std::unique_ptr<test::TlsHttpServer> artifact_;
    Gate sse_gate_;
    std::unique_ptr<test::HttpServer> engine_;
    std::unique_ptr<test::FakeDocker> docker_;
    std::size_t barriers_kept_ = 0;
    std::optional<test::Child> old_;
};

bool is_generation(const bj::value& v) {
    if (!v.is_string() || v.get_string().size() != 32) return false;
    for (char c : v.get_string())
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The main road: update, replacement, yield, drain, commit, complete; then
// the node's owner hands back to the first port with the next update.
TEST_F(SelfUpdate, HandoverWithTheGatewayRunsToCompletion) {
    start_old(true);
    ASSERT_TRUE(registered(0)) << log_tail();
    ASSERT_TRUE(old_->wait_for_stderr("data gateway listening on https://0.0.0.0", kLong)) << log_tail();
    ASSERT_EQ(registered_data_port(0), port_a_);
    ASSERT_TRUE(gateway_routes(port_a_)) << log_tail();

    const std::string& new_bytes = new_bytes_;
    const auto reply = answer(0, "u1", "cmd:host_update", serve_artifact(new_bytes));
    ASSERT_FALSE(reply.empty());
    ASSERT_TRUE(reply.contains("generation") && is_generation(reply.at("generation"))) << bj::serialize(reply);
    const std::string generation(reply.at("generation").as_string());
    EXPECT_EQ(bj::serialize(reply), fmt::format(R"({{"ok":true,"handover":true,"version":"{}","generation":"{}",)"
                                                R"("gatewayPort":{}}})",
                                                build_, generation, port_b_));
    EXPECT_EQ(test::read_text(exe_), new_bytes);
    EXPECT_EQ(test::read_text(backup()), old_bytes_);
    auto fresh = marker();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->state, "fresh");
    EXPECT_EQ(fresh->version, build_);

    // The replacement claims, binds B, says it is ready and registers with B;
    // the old session ends.
    ASSERT_TRUE(registered(1)) << log_tail();
    EXPECT_EQ(registered_data_port(1), port_b_);
    auto ready = record();
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->state, handover::HandoverState::ReplacementReady);
    EXPECT_EQ(ready->generation, generation);
    EXPECT_EQ(ready->old_pid, static_cast<std::uint32_t>(old_->pid()));
    EXPECT_EQ(ready->gateway_port, port_b_);
    EXPECT_EQ(ready->old_gateway_port, port_a_);
    ASSERT_TRUE(ready->replacement_pid);
    const pid_t replacement = static_cast<pid_t>(*ready->replacement_pid);
    EXPECT_EQ(test::read_text(runtime() / "worker-handover.claim"), fmt::format("{}\n", replacement));
    EXPECT_TRUE(connection_ended(0)) << log_tail();

    // Either generation reports the handover; only the holder owns the lock.
    const auto status = answer(1, "st1", "cmd:handover_status", "{}");
    ASSERT_FALSE(status.empty());
    {
        std::vector<std::string> keys;
        for (const auto& member : status) keys.emplace_back(member.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"handover", "systemdHandover", "localActiveStreams",
                                                  "ownsKernelLock"}));
        EXPECT_EQ(status.at("ownsKernelLock"), false);
        EXPECT_EQ(bj::serialize(status.at("systemdHandover")),
                  R"({"required":true,"ready":true,"detail":"systemd notification socket is available for )"
                  R"(acknowledged MainPID transfer"})");
        const auto& summary = status.at("handover").as_object();
        EXPECT_EQ(summary.at("generation"), generation.c_str());
        EXPECT_EQ(summary.at("state"), "replacement_ready");
        EXPECT_EQ(summary.at("replacementPid").to_number<pid_t>(), replacement);
        EXPECT_EQ(summary.at("gatewayPort").to_number<std::uint16_t>(), port_b_);
        EXPECT_EQ(summary.at("oldGatewayPort").to_number<std::uint16_t>(), port_a_);
    }

    // Both gateways serve; a stream runs through A.
    EXPECT_TRUE(gateway_routes(port_b_)) << log_tail();
    auto stream = open_stream(port_a_);
    ASSERT_TRUE(stream) << log_tail();

    // The controller authorises the drain: A takes no new streams while the
    // running one goes on, and the record counts it.
    const auto drained =
        answer(1, "d1", "cmd:handover_drain", fmt::format(R"({{"generation":"{}"}})", generation));
    EXPECT_EQ(bj::serialize(drained), fmt::format(R"({{"ok":true,"generation":"{}"}})", generation));
    ASSERT_TRUE(record_reaches(handover::HandoverState::Draining)) << log_tail();
    EXPECT_EQ(record()->active_streams, 1u);
    {
        test::TlsClient refused(port_a_);
        ASSERT_TRUE(refused.handshake_ok());
        refused.send(engine_request("GET", "/v1/models"));
        refused.wait_closed();
        EXPECT_TRUE(refused.received().starts_with("HTTP/1.1 503")) << refused.received();
        EXPECT_NE(refused.received().find(test::gateway_error_body("gateway generation is draining",
                                                                   "gateway_draining")),
                  std::string::npos)
            << refused.received();
    }
    EXPECT_TRUE(gateway_status(port_b_) == "HTTP/1.1 200 OK");

    // The stream completes; the old generation commits and hands the main
    // process over; the replacement takes the lock.
    sse_gate_.release();
    EXPECT_TRUE(stream->wait_closed());
    EXPECT_NE(stream->received().find("data: 1\n\ndata: 2\n\n"), std::string::npos) << stream->received();
    const auto exited = old_->wait_exit(kLong);
    ASSERT_TRUE(exited) << log_tail();
    EXPECT_EQ(exited->exit_code, 0) << log_tail();
    EXPECT_TRUE(process_exists(replacement));
    const std::string main_pid = fmt::format("MAINPID={}\nSTATUS=Worker handover generation active", replacement);
    // Once from the old generation, once from the replacement with the lock.
    EXPECT_TRUE(notified(main_pid, 2)) << fmt::format("{}", fmt::join(notify_datagrams(), " | "));
    EXPECT_TRUE(notified("BARRIER=1", 2)) << fmt::format("{}", fmt::join(notify_datagrams(), " | "));

    ASSERT_TRUE(record_reaches(handover::HandoverState::Complete)) << log_tail();
    const auto complete = record();
    EXPECT_EQ(complete->token, "");
    EXPECT_EQ(complete->expires_at_ms, 0u);
    EXPECT_EQ(complete->replacement_pid, static_cast<std::uint32_t>(replacement));
    EXPECT_FALSE(fs::exists(runtime() / "worker-handover.claim"));

    ASSERT_TRUE(poll_until([&] { return !events_of(fake_, 1, "worker:handover_complete").empty(); })) << log_tail();
    auto register_message = parse_object(fake_.wait_text(1, R"("type":"worker:register")"));
    ASSERT_TRUE(register_message);
    const std::string node_id(register_message->at("payload").as_object().at("nodeId").as_string());
    // Give a second event the time to arrive before counting.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(events_of(fake_, 1, "worker:handover_complete"),
              (std::vector<std::string>{fmt::format(R"({{"nodeId":"{}","generation":"{}","systemdBarrierFailures":0}})",
                                                    node_id, generation)}));
    EXPECT_TRUE(events_of(fake_, 1, "worker:handover_metric").empty());
    const auto owner = answer(1, "st2", "cmd:handover_status", "{}");
    EXPECT_EQ(owner.at("ownsKernelLock"), true) << bj::serialize(owner);
    // The replacement's model-transfer listener binds once the old one has let go.
    EXPECT_TRUE(poll_until([&, n = 0]() mutable {
        const auto data = answer(1, fmt::format("mt{}", ++n), "cmd:model_transfer_status", "{}");
        if (data.contains("state") && data.at("state") == "ready") return true;
        std::this_thread::sleep_for(500ms);
        return false;
    }));

    // The node's worker now listens on B: the next update hands back to A.
    const std::string newer = old_bytes_ + "\n#handover-test-artifact-2\n";
    const auto second = answer(1, "u2", "cmd:host_update", serve_artifact(newer));
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second.at("gatewayPort").to_number<std::uint16_t>(), port_a_) << bj::serialize(second);
    EXPECT_EQ(test::read_text(exe_), newer);
    EXPECT_EQ(test::read_text(backup()), new_bytes);
    ASSERT_TRUE(registered(2)) << log_tail();
    EXPECT_EQ(registered_data_port(2), port_a_);
}

// Without the data gateway there is nothing to hand over: the reply reaches
// the controller and then the process ends with status 0, for its
// supervisor to start the new executable.
TEST_F(SelfUpdate, WithoutTheGatewayTheWorkerRestarts) {
    start_old(false);
    ASSERT_TRUE(registered(0)) << log_tail();
    const std::string new_bytes = old_bytes_ + "\n#handover-test-artifact-1\n";
    const auto reply = answer(0, "u1", "cmd:host_update", serve_artifact(new_bytes));
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(bj::serialize(reply),
              fmt::format(R"({{"ok":true,"handover":false,"restart":true,"version":"{}"}})", build_));
    const auto exited = old_->wait_exit(kLong);
    ASSERT_TRUE(exited) << log_tail();
    EXPECT_EQ(exited->exit_code, 0) << log_tail();
    EXPECT_EQ(test::read_text(exe_), new_bytes);
    EXPECT_EQ(test::read_text(backup()), old_bytes_);
    const auto fresh = marker();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->state, "fresh");
    EXPECT_FALSE(fs::exists(runtime() / "worker-handover.json"));
    // Nobody was started: the process's group is empty once it is gone.
    EXPECT_TRUE(poll_until([&] { return cgroup_pids().empty(); }, 10s));
}

// An operator abort before the drain: the old generation restores itself and
// serves again; once the controller finalises, the replacement drains and
// exits, and the old generation reports the aborted handover.
TEST_F(SelfUpdate, AbortResumesTheOldGenerationAndFinalizationEndsTheReplacement) {
    const auto [generation, replacement] = prepared_handover();
    ASSERT_FALSE(generation.empty());
    const auto aborted = answer(1, "a1", "cmd:handover_abort", fmt::format(R"({{"generation":"{}"}})", generation));
    EXPECT_EQ(bj::serialize(aborted),
              fmt::format(R"({{"ok":true,"generation":"{}","oldResuming":true}})", generation));

    ASSERT_TRUE(record_reaches(handover::HandoverState::OldResumed)) << log_tail();
    EXPECT_EQ(test::read_text(exe_), old_bytes_);
    EXPECT_FALSE(fs::exists(backup()));
    const auto rolled = marker();
    ASSERT_TRUE(rolled);
    EXPECT_EQ(rolled->state, "rolled_back");
    EXPECT_EQ(rolled->rollback_reason, "worker handover was aborted by the operator");
    // The old generation connects again and its gateway takes streams.
    ASSERT_TRUE(registered(2)) << log_tail();
    EXPECT_EQ(registered_data_port(2), port_a_);
    EXPECT_EQ(gateway_status(port_a_), "HTTP/1.1 200 OK");
    EXPECT_TRUE(connection_ended(1)) << log_tail();
    EXPECT_TRUE(process_exists(replacement));

    // Finalisation in the old generation; the replacement exits; the record
    // goes "aborted" and away.
    const auto finalized =
        answer(2, "f1", "cmd:handover_abort_finalize", fmt::format(R"({{"generation":"{}"}})", generation));
    EXPECT_EQ(bj::serialize(finalized), fmt::format(R"({{"ok":true,"generation":"{}"}})", generation));
    EXPECT_TRUE(poll_until([&] { return !process_exists(replacement); })) << log_tail();
    EXPECT_TRUE(poll_until([&] { return !fs::exists(runtime() / "worker-handover.json"); })) << log_tail();
    ASSERT_TRUE(poll_until([&] { return !events_of(fake_, 2, "worker:handover_complete").empty(); })) << log_tail();
    auto register_message = parse_object(fake_.wait_text(2, R"("type":"worker:register")"));
    ASSERT_TRUE(register_message);
    const std::string node_id(register_message->at("payload").as_object().at("nodeId").as_string());
    EXPECT_EQ(events_of(fake_, 2, "worker:handover_complete").front(),
              fmt::format(R"({{"nodeId":"{}","generation":"{}","aborted":true,"systemdBarrierFailures":0}})", node_id,
                          generation));
    EXPECT_FALSE(fs::exists(runtime() / "worker-handover.claim"));
    EXPECT_TRUE(process_exists(old_->pid()));
    EXPECT_EQ(gateway_status(port_a_), "HTTP/1.1 200 OK");
}

// The replacement dies while the old gateway drains a stream: the old
// generation stops draining, restores itself and serves again.
TEST_F(SelfUpdate, ReplacementKilledDuringTheDrainRestoresTheOldGeneration) {
    const auto [generation, replacement] = prepared_handover();
    ASSERT_FALSE(generation.empty());
    auto stream = open_stream(port_a_);
    ASSERT_TRUE(stream) << log_tail();
    answer(1, "d1", "cmd:handover_drain", fmt::format(R"({{"generation":"{}"}})", generation));
    ASSERT_TRUE(record_reaches(handover::HandoverState::Draining)) << log_tail();

    ASSERT_EQ(::kill(replacement, SIGKILL), 0);
    EXPECT_TRUE(poll_until([&] { return !fs::exists(runtime() / "worker-handover.json"); })) << log_tail();
    EXPECT_FALSE(fs::exists(runtime() / "worker-handover.claim"));
    EXPECT_EQ(test::read_text(exe_), old_bytes_);
    const auto rolled = marker();
    ASSERT_TRUE(rolled);
    EXPECT_EQ(rolled->state, "rolled_back");
    ASSERT_TRUE(rolled->rollback_reason);
    EXPECT_TRUE(rolled->rollback_reason->starts_with("replacement worker exited during inference drain: "))
        << *rolled->rollback_reason;
    // A serves new streams again, beside the one that drained; the old
    // generation reconnects.
    EXPECT_EQ(gateway_status(port_a_), "HTTP/1.1 200 OK") << log_tail();
    ASSERT_TRUE(registered(2)) << log_tail();
    EXPECT_EQ(registered_data_port(2), port_a_);
    sse_gate_.release();
    EXPECT_TRUE(stream->wait_closed());
    EXPECT_NE(stream->received().find("data: 1\n\ndata: 2\n\n"), std::string::npos) << stream->received();
    EXPECT_TRUE(process_exists(old_->pid()));
}

// systemd keeps the first two barriers unanswered: the old generation counts
// each failure and tries again; the replacement reports each count and then
// the completed handover with the total.
TEST_F(SelfUpdate, UnacknowledgedBarriersAreCountedAndReported) {
    barriers_kept_ = 2;
    const auto [generation, replacement] = prepared_handover();
    ASSERT_FALSE(generation.empty());
    answer(1, "d1", "cmd:handover_drain", fmt::format(R"({{"generation":"{}"}})", generation));
    const auto exited = old_->wait_exit(kLong);
    ASSERT_TRUE(exited) << log_tail();
    EXPECT_EQ(exited->exit_code, 0) << log_tail();
    ASSERT_TRUE(record_reaches(handover::HandoverState::Complete)) << log_tail();
    EXPECT_EQ(record()->systemd_barrier_failures, 2u);
    ASSERT_TRUE(poll_until([&] { return !events_of(fake_, 1, "worker:handover_complete").empty(); })) << log_tail();
    auto register_message = parse_object(fake_.wait_text(1, R"("type":"worker:register")"));
    ASSERT_TRUE(register_message);
    const std::string node_id(register_message->at("payload").as_object().at("nodeId").as_string());
    const auto metric = [&](int count) {
        return fmt::format(R"({{"nodeId":"{}","generation":"{}","systemdBarrierFailures":{}}})", node_id, generation,
                           count);
    };
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(events_of(fake_, 1, "worker:handover_metric"), (std::vector<std::string>{metric(1), metric(2)}));
    EXPECT_EQ(events_of(fake_, 1, "worker:handover_complete"), (std::vector<std::string>{metric(2)}));
    // Three transfers from the old generation, one from the replacement.
    const std::string main_pid = fmt::format("MAINPID={}\nSTATUS=Worker handover generation active", replacement);
    EXPECT_TRUE(notified(main_pid, 4)) << fmt::format("{}", fmt::join(notify_datagrams(), " | "));
}

#endif  // CORVANE_TEST_VARIANT

}  // namespace
}  // namespace corvane::selfupdate_e2e
