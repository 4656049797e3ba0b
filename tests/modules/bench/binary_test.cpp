// Provisioning the harness of one run: found on disk or fetched, verified
// with the built-in key, and only the verified bytes written to a new
// private executable file.
#include "modules/bench/binary.h"

#include <sys/stat.h>

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "build_info.h"
#include "fixtures/fake_bench.h"
#include "fixtures/http_server.h"
#include "fixtures/runtime.h"
#include "fixtures/scoped_env.h"
#include "fixtures/subprocess.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_signing.h"
#include "release/minisign.h"
#include "release/signing_key.h"
#include "rt/clock.h"

namespace corvane::bench {
namespace {

namespace stdfs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

// The staged file's name ends in the clock's milliseconds, so this value and the digits in
// kStagedName have to change together.
constexpr std::int64_t kStageMillis = 1'700'000'000'123;
const std::string kStagedName = "corvane-bench.verified.1700000000123";

// A harness directory, a staging directory and a session context of their
// own; the process environment of the harness variables cleared. Every
// seam is set, so what a test leaves unset comes from the environment.
struct HarnessRig {
    // Declared first because the paths below are built from it, and destroyed last for the same
    // reason.
    TempDir root;
    stdfs::path lib = root.path() / "lib";
    stdfs::path stage = root.path() / "stage";
    stdfs::path runtime = root.path() / "run";
    rt::ManualClock clock{kStageMillis};
    std::shared_ptr<ModuleContext> context = std::make_shared<ModuleContext>();
    test::ScopedEnv env;
    HarnessSeams seams;

    // Variables set on the developer's machine would otherwise steer the search for the harness,
    // so they are removed before a test sets its own.
    HarnessRig() {
        for (const std::string_view name :
             {kHarnessBinVariable, kHarnessDirVariable, kHarnessSigVariable, kHarnessExecDirVariable})
            env.unset(std::string(name));
        // The staging directory is deliberately not created. Its later existence shows that
        // something was staged, and staging has to be able to create it.
        stdfs::create_directories(lib);
        context->runtime_dir = runtime;
        context->clock = &clock;
        // An optional within an optional: the outer one set and the inner one empty means "no
        // value, and don't ask the environment". A test calls reset() on the outer one to let the
        // variable decide.
        seams.bin = std::optional<std::string>();
        seams.harness_dir = lib;
        seams.signature_file = std::optional<std::string>();
        seams.stage_dirs = std::vector<stdfs::path>{stage};
        seams.release_endpoint = std::optional<std::string>();
    }

