// The appcontainer module's dispatch: the process-runtime refusal, the
// worker's self-update on a node without an app container, and the capability
// texts.
#include "modules/appcontainer/appcontainer_module.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fixtures/runtime.h"
#include "fixtures/temp_dir.h"
#include "modules/manifest.h"

namespace corvane::appcontainer {
namespace {

namespace bj = boost::json;

std::string_view process_runtime() { return "process"; }
std::string_view docker_runtime() { return "docker"; }

struct Node {
    test::TempDir dir;
    std::shared_ptr<ModuleContext> context = std::make_shared<ModuleContext>();

    Node() {
        context->manifest_path = dir.path() / "manifest.json";
        context->runtime_dir = dir.path() / "run";
        context->executor = test::test_runtime().executor();
        context->engine_runtime = &docker_runtime;
    }
    void write_manifest(std::string image) {
        manifest::Manifest m;
        m.image = std::move(image);
        test::write_text(context->manifest_path, manifest::manifest_to_text(m));
    }
};

std::shared_ptr<const CommandModule> module_that_never_owns_the_lock() {
    selfupdate::SelfUpdateEnv env;
    env.owns_node_lock = [] { return false; };
    return make_appcontainer_module(env);
}

std::string failure(const CommandModule& module, std::string_view command, const Node& node) {
    auto outcome = test::run(module.handle(std::string(command), bj::object{}, node.context));
    if (outcome) return "succeeded: " + bj::serialize(*outcome);
    return outcome.error().text();
}

// What the self-update answers here: refused before it fetches anything.
constexpr std::string_view kSelfUpdateRefusal =
    "self-update is refused until this worker owns the kernel singleton lock";

TEST(AppcontainerModule, DispatchesByRuntimeManifestAndCommand) {
    const auto module = module_that_never_owns_the_lock();
    EXPECT_EQ(module->name(), "appcontainer");
    ASSERT_EQ(module->commands().size(), 3u);

    Node node;
    node.write_manifest("registry.example/app:1");
    node.context->engine_runtime = &process_runtime;
    for (const auto command : kCommands)
        EXPECT_EQ(failure(*module, command, node), "host application and self-update unavailable in process runtime")
            << command;
    node.context->engine_runtime = &docker_runtime;

#ifdef CORVANE_TEST_VARIANT
    const std::string self_update(kSelfUpdateRefusal);
#else
    const std::string self_update = "self-update is not configured (no signing key embedded)";
#endif
    struct Case {
        const char* name;
        std::optional<std::string> image;  // none: no manifest file
        std::string host_update;
    } const cases[] = {
        {"app container", "registry.example/app:1", "not implemented: cmd:host_update"},
        {"blank image", " \t", self_update},
        {"empty image", "", self_update},
        {"no manifest", std::nullopt, self_update},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Node here;
        if (c.image) here.write_manifest(*c.image);
        EXPECT_EQ(failure(*module, kCmdHostUpdate, here), c.host_update);
        EXPECT_EQ(failure(*module, kCmdHostApply, here), "not implemented: cmd:host_apply");
        EXPECT_EQ(failure(*module, kCmdHostManifest, here), "not implemented: cmd:host_manifest");
    }
    EXPECT_EQ(failure(*module, "cmd:host_browse", node), "appcontainer owns no command cmd:host_browse");
}

TEST(AppcontainerModule, CapabilityFollowsRuntimeAndManifest) {
    const auto module = make_appcontainer_module();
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
