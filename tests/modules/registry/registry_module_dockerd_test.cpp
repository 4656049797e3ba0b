// Enabling the LAN registry against a real dockerd (tests/fixtures/dockerd.h),
// whose classic storage drivers keep images outside containerd.
#include "modules/registry/registry_module.h"

#include <gtest/gtest.h>

#include "fixtures/dockerd.h"
#include "fixtures/runtime.h"
#include "fixtures/scoped_env.h"
#include "framework/outbound.h"
#include "gateway/registry_v2.h"

namespace corvane::registry {
namespace {

namespace bj = boost::json;

TEST(RegistryModuleDockerd, ClassicStorageIsRefusedAndTheSwitchStaysOff) {
    std::string why;
    test::Dockerd* daemon = test::dockerd_instance(&why);
    // A host without a usable daemon skips the test, and the text left in `why` becomes the skip
    // message.
    if (!daemon) GTEST_SKIP() << why;
    test::ScopedEnv env;
    env.set("DOCKER_HOST", daemon->address());
    // Start from off, so that a switch found off at the end means the refused enable did not turn
    // it on.
    gateway::lan_registry_set_enabled(false);
    auto [sender, receiver] = make_outbound_queue(4);
    auto context = std::make_shared<ModuleContext>();
    context->worker_id = "node-d";
    context->outbound = sender;
    context->executor = test::test_runtime().executor();
    const auto module = make_registry_module();

    // A refusal has to leave no trace: the error is Failed rather than BadPayload, the switch and
    // the capability text still say disabled, and the outbound queue holds no images event.
    const auto refused = test::run(module->handle("cmd:registry_config", bj::object{{"enabled", true}}, context));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ModuleError::Kind::Failed);
    EXPECT_EQ(refused.error().text(), "Docker is not using the containerd image store");
    EXPECT_FALSE(gateway::lan_registry_enabled());
    EXPECT_EQ(module->capability(*context).detail, "LAN image registry disabled");
    EXPECT_EQ(receiver.size(), 0u);
}

}  // namespace
}  // namespace corvane::registry
