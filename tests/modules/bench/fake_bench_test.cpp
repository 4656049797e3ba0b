// The stand-in benchmark harness does what its profile says: the benchmark
// tests read its lines, exit statuses and process group as the real
// harness's.
#include "fixtures/fake_bench.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "base/digest.h"
#include "build_info.h"
#include "fixtures/subprocess.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_signing.h"
#include "fixtures/wait.h"
#include "release/minisign.h"
#include "release/signing_key.h"

namespace corvane::test {
namespace {

namespace bj = boost::json;

// A job file as the worker writes one, holding `profile`.
std::filesystem::path write_job(const TempDir& dir, const bj::value& profile) {
    // The file name is fixed, so a later call in the same directory replaces the earlier job. The
    // profile goes in as any JSON value, which lets the tests pass an object, a string or null.
    const auto job = dir.path() / "bench-job-7-1.json";
    write_text(job, bj::serialize(bj::object{{"baseUrl", "http://127.0.0.1:9"}, {"model", "m"}, {"profile", profile}}));
    return job;
}

TEST(FakeBench, PlaysItsStepsInOrderAndExitsWithTheStatus) {
    TempDir dir;
    const auto record = dir.path() / "record.json";
    // This is 3 * 1048576 + 5 = 3145733 characters, far more than a pipe holds by default, so the
    // harness can finish only while its output is being read.
    constexpr std::uint64_t kLong = (3u << 20) + 5;
    FakeBenchProfile profile;
    // The steps alternate between stdout, stderr and silence. The two streams are captured apart,
    // so the checks below pin the order within each stream but not between them.
    profile.record(record)
        .phase("warmup")
        .point("sweep", 8)
        .point(bj::object{{"phase", "sweep"}, {"concurrency", -1.5}})
        .line("vLLM bench banner")
        .to_stderr("loading tokenizer")
        .silence(std::chrono::milliseconds(5))
        .result(bj::object{{"status", "ok"}, {"columns", bj::object{{"ttft_ms", 41.5}}}})
        .long_line(kLong)
        .line("")
        .non_utf8_line()
        .raw("tail\r\n")
        .to_stderr("done")
        .exit_status(3);
    const auto job = write_job(dir, profile.json());

    const auto run = run_process({fake_bench_program().string(), "--job", job.string()});

    EXPECT_EQ(run.exit_code, 3) << run.err;
    // Boost.JSON writes doubles with an exponent, so -1.5 appears as -1.5E0 and 41.5 as 4.15E1,
    // while the integer 8 stays 8. The byte \xff is not valid UTF-8 and has to arrive unchanged,
    // as does the carriage return of the raw text.
    const std::string expected = "{\"event\":\"phase\",\"phase\":\"warmup\"}\n"
                                 "{\"event\":\"point\",\"phase\":\"sweep\",\"concurrency\":8}\n"
                                 "{\"event\":\"point\",\"phase\":\"sweep\",\"concurrency\":-1.5E0}\n"
                                 "vLLM bench banner\n"
                                 "{\"event\":\"result\",\"status\":\"ok\",\"columns\":{\"ttft_ms\":4.15E1}}\n" +
                                 std::string(kLong, 'x') +
                                 "\n"
                                 "{\"event\":\"phase\",\"phase\":\"bad \xff\"}\n"
                                 "tail\r\n";
    EXPECT_EQ(run.out.size(), expected.size());
    // A plain truth check with a 400-character excerpt keeps a failure from printing both texts of
    // 3 MiB.
    EXPECT_TRUE(run.out == expected) << run.out.substr(0, 400);
    EXPECT_EQ(run.err, "loading tokenizer\ndone\n");

    const auto seen = read_fake_bench_record(record);
    // The record is dereferenced below, so a missing one has to end the test here.
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->argv, (std::vector<std::string>{fake_bench_program().string(), "--job", job.string()}));
    EXPECT_EQ(seen->job, read_text(job));
    EXPECT_GT(seen->pid, 0);
    // The path is resolved first, so a symlink on the way to the program does not make the
    // comparison fail.
    EXPECT_EQ(seen->exe, std::filesystem::canonical(fake_bench_program()).string());
    EXPECT_EQ(seen->exe_mode, 0755u);
    EXPECT_EQ(seen->exe_sha256, sha256_hex(read_text(fake_bench_program())));
}

TEST(FakeBench, TakesItsProfileAsAnObjectAsJsonTextOrByName) {
    TempDir dir;
    FakeBenchProfile profile;
    // Status 5 is neither success nor one of the harness's own error codes, so seeing it proves
    // that the profile was really played.
    profile.phase("p").exit_status(5);
    profile.save(dir.path() / "profiles", "steady");
    const std::string folder = (dir.path() / "profiles").string();
    struct Row {
        const char* what;
        bj::value profile;
        std::optional<std::string> folder;
        int status;
    };
    // A string profile can be JSON text or a name looked up in the folder. A name must be a bare
    // one: "../profiles/steady" leads to the saved file and is refused all the same.
    const Row rows[] = {
        {"object", profile.json(), std::nullopt, 5},
        {"JSON text", bj::string(profile.text()), std::nullopt, 5},
        {"name in the folder", bj::string("steady"), folder, 5},
        {"name without a folder", bj::string("steady"), std::nullopt, 65},
        {"name not in the folder", bj::string("burst"), folder, 65},
        {"name that is a path", bj::string("../profiles/steady"), folder, 65},
        {"broken JSON text", bj::string("{\"steps\":"), std::nullopt, 65},
        {"unknown step", bj::object{{"steps", bj::array{bj::object{{"dance", 1}}}}}, std::nullopt, 65},
        {"no profile", nullptr, std::nullopt, 65},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto job = write_job(dir, row.profile);
        const auto run = run_process({fake_bench_program().string(), "--job", job.string()},
                                     {.env = {{kFakeBenchProfilesEnv, row.folder}}});
        EXPECT_EQ(run.exit_code, row.status) << run.err;
        // A refused profile leaves stdout empty and explains itself on stderr, so a reader of the
        // event lines sees nothing half played.
        if (row.status == 5) {
            EXPECT_EQ(run.out, "{\"event\":\"phase\",\"phase\":\"p\"}\n");
        } else {
            EXPECT_EQ(run.out, "");
            EXPECT_TRUE(run.err.starts_with("fake bench: ")) << run.err;
        }
    }
    // The worker passes exactly "--job" and the path.
    const auto job = write_job(dir, profile.json());
    // Status 64 stands for wrong arguments, unlike the 65 for a bad profile. The job file is good
    // here, so only the missing option, or below the extra argument, can be the cause.
    EXPECT_EQ(run_process({fake_bench_program().string(), job.string()}).exit_code, 64);
    EXPECT_EQ(run_process({fake_bench_program().string(), "--job", job.string(), "x"}).exit_code, 64);
}

// Killing the harness's process group takes its sleeping grandchild too,
// while a kill of the harness alone leaves it behind.
TEST(FakeBench, GrandchildSleepsInTheHarnessProcessGroup) {
    TempDir dir;
    for (const bool whole_group : {true, false}) {
        SCOPED_TRACE(whole_group ? "group killed" : "harness killed");
        const auto record = dir.path() / "record.json";
        const auto pid_file = dir.path() / "grandchild.pid";
        // Both rounds use the same paths. A pid file left from the first round would end the wait
        // below at once, with the pid of a process already killed.
        std::filesystem::remove(record);
        std::filesystem::remove(pid_file);
        FakeBenchProfile profile;
        // The hang keeps the harness alive until it is killed. Two minutes is long enough for the
        // grandchild to outlast the checks, yet it ends by itself if a failed assertion leaves it
        // behind.
        profile.record(record).grandchild(pid_file, std::chrono::minutes(2)).phase("measuring").hang();
        const auto job = write_job(dir, profile.json());
        // setsid(1) execs in place: the child is the harness, leading a group
        // of its own as the worker starts it.
        Child harness({"/usr/bin/setsid", fake_bench_program().string(), "--job", job.string()});
        std::optional<pid_t> grandchild;
        ASSERT_TRUE(wait_until([&] { return (grandchild = read_pid_file(pid_file)).has_value(); }, "the pid file"));
        // Read as soon as the pid file is there, so the harness has to write its record before it
        // starts the grandchild.
        const auto seen = read_fake_bench_record(record);
        ASSERT_TRUE(seen);
        // Equal pids need setsid(1) not to fork, which it does when its caller already leads a
        // process group. Child must therefore not start it as a group leader.
        EXPECT_EQ(seen->pid, harness.pid());
        // The negated group id is what kill takes below to reach the whole group, so it has to be
        // the harness's own group and not the one the test runs in.
        EXPECT_EQ(seen->pgid, harness.pid());
        EXPECT_EQ(::getpgid(*grandchild), seen->pgid);
        EXPECT_FALSE(process_gone(*grandchild));

        ::kill(whole_group ? -seen->pgid : harness.pid(), SIGKILL);
        // The limit is well below the grandchild's two minutes, so the wait cannot succeed merely
        // because the grandchild has run out.
        const auto ended = harness.wait(std::chrono::seconds(30));
        EXPECT_EQ(ended.term_signal, SIGKILL);
        // The harness had printed its line before the kill; the grandchild's
        // output went to /dev/null, so the pipe closed with the harness.
        EXPECT_EQ(ended.out, "{\"event\":\"phase\",\"phase\":\"measuring\"}\n");
        if (whole_group) {
            // The grandchild is not a child of the test and cannot be waited for directly, so its
            // end is polled.
            EXPECT_TRUE(wait_until([&] { return process_gone(*grandchild); }, "the grandchild's end"));
        } else {
            // Checked once the harness has ended, then killed by its own pid so that it does not
            // outlive the test.
            EXPECT_FALSE(process_gone(*grandchild));
            ::kill(*grandchild, SIGKILL);
            EXPECT_TRUE(wait_until([&] { return process_gone(*grandchild); }, "the grandchild's end"));
        }
    }
}

TEST(FakeBench, SignedCopyVerifiesAsThisBuildsHarness) {
    if (!have_test_signing_key()) GTEST_SKIP() << "no test signing key in this build tree";
    TempDir dir;
    const auto key = release::update_signing_public_key();
    ASSERT_TRUE(key);
    const auto bench = signed_fake_bench(dir.path() / "lib");
    EXPECT_EQ(bench.program, dir.path() / "lib" / "corvane-bench");
    // The returned bytes and signature text match the files, so verifying them in memory below
    // also speaks for what is on disk.
    EXPECT_EQ(read_text(bench.program), bench.bytes);
    EXPECT_EQ(read_text(bench.signature), bench.signature_text);
    EXPECT_EQ(std::filesystem::status(bench.program).permissions(), std::filesystem::perms(0755));
    const auto verified =
        release::release_signature_verify(*key, bench.bytes, bench.signature_text, "corvane-bench", build_id());
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->build_id, build_id());

    // Another release name, for the refusals.
    const auto other = signed_fake_bench(dir.path() / "lib",
                                         {.name = "corvane-bench-2", .comment = "corvane-worker@" + build_id()});
    // Bytes and signature belong together here and the build id is the same. What differs is the
    // name they were signed under, so the check for "corvane-bench" has to refuse them.
    EXPECT_FALSE(
        release::release_signature_verify(*key, other.bytes, other.signature_text, "corvane-bench", build_id()));
}

}  // namespace
}  // namespace corvane::test
