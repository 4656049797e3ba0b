// A recipe launched end to end on a real dockerd (tests/fixtures/dockerd.h):
// busybox httpd plays the engine, on the host network of this test process's
// own namespace, so the fixed ports from 8001 on are the test's alone and an
// upstream pull finds no registry. Each test starts a daemon of its own and
// ends it, with every container, when it ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "fixtures/dockerd.h"
#include "fixtures/hub_builder.h"
#include "fixtures/hub_names.h"
#include "fixtures/seed_site.h"
#include "fixtures/subprocess.h"
#include "json/write.h"
#include "modules/docker_api/client.h"
#include "modules/engines/docker_engine_runtime.h"
#include "modules/engines/engine_tables.h"
#include "modules/staging/recipe_launch.h"

namespace corvane::staging {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fsys = std::filesystem;

using corvane::test::kRepo;
using corvane::test::kRev;
const std::string kEngineImage = "corvane-test/engine-e2e:1";
// Differs from the repository name on purpose of the check below: a servedModelName equal to this
// can only have been read from the engine's own answer.
const std::string kServed = "served-by-httpd";

// A plain function, because its address is what the fixture assigns to the context's
// engine_runtime.
std::string_view docker_kind() { return "docker"; }

// Real time, but no sleep lasts longer than 20 ms: the runtime's readiness
// polls come round quickly and nothing depends on how long they took.
class ShortSleepClock final : public rt::Clock {
public:
    time_point now() const override { return time_point{std::chrono::steady_clock::now().time_since_epoch()}; }
    std::int64_t unix_millis() const override { return rt::system_clock().unix_millis(); }
    asio::awaitable<void> sleep_until(time_point deadline) override {
        // A sleep may therefore end before its deadline: for one 5 s away it ends after 20 ms, and
        // a caller that must reach the deadline has to look at now() again.
        const auto wait = std::min<rt::Clock::duration>(deadline - now(), std::chrono::milliseconds(20));
        // A deadline already past makes wait negative; it is raised to zero so the timer completes
        // at once.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::max<rt::Clock::duration>(wait, {}));
        co_await timer.async_wait(asio::use_awaitable);
    }
};

std::string text_of(const ModuleResult& r) { return r ? "success: " + json::to_compact(*r) : r.error().text(); }

// Reduces the node's activity messages, in the order sent, to their detail text. A message that
// clears the activity becomes "null", so the tests can check how a launch ends as well as what it
// shows.
std::vector<std::string> activity_trace(const test::SeedSite& site) {
    std::vector<std::string> out;
    for (const auto& m : site.activity()) {
        const auto& o = m.as_object();
        out.push_back(o.at("activity").is_null() ? "null"
                                                 : std::string(o.at("activity").as_object().at("detail").as_string()));
    }
    return out;
}

class DockerRecipeLaunch : public testing::Test {
protected:
    void SetUp() override {
        // The skip leaves SetUp here with daemon still null. GoogleTest calls TearDown all the
        // same, which is why that checks the pointer first.
        if (auto why = test::Dockerd::unavailable()) GTEST_SKIP() << *why;
        daemon = std::make_unique<test::Dockerd>();
        site.env.set(std::string(docker_api::kDockerHostVariable), daemon->address());
        site.env.set(std::string(engines::kEngineNetworkVariable), "host");
        // Cleared so that a value from the surrounding environment cannot change the address the
        // test expects in engineHost.
        site.env.unset(std::string(engines::kEngineBindIpVariable));
        site.env.set("CRVN_ENGINE_RUNTIME", "docker");
        site.context->engine_runtime = &docker_kind;
        site.context->runtime_dir = site.dir.path() / "run";
        fsys::create_directories(site.context->runtime_dir);
        site.configure(nullptr);
        repo = site.local_model(kRepo, kRev);
        // Comes last because it needs the running daemon. A fatal failure inside it returns only
        // from that function, but GoogleTest then leaves out the test body.
        import_engine_image();
    }
    void TearDown() override {
        if (!daemon) return;
        daemon->remove_all_containers();
        // -a lists stopped containers too, so an empty answer means that the removal left nothing
        // behind.
        EXPECT_EQ(daemon->docker({"ps", "-aq"}), "");
    }

