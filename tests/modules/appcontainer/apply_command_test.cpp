// The command line's `apply`, run as the real executable against a stand-in
// docker: it prints the apply's result, or fails with the apply's own text.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "fixtures/fake_docker_cli.h"
#include "fixtures/subprocess.h"
#include "fixtures/temp_dir.h"
#include "modules/manifest.h"

namespace corvane {
namespace {

// The settings go to the child process through options.env, so the environment of the test process
// itself is left as it is. The directory is declared first because docker's path is made from it.
struct ApplyRun {
    test::TempDir dir;
    test::FakeDockerCli docker{dir.path() / "docker"};
    test::ProcessOptions options;

    ApplyRun() {
        manifest::Manifest m;
        m.image = "registry.example/app:1";
        m.data_root = (dir.path() / "data").string();
        test::write_text(dir.path() / "manifest.json", manifest::manifest_to_text(m));
        options.env["CRVN_MANIFEST_PATH"] = (dir.path() / "manifest.json").string();
        options.env["CRVN_RUNTIME_DIR"] = (dir.path() / "run").string();
        options.env["PATH"] = docker.search_path();
        // No live container; the new one's own health check passes at once.
        docker.on({"inspect", "corvane"}, {.out = test::fake_inspect_json({.health = "healthy"})});
        docker.on({"inspect", "corvane"}, {.status = 1, .err = "Error: No such object: corvane\n", .times = 1});
    }
    test::ProcessResult run() const { return test::run_process({CORVANE_WORKER_BIN, "apply"}, options); }
};

TEST(ApplyCommand, PrintsTheResultAndExitsZero) {
    ApplyRun apply;
    const auto r = apply.run();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(r.out.ends_with("}\n")) << r.out;
    // The first line break must also be the last character, so a script can read the reply as one
    // line.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one compact line";
    EXPECT_EQ(boost::json::parse(r.out),
              boost::json::parse(R"({"ok":true,"note":"docker healthcheck: healthy","container":{"exists":true,)"
                                 R"("running":true,"status":"running","health":"healthy","image":")" +
                                 test::FakeInspect{}.image + R"("}})"));
}

TEST(ApplyCommand, AFailedApplyExitsOneWithItsText) {
    ApplyRun apply;
    // Added after the constructor's rules. Creating the container fails here, while the
    // inspections before it are answered as in the successful run.
    apply.docker.on({"create"}, {.status = 125, .err = "Error response from daemon: Conflict.\n"});
    const auto r = apply.run();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "[worker] config: docker create failed: Error response from daemon: Conflict.\n");
    // A failure leaves standard output empty, so a caller that parses it gets no partial reply.
    EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace corvane
