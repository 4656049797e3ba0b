// The app container apply against a stand-in docker tool that records every
// run: the create command line, the refusals that must come before any run,
// the restore sequences after a failed step, the health wait (on a fake
// clock, so its 60 s pass at once) and the serialisation of applies.
#include "modules/appcontainer/apply.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/io_error.h"
#include "fixtures/fake_docker_cli.h"
#include "fixtures/http_server.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "fs/fd.h"

namespace corvane::appcontainer {
namespace {

namespace bj = boost::json;
using Args = std::vector<std::string>;
using Calls = std::vector<Args>;

// The create command lines below are compared in full, so the image, as the last argument, also
// marks where docker's options end.
const std::string kImage = "registry.test/app:1";
// Expected in each create command line compared below, ahead of the runtime and data mounts.
const std::string kSock = "/var/run/docker.sock:/var/run/docker.sock";
// Follows the error of a failed apply when the new container could be renamed to app-failed. It is
// left out when that rename fails, because then nothing is kept.
const std::string kParked =
    "\nthe failed container is kept, stopped, as app-failed — full log: docker logs app-failed";

// Each apply gets a clock of its own that a sleep moves forward.
ApplyEnv fake_clock() {
    // Both functions share the count, and so do copies of the ApplyEnv. It is atomic, so reading
    // and moving the clock need no lock of their own.
    auto ticks = std::make_shared<std::atomic<long long>>(0);
    return {.now = [ticks] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ticks->load())); },
            .sleep = [ticks](std::chrono::milliseconds d) { ticks->fetch_add(d.count()); }};
}

std::string inspect_json(test::FakeInspect inspect) { return test::fake_inspect_json(inspect); }

// Without a container path, or with a blank one, the expected mount uses the host path on both
// sides.
manifest::CacheDisk cache_disk(std::string host, std::optional<std::string> container = std::nullopt,
                               bool read_only = false) {
    manifest::CacheDisk disk;
    disk.host_path = std::move(host);
    disk.container_path = std::move(container);
    disk.read_only = read_only;
    return disk;
}

// A node whose manifest asks for as little as possible: no GPUs, no restart policy and no ports,
// so a create command line has just the name, the network, three mounts and the image. Each test
// adds what it is about. The container is called app, and the apply derives app-old and app-failed
// from that.
struct Node {
    test::TempDir dir;
    test::ScopedEnv env;
    test::FakeDockerCli docker{dir.path() / "fake-docker"};
    std::filesystem::path runtime = dir.path() / "run";
    std::filesystem::path data = dir.path() / "data";
    manifest::Manifest m;

    Node() {
        env.set("PATH", docker.search_path());
        m.image = kImage;
        m.container_name = "app";
        m.data_root = data.string();
        m.network_mode = "host";
        // The field takes either a text or a list of GPU numbers, hence the explicit std::string.
        m.gpus = std::string("none");
        m.restart_policy = "no";
    }
    // Both folders are mounted under the path they have on the host, so a path in either one means
    // the same inside the container and outside.
    std::string run_mount() const { return runtime.string() + ":" + runtime.string(); }
    std::string data_mount() const { return data.string() + ":" + data.string(); }

    // No container under the live name before the apply; afterwards it
    // reports `after`.
    void fresh_then(const test::FakeInspect& after) {
        // Rules are tried from the newest to the oldest, and times = 1 removes a rule after one
        // match. The lasting answer therefore goes in first and the single failure on top of it:
        // the inspection before the create fails, the ones after it see the new container.
        docker.on({"inspect", "app"}, {.out = inspect_json(after)});
        docker.on({"inspect", "app"}, {.status = 1, .err = "Error: No such object: app\n", .times = 1});
    }
    // A previous container under the live name, running or not, and the new
    // one reporting `after` once created.
    void previous_then(bool running, const test::FakeInspect& after) {
        // The same stacking as above, but the single answer on top describes the previous
        // container. Its running flag decides whether a failed apply starts that container again
        // after giving it its name back.
        docker.on({"inspect", "app"}, {.out = inspect_json(after)});
        docker.on({"inspect", "app"},
                  {.out = inspect_json({.running = running, .status = running ? "running" : "exited"}), .times = 1});
    }
    std::expected<bj::value, std::string> apply() { return app_container_apply(m, runtime, fake_clock()); }
    std::expected<bj::value, std::string> update() { return app_container_update(m, runtime, fake_clock()); }

    // Gives the first create, or an empty list if the apply stopped before it, which then fails a
    // comparison with the expected arguments.
    Args create_call() const {
        for (auto& args : docker.call_args())
            if (!args.empty() && args[0] == "create") return args;
        return {};
    }
    // The runs after the create, in order.
    Calls after_create() const {
        // An empty result can mean that there was no create or that nothing followed it, so a test
        // that must tell the two apart also checks the number of runs.
        const auto all = docker.call_args();
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i][0] == "create") return Calls(all.begin() + static_cast<long>(i) + 1, all.end());
        return {};
    }
};

// The members not named here keep their defaults, which describe a running container; its own
// health check then settles the wait at the first look.
const test::FakeInspect kHealthy{.health = "healthy"};