    // The fixture's busybox rootfs with the engine's answers under /www,
    // imported with httpd in the foreground as its entry point.
    void import_engine_image() const {
        const fsys::path rootfs = daemon->dir() / "rootfs";
        fsys::create_directories(rootfs / "www" / "v1");
        test::write_text(rootfs / "www" / "health", "ok\n");
        // Doubled braces are literal ones to fmt; the file holds
        // {"data":[{"id":"served-by-httpd"}]}. httpd serves it as /v1/models without any script,
        // since it is a plain file at that path.
        test::write_text(rootfs / "www" / "v1" / "models", fmt::format(R"({{"data":[{{"id":"{}"}}]}})", kServed));
        const fsys::path tarball = daemon->dir() / "engine.tar";
        // Packing "." from inside rootfs makes the paths relative to the image's root. The tarball
        // lies beside rootfs, not in it, so tar does not try to pack its own output.
        auto packed = test::run_process({"/bin/tar", "-C", rootfs.string(), "-cf", tarball.string(), "."}, {});
        ASSERT_EQ(packed.exit_code, 0) << packed.err;
        // An import builds the image from a local file, with no registry. The -f keeps httpd in
        // the foreground; if it went to the background, the container's main process would end and
        // the container with it.
        daemon->docker(
            {"import", "--change", R"(ENTRYPOINT ["/bin/busybox", "httpd", "-f"])", tarball.string(), kEngineImage});
    }