    // Blocks until staging is done and gives the staged path or the error text. The clock doesn't
    // move, so a second call within a test wants the same file name again.
    std::expected<stdfs::path, std::string> stage_it() { return test::run(stage_verified_harness(context, seams)); }
};

// lstat does not follow links, so a link in place of the staged file shows up as a link and not as
// its target's mode.
mode_t harness_mode_of(const stdfs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

// Without printing megabytes when the bytes differ.
void expect_staged(const std::expected<stdfs::path, std::string>& staged, const stdfs::path& dir,
                   const std::string& bytes, const std::string& name = kStagedName) {
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(*staged, dir / name);
    // Type and permissions are compared together: a regular file that its owner can read, write
    // and run, with no access for group or others.
    EXPECT_EQ(harness_mode_of(*staged), S_IFREG | 0700);
    const std::string written = read_text(*staged);
    EXPECT_EQ(written.size(), bytes.size());
    EXPECT_TRUE(written == bytes) << "the staged bytes are not the verified ones";
}

// A build id is a 14-digit time, a hyphen and 40 more characters. The first 15 are kept and the
// rest replaced, by 'b' if this build's own happen to be 40 times 'a', so the result always
// differs from this build while its time is the same.
std::string another_build_of_this_second() {
    const std::string id = build_id();
    std::string other = id.substr(0, 15) + std::string(40, 'a');
    if (other == id) other = id.substr(0, 15) + std::string(40, 'b');
    return other;
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave the helper and let the test run on.
#define REQUIRE_TEST_KEY() \
    if (!test::have_test_signing_key()) GTEST_SKIP() << "this build tree has no test signing key"

// Each row lays out one way of finding the harness and its signature, and the staged copy must
// equal the bytes that row signed. Other harnesses placed beside it would fail their check or give
// a different name, so a wrong choice shows.
TEST(HarnessProvisioning, FindsTheHarnessOnDiskAndStagesExactlyItsVerifiedBytes) {
    REQUIRE_TEST_KEY();
    struct Row {
        const char* what;
        // Lays out the files and returns the bytes expected to be staged.
        std::function<std::string(HarnessRig&)> setup;
    };
    const Row rows[] = {
        {"the plain name in the harness directory",
         [](HarnessRig& rig) { return test::signed_fake_bench(rig.lib).bytes; }},
        {"a link of the plain name to a file elsewhere",
         [](HarnessRig& rig) {
             const auto real = test::signed_fake_bench(rig.root.path() / "elsewhere");
             // The signature goes beside the link and under the link's name, because that is where
             // it is looked for; the link's target plays no part in it.
             stdfs::create_symlink(real.program, rig.lib / "corvane-bench");
             stdfs::copy_file(real.signature, rig.lib / "corvane-bench.minisig");
             return real.bytes;
         }},
        // A signature file sorts after its harness but is never taken for
        // one; the earlier version would fail its check.
        {"a directory of the plain name: the versioned entry sorting last, with its own signature",
         [](HarnessRig& rig) {
             stdfs::create_directory(rig.lib / "corvane-bench");
             // Signed for corvane-worker, so choosing version 1.0 would end in a refused signature
             // and not in a silent success.
             test::signed_fake_bench(rig.lib, {.name = "corvane-bench-1.0", .comment = "corvane-worker@" + build_id()});
             return test::signed_fake_bench(rig.lib, {.name = "corvane-bench-2.0"}).bytes;
         }},
        {"CRVN_BENCH_BIN names the harness",
         [](HarnessRig& rig) {
             const auto real = test::signed_fake_bench(rig.root.path() / "opt");
             rig.env.set(std::string(kHarnessBinVariable), real.program.string());
             // Handing the seam back to the environment is what makes the variable count; left set
             // to an empty value, the seam would hide it.
             rig.seams.bin.reset();
             return real.bytes;
         }},
        {"CRVN_BENCH_BIN set but empty is ignored",
         [](HarnessRig& rig) {
             // An empty variable counts as unset, so the search goes on to the harness directory
             // instead of trying to read a file with no name.
             rig.env.set(std::string(kHarnessBinVariable), "");
             rig.seams.bin.reset();
             return test::signed_fake_bench(rig.lib).bytes;
         }},
        {"CRVN_BENCH_DIR names the harness directory",
         [](HarnessRig& rig) {
             rig.env.set(std::string(kHarnessDirVariable), (rig.root.path() / "dir").string());
             rig.seams.harness_dir.reset();
             return test::signed_fake_bench(rig.root.path() / "dir").bytes;
         }},
        {"CRVN_BENCH_SIG names the signature",
         [](HarnessRig& rig) {
             const auto real = test::signed_fake_bench(rig.lib);
             const auto moved = rig.root.path() / "bench.sig";
             // Moved away from the harness, so the run can succeed only by reading the path in the
             // variable.
             stdfs::rename(real.signature, moved);
             rig.env.set(std::string(kHarnessSigVariable), moved.string());
             rig.seams.signature_file.reset();
             return real.bytes;
         }},
        {"signed by another build of the same second",
         [](HarnessRig& rig) {
             // Only an older build time is refused. A build with the same time and another suffix
             // is no downgrade.
             return test::signed_fake_bench(rig.lib, {.comment = "corvane-bench@" + another_build_of_this_second()})
                 .bytes;
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh rig for each row, since files and variables from one row would be found by the
        // next.
        HarnessRig rig;
        const std::string bytes = row.setup(rig);
        expect_staged(rig.stage_it(), rig.stage, bytes);
    }
}

// The endpoint is the last resort, used after the search on disk finds nothing, and fetched bytes
// pass the same check as local ones.
TEST(HarnessProvisioning, FetchesFromTheReleaseEndpointWhenNoneIsOnDisk) {
    REQUIRE_TEST_KEY();
    HarnessRig rig;
    // Kept outside the harness directory, so these files can reach the staging directory only over
    // HTTP.
    const auto served = test::signed_fake_bench(rig.root.path() / "served");
    test::HttpServer server(test::Loopback::V4);
    server.script("/api/releases/corvane-bench", {.body = served.bytes});
    server.script("/api/releases/corvane-bench.minisig", {.body = served.signature_text});
    // The file name is appended to this address, giving /api/releases/corvane-bench and the same
    // with .minisig.
    rig.seams.release_endpoint = server.url("/api/releases");
    // The harness directory itself is missing: no entries.
    rig.seams.harness_dir = rig.root.path() / "absent";

    expect_staged(rig.stage_it(), rig.stage, served.bytes);
    const auto requests = server.requests();
    // Exactly two requests, the harness and then its signature: nothing is fetched twice and no
    // other name is tried.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/api/releases/corvane-bench");
    EXPECT_EQ(requests[1].target, "/api/releases/corvane-bench.minisig");
}

// Makes a fresh key pair with the minisign program and returns just the public key's text, the
// form the signing-key seam takes.
std::string other_public_key(const stdfs::path& dir) {
    // -W makes a key without a password, so the program does not stop to ask for one.
    const auto made = test::run_process(
        {"/usr/bin/minisign", "-G", "-W", "-p", (dir / "other.pub").string(), "-s", (dir / "other.key").string()});
    if (made.exit_code != 0) throw std::runtime_error("minisign -G failed: " + made.err);
    // The file has a comment line and then the key. With line ends at 5 and 10, the key starts at
    // 6 and is 10 - 5 - 1 = 4 characters long. Without a second line end the length becomes huge,
    // and substr stops at the end of the text.
    const std::string pub = read_text(dir / "other.pub");
    const auto line = pub.find('\n');
    return pub.substr(line + 1, pub.find('\n', line + 1) - line - 1);
}

// Asks the verifier directly for its reason, so the expected text follows the verifier and this
// test pins just the words put around it. "(passed)" can't be mistaken for a reason, and callers
// check that they did not get it.
std::string check_reason(const std::string& key, const test::SignedFakeBench& bench) {
    auto verified =
        release::release_signature_verify(key, bench.bytes, bench.signature_text, kHarnessArtifact, build_id());
    return verified ? std::string("(passed)") : verified.error();
}

// Each row breaks one step and expects the full text of that step's error. The order of the checks
// shows in rows that break more than one thing.
TEST(HarnessProvisioning, EveryFailureHasItsTextAndNothingIsStaged) {
    REQUIRE_TEST_KEY();
    // Well formed but with a time in the year 2000, so it is older than the build under test.
    const std::string older_build = "20000101000000-" + std::string(40, 'c');
    struct Row {
        const char* what;
        // Lays out the files and seams and returns the expected text.
        std::function<std::string(HarnessRig&, test::HttpServer&)> setup;
    };
    const Row rows[] = {
        // Nothing else is looked at: the harness named would not be readable.
        {"no built-in public key",
         [](HarnessRig& rig, test::HttpServer&) {
             rig.seams.signing_key = [] { return std::optional<std::string>(); };
             // Two faults at once: a missing key and an unreadable harness. The key's error must
             // win, since without a key there is no use in reading anything.
             rig.seams.bin = (rig.root.path() / "missing").string();
             return std::string("bench execution refused: no signing key embedded (fail-closed)");
         }},
        {"no harness on disk and no release endpoint",
         [](HarnessRig&, test::HttpServer&) {
             return std::string("no controller release endpoint to fetch corvane-bench from");
         }},
        {"the download fails",
         [](HarnessRig& rig, test::HttpServer& server) {
             // The server has no script for this path and answers 404, and the error names the
             // full address that was tried.
             rig.seams.release_endpoint = server.url("/missing");
             return fmt::format("download {}: HTTP 404", server.url("/missing/corvane-bench"));
         }},
        {"the downloaded signature is not UTF-8",
         [](HarnessRig& rig, test::HttpServer& server) {
             server.script("/broken/corvane-bench", {.body = "program"});
             // "untrusted comment: " is 19 bytes long, so the bad byte stands at index 19, the
             // number in the expected text. The program was never signed either, which shows that
             // the encoding is checked before the signature.
             server.script("/broken/corvane-bench.minisig", {.body = "untrusted comment: \xff\n"});
             rig.seams.release_endpoint = server.url("/broken");
             return std::string("signature not UTF-8: invalid utf-8 sequence of 1 bytes from index 19");
         }},
        {"the harness cannot be read",
         [](HarnessRig& rig, test::HttpServer&) {
             rig.seams.bin = (rig.root.path() / "missing").string();
             return fmt::format("cannot read {}: No such file or directory (os error 2)",
                                (rig.root.path() / "missing").string());
         }},
        {"the harness named is a directory",
         [](HarnessRig& rig, test::HttpServer&) {
             // Opening a directory for reading can succeed, and the failure then comes from the
             // read. The error still has to name the path.
             rig.seams.bin = rig.lib.string();
             return fmt::format("cannot read {}: Is a directory (os error 21)", rig.lib.string());
         }},
        {"the CRVN_BENCH_SIG file cannot be read",
         [](HarnessRig& rig, test::HttpServer&) {
             test::signed_fake_bench(rig.lib);
             // A valid signature lies beside the harness, but a named signature file is binding:
             // if it can't be read, the one beside it is not used instead.
             rig.seams.signature_file = (rig.root.path() / "gone.sig").string();
             return fmt::format("cannot read signature {}: No such file or directory (os error 2)",
                                (rig.root.path() / "gone.sig").string());
         }},
        {"no signature beside the harness",
         [](HarnessRig& rig, test::HttpServer&) {
             // The call signs the harness and returns its paths; removing the signature leaves a
             // harness that would otherwise have passed.
             stdfs::remove(test::signed_fake_bench(rig.lib).signature);
             return fmt::format(
                 "bench signature {}/corvane-bench.minisig missing (fail-closed): No such file or "
                 "directory (os error 2)",
                 rig.lib.string());
         }},
        // Files planted where the signature or the harness is looked for
        // neither hang the read nor make it unbounded.
        {"a FIFO beside the harness as its signature",
         [](HarnessRig& rig, test::HttpServer&) {
             const auto sig = test::signed_fake_bench(rig.lib).signature;
             stdfs::remove(sig);
             // Opening a FIFO for reading normally blocks until a writer comes, so it has to be
             // recognised as no regular file without waiting for one.
             EXPECT_EQ(::mkfifo(sig.c_str(), 0600), 0);
             return fmt::format("bench signature {} missing (fail-closed): not a regular file", sig.string());
         }},
        {"CRVN_BENCH_SIG naming an endless device",
         [](HarnessRig& rig, test::HttpServer&) {
             test::signed_fake_bench(rig.lib);
             // Reading /dev/zero never reaches an end, so the file type has to be checked before
             // the contents are taken in.
             rig.seams.signature_file = std::string("/dev/zero");
             return std::string("cannot read signature /dev/zero: not a regular file");
         }},
        {"a signature file larger than any signature",
         [](HarnessRig& rig, test::HttpServer&) {
             const auto sig = test::signed_fake_bench(rig.lib).signature;
             // One byte over the limit of 8192, so a limit that is off by one would show here.
             stdfs::resize_file(sig, 8193);
             return fmt::format("bench signature {} missing (fail-closed): larger than 8192 bytes", sig.string());
         }},
        {"a harness larger than any release",
         [](HarnessRig& rig, test::HttpServer&) {
             const auto big = rig.root.path() / "sparse";
             test::write_text(big, "");
             // 512 * 1024 * 1024 is 536870912, and one byte more is too large. Growing an empty
             // file leaves it sparse on common file systems, so the test needs hardly any disk
             // space.
             stdfs::resize_file(big, 512ull * 1024 * 1024 + 1);
             rig.seams.bin = big.string();
             return fmt::format("cannot read {}: larger than 536870912 bytes", big.string());
         }},
        {"a valid signature of an older build",
         [&older_build](HarnessRig& rig, test::HttpServer&) {
             // The signature itself is good, so the refusal comes from comparing build times. It
             // has its own text because the remedy is to change a release, not to replace a
             // damaged file.
             test::signed_fake_bench(rig.lib, {.comment = "corvane-bench@" + older_build});
             return fmt::format(
                 "downgrade refused: the controller serves corvane-bench build {}, older than this worker (build {}) — "
                 "the controller runs an older release than its workers (rolled back?). A worker never runs an "
                 "older bench: reinstall this worker from the controller's release, or move the controller back up "
                 "to the worker's release",
                 older_build, build_id());
         }},
        {"signed for another release",
         [](HarnessRig& rig, test::HttpServer&) {
             // The right key and an acceptable build, but the signed comment names the worker. A
             // signature for one artifact must not pass for another.
             const auto bench = test::signed_fake_bench(rig.lib, {.comment = "corvane-worker@" + build_id()});
             const std::string reason = check_reason(*release::update_signing_public_key(), bench);
             EXPECT_NE(reason, "(passed)");
             return "bench signature verification failed: " + reason;
         }},
        {"signed with another key",
         [](HarnessRig& rig, test::HttpServer&) {
             const auto bench = test::signed_fake_bench(rig.lib);
             const std::string other = other_public_key(rig.root.path());
             // Captured by value, because the seam is called after this setup function has
             // returned and its local key is gone.
             rig.seams.signing_key = [other] { return std::optional<std::string>(other); };
             const std::string reason = check_reason(other, bench);
             EXPECT_NE(reason, "(passed)");
             return "bench signature verification failed: " + reason;
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Built before the setup runs, since the expected texts contain this row's own temporary
        // paths and server address.
        HarnessRig rig;
        test::HttpServer server(test::Loopback::V4);
        const std::string expected = row.setup(rig, server);
        auto staged = rig.stage_it();
        ASSERT_FALSE(staged);
        EXPECT_EQ(staged.error(), expected);
        // Nothing unverified is written anywhere.
        EXPECT_FALSE(stdfs::exists(rig.stage));
    }
}

// Without a named directory the default one is tried first and the runtime directory after it. A
// named one stands alone, so a failure there is reported and not worked around.
TEST(HarnessProvisioning, StageDirectoriesAreTriedInTurn) {
    EXPECT_EQ(harness_stage_dirs(std::nullopt, "/run/x"),
              (std::vector<stdfs::path>{stdfs::path(kDefaultStageDir), "/run/x"}));
    // A variable that is set but empty gives the same list as one that is not set.
    EXPECT_EQ(harness_stage_dirs(std::string(), "/run/x"),
              (std::vector<stdfs::path>{stdfs::path(kDefaultStageDir), "/run/x"}));
    EXPECT_EQ(harness_stage_dirs(std::string("/opt/exec"), "/run/x"), (std::vector<stdfs::path>{"/opt/exec"}));

    // The lists above need no signature, so they are checked even in a build tree without the test
    // key.
    REQUIRE_TEST_KEY();

    {
        SCOPED_TRACE("an unusable first directory: the next one");
        HarnessRig rig;
        const auto bench = test::signed_fake_bench(rig.lib);
        write_text(rig.root.path() / "file", "not a directory");
        // The parent of this path is a regular file, so creating the directory fails whatever the
        // user's permissions, even for root.
        rig.seams.stage_dirs = std::vector<stdfs::path>{rig.root.path() / "file" / "stage", rig.runtime};
        expect_staged(rig.stage_it(), rig.runtime, bench.bytes);
    }
    {
        SCOPED_TRACE("CRVN_BENCH_EXEC_DIR that cannot be created: no other directory is tried");
        HarnessRig rig;
        test::signed_fake_bench(rig.lib);
        write_text(rig.root.path() / "file", "not a directory");
        const auto exec_dir = rig.root.path() / "file" / "exec";
        rig.env.set(std::string(kHarnessExecDirVariable), exec_dir.string());
        // With the seam unset, the list is built from the variable, which leaves one candidate.
        rig.seams.stage_dirs.reset();
        auto staged = rig.stage_it();
        ASSERT_FALSE(staged);
        EXPECT_EQ(staged.error(), fmt::format("cannot create {}: Not a directory (os error 20)", exec_dir.string()));
        // The runtime directory would have worked, so its absence shows that it was not tried.
        EXPECT_FALSE(stdfs::exists(rig.runtime));
    }
    {
        SCOPED_TRACE("CRVN_BENCH_EXEC_DIR is created with its parents");
        HarnessRig rig;
        const auto bench = test::signed_fake_bench(rig.lib);
        const auto exec_dir = rig.root.path() / "deep" / "exec";
        rig.env.set(std::string(kHarnessExecDirVariable), exec_dir.string());
        rig.seams.stage_dirs.reset();
        expect_staged(rig.stage_it(), exec_dir, bench.bytes);
    }
    {
        SCOPED_TRACE("no directory at all");
        HarnessRig rig;
        test::signed_fake_bench(rig.lib);
        // An empty list gives no failed attempt to report, so this case needs a text of its own.
        rig.seams.stage_dirs = std::vector<stdfs::path>{};
        auto staged = rig.stage_it();
        ASSERT_FALSE(staged);
        EXPECT_EQ(staged.error(), "no stage dir candidate");
    }
}

// A shared staging directory may hold links planted at the names a run will
// take: none is written through, and taken names move on to the next, up to
// a bound.
TEST(HarnessProvisioning, TakenStagedNamesAreSkippedNeverFollowed) {
    REQUIRE_TEST_KEY();
    HarnessRig rig;
    const auto bench = test::signed_fake_bench(rig.lib);
    const auto victim = rig.root.path() / "victim";
    // The contents are read again after each round of staging; writing through a planted link
    // would have replaced them.
    write_text(victim, "keep me");
    stdfs::create_directories(rig.stage);
    // The plain name leads to an existing file and "-1" to one that doesn't exist. A check that
    // follows links would take the second name for free and create its target, so both kinds have
    // to be passed over; "-2" is the first name left.
    stdfs::create_symlink(victim, rig.stage / kStagedName);
    stdfs::create_symlink(rig.root.path() / "never-created", rig.stage / (kStagedName + "-1"));

    expect_staged(rig.stage_it(), rig.stage, bench.bytes, kStagedName + "-2");
    EXPECT_EQ(read_text(victim), "keep me");
    // symlink_status looks at the path itself, so anything created there would be seen, even
    // another link.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(rig.root.path() / "never-created")));

    // Every name of the bound taken: the last error names the directory, and
    // with the runtime directory after it, that one is used.
    const auto full = rig.root.path() / "full";
    stdfs::create_directories(full);
    // Takes 64 names: the plain one for n = 0, then "-1" to "-63". That is the number of tries
    // after which staging gives up on a directory.
    for (int n = 0; n < 64; ++n)
        stdfs::create_symlink(victim, full / (n == 0 ? kStagedName : fmt::format("{}-{}", kStagedName, n)));
    rig.seams.stage_dirs = std::vector<stdfs::path>{full};
    auto refused = rig.stage_it();
    ASSERT_FALSE(refused);
    // The error is that of the last name tried, told about the directory rather than about the
    // name.
    EXPECT_EQ(refused.error(),
              fmt::format("cannot stage bench binary in {}: File exists (os error 17)", full.string()));
    // A directory with no name left counts as unusable like one that can't be created, so the next
    // is tried. There the plain name is free and is used without a number.
    rig.seams.stage_dirs = std::vector<stdfs::path>{full, rig.runtime};
    expect_staged(rig.stage_it(), rig.runtime, bench.bytes);
    EXPECT_EQ(read_text(victim), "keep me");
}

// The listing doesn't open or inspect what it finds, so no signing key is needed here. Entries
// that turn out to be unusable are left for the later read to refuse.
TEST(HarnessProvisioning, VersionedEntriesAreChosenByNameAlone) {
    TempDir dir;
    write_text(dir.path() / "corvane-bench-1.2", "");
    // Signature files share the harness prefix and sort right after their harness, so they have to
    // be left out or the last entry would often be a signature.
    write_text(dir.path() / "corvane-bench-1.2.minisig", "");
    write_text(dir.path() / "corvane-bench", "");
    write_text(dir.path() / "corvane-bench.minisig", "");
    write_text(dir.path() / "corvane-worker-1.2", "");
    // A name that is not valid UTF-8 is left out, although its prefix fits.
    write_text(dir.path() / "corvane-bench-\xff", "");
    stdfs::create_directory(dir.path() / "corvane-bench-dir");
    // A link to nothing is still listed, as is the directory above, because their names fit.
    stdfs::create_symlink(dir.path() / "nowhere", dir.path() / "corvane-bench-link");

    auto entries = versioned_harness_entries(dir.path());
    // Directory order is not defined, so the entries are sorted before they are compared.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"corvane-bench-1.2", "corvane-bench-dir", "corvane-bench-link"}));
    // A missing directory gives an empty list and no error, which lets the search go on to the
    // release endpoint.
    EXPECT_TRUE(versioned_harness_entries(dir.path() / "absent").empty());
}

}  // namespace
}  // namespace corvane::bench
