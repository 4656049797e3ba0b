// Drives the real executable.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include <boost/json/parse.hpp>

#include "build_info.h"
#include "fixtures/isolated_worker.h"
#include "fixtures/subprocess.h"
#include "fixtures/temp_dir.h"

namespace corvane {
namespace {

using test::ProcessOptions;
using test::ProcessResult;

ProcessResult worker(std::vector<std::string> args, ProcessOptions options = {}) {
    // The path of the executable becomes element 0, so callers pass just the arguments that follow
    // the program name.
    args.insert(args.begin(), CORVANE_WORKER_BIN);
    return test::run_process(args, options);
}

constexpr const char* kRefusal =
    "[worker] refused: {} does not exist. The worker↔controller channel is always wss+mTLS with an SPKI-pinned "
    "CA — there is no degraded mode (D11).\n";

std::string refusal(const std::string& flag) {
    std::string s = kRefusal;
    // Replaces the two characters of the {} placeholder with the flag. The rest of the text must
    // match what the worker prints byte for byte, since the tests compare the whole of stderr.
    s.replace(s.find("{}"), 2, flag);
    return s;
}

// The flag is found at any position and is answered before anything else is judged: the last case
// also holds an unknown subcommand, a refused flag and --version, yet exits with 0 and an empty
// stderr.
TEST(CommandLine, BuildInfoWinsWhereverItStands) {
    const auto file_hash = sha256_of_file_blocking(CORVANE_WORKER_BIN);
    ASSERT_TRUE(file_hash);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--build-info"}, {"enroll", "--build-info"}, {"bogus", "--insecure", "--build-info", "--version"}}) {
        const auto r = worker(args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "");
        ASSERT_TRUE(r.out.ends_with("}\n")) << r.out;
        // The first newline is also the last character, so the JSON takes up exactly one line and
        // a script can read it as such.
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one compact line";
        const auto v = boost::json::parse(r.out).as_object();
        EXPECT_EQ(v.size(), 7u);
        EXPECT_EQ(v.at("artifactSha256").as_string(), *file_hash);
        EXPECT_TRUE(re2::RE2::FullMatch(std::string(v.at("buildId").as_string()), R"(\d{14}-[0-9a-f]{40})"));
    }
}

// The expected id comes from the same executable through --build-info, so the two outputs are held
// to each other. The last case shows that --version, too, is answered ahead of the refusal of
// --insecure.
TEST(CommandLine, VersionPrintsTheBuildId) {
    const auto info = worker({"--build-info"});
    const auto build_id = std::string(boost::json::parse(info.out).at("buildId").as_string());
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--version"}, {"-V"}, {"run", "-V"}, {"--insecure", "--version"}}) {
        const auto r = worker(args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "corvane-worker " + build_id + "\n");
        EXPECT_EQ(r.err, "");
    }
}

// The refusal names the first such flag in argument order, not in a fixed order of flags: with
// --allow-plaintext before --insecure it names --allow-plaintext. The unknown subcommand in that
// case goes unreported, which shows that the flags are checked first.
TEST(CommandLine, DegradedModeFlagsAreRefusedBeforeAnySubcommand) {
    struct Case {
        std::vector<std::string> args;
        std::string named;
    };
    const Case cases[] = {
        {{"--insecure"}, "--insecure"},
        {{"enroll", "--controller", "wss://c:1", "--no-verify"}, "--no-verify"},
        {{"bogus", "--allow-plaintext", "--insecure"}, "--allow-plaintext"},
        {{"run", "--no-verify", "--insecure"}, "--no-verify"},
    };
    for (const Case& c : cases) {
        const auto r = worker(c.args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, refusal(c.named));
        EXPECT_EQ(r.out, "");
    }
}

TEST(CommandLine, UnknownSubcommands) {
    // The first argument is taken as the subcommand whatever it looks like. An empty string, a
    // wrong case and an option such as --controller are therefore all reported as unknown, quoted
    // as given.
    for (const std::string sub : {"bogus", "", "RUN", "--controller"}) {
        const auto r = worker({sub});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err,
                  "[worker] unknown subcommand '" + sub + "' (expected: enroll | apply | install-manifest | run)\n");
    }
}

