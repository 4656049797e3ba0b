/*
 * Starts an engine with fork and execve, captures its output and reports how it ended. The
 * blocking half runs on a pool thread and learns through a status pipe whether the exec worked.
 * Two detached readers then feed stdout and stderr into one shared ring buffer. ProcessChild can
 * look at an exit without collecting it, so that the process group can still be signalled under a
 * pid that is not yet free for reuse.
 */
#include "modules/engines/process_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "fs/fd.h"
#include "process_identity.h"
#include "rt/blocking.h"
#include "rt/task.h"

#ifndef CLOSE_RANGE_CLOEXEC
// Fallback for system headers that don't define the flag.
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace corvane::engines {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kReadChunk = 4096;

// Expects the status of a child that has ended: whatever was not killed by a signal is read as a
// normal exit.
ProcessExit exit_from_status(int status) {
    if (WIFSIGNALED(status))
        return ProcessExit{.signaled = true, .signal = WTERMSIG(status), .core_dumped = WCOREDUMP(status) != 0};
    return ProcessExit{.code = WEXITSTATUS(status)};
}

// The program as execve needs it: names with "/" as given, others searched in
// PATH. ENOENT (or the last access failure) when nothing fits.
// Blocking: file-system lookups.
std::expected<std::string, int> resolve_program_blocking(const ProcessSpawnSpec& spec) {
    // The path is not checked here; a wrong one surfaces as the execve error.
    if (spec.program.find('/') != std::string::npos) return spec.program;
    std::string path;
    bool found_path = false;
    // The engine's own PATH takes precedence over the worker's. The loop doesn't stop at a match,
    // so the last of several PATH entries wins.
    for (const auto& [name, value] : spec.env)
        if (name == "PATH") {
            path = value;
            found_path = true;
        }
    if (!found_path) {
        const char* own = ::getenv("PATH");
        path = own ? own : "/usr/local/bin:/usr/bin:/bin";
    }
    int error = ENOENT;
    std::string_view rest = path;
    while (true) {
        const auto colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        // An empty element means the current directory: "/a::/b" tries "/a", "." and "/b".
        if (dir.empty()) dir = ".";
        std::string candidate = fmt::format("{}/{}", dir, spec.program);
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            // A file without execute permission doesn't end the search. The error is kept, so the
            // caller hears "permission denied" instead of "not found" if no later directory has
            // the program.
            error = EACCES;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::unexpected(error);
}

struct Forked {
    pid_t pid = -1;
    fs::UniqueFd out;
    fs::UniqueFd err;
    std::optional<std::uint64_t> start_ticks;
};

// Close-on-exec is set as the pipe is created, so a child forked by another thread can't carry an
// end through its own exec and hold the pipe open.
bool make_pipe(fs::UniqueFd& read_end, fs::UniqueFd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return true;
}

// Only async-signal-safe calls run between fork and execve: every string the
// child needs is built before the fork.
[[noreturn]] void exec_child(const char* path, char* const* argv, char* const* envp, int out, int err, int status) {
    ::setpgid(0, 0);
    // The signal mask survives execve, so signals blocked in the forking thread would stay blocked
    // in the engine.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction deflt {};
    deflt.sa_handler = SIG_DFL;
    // Ignored signals also stay ignored across execve, so each is set back to its default. The
    // calls fail for SIGKILL and SIGSTOP, which can't be changed, and that result is not needed.
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &deflt, nullptr);
    // The duplicates don't inherit close-on-exec, so stdout and stderr stay open in the engine
    // while the original pipe ends close.
    if (::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) {
        const int e = errno;
        (void)!::write(status, &e, sizeof e);
        ::_exit(127);
    }
    // Every descriptor but the standard three goes at execve; the status pipe
    // stays open until then so a failed exec can still be reported.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::execve(path, argv, envp);
    // Reached only when execve failed. errno is saved at once because the write could change it.
    const int e = errno;
    (void)!::write(status, &e, sizeof e);
    ::_exit(127);
}

// Blocking: fork, exec and the wait for the exec's outcome.
std::expected<Forked, int> fork_engine_blocking(const ProcessSpawnSpec& spec, const std::filesystem::path& proc_root) {
    auto path = resolve_program_blocking(spec);
    if (!path) return std::unexpected(path.error());
    std::vector<std::string> words;
    // argv[0] is the name as given, not the path found for it.
    words.push_back(spec.program);
    words.insert(words.end(), spec.args.begin(), spec.args.end());
    std::vector<std::string> env_texts;
    for (const auto& [name, value] : spec.env) env_texts.push_back(name + "=" + value);
    std::vector<char*> argv;
    // The pointers refer into words and env_texts, so both must be complete first; a later
    // push_back could move the strings.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_texts) envp.push_back(e.data());
    envp.push_back(nullptr);

    Forked forked;
    fs::UniqueFd out_w, err_w, status_r, status_w;
    if (!make_pipe(forked.out, out_w) || !make_pipe(forked.err, err_w) || !make_pipe(status_r, status_w))
        return std::unexpected(errno);
    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(errno);
    if (pid == 0) exec_child(path->c_str(), argv.data(), envp.data(), out_w.get(), err_w.get(), status_w.get());
    // Also here, so the group exists before anyone signals it.
    ::setpgid(pid, pid);
    // The parent has to drop its write ends. With status_w open the read below would never see end
    // of file, and with the other two open the log readers would never finish.
    out_w.reset();
    err_w.reset();
    status_w.reset();
    int child_errno = 0;
    ssize_t n;
    do {
        // A successful exec closes the child's end and the read returns 0; a failed one delivers
        // the child's errno. A child that dies before the exec without writing also reads as 0,
        // and try_exit() finds it later.
        n = ::read(status_r.get(), &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        int status = 0;
        // The failed child is collected here, since no ProcessChild will exist to do it.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(child_errno);
    }
    forked.pid = pid;
    // The child has not been collected yet, so its pid can't have passed to another process.
    forked.start_ticks = process_start_ticks(pid, proc_root);
    return forked;
}

// The coroutine owns the pipe and a share of the log, so both last until the stream ends. That
// happens only when every process holding the write end has closed it.
asio::awaitable<void> read_log(asio::posix::stream_descriptor pipe, std::shared_ptr<EngineLogBuffer> log) {
    std::array<char, kReadChunk> chunk;
    for (;;) {
        // Errors come back as a value instead of an exception, so end of file still leads to
        // reader_ended(), which the launch's drain counts.
        auto reading = pipe.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        auto [ec, n] = co_await std::move(reading);
        if (n > 0) log->append(std::string_view(chunk.data(), n));
        if (ec) break;
    }
    log->reader_ended();
}

}  // namespace

void EngineLogBuffer::append(std::string_view bytes) {
    auto guard = bytes_.lock();
    if (!guard) return;
    Ring& ring = **guard;
    // A chunk at least as large as the buffer replaces everything, and only its last kCapacity
    // bytes are kept.
    if (bytes.size() >= kCapacity) {
        ring.data.assign(bytes.substr(bytes.size() - kCapacity));
        ring.head = 0;
        return;
    }
    // Filling up: plain appends. Full: the oldest bytes are overwritten in
    // place, so a full buffer costs one copy of the chunk, never a shift.
    const std::size_t room = kCapacity - ring.data.size();
    const std::size_t filled = std::min(room, bytes.size());
    ring.data.append(bytes.substr(0, filled));
    bytes.remove_prefix(filled);
    // The chunk is shorter than the buffer, so this runs at most twice: up to the end of the
    // storage, then from its start. With a capacity of 8, "abcdefgh" and head 0, adding "XY" gives
    // "XYcdefgh" and head 2.
    while (!bytes.empty()) {
        const std::size_t n = std::min(kCapacity - ring.head, bytes.size());
        ring.data.replace(ring.head, n, bytes.substr(0, n));
        ring.head = (ring.head + n) % kCapacity;
        bytes.remove_prefix(n);
    }
}

std::string EngineLogBuffer::bytes() {
    auto guard = bytes_.lock();
    if (!guard) return {};
    const Ring& ring = **guard;
    std::string out;
    out.reserve(ring.data.size());
    // head marks the oldest byte once the buffer is full, so "XYcdefgh" with head 2 reads back as
    // "cdefghXY". Before that head is 0 and the second append adds nothing.
    out.append(ring.data, ring.head);
    out.append(ring.data, 0, ring.head);
    return out;
}

// Overwriting can cut a multi-byte character at the start of the tail, hence the lossy conversion.
std::string process_workload_log_tail(EngineLogBuffer& buffer) { return text::utf8_lossy(buffer.bytes()); }

std::string process_exit_text(const ProcessExit& exit) {
    if (!exit.signaled) return fmt::format("exit status: {}", exit.code);
    // A signal without a known abbreviation gives null and is shown by number alone; 9 gives
    // "signal: 9 (SIGKILL)".
    const char* abbrev = ::sigabbrev_np(exit.signal);
    std::string text =
        abbrev ? fmt::format("signal: {} (SIG{})", exit.signal, abbrev) : fmt::format("signal: {}", exit.signal);
    if (exit.core_dumped) text += " (core dumped)";
    return text;
}

std::optional<ProcessExit> ProcessChild::try_exit() const {
    if (pid_ <= 0) return std::nullopt;
    siginfo_t info{};
    // WNOWAIT leaves the ended child uncollected, so its pid stays reserved until reap().
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return std::nullopt;
    // With WNOHANG a child that is still running also counts as success, and only the zero si_pid
    // tells it apart.
    if (info.si_pid == 0) return std::nullopt;
    switch (info.si_code) {
        case CLD_EXITED: return ProcessExit{.code = info.si_status};
        case CLD_KILLED: return ProcessExit{.signaled = true, .signal = info.si_status};
        case CLD_DUMPED: return ProcessExit{.signaled = true, .signal = info.si_status, .core_dumped = true};
        default: return std::nullopt;
    }
}

void ProcessChild::reap() {
    if (pid_ <= 0) return;
    int status = 0;
    // Meant to follow an exit seen by try_exit(), so it returns at once. pid_ is cleared whatever
    // the outcome, so a child still running at this point could no longer be collected through
    // this object.
    while (::waitpid(pid_, &status, WNOHANG) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

// Holds the calling thread until the child ends. Without a child, or when the wait fails, the
// result is a default ProcessExit.
ProcessExit ProcessChild::wait_blocking() {
    if (pid_ <= 0) return {};
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(pid_, &status, 0);
    } while (done < 0 && errno == EINTR);
    pid_ = -1;
    return done > 0 ? exit_from_status(status) : ProcessExit{};
}

void ProcessChild::abandon() noexcept {
    // Clearing pid_ first makes a second call do nothing.
    const pid_t pid = std::exchange(pid_, -1);
    if (pid <= 0) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    // Captures the pid by value, because the wait may outlast this object.
    auto collect = [pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    };
    try {
        rt::spawn_blocking_detached(collect);
    } catch (...) {
        // No pool thread to be had: the process was killed, so the wait is
        // short.
        collect();
    }
}

void signal_process_group(std::optional<std::int32_t> pgid, int signal) {
    if (!pgid || *pgid < 1) return;
    ::kill(-*pgid, signal);
}

asio::awaitable<std::expected<SpawnedProcess, ProcessRuntimeError>> spawn_engine_process(
    ProcessSpawnSpec spec, asio::any_io_executor executor, std::filesystem::path proc_root) {
    auto job = [spec = std::move(spec), proc_root = std::move(proc_root)] {
        return fork_engine_blocking(spec, proc_root);
    };
    auto spawning = rt::spawn_blocking(std::move(job));
    auto joined = co_await std::move(spawning);
    // The outer error means the job itself did not complete; the inner one is the errno from the
    // program lookup, pipes, fork or exec. Both become spawn failures.
    if (!joined) co_return std::unexpected(ProcessRuntimeError::spawn(joined.error().message));
    if (!*joined) co_return std::unexpected(ProcessRuntimeError::spawn(std::strerror(joined->error())));
    Forked& forked = **joined;
    auto log = std::make_shared<EngineLogBuffer>();
    const asio::any_io_executor readers = rt::pool_executor(executor);
    // release() hands the descriptor to the stream, which closes it when the reader ends.
    rt::spawn_detached(readers, read_log(asio::posix::stream_descriptor(readers, forked.out.release()), log));
    rt::spawn_detached(readers, read_log(asio::posix::stream_descriptor(readers, forked.err.release()), log));
    co_return SpawnedProcess{.child = ProcessChild(forked.pid),
                             .pid = forked.pid > 0 ? std::optional<pid_t>(forked.pid) : std::nullopt,
                             .log = std::move(log),
                             .start_ticks = forked.start_ticks};
}

}  // namespace corvane::engines
