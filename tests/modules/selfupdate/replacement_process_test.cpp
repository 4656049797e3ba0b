/*
 * Runs real /bin/sh children through ReplacementProcess and checks how they are spawned, how their
 * end is reported as text, and how terminate goes from SIGTERM to SIGKILL. Children that are to be
 * terminated first create a ready file, and the tests wait for it before acting. The grace period
 * runs on a ManualClock, so it passes only when a test calls advance. The last test wraps a pid
 * from a bare posix_spawn, where terminate itself has to notice the exit and reap the child.
 */
#include "modules/selfupdate/replacement_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/runtime.h"
#include "fixtures/temp_dir.h"
#include "fixtures/wait.h"
#include "rt/clock.h"
#include "rt/task.h"

extern char** environ;

namespace corvane::selfupdate {
namespace {

using namespace std::chrono_literals;
using Outcome = std::expected<std::string, std::string>;

// Throws when the spawn fails, so callers can use the returned pointer unchecked. With the default
// env the child gets an empty environment, not the test's own.
std::shared_ptr<ReplacementProcess> start_shell(const std::string& script, std::vector<std::string> env = {}) {
    auto child = ReplacementProcess::spawn("/bin/sh", {"/bin/sh", "-c", script}, env, test::test_runtime().executor());
    if (!child) throw std::runtime_error("spawn failed: " + child.error().text());
    return *child;
}

TEST(ReplacementProcess, ReportsHowTheChildEnded) {
    // A descriptor left inheritable by mistake must still not reach the child.
    const int leaked = ::open("/dev/null", O_RDONLY);
    // Descriptors 0 to 2 are the standard streams, which the child may have anyway, so only a
    // higher number can show a leak.
    ASSERT_GE(leaked, 3);
    // Each script turns what it sees into an exit code: the HOME case gives 4 when the variable is
    // empty or unset, and 5 if the parent's value came through.
    struct Case {
        std::string script;
        std::vector<std::string> env;
        std::string expected;
    } const cases[] = {
        {"exit 3", {}, "exit status: 3"},
        {"kill -9 $$", {}, "signal: 9 (SIGKILL)"},
        // The environment is exactly the one given.
        {"exit $CODE", {"CODE=7"}, "exit status: 7"},
        {"[ -z \"$HOME\" ] && exit 4; exit 5", {"CODE=1"}, "exit status: 4"},
        {"[ -e /proc/self/fd/" + std::to_string(leaked) + " ] && exit 1; exit 0", {}, "exit status: 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto child = start_shell(c.script, c.env);
        EXPECT_GT(child->pid(), 0);
        // Every caller learns the outcome, also one that asks after the reaping.
        auto first = rt::spawn(test::test_runtime().executor(), child->exited());
        auto second = rt::spawn(test::test_runtime().executor(), child->exited());
        auto a = test::run(first.join());
        auto b = test::run(second.join());
        ASSERT_TRUE(a && b);
        EXPECT_EQ(*a, Outcome(c.expected));
        EXPECT_EQ(*b, *a);
        EXPECT_TRUE(child->has_exited());
        EXPECT_EQ(test::run(child->exited()), *a);
        // Reaped once: nothing is left to wait for.
        EXPECT_EQ(::waitpid(child->pid(), nullptr, WNOHANG), -1);
    }
    ::close(leaked);
}

TEST(ReplacementProcess, SpawnOfAMissingExecutableFails) {
    auto child = ReplacementProcess::spawn("/nonexistent/corvane-worker", {"/nonexistent/corvane-worker"}, {},
                                           test::test_runtime().executor());
    ASSERT_FALSE(child);
    // The error comes from spawn itself, not as the exit status of a child that started and then
    // failed.
    EXPECT_EQ(child.error().code(), ENOENT);
}

TEST(ReplacementProcess, TerminateEndsAChildThatHonoursSigtermWithinTheGrace) {
    rt::ManualClock clock;
    test::TempDir dir;
    const auto ready = dir.path() / "ready";
    // The exec keeps the pid, so SIGTERM hits the sleep directly instead of a shell waiting on it.
    auto child = start_shell("touch " + ready.string() + "; exec sleep 1000");
    ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(ready); }, "child started"));
    // The clock is never advanced here, so terminate can return only because it saw the exit, not
    // because the grace ran out.
    test::run(child->terminate(clock, 5s));
    EXPECT_TRUE(child->has_exited());
    EXPECT_EQ(test::run(child->exited()), Outcome("signal: 15 (SIGTERM)"));
    // Once gone, terminating again returns at once.
    test::run(child->terminate(clock, 5s));
}

