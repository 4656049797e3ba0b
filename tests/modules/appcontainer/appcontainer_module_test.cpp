// The appcontainer module's dispatch: the process-runtime refusal, the app
// container jobs through a stand-in docker, the worker's self-update on a node
// without an app container, the manifest patch and the capability texts.
#include "modules/appcontainer/appcontainer_module.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/fake_docker_cli.h"
#include "fixtures/hub_builder.h"
#include "fixtures/runtime.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "modules/cache/inventory.h"
#include "modules/manifest.h"
#include "worker_state.h"

namespace corvane::appcontainer {
namespace {

namespace bj = boost::json;
namespace fsys = std::filesystem;

// Plain functions, because the context's engine_runtime is set to a function's address. A test
// changes the runtime of an existing node by assigning the other address.
std::string_view process_runtime() { return "process"; }
std::string_view docker_runtime() { return "docker"; }

constexpr std::string_view kImage = "registry.example/app:1";
// What an apply must answer both for a blank image and for a node that has no manifest file; the
// dispatch test expects the same text for the two.
constexpr std::string_view kNoAppContainer = "no app container in manifest (this node runs GPU workloads only)";

// A node in a temp directory: manifest, worker state and runtime directory,
// a stand-in docker first on PATH, and the cache settings of the environment
// pointed into the directory, so that nothing here reaches the host's docker
// or its cache folders.
struct Node {
    test::TempDir dir;
    test::ScopedEnv env;
    test::FakeDockerCli docker{dir.path() / "docker"};
    std::shared_ptr<ModuleContext> context = std::make_shared<ModuleContext>();

    // Creates the folders but no manifest file, so a test that writes none is testing a node
    // without a manifest.
    Node() {
        context->manifest_path = dir.path() / "etc" / "manifest.json";
        context->runtime_dir = dir.path() / "run";
        context->executor = test::test_runtime().executor();
        context->engine_runtime = &docker_runtime;
        // The manifest's folder has to exist even while there is no manifest, because a patch puts
        // its lock file there. The test that moves the manifest into a folder called gone shows
        // the lock error that follows otherwise.
        fsys::create_directories(context->manifest_path.parent_path());
        fsys::create_directories(context->runtime_dir);
        env.set("PATH", docker.search_path());
        env.set("CRVN_MANIFEST_PATH", context->manifest_path.string());
        env.set("CRVN_CACHE_HOST_PATH", (dir.path() / "default-cache").string());
        env.unset("HF_HOME");
        env.unset("CRVN_MODELS_SHARED_PATH");
    }
    // Sets the image and the data root and leaves the rest at its defaults. The container name is
    // one of those defaults and reaches docker as corvane, which is why the inspect rules below
    // use that name.
    manifest::Manifest manifest_with(std::string image) const {
        manifest::Manifest m;
        m.image = std::move(image);
        m.data_root = (dir.path() / "data").string();
        return m;
    }
    void write_manifest(std::string image) { write(manifest_with(std::move(image))); }
    void write(const manifest::Manifest& m) { test::write_text(context->manifest_path, manifest::manifest_to_text(m)); }
    fsys::path state_file() const { return worker_state_path(context->manifest_path); }

    // The docker answers of an apply that finds no live container and whose
    // new one reports its own health check healthy at the first look.
    void script_healthy_apply() {
        // The rule added last is tried first, and one with times = 1 is used up by a single match.
        // The first inspect therefore fails as it does for an absent container, and later ones
        // fall through to the healthy answer. With the two lines swapped, the healthy rule would
        // hide the failing one.
        docker.on({"inspect", "corvane"}, {.out = test::fake_inspect_json({.health = "healthy"})});
        docker.on({"inspect", "corvane"}, {.status = 1, .err = "Error: No such object: corvane\n", .times = 1});
    }
};

// The health wait's clock: every sleep moves it on at once.
ApplyEnv instant_clock() {
    // The count sits behind a shared_ptr because both functions below, and their copies in a
    // module that takes this ApplyEnv, must read and move the same time. A sleep of 1000 ms takes
    // now from 0 to 1000 ms.
    auto elapsed = std::make_shared<std::atomic<std::int64_t>>(0);
    ApplyEnv env;
    env.now = [elapsed] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(elapsed->load())); };
    env.sleep = [elapsed](std::chrono::milliseconds d) { elapsed->fetch_add(d.count()); };
    return env;
}

