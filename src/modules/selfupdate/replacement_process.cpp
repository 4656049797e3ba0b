#include "modules/selfupdate/replacement_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "child_run.h"
#include "rt/blocking.h"
#include "rt/clock.h"
#include "rt/notify.h"
#include "rt/select.h"
#include "rt/task.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace corvane::selfupdate {

namespace asio = boost::asio;

namespace {

std::string status_text(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return fmt::format("exit status: {}", info.si_status);
    const char* abbrev = ::sigabbrev_np(info.si_status);
    return abbrev ? fmt::format("signal: {} (SIG{})", info.si_status, abbrev)
                  : fmt::format("signal: {}", info.si_status);
}

// What the watcher learns, shared with every waiter. The child is signalled
// only under the mutex while it is not yet reaped, so its pid can never name
// a process that took the number over.
struct ChildState {
    std::mutex mutex;
    bool reaped = false;
    std::optional<std::expected<std::string, std::string>> outcome;
    rt::Notify changed;

    bool settled() {
        std::lock_guard lock(mutex);
        return outcome.has_value();
    }
    void settle(std::expected<std::string, std::string> result, bool was_reaped) {
        {
            std::lock_guard lock(mutex);
            outcome = std::move(result);
            reaped = was_reaped;
        }
        changed.notify_waiters();
    }
    // False once the child is reaped (nothing left to signal).
    bool signal(pid_t pid, int signo) {
        std::lock_guard lock(mutex);
        if (reaped) return false;
        ::kill(pid, signo);
        return true;
    }
    // The reaping when the watcher could not do it: collects an exited child
    // without blocking. True once there is nothing left to reap.
    bool try_reap(pid_t pid) {
        {
            std::lock_guard lock(mutex);
            if (reaped) return true;
            siginfo_t info{};
            int rc;
            do {
                rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
            } while (rc != 0 && errno == EINTR);
            if (rc == 0 && info.si_pid == 0) return false;
            // ECHILD: reaped by someone else, so the number may already be
            // another process's and must not be signalled again.
            reaped = true;
            if (rc == 0)
                outcome = status_text(info);
            else if (!outcome)
                outcome = std::unexpected(fmt::format("reaping the child: {}", std::strerror(errno)));
        }
        changed.notify_waiters();
        return true;
    }
    bool watch_failed() {
        std::lock_guard lock(mutex);
        return outcome.has_value() && !reaped;
    }
};

constexpr rt::Clock::duration kReapPoll = std::chrono::milliseconds(50);

// Waits, without reaping, until the child has exited. Blocking: for the pool.
void await_exit_blocking(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
}

// The single reaper of the child: waits for the pidfd to turn readable (the
// child has exited), then collects the status without blocking.
asio::awaitable<void> watch_child(std::shared_ptr<ChildState> state, asio::posix::stream_descriptor pidfd) {
    boost::system::error_code ec;
    auto readable =
        pidfd.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(readable);
    if (ec) {
        state->settle(std::unexpected(fmt::format("waiting for the child's exit: {}", ec.message())), false);
        co_return;
    }
    siginfo_t info{};
    int rc;
    {
        // Under the mutex: nobody signals the pid between its reaping and
        // `reaped` being set.
        std::unique_lock lock(state->mutex);
        do {
            rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.native_handle()), &info,
                          WEXITED | WNOHANG);
        } while (rc != 0 && errno == EINTR);
        if (rc == 0 && info.si_pid != 0) state->reaped = true;
    }
    if (rc != 0) {
        state->settle(std::unexpected(fmt::format("reaping the child: {}", std::strerror(errno))), false);
    } else if (info.si_pid == 0) {
        // A readable pidfd means the child has ended; an empty answer here
        // means someone else reaped it.
        state->settle(std::unexpected(std::string("the child was reaped elsewhere")), false);
    } else {
        state->settle(status_text(info), true);
    }
}

class PidfdReplacement final : public ReplacementProcess {
public:
    PidfdReplacement(pid_t pid, std::shared_ptr<ChildState> state)
        : ReplacementProcess(pid), state_(std::move(state)) {}

    bool has_exited() const override {
        std::lock_guard lock(state_->mutex);
        return state_->reaped;
    }

    asio::awaitable<std::expected<std::string, std::string>> exited() override {
        auto state = state_;
        auto settled = state->changed.wait_until([state] { return state->settled(); });
        co_await std::move(settled);
        std::lock_guard lock(state->mutex);
        co_return *state->outcome;
    }

    asio::awaitable<void> terminate(rt::Clock& clock, rt::Clock::duration grace) override {
        auto state = state_;
        const pid_t child = pid();
        if (!state->signal(child, SIGTERM)) co_return;
        const auto deadline = rt::deadline_after(clock.now(), grace);
        auto gone = state->changed.wait_until([state] { return state->settled(); });
        auto graced = clock.sleep_until(deadline);
        auto first = rt::race(std::move(gone), std::move(graced));
        const auto won = co_await std::move(first);
        if (won.index() == 0 && !state->watch_failed()) co_return;
        // A watcher that gave up reaps nothing: the grace is then watched here.
        while (state->watch_failed() && !state->try_reap(child) && clock.now() < deadline) {
            auto polling = clock.sleep_until(std::min(deadline, rt::deadline_after(clock.now(), kReapPoll)));
            co_await std::move(polling);
        }
        if (!state->signal(child, SIGKILL)) co_return;
        if (!state->watch_failed()) {
            auto killed = state->changed.wait_until([state] { return state->settled(); });
            co_await std::move(killed);
            if (!state->watch_failed()) co_return;
        }
        // Killed, so the wait is short; it runs on the pool all the same.
        auto exiting = rt::spawn_blocking([child] { await_exit_blocking(child); });
        (void)co_await std::move(exiting);
        state->try_reap(child);
    }

private:
    std::shared_ptr<ChildState> state_;
};

}  // namespace

namespace detail {

std::shared_ptr<ReplacementProcess> replacement_with_failed_watch(pid_t pid, std::string why) {
    auto state = std::make_shared<ChildState>();
    state->settle(std::unexpected(std::move(why)), false);
    return std::make_shared<PidfdReplacement>(pid, std::move(state));
}

}  // namespace detail

std::expected<std::shared_ptr<ReplacementProcess>, IoError> ReplacementProcess::spawn(
    const std::filesystem::path& executable, const std::vector<std::string>& args,
    const std::vector<std::string>& environment, asio::any_io_executor executor) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    // The standard streams are shared; nothing else of ours may reach the
    // child. Our own opens are close-on-exec, but Asio creates and accepts
    // sockets without it (the gateway's listener and its connections among
    // them), and a stray descriptor in the replacement would outlive us: a
    // node-lock descriptor would keep the lock, a listener the port.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    spawn_attributes_with_default_signals(attributes);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::unexpected(IoError::from_errno(rc));

    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        const auto error = IoError::last_os_error("pidfd_open");
        // Unwatchable: the child must not run on unseen. It was just started,
        // so it ends at once and the wait is short.
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(error);
    }
    auto state = std::make_shared<ChildState>();
    asio::posix::stream_descriptor watched(rt::pool_executor(executor), pidfd);
    rt::spawn_detached(executor, watch_child(state, std::move(watched)));
    return std::make_shared<PidfdReplacement>(pid, std::move(state));
}

}  // namespace corvane::selfupdate
