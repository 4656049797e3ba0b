#include "modules/bench/harness.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "child_run.h"
#include "rt/blocking.h"

namespace corvane::bench {

namespace asio = boost::asio;

namespace {

constexpr int kSpawnBusyTries = 20;
constexpr auto kSpawnBusyPause = std::chrono::milliseconds(10);

}  // namespace

boost::asio::awaitable<std::expected<HarnessProcess, std::string>> spawn_harness(std::filesystem::path binary,
                                                                                 std::filesystem::path job_file) {
    // The handle is made on the pool thread as well, so a caller that goes
    // away while the spawn runs still has the harness killed and reaped.
    auto spawn_job = [binary = std::move(binary), job_file = std::move(job_file)]()
        -> std::expected<HarnessProcess, std::string> {
        const GroupChildSpec spec{.program = binary.string(),
                                  .args = {"--job", job_file.string()},
                                  .stdin_from = ChildStdin::Inherit,
                                  .search_path = false};
        // A child that another thread forks while the staged copy is still
        // open for writing holds that descriptor until its own exec, and our
        // exec then fails with ETXTBSY. That window is short: a few tries.
        auto started = spawn_in_own_group(spec);
        for (int tries = 1; !started && started.error().code() == ETXTBSY && tries < kSpawnBusyTries; ++tries) {
            std::this_thread::sleep_for(kSpawnBusyPause);
            started = spawn_in_own_group(spec);
        }
        if (!started) return std::unexpected(fmt::format("cannot spawn bench: {}", started.error().text()));
        const pid_t pid = started->pid;
        return HarnessProcess{.child = engines::ProcessChild(pid),
                              .process_group = pid,
                              .stdout_pipe = std::move(started->stdout_read),
                              .stderr_pipe = std::move(started->stderr_read)};
    };
    auto spawning = rt::spawn_blocking(std::move(spawn_job));
    auto joined = co_await std::move(spawning);
    if (!joined) co_return std::unexpected(fmt::format("cannot spawn bench: {}", joined.error().message));
    co_return std::move(*joined);
}

void kill_harness_group(const HarnessProcess& harness) {
    // Only while the leader is unreaped does its id still name this group.
    if (harness.child.pid() <= 0) return;
    engines::signal_process_group(harness.process_group, SIGKILL);
}

boost::asio::awaitable<std::optional<int>> wait_harness_exit(HarnessProcess& harness,
                                                             boost::asio::any_io_executor executor) {
    const pid_t pid = harness.child.pid();
    if (pid <= 0) co_return std::nullopt;
    auto watch = ChildExitWatch::open(pid);
    if (!watch) {
        // No pidfd to be had: a pool thread waits instead, owning the child
        // so it is still reaped if this wait is given up.
        auto wait_job = [child = std::move(harness.child), group = harness.process_group]() mutable {
            siginfo_t info{};
            while (::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
            }
            engines::signal_process_group(group, SIGKILL);
            return child.wait_blocking();
        };
        auto waiting = rt::spawn_blocking(std::move(wait_job));
        auto joined = co_await std::move(waiting);
        if (!joined || joined->signaled) co_return std::nullopt;
        co_return joined->code;
    }
    auto ended = watch->ended(std::move(executor));
    co_await std::move(ended);
    // What the harness left running in its group goes with it, so nothing
    // can hold its pipes open; the unreaped leader still holds the group id.
    kill_harness_group(harness);
    const auto exit = harness.child.try_exit();
    harness.child.reap();
    if (!exit || exit->signaled) co_return std::nullopt;
    co_return exit->code;
}

}  // namespace corvane::bench
