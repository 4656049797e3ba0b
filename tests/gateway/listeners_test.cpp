#include "gateway/listeners.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "fixtures/log_capture.h"
#include "fixtures/runtime.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_pki.h"
#include "fixtures/worker_identity.h"
#include "gateway/data_gateway_settings.h"
#include "rt/rt_test_support.h"
#include "rt/select.h"
#include "rt/task.h"

namespace corvane {
namespace {

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Switched off, the data gateway ends without binding or publishing a port;
// any other spelling of the switch leaves it listening. The race ends either
// when the task does or when it publishes a port, so neither outcome hangs.
TEST(DataGatewayTask, SwitchedOffItBindsAndPublishesNothing) {
    struct Case {
        const char* value;
        bool enabled;
    };
    for (const Case c : {Case{"off", false}, Case{"OFF", false}, Case{" off", true}}) {
        SCOPED_TRACE(c.value);
        test::ScopedEnv env;
        env.set("CRVN_DATA_GATEWAY", c.value);
        // Credentials on disk, so an enabled gateway binds.
        test::TempDir tmp;
        const auto& id = test::test_worker_identity();
        write_text(tmp.path() / "key.pem", id.key_pem);
        write_text(tmp.path() / "cert.pem", id.cert_pem);
        write_text(tmp.path() / "ca.pem", id.ca_pem);
        write_text(tmp.path() / "identity.json", encode_identity_meta(id.meta));
        write_text(tmp.path() / "data_gateway_key.pem", test::test_pki().leaf.key_pem);
        write_text(tmp.path() / "data_gateway_cert.pem", test::test_pki().leaf.cert_pem);
        write_text(tmp.path() / "data_token", "tok");
        test::LogCapture logs;
        auto runtime = test::make_runtime(2);
        auto published = gateway::data_gateway_bound_port_notify().wait_until(
            [] { return gateway::data_gateway_bound_port().load(std::memory_order_acquire) != 0; });
        gateway::ListenerSettings settings{.address = "127.0.0.1", .port = 0};
        settings.identity_dir = tmp.path();
        auto task = gateway::data_gateway_task(std::move(settings));
        auto ended = runtime->block_on(rt::race_biased(std::move(task), std::move(published)));
        const std::string text = logs.take();
        EXPECT_EQ(ended.index() == 1, c.enabled);
        const bool disabled_logged = text.find("data gateway disabled (CRVN_DATA_GATEWAY=off)") != std::string::npos;
        EXPECT_EQ(disabled_logged, !c.enabled) << text;
        // The listener that won the race was cancelled with it and unpublished its port.
        EXPECT_EQ(gateway::data_gateway_bound_port().load(), 0);
    }
}

}  // namespace
// Out of descriptors, the model-transfer listener keeps its port and backs
// off silently before the next accept; the connection that waited is then
// taken and closed as before.
TEST(ModelTransferListener, AcceptErrorsBackOffWithoutClosingThePort) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers test memory through a pipe of their own, which they
    // cannot open with every descriptor taken.
    GTEST_SKIP() << "needs every descriptor taken";
#endif
    using namespace std::chrono_literals;
    rt::ManualClock clock;
    test::LogCapture logs;
    auto runtime = test::make_runtime(2);
    auto task = rt::spawn(runtime->executor(),
                          gateway::model_transfer_listener_task({.address = "127.0.0.1", .port = 0, .clock = &clock}));
    ASSERT_TRUE(rt::test::eventually([] { return gateway::model_transfer_bound_port().load() != 0; }));
    const std::uint16_t port = gateway::model_transfer_bound_port().load();
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    // No descriptor left below the limit, so the listener's accept fails.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowest_free = ::dup(client);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    const bool backing_off = rt::test::eventually([&] { return clock.sleepers() == 1; });
    const std::uint16_t port_while_failing = gateway::model_transfer_bound_port().load();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(backing_off);
    EXPECT_EQ(port_while_failing, port);

    clock.advance(5s);
    char byte = 0;
    EXPECT_EQ(::read(client, &byte, 1), 0) << "closed by the listener";
    ::close(client);
    EXPECT_EQ(gateway::model_transfer_bound_port().load(), port);
    task.abort();
    (void)runtime->block_on(task.join());
    EXPECT_EQ(gateway::model_transfer_bound_port().load(), 0);
    const std::string text = logs.take();
    EXPECT_EQ(text.find("model transfer listener"), std::string::npos) << text;
}

}  // namespace corvane
