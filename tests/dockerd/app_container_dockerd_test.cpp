// The app container against a real dockerd and a loopback registry, driven
// through the appcontainer module's commands: the first apply pulls and probes
// HTTP, a Docker health check decides when the image has one, a failed new
// container is parked and the previous one runs again, a 404 is accepted once
// the wait is over, and an update pulls again; and the command line's apply,
// which prints the result or fails with the apply's text.
//
// The images are built once for the binary FROM the test busybox image and
// pushed to the registry, then removed from the daemon so that applies pull.
// The health wait runs on a clock that advances one second per short real
// sleep, so its 60 s pass in a few real seconds.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures/dockerd.h"
#include "fixtures/registry.h"
#include "fixtures/reserved_port.h"
#include "fixtures/runtime.h"
#include "fixtures/scoped_env.h"
#include "fixtures/subprocess.h"
#include "fixtures/temp_dir.h"
#include "fixtures/wait.h"
#include "modules/appcontainer/appcontainer_module.h"
#include "modules/manifest.h"

namespace corvane::appcontainer {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The images, by tag under 127.0.0.1:R/app.
constexpr std::string_view kServesHealth = "1";      // httpd serving /www/health
constexpr std::string_view kHealthy = "2";           // HEALTHCHECK that passes, no /health
constexpr std::string_view kUnhealthy = "3";         // HEALTHCHECK that fails
constexpr std::string_view kExits = "4";             // logs a fatal line and exits
constexpr std::string_view kNotFound = "5";          // httpd without /health: 404
constexpr std::string_view kNeverPushed = "missing";  // not in the registry

constexpr std::string_view kFatalLine = "[controller] FATAL: cannot open the job database";

std::string docker_program() { return ::access("/usr/local/bin/docker", X_OK) == 0 ? "/usr/local/bin/docker" : "/usr/bin/docker"; }

// The registry, the health port and the pushed images, shared by the suite.
struct Rig {
    test::Dockerd* docker = nullptr;
    std::unique_ptr<test::Registry> registry;
    // The containers' health endpoint binds it, one container at a time.
    std::optional<test::ReservedPort> health;
    std::uint16_t health_port = 0;
    std::map<std::string, std::string, std::less<>> image_ids;  // tag -> sha256:...