// The whole argument list is compared, so the order of the options is fixed here as well as their
// presence.
TEST(AppContainerApply, CreateArgumentsFollowTheManifest) {
    // The cache disks have to exist, because an apply refuses a disk whose path is missing.
    test::TempDir disks;
    const auto ro = disks.path() / "ro";
    const auto rw = disks.path() / "rw";
    std::filesystem::create_directories(ro);
    std::filesystem::create_directories(rw);
    struct Case {
        std::string name;
        std::function<void(manifest::Manifest&)> edit;
        // The arguments between the runtime mounts and the image.
        std::function<Args(const Node&)> expected;
    };
    const Case cases[] = {
        {"restart no, no GPUs, host network publishes nothing",
         [](manifest::Manifest& m) {
             // A port is declared but none is expected in the arguments, since a container on the
             // host network has nothing to publish.
             m.ports = {{"http", 8080}};
             // Written with B first but expected with A first, as the variables come out in key
             // order. The value x=y must pass unchanged, giving B=x=y.
             m.env = {{"B", "x=y"}, {"A", "1"}};
         },
         [](const Node& n) {
             return Args{"create", "--name", "app", "--network", "host", "-v", kSock, "-v", n.run_mount(), "-v",
                         n.data_mount(), "-e", "A=1", "-e", "B=x=y", kImage};
         }},
        {"empty restart, empty GPU list, bridge publishes host port to key",
         [](manifest::Manifest& m) {
             m.restart_policy = "";
             // An empty list has the same effect as the text none: no --gpus option at all.
             m.gpus = std::vector<std::uint32_t>{};
             m.network_mode = "bridge";
             // The number is the host's port and the key the container's side, so http with 8080
             // becomes 8080:http. Key order puts it before 9100:metrics although it is written
             // second.
             m.ports = {{"metrics", 9100}, {"http", 8080}};
         },
         [](const Node& n) {
             return Args{"create", "--name", "app", "--network", "bridge", "-v", kSock, "-v", n.run_mount(), "-v",
                         n.data_mount(), "-p", "8080:http", "-p", "9100:metrics", kImage};
         }},
        {"restart policy, GPU list, cache disks",
         [&](manifest::Manifest& m) {
             m.restart_policy = "unless-stopped";
             // A list is passed on as docker's device selection, so 0 and 2 become device=0,2. A
             // text such as all goes through as it stands.
             m.gpus = std::vector<std::uint32_t>{0, 2};
             // Three forms of a mount: no container path with read-only gives host:host:ro, a path
             // gives host:/models, and a path of blanks is treated as absent and gives host:host.
             m.cache_disks = {cache_disk(ro.string(), std::nullopt, true), cache_disk(rw.string(), "/models"),
                              cache_disk(rw.string(), "  ")};
         },
         [&](const Node& n) {
             return Args{"create", "--name", "app", "--restart", "unless-stopped", "--network", "host", "--gpus",
                         "device=0,2", "-v", kSock, "-v", n.run_mount(), "-v", n.data_mount(), "-v",
                         ro.string() + ":" + ro.string() + ":ro", "-v", rw.string() + ":/models", "-v",
                         rw.string() + ":" + rw.string(), kImage};
         }},
        {"GPU text and a padded container name",
         [](manifest::Manifest& m) {
             m.gpus = std::string("all");
             // The blanks are trimmed before the name reaches docker. The inspect rules for app
             // would not match the padded text.
             m.container_name = "  app ";
         },
         [](const Node& n) {
             return Args{"create", "--name", "app", "--network", "host", "--gpus", "all", "-v", kSock, "-v",
                         n.run_mount(), "-v", n.data_mount(), kImage};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Node node;
        c.edit(node.m);
        node.fresh_then(kHealthy);
        auto result = node.apply();
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(node.create_call(), c.expected(node));
        // The test did not create the data root, so the apply must have made it before mounting
        // it.
        EXPECT_TRUE(std::filesystem::is_directory(node.data));
    }
}

// Docker takes the value of -e NAME from its own environment when no = follows. That keeps a
// secret out of the command line, which other users of the host may be able to list.
TEST(AppContainerApply, SecretValuesReachDockerThroughItsEnvironmentOnly) {
    Node node;
    // The blanks and the line break around the value are trimmed, so the container gets
    // s3cret-value.
    test::write_text(node.dir.path() / "token", "  s3cret-value\n");
    node.m.env = {{"PLAIN", "visible"}};
    // The claim code's file does not exist, yet the apply succeeds and passes no such variable.
    // Other secrets have no such exception: a missing file for API_KEY is refused in the next
    // test.
    node.m.secrets_ref = {{"TOKEN", (node.dir.path() / "token").string()},
                          {"CRVN_CLAIM_CODE", (node.dir.path() / "no-claim-code").string()}};
    // A TOKEN inherited from the shell that runs the tests would show up in the other docker runs
    // and break the check that only the create has it.
    node.env.unset("TOKEN");
    node.fresh_then(kHealthy);
    auto result = node.apply();
    ASSERT_TRUE(result.has_value()) << result.error();

    EXPECT_EQ(node.create_call(), (Args{"create", "--name", "app", "--network", "host", "-v", kSock, "-v",
                                        node.run_mount(), "-v", node.data_mount(), "-e", "PLAIN=visible", "-e",
                                        "TOKEN", kImage}));
    for (const auto& call : node.docker.calls()) {
        for (const auto& arg : call.args) EXPECT_EQ(arg.find("s3cret"), std::string::npos) << arg;
        if (call.args[0] == "create")
            EXPECT_EQ(call.env.at("TOKEN"), "s3cret-value");
        else
            EXPECT_FALSE(call.env.contains("TOKEN")) << call.args[0];
    }
}

TEST(AppContainerApply, RefusalsComeBeforeAnyDockerRun) {
    test::TempDir other;
    // Never created, so it looks like a disk that is not mounted.
    const auto missing = other.path() / "unmounted";
    // The link's own path lies in a temp directory. The expected error names /etc, so the refusal
    // is based on where a path leads and not on how it is written.
    const auto etc_link = other.path() / "etc-link";
    std::filesystem::create_symlink("/etc", etc_link);
    // A regular file, so making a folder below it fails with ENOTDIR.
    const auto blocker = other.path() / "file";
    test::write_text(blocker, "x");
    const auto unreadable_secret = other.path() / "missing-secret";
    struct Case {
        std::string name;
        std::function<void(manifest::Manifest&)> edit;
        std::string error;
        bool update = false;
    };
    // A text that starts with a dash would be read by docker as an option. The check applies after
    // trimming, so a blank in front of -v does not get past it. Updates go through the same
    // checks, and they come before the pull.
    const Case cases[] = {
        {"blank container name", [](auto& m) { m.container_name = "  "; }, "manifest.containerName is empty"},
        {"blank data root", [](auto& m) { m.data_root = " "; }, "manifest.dataRoot is empty"},
        {"no peer sessions", [](auto& m) { m.peer_serve.max_sessions = 0; },
         "manifest.peerServe.maxSessions must be positive"},
        {"blank image", [](auto& m) { m.image = " \t"; }, "manifest has no app container image"},
        {"image read as an option", [](auto& m) { m.image = "--privileged"; },
         "manifest.image is not an image reference"},
        {"padded image read as an option", [](auto& m) { m.image = " -v"; }, "manifest.image is not an image reference"},
        {"container name read as an option", [](auto& m) { m.container_name = " -d"; },
         "manifest.containerName is not a container name"},
        {"update with an option for an image", [](auto& m) { m.image = "-q"; },
         "manifest.image is not an image reference", true},
        {"data root under a refused tree", [&](auto& m) { m.data_root = etc_link.string(); },
         "\"/etc\" is at or under the system directory /etc"},
        {"data root that cannot be made", [&](auto& m) { m.data_root = (blocker / "data").string(); },
         fmt::format("cannot create dataRoot {}: {}", (blocker / "data").string(), IoError::from_errno(ENOTDIR).text())},
        {"cache disk not mounted", [&](auto& m) { m.cache_disks = {cache_disk(missing.string())}; },
         fmt::format("cache disk path does not exist: {} (is the disk mounted?)", missing.string())},
        {"cache disk under a refused tree", [](auto& m) { m.cache_disks = {cache_disk("/etc")}; },
         "\"/etc\" is at or under the system directory /etc"},
        {"unreadable secret",
         [&](auto& m) {
             // Both names point to the same missing file. The claim code's file may be missing, as
             // the test above shows, so it has to be API_KEY that causes the refusal.
             m.secrets_ref = {{"CRVN_CLAIM_CODE", unreadable_secret.string()}, {"API_KEY", unreadable_secret.string()}};
         },
         fmt::format("cannot read secret files: {}: {}", unreadable_secret.string(), IoError::from_errno(ENOENT).text())},
        {"secret under a name docker would split",
         [&](auto& m) { m.secrets_ref = {{"A=B", unreadable_secret.string()}}; },
         "cannot read secret files: \"A=B\" is not a variable name"},
        {"unreadable secret on update", [&](auto& m) { m.secrets_ref = {{"API_KEY", other.path().string()}}; },
         fmt::format("cannot read secret files: {}: {}", other.path().string(), IoError::from_errno(EISDIR).text()),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Node node;
        // A previous container is running, so a refusal that came too late would show up as runs
        // that rename or stop it.
        node.previous_then(true, kHealthy);
        c.edit(node.m);
        auto result = c.update ? node.update() : node.apply();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
        // The update may pull (it touches no container) once the manifest is
        // sound; nothing else runs.
        for (const auto& call : node.docker.call_args()) EXPECT_EQ(call, (Args{"pull", node.m.image}));
        // Applies must have run nothing, and so must updates refused for the manifest itself. An
        // update whose secret cannot be read has a sound manifest, so its pull is tolerated.
        if (!c.update || c.error.starts_with("manifest")) {
            EXPECT_TRUE(node.docker.call_args().empty());
        }
    }
}

// An apply asks for the image first and pulls if that fails. An update pulls first and then goes
// through the same steps as an apply, including the question whether the image is there.
TEST(AppContainerApply, PullsOnlyAMissingImageAndUpdatePullsAlways) {
    struct Case {
        std::string name;
        bool update;
        bool image_present;
        bool pull_fails;
        Calls first_runs;
    };
    const Case cases[] = {
        {"present image", false, true, false, {{"image", "inspect", kImage}, {"rm", "-f", "app-old"}}},
        {"missing image", false, false, false,
         {{"image", "inspect", kImage}, {"pull", kImage}, {"rm", "-f", "app-old"}}},
        {"missing image, pull fails", false, false, true, {{"image", "inspect", kImage}, {"pull", kImage}}},
        {"update", true, true, false, {{"pull", kImage}, {"image", "inspect", kImage}, {"rm", "-f", "app-old"}}},
        {"update, pull fails", true, true, true, {{"pull", kImage}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Node node;
        node.fresh_then(kHealthy);
        // Runs without a rule succeed, so an image counts as present unless this rule says
        // otherwise.
        if (!c.image_present) node.docker.on({"image", "inspect"}, {.status = 1, .err = "No such image\n"});
        // The error is expected without the surrounding blanks and line breaks, as manifest
        // unknown.
        if (c.pull_fails) node.docker.on({"pull"}, {.status = 1, .err = "\n  manifest unknown  \n"});
        auto result = c.update ? node.update() : node.apply();
        const auto calls = node.docker.call_args();
        if (c.pull_fails) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), "docker pull failed: manifest unknown");
            // The complete list is compared here: a failed pull is the last run, and the
            // containers have not been touched by then.
            EXPECT_EQ(calls, c.first_runs);
        } else {
            ASSERT_TRUE(result.has_value()) << result.error();
            ASSERT_GE(calls.size(), c.first_runs.size());
            // Only the beginning is compared, as the rest of a successful apply does not depend on
            // how the image got there.
            EXPECT_EQ(Calls(calls.begin(), calls.begin() + static_cast<long>(c.first_runs.size())), c.first_runs);
        }
    }
}

// With no docker on PATH the question about the image fails too, which counts as a missing image.
// The apply goes on to the pull, and its start error is the one reported.
TEST(AppContainerApply, ADockerThatCannotStartReportsTheStartError) {
    Node node;
    test::TempDir empty;
    node.env.set("PATH", empty.path().string());
    auto result = node.apply();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), fmt::format("docker pull failed: docker: {}", IoError::from_errno(ENOENT).text()));
}

