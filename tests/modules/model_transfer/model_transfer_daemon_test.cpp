// The real worker with the fake controller: "cmd:model_transfer_status"
// while the listener waits for its token, while its port is taken, and once
// it listens.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures/enroll_support.h"
#include "fixtures/fake_controller.h"
#include "fixtures/isolated_worker.h"
#include "fixtures/reserved_port.h"
#include "fixtures/subprocess.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_pki.h"

namespace corvane {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using test::FakeController;
using test::WsStep;

// The payload is spliced in as raw JSON, so a caller passes a complete value such as {}. Type and
// id are not escaped and must hold no quotes or backslashes. The doubled braces are fmt's way of
// writing literal ones.
std::string command(std::string_view type, std::string_view id, std::string_view payload) {
    return fmt::format(R"({{"type":"{}","requestId":"{}","payload":{},"timestamp":1}})", type, id, payload);
}

// A listening socket on 127.0.0.1:port (0: a free one); -1 on failure.
int listen_on(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Searches only the first connection and returns the payload of the first worker:command_response
// that carries the id. Other messages, such as the registration, are passed over; nullopt means
// that no answer was seen.
std::optional<bj::object> answer(const std::vector<test::WsConnectionSeen>& seen, std::string_view id) {
    if (seen.empty()) return std::nullopt;
    for (const auto& text : seen.front().texts()) {
        bj::error_code ec;
        auto v = bj::parse(text, ec);
        // An object without a type makes at() throw, which ends the test instead of skipping the
        // message.
        if (ec || !v.is_object() || v.as_object().at("type") != "worker:command_response") continue;
        const auto& payload = v.as_object().at("payload").as_object();
        const auto* request = payload.if_contains("requestId");
        if (request && request->is_string() && std::string_view(request->as_string()) == id) return payload;
    }
    return std::nullopt;
}

// One worker run goes through all three states. The script's gates hold back s2 and s3 until the
// worker's stderr shows that the next state is reached, so no status is asked for too early.
TEST(ModelTransferDaemon, StatusWaitingThenBindFailedThenReady) {
    if (!test::can_isolate_worker()) GTEST_SKIP() << "needs root and mount namespaces";
    test::TempDir dir;
    for (const char* d : {"etc", "home", "run", "cache"}) std::filesystem::create_directories(dir.path() / d);
    std::ofstream(dir.path() / "token") << test::token_for(test::test_pki().root_pin()) << "\n";
    // The port the listener is configured with, taken until the test lets go;
    // reserved, so that nothing else takes it between the release and the
    // worker's next bind.
    const test::ReservedPort reserved;
    const std::uint16_t port = reserved.port();
    // Taken before the worker starts, so that its first bind already finds the port in use.
    int blocker = listen_on(port);
    ASSERT_GE(blocker, 0);

    FakeController fake(FakeController::standard_options());
    test::WsScript script;
    // The waits below count finished steps: 3, 6 and 9 are the answers to s1, s2 and s3, and steps
    // 4 and 7 are the gates. Adding or removing a step shifts these numbers.
    script.steps = {WsStep::await_text_containing(R"("worker:register")"),
                    WsStep::text(command("cmd:model_transfer_status", "s1", "{}")),
                    WsStep::await_text_containing(R"("requestId":"s1")"),
                    WsStep::gate(),
                    WsStep::text(command("cmd:model_transfer_status", "s2", "{}")),
                    WsStep::await_text_containing(R"("requestId":"s2")"),
                    WsStep::gate(),
                    WsStep::text(command("cmd:model_transfer_status", "s3", "{}")),
                    WsStep::await_text_containing(R"("requestId":"s3")"),
                    WsStep::sleep(200ms),
                    WsStep::close(1000, "done")};
    fake.script_ws(script);

    // Not among the folders created above: the worker has to create it before the test can write
    // the transfer token into it.
    const auto identity = dir.path() / "identity";
    test::ProcessOptions o;
    o.env["CRVN_MANIFEST_PATH"] = (dir.path() / "etc" / "manifest.json").string();
    o.env["CRVN_IDENTITY_DIR"] = identity.string();
    o.env["CRVN_MACHINE_ID_FILE"] = (dir.path() / "machine-id").string();
    o.env["CRVN_RUNTIME_DIR"] = (dir.path() / "run").string();
    o.env["CRVN_CACHE_HOST_PATH"] = (dir.path() / "cache").string();
    o.env["HOME"] = (dir.path() / "home").string();
    o.env["CRVN_WORKER_HEALTH_PORT"] = "0";
    o.env["CRVN_SELF_ENROLL_FILE"] = (dir.path() / "token").string();
    o.env["CRVN_CONTROLLER_URLS"] = fake.url();
    o.env["CRVN_MODEL_TRANSFER_PORT"] = std::to_string(port);
    o.env["CRVN_DATA_GATEWAY"] = "off";
    // Neither this socket nor the containerd one is created here, so the run does not depend on a
    // container engine of the host.
    o.env["DOCKER_HOST"] = "unix://" + (dir.path() / "no-docker.sock").string();
    o.env["CRVN_CONTAINERD_SOCKET"] = (dir.path() / "no-containerd.sock").string();
    // Left without a value so that the environment of the test run does not leak into the worker.
    // The maxConnections of 64 expected below relies on CRVN_MODEL_TRANSFER_MAX_CONNS being among
    // them.
    for (const char* v : {"NODE_ID", "DISCOVERY_ENABLED", "CRVN_LOG", "CRVN_LOG_FORMAT", "NOTIFY_SOCKET", "HF_HOME",
                          "CRVN_HANDOVER_GENERATION", "CRVN_HANDOVER_TOKEN", "CRVN_HANDOVER_GATEWAY_PORT",
                          "CRVN_HANDOVER_OLD_PID", "CRVN_MODELS_SHARED_PATH", "CRVN_MODEL_TRANSFER_MAX_CONNS"})
        o.env[v] = std::nullopt;
    test::Child child(test::isolated_worker_argv({"run"}), o);

    // A connection that ended early counts as reached too, so the wait stops there and the lookup
    // of the answer reports the failure.
    const auto reached = [&fake](std::size_t steps) {
        return fake.wait_ws([steps](const auto& seen) {
            return !seen.empty() && (seen.front().steps_done >= steps || seen.front().ended);
        });
    };
    ASSERT_TRUE(reached(3));
    auto s1 = answer(fake.ws_connections(), "s1");
    ASSERT_TRUE(s1);
    // Comparing the serialized text checks the order of the keys and the explicit nulls along with
    // the values.
    EXPECT_EQ(bj::serialize(s1->at("data")),
              fmt::format(R"({{"state":"waiting_for_credentials","configuredPort":{},"boundPort":null,"detail":null,)"
                          R"("activeConnections":0,"rejectedConnections":0,"maxConnections":64}})",
                          port))
        << bj::serialize(*s1);

    // The token arrives; the port is still taken.
    std::ofstream(identity / "model_transfer_token") << "transfer-token\n";
    // Without this wait s2 could still be answered with waiting_for_credentials, because the
    // worker notices the token file in its own time.
    ASSERT_TRUE(child.wait_for_stderr("model transfer listener bind failed", 60s));
    fake.open_gate();
    ASSERT_TRUE(reached(6));
    auto s2 = answer(fake.ws_connections(), "s2");
    ASSERT_TRUE(s2);
    const auto& d2 = s2->at("data").as_object();
    EXPECT_EQ(bj::serialize(d2.at("state")), "\"bind_failed\"") << bj::serialize(d2);
    EXPECT_TRUE(d2.at("boundPort").is_null());
    // Only the prefix is fixed; what follows is the reason for the failed bind.
    EXPECT_TRUE(d2.at("detail").as_string().starts_with(fmt::format("bind 0.0.0.0:{}: ", port))) << bj::serialize(d2);

    // Let go of the port: the retry 5 s later binds it.
    ::close(blocker);
    ASSERT_TRUE(child.wait_for_stderr("model transfer listener listening on http://0.0.0.0", 60s));
    fake.open_gate();
    ASSERT_TRUE(reached(9));
    auto s3 = answer(fake.ws_connections(), "s3");
    ASSERT_TRUE(s3);
    // Port argument 0 is used twice, as the bound port must equal the configured one. The detail
    // must be null again, so the earlier bind error may not linger.
    EXPECT_EQ(bj::serialize(s3->at("data")),
              fmt::format(R"({{"state":"ready","configuredPort":{0},"boundPort":{0},"detail":null,)"
                          R"("activeConnections":0,"rejectedConnections":0,"maxConnections":64}})",
                          port))
        << bj::serialize(*s3);

    // SIGTERM must end the worker with exit code 0. On failure only the last 4000 characters of
    // its stderr are shown.
    child.signal(SIGTERM);
    const auto r = child.wait(60s);
    EXPECT_EQ(r.exit_code, 0) << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
}

}  // namespace
}  // namespace corvane
