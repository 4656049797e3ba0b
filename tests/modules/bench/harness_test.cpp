// The harness process: started with exactly "--job" and the job file, at the
// head of a process group of its own, with its signals at their defaults and
// only its standard streams; the group killed whole on request, on drop, and
// of what the harness leaves behind when it exits.
#include "modules/bench/harness.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <boost/json/serialize.hpp>

#include "fixtures/fake_bench.h"
#include "fixtures/runtime.h"
#include "fixtures/temp_dir.h"
#include "fixtures/wait.h"

namespace corvane::bench {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;

// A job file as the worker writes one, playing `profile`.
std::filesystem::path harness_job(const test::TempDir& dir, const test::FakeBenchProfile& profile) {
    const auto job = dir.path() / "bench-job-7-1.json";
    test::write_text(job, bj::serialize(bj::object{{"baseUrl", "http://127.0.0.1:9"}, {"profile", profile.json()}}));
    return job;
}

std::expected<HarnessProcess, std::string> spawn_for_test(const std::filesystem::path& binary,
                                                          const std::filesystem::path& job) {
    return test::run(spawn_harness(binary, job));
}

std::optional<int> wait_for_test(HarnessProcess& harness) {
    auto waiting = [&harness]() -> asio::awaitable<std::optional<int>> {
        const auto executor = co_await asio::this_coro::executor;
        auto ended = wait_harness_exit(harness, executor);
        co_return co_await std::move(ended);
    };
    return test::run(waiting());
}

// The named field of /proc/PID/status, as written there.
std::string proc_status_field(pid_t pid, std::string_view field) {
    const std::string status = test::read_text("/proc/" + std::to_string(pid) + "/status");
    const std::string key = std::string(field) + ":\t";
    const auto at = status.find(key);
    if (at == std::string::npos) return {};
    const auto end = status.find('\n', at);
    return status.substr(at + key.size(), end - at - key.size());
}

std::set<int> open_descriptors(pid_t pid) {
    std::set<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        fds.insert(std::stoi(entry.path().filename().string()));
    return fds;
}

TEST(HarnessProcess, RunsTheBinaryWithTheJobAtTheHeadOfItsOwnGroup) {
    test::TempDir dir;
    const auto record = dir.path() / "record.json";
    test::FakeBenchProfile profile;
    profile.record(record).phase("warmup").to_stderr("loading").exit_status(3);
    const auto job = harness_job(dir, profile);

    auto harness = spawn_for_test(test::fake_bench_program(), job);
    ASSERT_TRUE(harness) << harness.error();
    EXPECT_EQ(harness->process_group, harness->child.pid());
    // The worker's ends never leak into another program it starts.
    EXPECT_TRUE(::fcntl(harness->stdout_pipe.get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(harness->stderr_pipe.get(), F_GETFD) & FD_CLOEXEC);

    EXPECT_EQ(wait_for_test(*harness), 3);
    std::string out(256, '\0');
    out.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::read(harness->stdout_pipe.get(), out.data(), out.size()))));
    EXPECT_EQ(out, "{\"event\":\"phase\",\"phase\":\"warmup\"}\n");
    std::string err(256, '\0');
    err.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::read(harness->stderr_pipe.get(), err.data(), err.size()))));
    EXPECT_EQ(err, "loading\n");

    const auto seen = test::read_fake_bench_record(record);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->argv,
              (std::vector<std::string>{test::fake_bench_program().string(), "--job", job.string()}));
    EXPECT_EQ(seen->pgid, seen->pid);
    EXPECT_EQ(seen->job, test::read_text(job));
}