    std::string ref(std::string_view tag) const { return fmt::format("{}/app:{}", registry->host(), tag); }
};

Rig* g_rig = nullptr;
std::string g_rig_absent;

// The docker CLI against the fixture's daemon with extra variables set.
test::ProcessResult docker_cli(const std::vector<std::string>& args,
                               std::map<std::string, std::optional<std::string>> env = {}) {
    std::vector<std::string> argv{docker_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    env["DOCKER_HOST"] = g_rig->docker->address();
    env["DOCKER_CONFIG"] = (g_rig->docker->dir() / "cli").string();
    return test::run_process(argv, {.env = std::move(env), .stdin_text = {}, .timeout = 120s});
}

std::string must(const std::vector<std::string>& args) {
    auto result = docker_cli(args);
    if (result.exit_code != 0)
        throw std::runtime_error(fmt::format("docker {} failed: {}", fmt::join(args, " "), result.err));
    return result.out;
}

std::string trimmed(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

// Builds the images with the classic builder (no network, no BuildKit
// plugin needed), pushes them and removes the local copies.
void build_images(Rig& rig) {
    test::TempDir context;
    fs::create_directories(context.path() / "www");
    test::write_text(context.path() / "www/health", "ok\n");
    fs::create_directories(context.path() / "empty");
    test::write_text(context.path() / "empty/index.html", "nothing here\n");
    const std::string base(test::kTestBusyboxImage);
    // The base image holds /bin/busybox alone: no /bin/sh, so every command
    // is in exec form and names busybox. A shell that ends on SIGTERM runs
    // the long-lived ones: a process 1 without a handler ignores it, and
    // every stop would wait out docker's 10 s.
    const auto until_stopped = [](std::string_view command) {
        return fmt::format(R"(CMD ["/bin/busybox", "sh", "-c", "trap 'exit 0' TERM; {} & wait"])", command);
    };
    const std::string httpd =
        until_stopped("/bin/busybox httpd -f -p 127.0.0.1:$CRVN_WORKER_HEALTH_PORT -h /www");
    const std::string sleeps = until_stopped("/bin/busybox sleep 100000");
    const std::vector<std::pair<std::string_view, std::string>> dockerfiles{
        {kServesHealth, "FROM " + base + "\nCOPY www /www\n" + httpd + "\n"},
        {kHealthy, "FROM " + base + "\nHEALTHCHECK --interval=1s --timeout=5s CMD [\"/bin/busybox\", \"true\"]\n" +
                       sleeps + "\n"},
        {kUnhealthy, "FROM " + base +
                         "\nHEALTHCHECK --interval=1s --timeout=5s --retries=1 CMD [\"/bin/busybox\", \"false\"]\n" +
                         sleeps + "\n"},
        {kExits, "FROM " + base + "\nCMD [\"/bin/busybox\", \"sh\", \"-c\", \"echo starting; echo '" +
                     std::string(kFatalLine) + "' >&2; echo giving up; exit 3\"]\n"},
        {kNotFound, "FROM " + base + "\nCOPY empty /www\n" + httpd + "\n"},
    };
    for (const auto& [tag, text] : dockerfiles) {
        const fs::path file = context.path() / fmt::format("Dockerfile.{}", tag);
        test::write_text(file, text);
        const std::string ref = rig.ref(tag);
        auto built = docker_cli({"build", "-q", "-f", file.string(), "-t", ref, context.path().string()},
                                {{"DOCKER_BUILDKIT", "0"}});
        if (built.exit_code != 0) throw std::runtime_error("docker build " + ref + " failed: " + built.err);
        must({"push", ref});
        rig.image_ids[std::string(tag)] = trimmed(must({"image", "inspect", "--format", "{{.Id}}", ref}));
        must({"rmi", ref});
    }
}

// Runs one second of the health wait per `real` of real time.
struct FastClock {
    std::chrono::milliseconds real;
    std::shared_ptr<std::atomic<std::int64_t>> advanced_ms = std::make_shared<std::atomic<std::int64_t>>(0);

    ApplyEnv env() const {
        const auto start = std::chrono::steady_clock::now();
        return ApplyEnv{
            .now = [start, advanced = advanced_ms] { return start + std::chrono::milliseconds(advanced->load()); },
            .sleep =
                [real = real, advanced = advanced_ms](std::chrono::milliseconds d) {
                    std::this_thread::sleep_for(real * d.count() / 1000);
                    advanced->fetch_add(d.count());
                },
        };
    }
    std::chrono::seconds passed() const {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::milliseconds(advanced_ms->load()));
    }
};

std::string_view docker_runtime() { return "docker"; }

class AppContainerDockerd : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (g_rig || !g_rig_absent.empty()) return;
        std::string why;
        test::Dockerd* docker = test::dockerd_instance(&why);
        if (!docker) {
            g_rig_absent = why;
            return;
        }
        if (auto no = test::Registry::unavailable()) {
            g_rig_absent = *no;
            return;
        }
        auto rig = std::make_unique<Rig>();
        rig->docker = docker;
        g_rig = rig.get();
        try {
            rig->registry = std::make_unique<test::Registry>();
            rig->health.emplace();
            rig->health_port = rig->health->port();
            build_images(*rig);
        } catch (const std::exception& e) {
            // A machine that should run it but cannot is a failure, not a skip.
            g_rig = nullptr;
            g_rig_absent = e.what();
            ADD_FAILURE() << "the registry and the test images could not be set up: " << e.what();
            return;
        }
        rig.release();
    }
    static void TearDownTestSuite() {
        delete g_rig;
        g_rig = nullptr;
    }