std::shared_ptr<const CommandModule> module_that_never_owns_the_lock(ApplyEnv apply = instant_clock()) {
    selfupdate::SelfUpdateEnv env;
    // A fixed false makes the self-update's answer a text that can be compared, whoever holds the
    // lock on the machine that runs the tests.
    env.owns_node_lock = [] { return false; };
    return make_appcontainer_module(env, std::move(apply));
}

ModuleResult handle(const CommandModule& module, std::string_view command, const Node& node,
                    bj::value payload = bj::object{}) {
    return test::run(module.handle(std::string(command), std::move(payload), node.context));
}

// An unexpected success comes back as text too, with the reply in it. A comparison with the
// expected error then fails and prints what happened, instead of reading the error of a result
// that has none.
std::string failure(const CommandModule& module, std::string_view command, const Node& node,
                    bj::value payload = bj::object{}) {
    auto outcome = handle(module, command, node, std::move(payload));
    if (outcome) return "succeeded: " + bj::serialize(*outcome);
    return outcome.error().text();
}

bool ran_docker_with(const test::FakeDockerCli& docker, std::string_view first) {
    // Runs without arguments are passed over, because front() on an empty vector is undefined.
    for (const auto& args : docker.call_args())
        if (!args.empty() && args.front() == first) return true;
    return false;
}

// What the self-update answers here: refused before it fetches anything.
constexpr std::string_view kSelfUpdateRefusal =
    "self-update is refused until this worker owns the kernel singleton lock";

// The order of the checks decides which text a caller gets. The runtime comes first; then update
// and apply look for an image in the manifest, while a patch has its payload checked before the
// manifest is read.
TEST(AppcontainerModule, DispatchesByRuntimeManifestAndCommand) {
    const auto module = module_that_never_owns_the_lock();
    EXPECT_EQ(module->name(), "appcontainer");
    ASSERT_EQ(module->commands().size(), 3u);

    Node node;
    // The manifest names an image, so an apply would be possible here and the refusals below can
    // come from the runtime alone.
    node.write_manifest(std::string(kImage));
    node.context->engine_runtime = &process_runtime;
    for (const auto command : kCommands)
        EXPECT_EQ(failure(*module, command, node), "host application and self-update unavailable in process runtime")
            << command;
    EXPECT_TRUE(node.docker.calls().empty());
    // The refusal comes before the manifest is locked, so a node in the process runtime is not
    // left with a stray lock file.
    EXPECT_FALSE(fsys::exists(manifest::manifest_lock_path(node.context->manifest_path)));
    // The node is used again at the end for an unknown command, which has to get its own text and
    // not the runtime's refusal.
    node.context->engine_runtime = &docker_runtime;

#ifdef CORVANE_TEST_VARIANT
    // Which check stops the self-update depends on the build: with the macro set it is the
    // ownership of the lock, otherwise the signing key.
    const std::string self_update(kSelfUpdateRefusal);
#else
    const std::string self_update = "self-update is not configured (no signing key embedded)";
#endif
    struct Case {
        const char* name;
        std::optional<std::string> image;  // none: no manifest file
    } const cases[] = {
        {"blank image", " \t"},
        {"empty image", ""},
        {"no manifest", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Node here;
        if (c.image) here.write_manifest(*c.image);
        EXPECT_EQ(failure(*module, kCmdHostUpdate, here), self_update);
        EXPECT_EQ(failure(*module, kCmdHostApply, here), kNoAppContainer);
        // The default payload is an empty object. The row without a manifest gets this same text,
        // so the payload is judged before anyone looks for the file.
        EXPECT_EQ(failure(*module, kCmdHostManifest, here), "cmd:host_manifest requires a 'patch' object");
        EXPECT_TRUE(here.docker.calls().empty()) << "no job, so no docker run";
    }
    EXPECT_EQ(failure(*module, "cmd:host_browse", node), "appcontainer owns no command cmd:host_browse");
}

TEST(AppcontainerModule, ApplyAndUpdateRunTheManifestsContainer) {
    const auto module = module_that_never_owns_the_lock();
    // The image is the default of the fake inspect answer, since the reply reports what docker
    // says about the container and does not repeat the manifest. The comparison is between JSON
    // values, so the order of members does not matter.
    const bj::value healthy =
        bj::parse(R"({"ok":true,"note":"docker healthcheck: healthy","container":{"exists":true,"running":true,)"
                  R"("status":"running","health":"healthy","image":")" +
                  test::FakeInspect{}.image + R"("}})");
    for (const auto command : {kCmdHostApply, kCmdHostUpdate}) {
        SCOPED_TRACE(command);
        Node node;
        node.write_manifest(std::string(kImage));
        node.script_healthy_apply();
        auto outcome = handle(*module, command, node);
        ASSERT_TRUE(outcome) << outcome.error().text();
        EXPECT_EQ(*outcome, healthy);

        const auto calls = node.docker.call_args();
        ASSERT_FALSE(calls.empty());
        EXPECT_THAT(calls, testing::Contains(std::vector<std::string>{"start", "corvane"}));
        // The image is present (`image inspect` succeeds): only an update
        // pulls, and it does so first.
        if (command == kCmdHostUpdate)
            EXPECT_EQ(calls.front(), (std::vector<std::string>{"pull", std::string(kImage)}));
        else
            EXPECT_FALSE(ran_docker_with(node.docker, "pull"));
    }
}