TEST(HarnessProcess, StartsWithDefaultSignalsAndOnlyItsStandardStreams) {
    test::TempDir dir;
    const auto script = dir.path() / "corvane-bench";
    test::write_text(script, "#!/bin/sh\nexec sleep 600\n");
    std::filesystem::permissions(script, std::filesystem::perms(0755));
    // A descriptor the worker holds without close-on-exec must not reach it.
    const int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    struct sigaction ignore {}, previous{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);

    auto harness = spawn_for_test(script, dir.path() / "job.json");
    ::sigaction(SIGPIPE, &previous, nullptr);
    ::close(stray);
    ASSERT_TRUE(harness) << harness.error();
    const pid_t pid = harness->child.pid();
    // Asleep under its new name: the exec is over, descriptors marked
    // close-on-exec are closed (the kernel renames the process first).
    const auto asleep_as_sleep = [pid] {
        const std::string proc = "/proc/" + std::to_string(pid);
        const std::string stat = test::read_text(proc + "/stat");
        const auto close = stat.rfind(')');
        return test::read_text(proc + "/comm") == "sleep\n" && close != std::string::npos &&
               close + 2 < stat.size() && stat[close + 2] == 'S';
    };
    ASSERT_TRUE(test::wait_until(asleep_as_sleep, "the script to exec sleep"));

    const auto ignored = std::stoull(proc_status_field(pid, "SigIgn"), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE ignored in the harness";
    EXPECT_EQ(std::stoull(proc_status_field(pid, "SigBlk"), nullptr, 16), 0u);
    // Standard input is the worker's own, whatever that is; nothing past it.
    const auto fds = open_descriptors(pid);
    EXPECT_TRUE(fds.contains(1) && fds.contains(2));
    EXPECT_LT(*fds.rbegin(), 3) << "a descriptor of the worker reached the harness";

    kill_harness_group(*harness);
    EXPECT_EQ(wait_for_test(*harness), std::nullopt);
}

TEST(HarnessProcess, AHarnessThatCannotStartSaysWhy) {
    test::TempDir dir;
    const auto not_executable = dir.path() / "corvane-bench";
    test::write_text(not_executable, "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(not_executable, std::filesystem::perms(0600));
    struct Case {
        std::filesystem::path binary;
        std::string error;
    };
    const Case cases[] = {
        {dir.path() / "missing", "cannot spawn bench: No such file or directory (os error 2)"},
        {not_executable, "cannot spawn bench: Permission denied (os error 13)"},
        // A bare name is the file of that name, never one found on PATH.
        {"sh", "cannot spawn bench: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        const auto harness = spawn_for_test(c.binary, dir.path() / "job.json");
        ASSERT_FALSE(harness) << c.binary;
        EXPECT_EQ(harness.error(), c.error) << c.binary;
    }
}

// A copy still open for writing somewhere (a child forked while it was being
// staged holds the descriptor until its own exec) cannot be executed: a
// descriptor let go within a few milliseconds costs a retry, one held on
// keeps the operating system's text.
TEST(HarnessProcess, ABinaryBusyForWritingIsTriedAgainForAShortWhile) {
    for (const bool released : {true, false}) {
        SCOPED_TRACE(released ? "released" : "held");
        test::TempDir dir;
        const auto copy = dir.path() / "corvane-bench";
        std::filesystem::copy_file(test::fake_bench_program(), copy);
        std::filesystem::permissions(copy, std::filesystem::perms(0700));
        test::FakeBenchProfile profile;
        profile.exit_status(0);
        const auto job = harness_job(dir, profile);
        const int writer = ::open(copy.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        std::thread releasing;
        if (released) {
            releasing = std::thread([writer] {
                std::this_thread::sleep_for(30ms);
                ::close(writer);
            });
        }
        auto harness = spawn_for_test(copy, job);
        if (releasing.joinable()) releasing.join();
        if (released) {
            ASSERT_TRUE(harness) << harness.error();
            EXPECT_EQ(wait_for_test(*harness), 0);
        } else {
            ::close(writer);
            ASSERT_FALSE(harness);
            EXPECT_EQ(harness.error(), "cannot spawn bench: Text file busy (os error 26)");
        }
    }
}

// Each way a harness's group ends: killed on request (the run cancelled or
// the engine gone), its handle dropped, or the harness exiting on its own
// while something it started still runs. The grandchild is gone every time.
TEST(HarnessProcess, TheWholeGroupEndsWithTheHarness) {
    enum class End { Kill, Drop, ExitWithChildLeft };
    for (const End end : {End::Kill, End::Drop, End::ExitWithChildLeft}) {
        SCOPED_TRACE(static_cast<int>(end));
        test::TempDir dir;
        const auto pid_file = dir.path() / "grandchild.pid";
        test::FakeBenchProfile profile;
        profile.grandchild(pid_file, 600s);
        if (end != End::ExitWithChildLeft) profile.hang();
        auto harness = spawn_for_test(test::fake_bench_program(), harness_job(dir, profile));
        ASSERT_TRUE(harness) << harness.error();
        std::optional<pid_t> grandchild;
        ASSERT_TRUE(test::wait_until([&] { return (grandchild = test::read_pid_file(pid_file)).has_value(); },
                                     "the grandchild's pid"));
        ASSERT_FALSE(test::process_gone(*grandchild));

        switch (end) {
            case End::Kill:
                kill_harness_group(*harness);
                EXPECT_EQ(wait_for_test(*harness), std::nullopt);
                // Reaped: a second kill names no group any more.
                kill_harness_group(*harness);
                break;
            case End::Drop:
                (void)HarnessProcess(std::move(*harness));
                break;
            case End::ExitWithChildLeft:
                EXPECT_EQ(wait_for_test(*harness), 0);
                break;
        }
        EXPECT_TRUE(test::wait_until([&] { return test::process_gone(*grandchild); }, "the grandchild to end"));
    }
}

}  // namespace
}  // namespace corvane::bench