    void SetUp() override {
        if (!g_rig) GTEST_SKIP() << g_rig_absent;
        env_.set("PATH", "/usr/local/bin:/usr/bin:/bin");
        env_.set("DOCKER_HOST", g_rig->docker->address());
        env_.set("DOCKER_CONFIG", (g_rig->docker->dir() / "cli").string());
        fs::create_directories(dir_.path() / "run");
        fs::create_directories(dir_.path() / "cache");
        context_->manifest_path = dir_.path() / "manifest.json";
        context_->runtime_dir = dir_.path() / "run";
        context_->executor = test::test_runtime().executor();
        context_->engine_runtime = &docker_runtime;
        // Another test's images may be left; a missing image must be pulled.
        for (const auto& [tag, id] : g_rig->image_ids) docker_cli({"rmi", "-f", g_rig->ref(tag)});
    }
    void TearDown() override {
        if (g_rig) g_rig->docker->remove_all_containers();
    }

    manifest::Manifest manifest_for(std::string_view tag) const {
        manifest::Manifest m;
        m.image = g_rig->ref(tag);
        m.container_name = kLive;
        m.network_mode = "host";
        m.gpus = std::string("none");
        m.restart_policy = "no";
        m.data_root = (dir_.path() / "data").string();
        m.cache_disks.push_back({.host_path = (dir_.path() / "cache").string(),
                                 .label = std::nullopt,
                                 .container_path = "/models",
                                 .budget_gb = std::nullopt,
                                 .read_only = true});
        m.env["CRVN_WORKER_HEALTH_PORT"] = std::to_string(g_rig->health_port);
        return m;
    }
    void write_manifest(const manifest::Manifest& m) const {
        test::write_text(context_->manifest_path, manifest::manifest_to_text(m));
    }

    ModuleResult command(std::string_view name, const FastClock& clock) const {
        const auto module = make_appcontainer_module({}, clock.env());
        return test::run(module->handle(std::string(name), bj::object{}, context_));
    }
    std::string failure(std::string_view name, const FastClock& clock) const {
        auto outcome = command(name, clock);
        if (outcome) return "succeeded: " + bj::serialize(*outcome);
        return outcome.error().text();
    }

    // The live container from an image that serves /health.
    void apply_first() {
        write_manifest(manifest_for(kServesHealth));
        FastClock clock{200ms};
        auto outcome = command(kCmdHostApply, clock);
        ASSERT_TRUE(outcome) << outcome.error().text();
    }