// After a failure the live name must belong to the previous container again, and that container
// must run if it ran before.
TEST(AppContainerApply, FailedStepsBringThePreviousContainerBack) {
    struct Case {
        std::string name;
        bool was_running;
        // Added on top of the node's usual rules, so they win where both match.
        std::vector<std::pair<Args, test::FakeDockerCliAnswer>> rules;
        std::string error;
        // Every run from the create on (none: the create was not reached).
        Calls from_create;
    };
    const Args create_prefix{"create"};
    // A refused rename leaves the live container as it was, so nothing has to be undone. After a
    // failed create the previous one gets its name back and is started if it had been running.
    // After a failed start the log is read first, then the new container is stopped and renamed to
    // free the name. The start rule has times = 1, because the previous container is started under
    // the same name and must succeed.
    const Case cases[] = {
        {"rename fails",
         true,
         {{{"rename", "app", "app-old"}, {.status = 1, .err = "Error: rename refused\n"}}},
         "docker rename failed: Error: rename refused",
         {}},
        {"create fails, previous was running",
         true,
         {{{"create"}, {.status = 125, .err = "create refused\n"}}},
         "docker create failed: create refused",
         {{"rename", "app-old", "app"}, {"start", "app"}}},
        {"create fails, previous was stopped",
         false,
         {{{"create"}, {.status = 125, .err = "create refused\n"}}},
         "docker create failed: create refused",
         {{"rename", "app-old", "app"}}},
        {"start fails",
         true,
         {{{"start", "app"}, {.status = 1, .err = "port is taken\n", .times = 1}},
          {{"logs"}, {.out = "out line\n", .err = "err line\n"}}},
         "docker start failed: port is taken" + kParked + "\nout line\nerr line\n",
         {{"stop", "app-old"},
          {"start", "app"},
          {"logs", "--tail", "40", "app"},
          {"stop", "app"},
          {"rename", "app", "app-failed"},
          {"rename", "app-old", "app"},
          {"start", "app"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Node node;
        node.previous_then(c.was_running, kHealthy);
        // The rules go in after previous_then, since a newer rule is tried before an older one.
        for (const auto& [prefix, answer] : c.rules) node.docker.on(prefix, answer);
        auto result = node.apply();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
        const auto calls = node.docker.call_args();
        // The slice below needs at least five runs. These are the same in each row: the question
        // about the image, the removal of both leftovers, the inspection and the rename.
        ASSERT_GE(calls.size(), 5u);
        EXPECT_EQ(Calls(calls.begin(), calls.begin() + 5),
                  (Calls{{"image", "inspect", kImage},
                         {"rm", "-f", "app-old"},
                         {"rm", "-f", "app-failed"},
                         {"inspect", "app"},
                         {"rename", "app", "app-old"}}));
        // Without a create, after_create gives an empty list whatever happened, so it is the count
        // that shows the apply stopped at the rename.
        if (c.from_create.empty())
            EXPECT_EQ(calls.size(), 5u);
        else
            EXPECT_EQ(node.after_create(), c.from_create);
    }
}

// The previous container is removed only after the inspection that finds the new one healthy;
// until then it can still be brought back. The last inspection supplies the container part of the
// reply.
TEST(AppContainerApply, HealthyContainerReplacesThePreviousOne) {
    Node node;
    node.previous_then(true, {.health = "healthy", .image = "sha256:abc"});
    auto result = node.apply();
    ASSERT_TRUE(result.has_value()) << result.error();
    // Serialised text is compared, so the order of the members is fixed too.
    EXPECT_EQ(bj::serialize(*result),
              R"({"ok":true,"note":"docker healthcheck: healthy","container":{"exists":true,"running":true,)"
              R"("status":"running","health":"healthy","image":"sha256:abc"}})");
    // On the host network the previous container gives up its ports first.
    EXPECT_EQ(node.after_create(), (Calls{{"stop", "app-old"},
                                          {"start", "app"},
                                          {"inspect", "app"},
                                          {"rm", "-f", "app-old"},
                                          {"inspect", "app"}}));
}

// On a bridge network the list has no stop, so the previous container keeps running through the
// start and the health check. It goes in one step, with rm -f, once the new one has passed.
TEST(AppContainerApply, BridgeNetworkKeepsThePreviousContainerRunningUntilTheNewOneIsUp) {
    Node node;
    node.m.network_mode = "bridge";
    node.previous_then(true, {.health = "healthy"});
    ASSERT_TRUE(node.apply().has_value());
    EXPECT_EQ(node.after_create(),
              (Calls{{"start", "app"}, {"inspect", "app"}, {"rm", "-f", "app-old"}, {"inspect", "app"}}));
}

TEST(AppContainerApply, HealthWaitOutcomes) {
    test::HttpServer server(test::Loopback::V4);
    const auto port = std::to_string(server.port());
    const std::string on_port = "127.0.0.1:" + port;
    struct Case {
        std::string name;
        // Inspections of the new container, in turn; the last repeats.
        std::vector<test::FakeInspect> states;
        // Zero is no status: it stands for a start-up that answers 503 twice and then 200, so the
        // third attempt succeeds.
        unsigned health_status;
        std::string outcome;  // the note, or the start of the error
        bool ok;
        // Attempts are counted through the inspections. Sixty of them in a limit of 60 s means
        // that an attempt is made about once a second.
        std::size_t attempts;
    };
    // Docker's own verdict, healthy or unhealthy, outranks the probe, and exited or dead ends the
    // wait at once. Otherwise a 200 ends it. At the limit a container that is running and was not
    // seen restarting is accepted despite the 503, while one seen restarting even once is refused,
    // and so is one that is not running.
    const Case cases[] = {
        {"own health check passes whatever the probe says", {{.health = "healthy"}}, 503,
         "docker healthcheck: healthy", true, 1},
        {"own health check fails at once", {{.health = "unhealthy"}}, 200,
         "new container failed health check: docker healthcheck reports unhealthy", false, 1},
        {"process exited", {{.running = false, .status = "exited"}}, 200,
         "new container failed health check: container exited (status: exited)", false, 1},
        {"dead", {{.running = false, .status = "dead"}}, 200,
         "new container failed health check: container exited (status: dead)", false, 1},
        {"probe answers 200 after a start-up", {{.health = "starting"}}, 0, "HTTP 200 on " + on_port + "/health",
         true, 3},
        {"probe answers 503 throughout", {{}}, 503,
         "running but health probe inconclusive (HTTP 503 on " + on_port + "/health); accepted as up", true, 60},
        {"seen restarting", {{.status = "restarting"}, {}}, 503,
         "new container failed health check: timed out after 60s (HTTP 503 on " + on_port + "/health)", false, 60},
        {"stopped at the end", {{.running = false, .status = "created"}}, 503,
         "new container failed health check: timed out after 60s (HTTP 503 on " + on_port + "/health)", false, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Node node;
        // The worker's probe port comes from the container's environment, which leads the probe to
        // the test server.
        node.m.env = {{"CRVN_WORKER_HEALTH_PORT", port}};
        if (c.health_status == 0)
            server.script("/health", {.statuses = {503, 503, 200}});
        else
            server.script("/health", {.statuses = {c.health_status}});
        node.docker.on({"inspect", "app"}, {.out = inspect_json(c.states.back())});
        // Rules are stacked, so the states go in from last to first. For restarting followed by
        // running, the running answer lasts, restarting lies above it for one use, and the failure
        // added below comes on top for the inspection before the create. With a single state the
        // loop does nothing.
        for (std::size_t i = c.states.size() - 1; i-- > 0;)
            node.docker.on({"inspect", "app"}, {.out = inspect_json(c.states[i]), .times = 1});
        node.docker.on({"inspect", "app"}, {.status = 1, .err = "No such object\n", .times = 1});
        auto result = node.apply();
        if (c.ok) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(result->at("note").as_string(), c.outcome);
        } else {
            ASSERT_FALSE(result.has_value());
            // The error is put together in this order: the reason, the note on the kept container,
            // then the log. Only its start is compared, so the log's content is left open.
            EXPECT_TRUE(result.error().starts_with(c.outcome + kParked + "\n--- last lines of the container ---\n"))
                << result.error();
        }
        std::size_t inspections = 0;
        // Each comparison yields true or false and adds one or nothing to the count.
        for (const auto& call : node.after_create()) inspections += call == Args{"inspect", "app"};
        // One inspection per attempt, and one more for the result object.
        EXPECT_EQ(inspections, c.attempts + (c.ok ? 1 : 0));
    }
}

TEST(AppContainerApply, HealthProbePortAndAddress) {
    test::HttpServer server(test::Loopback::V4);
    server.script("/health", {.statuses = {200}});
    const auto port = std::to_string(server.port());
    // A port that must not be chosen: a probe sent there could not produce the expected 200.
    const std::string closed = "1";  // nothing listens on port 1
    struct Case {
        std::string name;
        std::string mode;
        std::string network;
        std::map<std::string, std::string> env;
        test::FakeInspect container;
        std::string note;
    };
    const std::string ok = "HTTP 200 on 127.0.0.1:" + port + "/health";
    // A worker reads CRVN_WORKER_HEALTH_PORT and ignores PORT; a controller tries CRVN_PORT, then
    // PORT. Values that are no port are passed over: 70000 exceeds 65535, and x1 is no number. The
    // rows for the defaults use an address that cannot be parsed, so the note shows the port, 8001
    // or 8080, without a connection. On a bridge, the first network with a non-empty address wins
    // over the settings address.
    const Case cases[] = {
        {"worker port", "worker", "host", {{"CRVN_WORKER_HEALTH_PORT", port}, {"CRVN_PORT", closed}}, {}, ok},
        {"controller prefers CRVN_PORT", "controller", "host",
         {{"CRVN_PORT", port}, {"PORT", closed}, {"CRVN_WORKER_HEALTH_PORT", closed}}, {}, ok},
        {"controller falls back to PORT", "controller", "host", {{"PORT", port}}, {}, ok},
        {"controller skips a CRVN_PORT that is no port", "controller", "host",
         {{"CRVN_PORT", "70000"}, {"PORT", port}}, {}, ok},
        {"bridge probes the first network address", "worker", "bridge", {{"CRVN_WORKER_HEALTH_PORT", port}},
         {.networks = {{"none", ""}, {"appnet", "127.0.0.1"}, {"other", "10.255.255.1"}}, .ip_address = "10.255.255.2"},
         ok},
        {"bridge falls back to the settings address", "worker", "bridge", {{"CRVN_WORKER_HEALTH_PORT", port}},
         {.ip_address = "127.0.0.1"}, ok},
        {"worker default port", "worker", "bridge", {{"CRVN_WORKER_HEALTH_PORT", "x1"}, {"PORT", port}},
         {.ip_address = "no-such-address"},
         "running but health probe inconclusive (bad address no-such-address:8001: invalid IP address syntax); "
         "accepted as up"},
        {"other modes' default port", "controller", "bridge", {{"CRVN_WORKER_HEALTH_PORT", port}},
         {.ip_address = "no-such-address"},
         "running but health probe inconclusive (bad address no-such-address:8080: invalid IP address syntax); "
         "accepted as up"},
        {"no address to probe", "worker", "bridge", {}, {},
         "running but health probe inconclusive (no health probe was made); accepted as up"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Node node;
        node.m.mode = c.mode;
        node.m.network_mode = c.network;
        node.m.env = c.env;
        node.fresh_then(c.container);
        auto result = node.apply();
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->at("note").as_string(), c.note);
    }
}

// Only a probe makes an observation: an attempt that could not probe keeps
// the last one, and an inspection that fails does not stop the probe on the
// host network, whose address needs no inspection.
TEST(AppContainerApply, AttemptsWithoutAnInspectionOrAnAddressKeepTheLastObservation) {
    // The server outlives both blocks, and each one replaces its script for /health.
    test::HttpServer server(test::Loopback::V4);
    const auto port = std::to_string(server.port());
    {
        SCOPED_TRACE("bridge: the address goes away after one probe");
        server.script("/health", {.statuses = {503}});
        Node node;
        node.m.network_mode = "bridge";
        node.m.env = {{"CRVN_WORKER_HEALTH_PORT", port}};
        node.docker.on({"inspect", "app"}, {.out = inspect_json({})});
        // In order of use, the inspections fail before the create, then give an address once, then
        // give none. One attempt can probe and gets 503; the later ones cannot, and the final note
        // must still quote that 503.
        node.docker.on({"inspect", "app"}, {.out = inspect_json({.ip_address = "127.0.0.1"}), .times = 1});
        node.docker.on({"inspect", "app"}, {.status = 1, .err = "No such object\n", .times = 1});
        auto result = node.apply();
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->at("note").as_string(),
                  "running but health probe inconclusive (HTTP 503 on 127.0.0.1:" + port + "/health); accepted as up");
    }
    {
        SCOPED_TRACE("host network: an inspection that fails still probes");
        server.script("/health", {.statuses = {200}});
        Node node;
        node.m.env = {{"CRVN_WORKER_HEALTH_PORT", port}};
        node.docker.on({"inspect", "app"}, {.out = inspect_json({})});
        node.docker.on({"inspect", "app"}, {.status = 1, .err = "daemon busy\n", .times = 2});
        auto result = node.apply();
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->at("note").as_string(), "HTTP 200 on 127.0.0.1:" + port + "/health");
        std::size_t inspections = 0;
        for (const auto& call : node.after_create()) inspections += call == Args{"inspect", "app"};
        // The first attempt decided; then the result object's inspection.
        EXPECT_EQ(inspections, 2u);
    }
}

// Docker's errors and the container's log go into a JSON reply, which must be
// valid UTF-8 or the whole reply would be refused.
TEST(AppContainerApply, DockerBytesThatAreNotUtf8BecomeValidText) {
    test::TempDir dir;
    test::ScopedEnv env;
    const auto bin = dir.path() / "bin";
    std::filesystem::create_directories(bin);
    {
        // The stream has its own block so that the file is closed before it is run; Linux refuses
        // to execute a file that is still open for writing.
        std::ofstream script(bin / "docker");
        // The failing inspect means that there is no previous container, and the start fails with
        // a raw byte in its message. Everything else succeeds. The octal bytes 377 and 376 cannot
        // occur in valid UTF-8.
        script << "#!/bin/sh\n"
                  "case \"$1\" in\n"
                  "  inspect) exit 1 ;;\n"
                  "  start) printf 'bad \\377 byte\\n' >&2; exit 1 ;;\n"
                  "  logs) printf 'log \\376\\n' ;;\n"
                  "esac\n"
                  "exit 0\n";
    }
    std::filesystem::permissions(bin / "docker", std::filesystem::perms(0755));
    env.set("PATH", bin.string() + ":/usr/bin:/bin");
    manifest::Manifest m;
    m.image = kImage;
    m.container_name = "app";
    m.data_root = (dir.path() / "data").string();
    m.gpus = std::string("none");
    auto result = app_container_apply(m, dir.path() / "run", fake_clock());
    ASSERT_FALSE(result.has_value());
    // Each invalid byte becomes one replacement character, in docker's error as well as in the
    // log, and the text around it is kept.
    EXPECT_EQ(result.error(), "docker start failed: bad \uFFFD byte" + kParked + "\nlog \uFFFD\n");
}

TEST(AppContainerApply, FailedHealthReportsFatalLineParkingAndLogTail) {
    // The fatal line stands in the middle with blanks around it. It must appear trimmed right
    // after the reason and again, unchanged, in the log below.
    const std::string tail = "starting\n  [controller] FATAL: no database  \nbye\n";
    struct Case {
        std::string name;
        bool park_rename_fails;
        std::string error;
        Calls from_failure;
    };
    // Where the rename to app-failed is refused, the new container is removed instead, because the
    // previous one needs the name app. The error then has no note about a kept container. The log
    // is read before either step, so it survives the removal.
    const Case cases[] = {
        {"parked", false,
         "new container failed health check: container exited (status: exited)\n[controller] FATAL: no database" +
             kParked + "\n--- last lines of the container ---\n" + tail + "late warning\n",
         {{"logs", "--tail", "40", "app"},
          {"stop", "app"},
          {"rename", "app", "app-failed"},
          {"rename", "app-old", "app"},
          {"start", "app"}}},
        {"parking rename fails", true,
         "new container failed health check: container exited (status: exited)\n[controller] FATAL: no database"
         "\n--- last lines of the container ---\n" +
             tail + "late warning\n",
         {{"logs", "--tail", "40", "app"},
          {"stop", "app"},
          {"rename", "app", "app-failed"},
          {"rm", "-f", "app"},
          {"rename", "app-old", "app"},
          {"start", "app"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Node node;
        node.previous_then(true, {.running = false, .status = "exited"});
        node.docker.on({"logs"}, {.out = tail, .err = "late warning\n"});
        // The rule names both arguments, so it does not catch the rename from app-old to app that
        // brings the previous container back.
        if (c.park_rename_fails) node.docker.on({"rename", "app", "app-failed"}, {.status = 1, .err = "busy\n"});
        auto result = node.apply();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
        const auto runs = node.after_create();
        // The last runs are located by counting back from the end, which needs a list at least
        // that long.
        ASSERT_GE(runs.size(), c.from_failure.size());
        EXPECT_EQ(Calls(runs.end() - static_cast<long>(c.from_failure.size()), runs.end()), c.from_failure);
    }
}

// One apply's runs when a previous container runs and the new one is healthy.
Calls one_apply(const Node& node) {
    return {{"image", "inspect", kImage},
            {"rm", "-f", "app-old"},
            {"rm", "-f", "app-failed"},
            {"inspect", "app"},
            {"rename", "app", "app-old"},
            {"create", "--name", "app", "--network", "host", "-v", kSock, "-v", node.run_mount(), "-v",
             node.data_mount(), kImage},
            {"stop", "app-old"},
            {"start", "app"},
            {"inspect", "app"},
            {"rm", "-f", "app-old"},
            {"inspect", "app"}};
}

// The runs of the two applies must form two unbroken blocks in the record. That includes the
// update's pull: if it ran before the update had the lock, it could land in the middle of the
// other apply.
TEST(AppContainerApply, ConcurrentAppliesRunOneAfterTheOther) {
    Node node;
    // This rule has no limit, so both applies find a running container, and the second treats the
    // first one's as its previous one.
    node.docker.on({"inspect", "app"}, {.out = inspect_json(kHealthy)});
    // The first create lingers, so an unserialised second apply would set
    // aside and remove containers in the middle of it.
    node.docker.on({"create"}, {.delay = std::chrono::milliseconds(400), .times = 1});
    std::expected<bj::value, std::string> first, second;
    std::thread a([&] { first = node.apply(); });
    std::thread b([&] { second = app_container_update(node.m, node.runtime, fake_clock()); });
    // Both threads must have ended before the results and the record are read, as nothing else
    // guards those variables.
    a.join();
    b.join();
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(second.has_value()) << second.error();
    const Calls apply_runs = one_apply(node);
    Calls update_runs = apply_runs;
    update_runs.insert(update_runs.begin(), Args{"pull", kImage});
    // Which thread gets the lock first is open, so both orders are accepted. An apply makes 11
    // runs and an update 12, so a record of 23 in one of the two orders is right.
    Calls either_order_a = apply_runs;
    either_order_a.insert(either_order_a.end(), update_runs.begin(), update_runs.end());
    Calls either_order_b = update_runs;
    either_order_b.insert(either_order_b.end(), apply_runs.begin(), apply_runs.end());
    const auto calls = node.docker.call_args();
    EXPECT_TRUE(calls == either_order_a || calls == either_order_b) << ::testing::PrintToString(calls);
}

TEST(AppContainerApply, AnotherProcessHoldingTheLockMakesTheApplyWait) {
    Node node;
    node.docker.on({"inspect", "app"}, {.out = inspect_json(kHealthy)});
    // The test takes the lock before the apply has had a chance to make the folder, so it has to
    // create it.
    std::filesystem::create_directories(node.runtime);
    const auto lock_path = node.runtime / std::string(kApplyLockFile);
    // A separate open file description: flock treats it as another holder.
    fs::UniqueFd held(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(held.valid());
    // The umask can take bits away from the mode given to open, so the mode is set again in full.
    // The apply demands a private lock file and would otherwise depend on the umask here.
    ASSERT_EQ(::fchmod(held.get(), 0600), 0);
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    std::atomic<bool> done = false;
    std::expected<bj::value, std::string> result;
    std::thread t([&] {
        result = node.apply();
        done = true;
    });
    // Real time, not the fake clock: the wait for the lock is in the kernel. The apply gets 300 ms
    // in which it could wrongly go ahead.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done.load());
    // No docker run at all, so the lock is taken before the first question about the image.
    EXPECT_TRUE(node.docker.call_args().empty());
    // Closing the descriptor releases the flock, since no other descriptor shares this open file
    // description. The apply can then proceed, and the join returns.
    held.reset();
    t.join();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(node.docker.call_args(), one_apply(node));
}

TEST(AppContainerApply, LockFileIsCreatedPrivateAndAForeignOneRefused) {
    {
        Node node;
        node.fresh_then(kHealthy);
        // Under this mask a file opened with mode 0600 would end up as 0400, so the 0600 expected
        // below must have been set explicitly. The mask belongs to the whole process and is put
        // back before the first ASSERT, whose early return would leave it in place for later
        // tests.
        const mode_t old_mask = ::umask(0277);
        auto result = node.apply();
        ::umask(old_mask);
        ASSERT_TRUE(result.has_value()) << result.error();
        struct stat st {};
        // Examined with lstat, so a link at that path would be seen as a link and not as the file
        // behind it.
        ASSERT_EQ(::lstat((node.runtime / std::string(kApplyLockFile)).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    struct Case {
        std::string name;
        // Gets the lock's path and a folder outside the runtime directory, where the target of a
        // link can be put.
        std::function<void(const std::filesystem::path&, const std::filesystem::path&)> plant;
        std::string cause;
    };
    const std::string not_private =
        "the lock file must be a private, singly-linked regular file owned by root or the effective user";
    // Each row breaks one condition. The hard link points to a file of mode 0600, so its link
    // count of two is what is wrong; the file with mode 0644 has a single link. A symbolic link
    // and a folder already fail when opened, with ELOOP and EISDIR.
    const Case cases[] = {
        {"a link", [](const auto& lock, const auto& dir) {
             test::write_text(dir / "elsewhere", "");
             std::filesystem::create_symlink(dir / "elsewhere", lock);
         },
         IoError::from_errno(ELOOP).text()},
        {"readable by others", [](const auto& lock, const auto&) {
             test::write_text(lock, "");
             std::filesystem::permissions(lock, std::filesystem::perms(0644));
         },
         not_private},
        {"a second link to another file", [](const auto& lock, const auto& dir) {
             test::write_text(dir / "other", "");
             std::filesystem::permissions(dir / "other", std::filesystem::perms(0600));
             std::filesystem::create_hard_link(dir / "other", lock);
         },
         not_private},
        {"a folder", [](const auto& lock, const auto&) { std::filesystem::create_directory(lock); },
         IoError::from_errno(EISDIR).text()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Node node;
        // The folder must exist before something can be planted at the lock's path in it.
        std::filesystem::create_directories(node.runtime);
        const auto lock = node.runtime / std::string(kApplyLockFile);
        c.plant(lock, node.dir.path());
        auto result = node.apply();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), fmt::format("cannot lock app container applies at {}: {}", lock.string(), c.cause));
        // An apply that cannot lock must not touch docker, as another one might be in progress.
        EXPECT_TRUE(node.docker.call_args().empty());
    }
}

}  // namespace
}  // namespace corvane::appcontainer