TEST(AppcontainerModule, AJobThatThrowsReportsItsMessage) {
    ApplyEnv broken = instant_clock();
    // Docker is scripted to succeed, so this throw is what fails the job. It has to come back as
    // an error value with a prefix, the same one for both commands, and must not escape from
    // handle.
    broken.now = []() -> std::chrono::steady_clock::time_point { throw std::runtime_error("clock went away"); };
    const auto module = module_that_never_owns_the_lock(broken);
    for (const auto command : {kCmdHostApply, kCmdHostUpdate}) {
        SCOPED_TRACE(command);
        Node node;
        node.write_manifest(std::string(kImage));
        node.script_healthy_apply();
        EXPECT_EQ(failure(*module, command, node), "apply task panicked: clock went away");
    }
}

// A manifest patch that fails writes nothing: neither the manifest, nor the
// worker state.
TEST(AppcontainerModule, RefusedManifestPatchesWriteNothing) {
    const auto module = module_that_never_owns_the_lock();
    // The rows separate three stages. A payload that is no object, or has no patch member, gets
    // one text; a patch of the wrong type gets another. The last rows are objects refused for
    // their content: secretsRef even when the patch would remove it, and a blank dataRoot although
    // the image beside it is acceptable, so no patch is applied in part.
    struct Case {
        const char* name;
        bj::value payload;
        std::string error;
    } const cases[] = {
        {"no patch member", bj::object{}, "cmd:host_manifest requires a 'patch' object"},
        {"payload not an object", bj::array{bj::object{{"patch", bj::object{}}}},
         "cmd:host_manifest requires a 'patch' object"},
        {"patch a text", bj::object{{"patch", "image=x"}}, "patch must be a JSON object"},
        {"patch null", bj::object{{"patch", nullptr}}, "patch must be a JSON object"},
        {"secretsRef", bj::object{{"patch", bj::object{{"secretsRef", bj::object{{"HF_TOKEN", "/etc/hf"}}}}}},
         "secretsRef cannot be modified via patch"},
        {"secretsRef removed", bj::object{{"patch", bj::object{{"secretsRef", nullptr}}}},
         "secretsRef cannot be modified via patch"},
        {"blank dataRoot", bj::object{{"patch", bj::object{{"image", "b/c:2"}, {"dataRoot", " "}}}},
         "manifest.dataRoot is empty"},
        {"no sessions", bj::object{{"patch", bj::object{{"peerServe", bj::object{{"maxSessions", 0}}}}}},
         "manifest.peerServe.maxSessions must be positive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Node node;
        auto m = node.manifest_with(std::string(kImage));
        // Gives the row that removes secretsRef an entry to lose; if that patch went through, the
        // stored text would change.
        m.secrets_ref["HF_TOKEN"] = "/etc/corvane/hf-token";
        node.write(m);
        const std::string before = test::read_text(node.context->manifest_path);
        EXPECT_EQ(failure(*module, kCmdHostManifest, node, c.payload), c.error);
        EXPECT_EQ(test::read_text(node.context->manifest_path), before);
        // The node starts without a state file, so its absence afterwards shows that the refusal
        // came before the models folder was recorded.
        EXPECT_FALSE(fsys::exists(node.state_file()));
    }
}

TEST(AppcontainerModule, ManifestPatchNeedsAReadableManifest) {
    const auto module = module_that_never_owns_the_lock();
    // The patch itself is acceptable, so each failure below comes from the manifest file or its
    // folder.
    const bj::value payload = bj::object{{"patch", bj::object{{"image", "b/c:2"}}}};
    // The advice to regenerate belongs to a manifest that is there but cannot be read. The absent
    // file and the missing folder get texts without it.
    const std::string regenerate =
        "; regenerate it explicitly with: crvn install --reset-manifest (an installed controller) or sudo ./dev.sh "
        "update worker --reset-manifest <data-root> (a dev worker)";
    const std::string not_found = "No such file or directory (os error 2)";
    {
        Node node;
        const std::string path = node.context->manifest_path.string();
        EXPECT_EQ(failure(*module, kCmdHostManifest, node, payload),
                  "no manifest to patch at " + path + " (" + not_found + "); it is written locally at install");
        EXPECT_FALSE(fsys::exists(node.context->manifest_path));
    }
    {
        // The parser's complaint mentions a missing file, but the file is
        // there: it is damaged, not absent.
        Node node;
        test::write_text(node.context->manifest_path, "{\"No such file or directory\": ");
        // Reading the damaged file directly yields the parser's own complaint, so the expected
        // text stays right if the parser words it differently. The check after it makes sure that
        // there is an error to quote.
        const auto cause = manifest::manifest_from_json(node.context->manifest_path);
        ASSERT_FALSE(cause);
        const std::string path = node.context->manifest_path.string();
        EXPECT_EQ(failure(*module, kCmdHostManifest, node, payload),
                  "manifest is unreadable at " + path + " (" + cause.error().text() + ")" + regenerate);
    }
    {
        Node node;
        // A folder at the manifest's path counts as present but unreadable, so the answer carries
        // the advice to regenerate and does not claim that there is nothing to patch.
        fsys::create_directories(node.context->manifest_path);
        const std::string path = node.context->manifest_path.string();
        EXPECT_EQ(failure(*module, kCmdHostManifest, node, payload),
                  "manifest is unreadable at " + path + " (Is a directory (os error 21))" + regenerate);
    }
    {
        // Without its folder there is nowhere for the lock file either.
        Node node;
        // The lock is taken before the manifest is read. Were it the other way round, this node
        // would be told that it has no manifest to patch.
        node.context->manifest_path = node.dir.path() / "gone" / "manifest.json";
        EXPECT_EQ(failure(*module, kCmdHostManifest, node, payload),
                  "cannot lock the manifest at " + node.context->manifest_path.string() + ": " + not_found);
    }
}

TEST(AppcontainerModule, ManifestPatchPersistsAndRecordsTheModelsFolder) {
    const auto module = module_that_never_owns_the_lock();
    Node node;
    // The image starts out empty, so a patch must also work on a node without an app container,
    // and can give it one.
    const auto original = node.manifest_with("");
    node.write(original);
    // An earlier choice of folder, which the patched manifest's cache disk
    // replaces; the state's other members stay.
    test::write_text(node.state_file(), R"({"version":1,"localModelsPath":"/srv/old-models","ledEffects":[]})");
    const fsys::path disk = node.dir.path() / "disk";
    // The repository must be on the disk before the command runs, because the scan that has to
    // find it is part of the command.
    const auto repo = test::write_hub_repo(disk, "org/model", std::string(40, 'a'), test::small_model_files());

    const bj::value payload = bj::object{
        {"patch", bj::object{{"image", "b/c:2"}, {"cacheDisks", bj::array{bj::object{{"hostPath", disk.string()}}}}}}};
    auto outcome = handle(*module, kCmdHostManifest, node, payload);
    ASSERT_TRUE(outcome) << outcome.error().text();

    // Built from the original plus the two patched members, so the comparison also fails if a
    // patch loses or resets a member that it does not name.
    auto expected = original;
    expected.image = "b/c:2";
    manifest::CacheDisk declared;
    declared.host_path = disk.string();
    expected.cache_disks.push_back(declared);
    // The reply carries the manifest's summary, while the file is compared below with the full
    // text that manifest_to_text writes.
    EXPECT_EQ(*outcome, (bj::object{{"ok", true}, {"manifest", manifest::manifest_summary_json(expected)}}));
    EXPECT_EQ(test::read_text(node.context->manifest_path), manifest::manifest_to_text(expected));

    const auto state = load_worker_state(node.state_file());
    ASSERT_TRUE(state) << state.error().text();
    EXPECT_EQ(state->local_models_path, disk.string());

    // The scan ran over the new disk before the reply.
    const auto inventory = cache::cache_inventory_global_snapshot();
    // The snapshot is global to the process. Exactly one record means that the new disk was
    // scanned and that nothing found elsewhere is still listed.
    ASSERT_EQ(inventory.records.size(), 1u);
    EXPECT_EQ(inventory.records[0].at("hfRepo"), "org/model");
    EXPECT_EQ(inventory.records[0].at("disk"), "primary");
}

// The manifest is saved first and the models folder second, with no rollback. A failure of the
// second step is reported as an error although the new manifest stays in force, and the text has
// to say so.
TEST(AppcontainerModule, ManifestPatchStaysWhenTheModelsFolderCannotBeSaved) {
    const auto module = module_that_never_owns_the_lock();
    Node node;
    node.write_manifest("");
    // A folder where the state file belongs: it can be neither read nor
    // replaced.
    fsys::create_directories(node.state_file());
    // The patch names no cache disk, yet the models folder is still saved, which is what makes the
    // blocked state file matter here.
    const bj::value payload = bj::object{{"patch", bj::object{{"image", "b/c:2"}}}};
    const auto error = failure(*module, kCmdHostManifest, node, payload);
    EXPECT_THAT(error, testing::StartsWith("manifest persisted but local worker state could not save models path: "));
    // The cause's wording is left open, but there has to be one: a text that ended at the colon
    // would pass the prefix check above.
    EXPECT_GT(error.size(),
              std::string_view("manifest persisted but local worker state could not save models path: ").size());
    const auto stored = manifest::manifest_from_json(node.context->manifest_path);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->image, "b/c:2");
}

TEST(AppcontainerModule, CapabilityFollowsRuntimeAndManifest) {
    const auto module = make_appcontainer_module();
    // Only the process runtime makes the module unavailable, even with an image in the manifest. A
    // blank image or a missing manifest leaves it available and merely changes the detail to
    // inert.
    struct Case {
        const char* name;
        bool process = false;
        std::optional<std::string> image;
        bool available = true;
        std::string detail;
    } const cases[] = {
        {"process runtime", true, "registry.example/app:1", false,
         "host application controls unavailable in process runtime"},
        {"app container", false, "registry.example/app:1", true, "app container configured"},
        {"blank image", false, "  ", true, "inert (no app container in manifest)"},
        {"no manifest", false, std::nullopt, true, "inert (no app container in manifest)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Node node;
        if (c.image) node.write_manifest(*c.image);
        if (c.process) node.context->engine_runtime = &process_runtime;
        const auto capability = module->capability(*node.context);
        EXPECT_EQ(capability.name, "appcontainer");
        EXPECT_EQ(capability.available, c.available);
        EXPECT_EQ(capability.detail, c.detail);
    }
}

}  // namespace
}  // namespace corvane::appcontainer