    // The ids of every local image, sorted.
    std::vector<std::string> image_ids() const {
        std::vector<std::string> ids;
        std::istringstream listed(daemon->docker({"images", "-q", "--no-trunc"}));
        for (std::string id; std::getline(listed, id);) ids.push_back(id);
        // Sorted so that two listings compare equal whatever order the daemon gives them in.
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    bj::object recipe(std::string image) const {
        bj::object model{{"hfRepo", kRepo},
                         {"source", "huggingface"},
                         {"downloadable", false},
                         {"revision", kRev},
                         {"manifest", weights::weights_manifest_to_json(repo.manifest)}};
        bj::object args_map{{"port", bj::object{{"flag", "-p"}, {"source", "runtime.port"}}}};
        bj::object engine{{"name", "vllm"}, {"dockerImage", std::move(image)}, {"argsMap", json::to_compact(args_map)}};
        return bj::object{{"name", "recipe-e2e"},
                          {"gpuIds", bj::array{}},
                          {"engine", std::move(engine)},
                          {"model", std::move(model)},
                          {"fixedArgs", "-h /www"}};
    }

    ModuleResult launch(bj::object payload) {
        LaunchSeams seams;
        // Only the clock is replaced, so the launch goes through the real Docker runtime. The
        // seams keep the clock's address, and the fixture member outlives the launch.
        seams.runtime.clock = &clock;
        return test::run(launch_recipe(std::move(payload), site.context, seams));
    }

    std::unique_ptr<test::Dockerd> daemon;
    test::SeedSite site;
    test::HubRepo repo;
    ShortSleepClock clock;
};

TEST_F(DockerRecipeLaunch, APresentImageRunsWithoutAPull) {
    // Taken before the launch: equal lists afterwards show that the launch added no image.
    const std::vector<std::string> images_before = image_ids();
    const ModuleResult r = launch(recipe(kEngineImage));
    ASSERT_TRUE(r) << text_of(r) << "\n" << daemon->log_tail();

    const std::string id = std::string(r->at("dockerContainerId").as_string());
    EXPECT_EQ(r->at("workloadId"), r->at("dockerContainerId"));
    // A full container id is 64 hex digits; the short form of 12 would not match the --no-trunc
    // listing below.
    EXPECT_EQ(id.size(), 64u) << id;
    const int port = r->at("apiPort").to_number<int>();
    EXPECT_GE(port, 8001);
    EXPECT_LE(port, 9000);
    EXPECT_EQ(r->at("servedModelName"), bj::value(kServed));
    EXPECT_EQ(r->at("engineHost"), "127.0.0.1");

    // The container is the one running, with the recipe's name and arguments
    // after the image's own entry point.
    EXPECT_EQ(daemon->docker({"ps", "-q", "--no-trunc"}), id + "\n");
    const std::string shown = daemon->docker({"inspect", "--format", "{{.Name}} {{json .Config.Cmd}}", id});
    // Docker reports container names with a leading slash. What follows the recipe's name is left
    // open.
    EXPECT_TRUE(shown.starts_with("/recipe-e2e-")) << shown;
    EXPECT_NE(shown.find(fmt::format(R"(["-p","{}","-h","/www"])", port)), std::string::npos) << shown;
    // Nothing was pulled.
    EXPECT_EQ(image_ids(), images_before);

    EXPECT_EQ(activity_trace(site), (std::vector<std::string>{"verifying weights", "null", "null"}));
    // The registry is shared by the whole process, so the entry is taken out before another test
    // reads it.
    engines::engine_registry_forget(id);
}

TEST_F(DockerRecipeLaunch, AnAbsentImageWithoutARegistryFailsAndStartsNothing) {
    const std::string absent = "corvane-test/absent:1";
    const ModuleResult r = launch(recipe(absent));
    ASSERT_FALSE(r) << text_of(r);
    // Only the start is compared, as the rest of the text carries the reasons the sources gave.
    EXPECT_TRUE(r.error().text().starts_with(fmt::format("All engine image sources failed for {}: ", absent)))
        << r.error().text();
    // With -a even a container that was created but never started would show up.
    EXPECT_EQ(daemon->docker({"ps", "-aq"}), "");
}

// The launch failures sorted for the benchmark pipeline, on the real daemon.
TEST_F(DockerRecipeLaunch, AnAbsentImageIsDockersFailure) {
    const std::string absent = "corvane-test/absent:1";
    LaunchSeams seams;
    seams.runtime.clock = &clock;
    // The same failure as in the test before, asked through the call that also returns a kind and
    // a category; the text must still start the same way.
    const LaunchRecipeOutcome r = test::run(launch_recipe_outcome(recipe(absent), site.context, seams));
    ASSERT_FALSE(r) << json::to_compact(*r);
    EXPECT_EQ(r.error().kind, LaunchError::Kind::Infrastructure);
    EXPECT_EQ(r.error().category, ErrorCategory::Docker);
    EXPECT_TRUE(r.error().error.text().starts_with(fmt::format("All engine image sources failed for {}: ", absent)))
        << r.error().error.text();
}

TEST_F(DockerRecipeLaunch, AnEngineThatStartsAndExitsWithOutputIsTheEnginesFailure) {
    const std::string failing = "corvane-test/engine-fails:1";
    // Reuses the tarball SetUp packed and changes only the entry point. The arguments the recipe
    // appends reach sh after its -c text, where they are mere positional parameters, so the script
    // ignores them and exits with 3.
    daemon->docker({"import", "--change",
                    R"(ENTRYPOINT ["/bin/busybox", "sh", "-c", "echo 'torch.OutOfMemoryError: CUDA out of memory'; exit 3"])",
                    (daemon->dir() / "engine.tar").string(), failing});
    LaunchSeams seams;
    seams.runtime.clock = &clock;
    const LaunchRecipeOutcome r = test::run(launch_recipe_outcome(recipe(failing), site.context, seams));
    ASSERT_FALSE(r) << json::to_compact(*r);
    EXPECT_EQ(r.error().kind, LaunchError::Kind::EngineOutput) << r.error().error.text();
    // The whole text is compared: the exit code comes from the container's end and the last line
    // from its output, both collected before the container is removed.
    EXPECT_EQ(r.error().error.text(),
              "engine exited (code 3)\n--- engine logs (tail) ---\ntorch.OutOfMemoryError: CUDA out of memory");
    // The failed engine is gone, as the daemon's listing shows.
    EXPECT_EQ(daemon->docker({"ps", "-aq"}), "");
}

}  // namespace
}  // namespace corvane::staging