TEST(CommandLine, EnrollChecksItsControllerAddress) {
    auto r = worker({"enroll"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "[worker] config: enroll needs --controller wss://host:port\n");

    // Here --controller is the last argument and has no value after it, which must read the same
    // as leaving the option out.
    r = worker({"enroll", "--token", "t", "--controller"});
    EXPECT_EQ(r.err, "[worker] config: enroll needs --controller wss://host:port\n");

    r = worker({"enroll", "--controller=wss://c:8443/api"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err,
              "[worker] config: controller URL wss://c:8443/api carries a path (/api) — expected authority only "
              "(scheme://host:port; the worker adds /ws/worker itself)\n");
}

TEST(CommandLine, ApplyNeedsAnAppContainer) {
    test::TempDir dir;
    ProcessOptions o;
    // The manifest path points into the fresh directory, so the first run meets a missing file and
    // the second one meets the file written below.
    o.env["CRVN_MANIFEST_PATH"] = (dir.path() / "manifest.json").string();
    auto r = worker({"apply"}, o);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "[worker] config: cannot read manifest: No such file or directory (os error 2)\n");

    // The image consists of a space and a tab. Whitespace alone counts as no app container, so the
    // manifest is read and parsed but there is nothing to apply. The temporary stream closes at
    // the semicolon, before the worker starts.
    std::ofstream(dir.path() / "manifest.json") << R"({"image": " \t", "dataRoot": "/data"})";
    r = worker({"apply"}, o);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "[worker] config: manifest declares no app container — this is a worker node, nothing to apply\n");
    EXPECT_EQ(r.out, "");
}

ProcessOptions daemon_env(std::optional<std::string> log_format) {
    ProcessOptions o;
    o.env["CRVN_LOG_FORMAT"] = std::move(log_format);
    o.env["CRVN_LOG"] = std::nullopt;
    o.env["CRVN_CONTROLLER_URLS"] = std::nullopt;
    o.env["NODE_ID"] = "node-under-test";
    return o;
}

// The daemon takes the node lock, so each one runs isolated.
class Daemon : public testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so no daemon is started where it
        // can't be isolated.
        if (!test::can_isolate_worker()) GTEST_SKIP() << "needs root and mount namespaces";
    }
    static ProcessResult daemon(std::vector<std::string> args, const ProcessOptions& options) {
        return test::run_process(test::isolated_worker_argv(args), options);
    }
};

TEST_F(Daemon, InvalidControllerAddressStopsTheDaemon) {
    auto options = daemon_env(std::nullopt);
    // The first address is valid and the second carries a query. One bad item is enough to stop
    // the daemon, even with a usable address before it.
    options.env["CRVN_CONTROLLER_URLS"] = "wss://ok:1, wss://bad:2?x";
    const auto r = daemon({"run"}, options);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("[worker] config: controller URL wss://bad:2?x carries a query/fragment"), std::string::npos)
        << r.err;
}

TEST_F(Daemon, InvalidLogFilterFallsBackToInfo) {
    auto options = daemon_env(std::nullopt);
    options.env["CRVN_LOG"] = "corvane_worker=verbose";
    // The bad address makes the daemon exit by itself after its start-up message, so the run ends
    // and its stderr can be searched.
    options.env["CRVN_CONTROLLER_URLS"] = "wss://bad:2?x";
    const auto r = daemon({"run"}, options);
    EXPECT_NE(r.err.find("worker starting"), std::string::npos) << r.err;

    // The counter-check: with a valid filter of error the start-up message disappears. Its
    // presence above therefore comes from the fallback level and not from a line that is printed
    // regardless of the filter.
    options.env["CRVN_LOG"] = "error";
    const auto quiet = daemon({"run"}, options);
    EXPECT_EQ(quiet.err.find("worker starting"), std::string::npos) << quiet.err;
}

}  // namespace
}  // namespace corvane
