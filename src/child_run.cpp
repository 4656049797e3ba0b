#include "child_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fs/fd.h"
#include "rt/blocking.h"
#include "rt/task.h"

extern char** environ;

namespace corvane {

namespace asio = boost::asio;

namespace {

int pidfd_open_raw(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void reap_blocking(pid_t pid, int* status) {
    while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
}

// Owns the child until it is reaped: a coroutine that ends early (cancelled,
// or a failure after the start) kills the child and reaps it on the blocking
// pool, so no zombie and no running program outlives the caller.
class ChildGuard {
public:
    explicit ChildGuard(pid_t pid) : pid_(pid) {}
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;
    ~ChildGuard() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        const pid_t pid = pid_;
        try {
            rt::spawn_blocking_detached([pid] {
                int status = 0;
                reap_blocking(pid, &status);
            });
        } catch (...) {
            // No pool thread could start: a killed child is reaped at once.
            int status = 0;
            reap_blocking(pid, &status);
        }
    }
    // After the exit was seen: collects the status without waiting.
    int reap_exited() {
        int status = 0;
        reap_blocking(pid_, &status);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_;
};

asio::awaitable<std::string> read_to_end(asio::posix::stream_descriptor pipe) {
    std::string out;
    std::array<char, 16384> buffer{};
    while (true) {
        boost::system::error_code ec;
        auto read = pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        const std::size_t n = co_await std::move(read);
        out.append(buffer.data(), n);
        if (ec) break;
    }
    co_return out;
}

struct Pipe {
    fs::UniqueFd read;
    fs::UniqueFd write;
};

std::expected<Pipe, IoError> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::last_os_error("pipe2"));
    return Pipe{fs::UniqueFd(fds[0]), fs::UniqueFd(fds[1])};
}

}  // namespace

asio::awaitable<std::expected<ChildRunResult, IoError>> run_child_to_end(std::string program,
                                                                         std::vector<std::string> args) {
    auto out = make_pipe();
    if (!out) co_return std::unexpected(out.error());
    auto err = make_pipe();
    if (!err) co_return std::unexpected(err.error());

    std::vector<char*> argv;
    argv.push_back(program.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out->write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err->write.get(), 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) co_return std::unexpected(IoError::from_errno(rc));
    ChildGuard child(pid);
    out->write.reset();
    err->write.reset();

    const int pidfd = pidfd_open_raw(pid);
    if (pidfd < 0) co_return std::unexpected(IoError::last_os_error("pidfd_open"));
    const auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor exit_watch(executor, pidfd);

    auto stdout_reader = read_to_end(asio::posix::stream_descriptor(executor, out->read.release()));
    auto stdout_task = rt::spawn(executor, std::move(stdout_reader));
    auto stderr_reader = read_to_end(asio::posix::stream_descriptor(executor, err->read.release()));
    auto stderr_task = rt::spawn(executor, std::move(stderr_reader));

    auto exited = exit_watch.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    co_await std::move(exited);
    const int status = child.reap_exited();

    auto stdout_join = stdout_task.join();
    auto stdout_bytes = co_await std::move(stdout_join);
    auto stderr_join = stderr_task.join();
    auto stderr_bytes = co_await std::move(stderr_join);

    ChildRunResult result;
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (stdout_bytes) result.stdout_bytes = std::move(*stdout_bytes);
    if (stderr_bytes) result.stderr_bytes = std::move(*stderr_bytes);
    co_return result;
}

}  // namespace corvane
