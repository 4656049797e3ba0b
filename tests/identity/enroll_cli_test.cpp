#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures/enroll_support.h"
#include "fixtures/fake_controller.h"
#include "fixtures/subprocess.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_pki.h"

namespace corvane {
namespace {

using test::FakeController;
using test::ProcessOptions;
using test::run_process;
using test::TempDir;
using test::test_pki;
using test::token_for;

unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

struct EnrollCli {
    TempDir tmp;
    std::filesystem::path dir() const { return tmp.path() / "identity"; }
    test::ProcessResult enroll(std::vector<std::string> args, std::string stdin_text = "") {
        ProcessOptions o;
        o.env["CRVN_IDENTITY_DIR"] = dir().string();
        o.env["CRVN_MACHINE_ID_FILE"] = (tmp.path() / "machine-id").string();
        o.stdin_text = std::move(stdin_text);
        args.insert(args.begin(), {CORVANE_WORKER_BIN, "enroll"});
        return run_process(args, o);
    }
};

TEST(EnrollCommand, EnrollsFromStdinThenKeepsTheIdentity) {
    EnrollCli cli;
    FakeController fake(FakeController::standard_options());
    auto r = cli.enroll({"--controller", fake.url(), "--token-stdin"}, token_for(test_pki().root_pin()) + "\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, fmt::format("[worker] enrolling against {} ...\n[worker] enrolled. Identity persisted under {}. "
                                 "Start the daemon with `corvane-worker`.\n",
                                 fake.url(), cli.dir().string()));
    EXPECT_EQ(mode_of(cli.dir()), 0700u);
    for (const char* f : {"key.pem", "cert.pem", "identity.json"}) EXPECT_EQ(mode_of(cli.dir() / f), 0600u) << f;
    EXPECT_TRUE(std::filesystem::exists(cli.dir() / "ca.pem"));
    for (const auto& entry : std::filesystem::directory_iterator(cli.dir()))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();

    auto again = cli.enroll({"--controller", fake.url(), "--token-stdin"}, token_for(test_pki().root_pin()));
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(fake.requests().size(), 1u);
}

TEST(EnrollCommand, Failures) {
    const auto& pki = test_pki();
    auto foreign = FakeController::standard_options();
    foreign.chain_pem = pki.other_leaf.cert_pem + pki.other_root.cert_pem;
    foreign.key_pem = pki.other_leaf.key_pem;
    FakeController fake(foreign);
    const std::string token = token_for(pki.root_pin());
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string stdin_text;
        std::string err_contains;
    };
    const std::vector<Case> cases = {
        {"pinned CA absent", {"--controller", fake.url(), "--token-stdin"}, token, "[worker] tls: "},
        {"pinned CA absent, named",
         {"--controller", fake.url(), "--token", token},
         "",
         "SPKI pin not found in server chain\n"},
        {"token with newline",
         {"--controller", fake.url(), "--token", token + "\n"},
         "",
         "[worker] enrollment token malformed: wrong length\n"},
        {"blank stdin",
         {"--controller", fake.url(), "--token-stdin"},
         " \n",
         "[worker] config: enroll needs --token-stdin (or --token for interactive compatibility)\n"},
        {"bad port",
         {"--controller", "wss://127.0.0.1:99999", "--token", token},
         "",
         "[worker] config: bad port in wss://127.0.0.1:99999\n"},
    };
    for (const auto& c : cases) {
        EnrollCli cli;
        auto r = cli.enroll(c.args, c.stdin_text);
        EXPECT_EQ(r.exit_code, 1) << c.name;
        EXPECT_NE(r.err.find(c.err_contains), std::string::npos) << c.name << ": " << r.err;
        EXPECT_FALSE(std::filesystem::exists(cli.dir() / "identity.json")) << c.name;
    }
}

}  // namespace
}  // namespace corvane
