#include "gateway/listeners.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "fixtures/gateway_support.h"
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
        test::save_worker_identity(tmp.path(), id);
        test::write_text(tmp.path() / "data_gateway_key.pem", test::test_pki().leaf.key_pem);
        test::write_text(tmp.path() / "data_gateway_cert.pem", test::test_pki().leaf.cert_pem);
        test::write_text(tmp.path() / "data_token", "tok");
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
}  // namespace corvane