TEST(ReplacementProcess, TerminateKillsAChildIgnoringSigtermAfterTheGrace) {
    rt::ManualClock clock;
    test::TempDir dir;
    const auto ready = dir.path() / "ready";
    // An ignored signal stays ignored across exec.
    auto child = start_shell("trap '' TERM; touch " + ready.string() + "; exec sleep 1000");
    // The file is created after the trap is set, so SIGTERM cannot arrive while it would still
    // kill the shell.
    ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(ready); }, "child started"));
    auto ending = rt::spawn(test::test_runtime().executor(), child->terminate(clock, 5s));
    // Advancing before terminate sleeps on the clock could leave it waiting for a later deadline
    // that nobody reaches.
    ASSERT_TRUE(test::wait_until([&] { return clock.sleepers() == 1; }, "grace period begun"));
    EXPECT_FALSE(child->has_exited());
    EXPECT_FALSE(ending.is_finished());
    clock.advance(5s);
    EXPECT_TRUE(test::run(ending.join()).has_value());
    EXPECT_TRUE(child->has_exited());
    EXPECT_EQ(test::run(child->exited()), Outcome("signal: 9 (SIGKILL)"));
}

// A child no watcher reaps, as after a failed pidfd watch.
pid_t spawn_unwatched(const std::string& script) {
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    pid_t pid = -1;
    // posix_spawn returns the error number directly, with 0 for success. Unlike start_shell, this
    // passes on the test's environment.
    if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        throw std::runtime_error("posix_spawn failed");
    return pid;
}

// Read with plain calls: the process may be reaped, and its file gone,
// while it is read.
bool is_zombie(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0) return false;
    const std::string stat(buffer, static_cast<std::size_t>(n));
    // The command name stands in parentheses and may contain ')' or spaces, so the last ')' is the
    // one that ends it. In "123 (sleep) Z 1" it is at index 10, and the state letter at 12.
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST(ReplacementProcess, TerminateAfterAFailedWatchStillWaitsTheGraceKillsAndReaps) {
    struct Case {
        const char* name;
        const char* trap;
        std::string expected;
    } const cases[] = {
        {"honours SIGTERM", "", "signal: 15 (SIGTERM)"},
        {"ignores SIGTERM", "trap '' TERM; ", "signal: 9 (SIGKILL)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rt::ManualClock clock;
        test::TempDir dir;
        const auto ready = dir.path() / "ready";
        const pid_t pid = spawn_unwatched(std::string(c.trap) + "touch " + ready.string() + "; exec sleep 1000");
        // A failed ASSERT leaves the test early, and this still kills and reaps the child. After a
        // normal run the pid is already reaped, so kill fails and waitpid is skipped.
        struct NoneLeft {
            pid_t pid;
            ~NoneLeft() {
                if (::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
            }
        } none_left{pid};
        ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(ready); }, "child started"));
        auto child = detail::replacement_with_failed_watch(pid, "waiting for the child's exit: Bad file descriptor");
        auto ending = rt::spawn(test::test_runtime().executor(), child->terminate(clock, 5s));
        if (c.expected.starts_with("signal: 15")) {
            // The exit is seen by a poll within the grace.
            ASSERT_TRUE(test::wait_until(
                [&] { return ending.is_finished() || (is_zombie(pid) && clock.sleepers() == 1); }, "child ended"));
            // terminate may have polled just before the child died and now sleeps on a clock that
            // stands still. A 50ms step wakes it for another poll, far inside the 5s grace, so
            // SIGKILL is not due yet.
            if (!ending.is_finished()) clock.advance(50ms);
        } else {
            ASSERT_TRUE(test::wait_until([&] { return clock.sleepers() == 1; }, "grace begun"));
            EXPECT_FALSE(child->has_exited());
            EXPECT_FALSE(ending.is_finished());
            clock.advance(5s);
        }
        EXPECT_TRUE(test::run(ending.join()).has_value());
        EXPECT_TRUE(child->has_exited());
        EXPECT_EQ(test::run(child->exited()), Outcome(c.expected));
        // A result of 0 would mean the child still runs, and its pid that it was left as a zombie.
        EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "reaped once, by terminate";
    }
}

}  // namespace
}  // namespace corvane::selfupdate
