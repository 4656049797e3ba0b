// The apps module against a real dockerd (tests/fixtures/dockerd.h): no
// network is ever created here (a bridge adds a host interface) and the only
// pull goes to a closed loopback port.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "fixtures/dockerd.h"
#include "fixtures/runtime.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "modules/apps/apps_module.h"
#include "modules/apps/apps_support.h"

namespace corvane::apps {
namespace {

namespace bj = boost::json;

// Sends launch and pull commands through apps_handle, and a ping through check_docker, to a real
// Docker daemon found through DOCKER_HOST. SetUp obtains the daemon and points the environment at
// it, each test then acts through the module and, for launches, inspects the outcome with the
// docker command line, and TearDown removes the containers. Failures are matched by prefix, which
// pins the step that failed and leaves the daemon's own wording free.
class AppsDockerd : public testing::Test {
protected:
    void SetUp() override {
        std::string why;
        daemon = test::dockerd_instance(&why);
        // The skip returns from SetUp, so the test body does not run and DOCKER_HOST stays as it
        // was.
        if (!daemon) GTEST_SKIP() << why;
        env.set("DOCKER_HOST", daemon->address());
    }
    void TearDown() override {
        // TearDown runs even after a skip in SetUp, when the pointer is still null.
        if (daemon) daemon->remove_all_containers();
    }

    ModuleResult handle(std::string_view command, const bj::value& payload) {
        return test::run(apps_handle(std::string(command), payload, session.context));
    }
    // The command sleeps for 300 seconds so that the container is still running when a test
    // inspects it; with a command that exits at once, the Running checks would fail.
    bj::object launch_payload(std::string name) const {
        return bj::object{{"name", std::move(name)},       {"image", std::string(test::kTestBusyboxImage)},
                          {"dataSubdir", "apps/sleeper"},  {"containerDataPath", "/data"},
                          {"env", bj::object{{"A", "1"}}}, {"extraHosts", bj::array{}},
                          {"restartPolicy", "no"},         {"command", bj::array{"/bin/busybox", "sleep", "300"}}};
    }

    test::Dockerd* daemon = nullptr;
    // Must stay declared before session, whose initializer calls dir.path(); members are built in
    // declaration order.
    test::TempDir dir;
    test::ScopedEnv env;
    test_support::Session session{dir.path(), (dir.path() / "data").string()};
};

TEST_F(AppsDockerd, LaunchStartsAndANameConflictLeavesTheFirstAlone) {
    auto first = handle(kCmdLaunch, launch_payload("crvn-app-sleeper"));
    ASSERT_TRUE(first.has_value()) << first.error().text() << "\n" << daemon->log_tail();
    const std::string id(first->at("containerId").as_string());
    EXPECT_EQ(daemon->docker({"inspect", "-f", "{{.State.Running}}", id}), "true\n");
    // The payload says nothing about logging, so these limits of three 10 MB files can only come
    // from the launch code or the daemon's defaults.
    EXPECT_EQ(daemon->docker({"inspect", "-f", "{{json .HostConfig.LogConfig}}", id}),
              "{\"Type\":\"json-file\",\"Config\":{\"max-file\":\"3\",\"max-size\":\"10m\"}}\n");

    // Docker stores container names with a leading slash, so this spelling names the same
    // container as the first launch and the daemon answers 409.
    auto second = handle(kCmdLaunch, launch_payload("/crvn-app-sleeper"));
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(second.error().text().starts_with("create_container: Docker responded with status code 409"))
        << second.error().text();
    // Looks the container up by id, not by name, so a replacement under the same name could not
    // pass for the first one.
    EXPECT_EQ(daemon->docker({"inspect", "-f", "{{.State.Running}}", id}), "true\n");

    daemon->docker({"rm", "-f", id});
}

TEST_F(AppsDockerd, LaunchOfAnImageMissingFromTheNode) {
    bj::object payload = launch_payload("crvn-app-missing");
    payload["image"] = "corvane-test/absent:1";
    auto outcome = handle(kCmdLaunch, payload);
    ASSERT_FALSE(outcome.has_value());
    // The create_container prefix shows that the missing image surfaces when the container is
    // created, as a 404, and not as a pull error.
    EXPECT_TRUE(outcome.error().text().starts_with("create_container: Docker responded with status code 404"))
        << outcome.error().text();
}

TEST_F(AppsDockerd, PullFromAClosedLoopbackPortFailsWithTheTrimmedImage) {
    // The spaces around the image are deliberate: the expected prefix has none, so the module must
    // trim before it builds the message.
    auto outcome = handle(kCmdPull, bj::object{{"image", " 127.0.0.1:1/x:y "}});
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().text().starts_with("pull 127.0.0.1:1/x:y: ")) << outcome.error().text();
}

TEST_F(AppsDockerd, PingUpAndDown) {
    auto up = test::run(check_docker());
    EXPECT_EQ(up.verdict, "pass") << up.detail;
    EXPECT_EQ(up.detail, "the Docker daemon answers");
    test_support::make_dead_socket(dir.path() / "dead.sock");
    // Replaces the daemon's address for the rest of this test, so the second check meets a socket
    // file with no listener behind it.
    env.set("DOCKER_HOST", "unix://" + (dir.path() / "dead.sock").string());
    auto down = test::run(check_docker());
    EXPECT_EQ(down.verdict, "fail");
    EXPECT_TRUE(down.detail.starts_with("the Docker daemon did not answer: ")) << down.detail;
}

}  // namespace
}  // namespace corvane::apps