    static std::vector<std::string> container_names() {
        std::istringstream lines(must({"ps", "-a", "--format", "{{.Names}}"}));
        std::vector<std::string> names;
        for (std::string line; std::getline(lines, line);) names.push_back(line);
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::string inspect(const std::string& name, const std::string& format) {
        return trimmed(must({"inspect", "--format", format, name}));
    }

    static constexpr const char* kLive = "crvn-app";
    static constexpr const char* kFailed = "crvn-app-failed";

    test::TempDir dir_;
    test::ScopedEnv env_;
    std::shared_ptr<ModuleContext> context_ = std::make_shared<ModuleContext>();
};

TEST_F(AppContainerDockerd, FirstApplyPullsCreatesStartsAndProbesHttp) {
    const std::string secret_file = (dir_.path() / "secret").string();
    test::write_text(secret_file, "  s3cret-value\n");
    auto m = manifest_for(kServesHealth);
    m.secrets_ref["CRVN_TEST_SECRET"] = secret_file;
    write_manifest(m);
    const std::size_t pulls_before = g_rig->registry->served("/v2/app/manifests/");

    FastClock clock{200ms};
    auto outcome = command(kCmdHostApply, clock);
    ASSERT_TRUE(outcome) << outcome.error().text();
    const bj::value expected = {
        {"ok", true},
        {"note", fmt::format("HTTP 200 on 127.0.0.1:{}/health", g_rig->health_port)},
        {"container",
         {{"exists", true},
          {"running", true},
          {"status", "running"},
          {"health", nullptr},
          {"image", g_rig->image_ids.at(std::string(kServesHealth))}}}};
    EXPECT_EQ(bj::serialize(*outcome), bj::serialize(expected));

    EXPECT_TRUE(test::wait_until([&] { return g_rig->registry->served("/v2/app/manifests/") > pulls_before; },
                                 "the registry serving the image's manifest"))
        << g_rig->registry->log_tail();
    EXPECT_EQ(container_names(), (std::vector<std::string>{kLive}));
    // The secret reached the container's environment although only its name
    // was on the create command line.
    EXPECT_NE(inspect(kLive, "{{json .Config.Env}}").find("\"CRVN_TEST_SECRET=s3cret-value\""), std::string::npos);
    const std::string mounts = inspect(kLive, "{{json .HostConfig.Binds}}");
    EXPECT_NE(mounts.find("/cache:/models:ro\""), std::string::npos) << mounts;
    EXPECT_TRUE(fs::is_directory(m.data_root));
    // The socket mount found a file where a host has the daemon's socket, and
    // the daemon made no directory in its place.
    struct stat socket_path {};
    ASSERT_EQ(::stat(fmt::format("/proc/{}/root/run/docker.sock", g_rig->docker->pid()).c_str(), &socket_path), 0);
    EXPECT_TRUE(S_ISREG(socket_path.st_mode));
    EXPECT_TRUE(fs::exists(context_->runtime_dir / kApplyLockFile));
}

TEST_F(AppContainerDockerd, HealthcheckImageReplacesTheLiveContainer) {
    ASSERT_NO_FATAL_FAILURE(apply_first());
    const std::string first_id = inspect(kLive, "{{.Id}}");
    write_manifest(manifest_for(kHealthy));

    FastClock clock{200ms};
    auto outcome = command(kCmdHostApply, clock);
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(bj::serialize(outcome->at("note")), "\"docker healthcheck: healthy\"");
    EXPECT_EQ(bj::serialize(outcome->at("container").at("health")), "\"healthy\"");
    EXPECT_EQ(container_names(), (std::vector<std::string>{kLive}));
    EXPECT_NE(inspect(kLive, "{{.Id}}"), first_id);
    EXPECT_EQ(inspect(kLive, "{{.Image}}"), g_rig->image_ids.at(std::string(kHealthy)));
}

// A new container that fails leaves the previous one running under the live
// name; one that got as far as starting is kept, stopped, as "-failed".
TEST_F(AppContainerDockerd, FailedApplyBringsThePreviousContainerBack) {
    const std::string parking = fmt::format(
        "\nthe failed container is kept, stopped, as {} — full log: docker logs {}", kFailed, kFailed);
    struct Case {
        std::string_view tag;
        std::string starts_with;
        bool parked;
    } const cases[] = {
        {kExits,
         fmt::format("new container failed health check: container exited (status: exited)\n{}{}\n"
                     "--- last lines of the container ---\n",
                     kFatalLine, parking),
         true},
        {kUnhealthy,
         "new container failed health check: docker healthcheck reports unhealthy" + parking +
             "\n--- last lines of the container ---\n",
         true},
        {kNeverPushed, "docker pull failed: ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        g_rig->docker->remove_all_containers();
        ASSERT_NO_FATAL_FAILURE(apply_first());
        const std::string first_id = inspect(kLive, "{{.Id}}");
        write_manifest(manifest_for(c.tag));

        FastClock clock{200ms};
        const std::string text = failure(kCmdHostApply, clock);
        EXPECT_TRUE(text.starts_with(c.starts_with)) << text;
        if (c.tag == kExits) {
            // The log tail: both streams, the fatal line among them.
            EXPECT_NE(text.find("starting\n"), std::string::npos) << text;
            EXPECT_NE(text.find("giving up\n"), std::string::npos) << text;
        }

        EXPECT_EQ(inspect(kLive, "{{.Id}}"), first_id);
        EXPECT_EQ(inspect(kLive, "{{.State.Status}}"), "running");
        if (c.parked) {
            EXPECT_EQ(container_names(), (std::vector<std::string>{kLive, kFailed}));
            EXPECT_EQ(inspect(kFailed, "{{.State.Running}}"), "false");
            EXPECT_EQ(inspect(kFailed, "{{.Image}}"), g_rig->image_ids.at(std::string(c.tag)));
        } else {
            EXPECT_EQ(container_names(), (std::vector<std::string>{kLive}));
        }
        // The previous container serves again on the host network.
        FastClock again{200ms};
        write_manifest(manifest_for(kServesHealth));
        auto outcome = command(kCmdHostApply, again);
        ASSERT_TRUE(outcome) << outcome.error().text();
        EXPECT_EQ(bj::serialize(outcome->at("note")),
                  fmt::format("\"HTTP 200 on 127.0.0.1:{}/health\"", g_rig->health_port));
        // A leftover failed container is cleared by the next apply.
        EXPECT_EQ(container_names(), (std::vector<std::string>{kLive}));
    }
}

TEST_F(AppContainerDockerd, NotFoundOnHostNetworkIsAcceptedAfterTheWait) {
    write_manifest(manifest_for(kNotFound));
    FastClock clock{50ms};
    auto outcome = command(kCmdHostApply, clock);
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(bj::serialize(outcome->at("note")),
              fmt::format("\"running but health probe inconclusive (HTTP 404 on 127.0.0.1:{}/health); accepted as up\"",
                          g_rig->health_port));
    EXPECT_GE(clock.passed(), 60s);
    EXPECT_EQ(inspect(kLive, "{{.State.Status}}"), "running");
}

TEST_F(AppContainerDockerd, UpdatePullsAgainAndReapplies) {
    ASSERT_NO_FATAL_FAILURE(apply_first());
    const std::string first_id = inspect(kLive, "{{.Id}}");
    // The image is present now: an apply alone would not ask the registry.
    const std::size_t pulls_before = g_rig->registry->served("/v2/app/manifests/");

    FastClock clock{200ms};
    auto outcome = command(kCmdHostUpdate, clock);
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(bj::serialize(outcome->at("note")),
              fmt::format("\"HTTP 200 on 127.0.0.1:{}/health\"", g_rig->health_port));
    EXPECT_TRUE(test::wait_until([&] { return g_rig->registry->served("/v2/app/manifests/") > pulls_before; },
                                 "the registry serving the manifest again"))
        << g_rig->registry->log_tail();
    EXPECT_NE(inspect(kLive, "{{.Id}}"), first_id);
    EXPECT_EQ(container_names(), (std::vector<std::string>{kLive}));
}

// The command line's apply: the result on standard output and status 0; a
// failure's text on standard error and status 1, the live container kept.
TEST_F(AppContainerDockerd, CommandLineApplyPrintsTheResultOrTheFailure) {
    write_manifest(manifest_for(kServesHealth));
    test::ProcessOptions options{.env = {{"CRVN_MANIFEST_PATH", context_->manifest_path.string()},
                                         {"CRVN_RUNTIME_DIR", context_->runtime_dir.string()}},
                                 .stdin_text = {},
                                 .timeout = 120s};
    auto run = test::run_process({CORVANE_WORKER_BIN, "apply"}, options);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::string id = g_rig->image_ids.at(std::string(kServesHealth));
    EXPECT_EQ(run.out, fmt::format(R"({{"ok":true,"note":"HTTP 200 on 127.0.0.1:{}/health","container":)"
                                   R"({{"exists":true,"running":true,"status":"running","health":null,"image":"{}"}}}})"
                                   "\n",
                                   g_rig->health_port, id));
    const std::string live_id = inspect(kLive, "{{.Id}}");

    write_manifest(manifest_for(kNeverPushed));
    run = test::run_process({CORVANE_WORKER_BIN, "apply"}, options);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("[worker] config: docker pull failed: ")) << run.err;
    EXPECT_EQ(inspect(kLive, "{{.Id}}"), live_id);
    EXPECT_EQ(inspect(kLive, "{{.State.Status}}"), "running");
}

}  // namespace
}  // namespace corvane::appcontainer
