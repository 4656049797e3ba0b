/*
 * Starts programs with posix_spawn, collects both output streams through pipes and turns the way
 * the program ended into a result, once in a blocking form and once for coroutines. The blocking
 * form polls both pipes on the calling thread until they end, then waits for the exit under the
 * same deadline. The coroutine form starts the program in its own process group, lets two reader
 * tasks empty the pipes and races the exit, seen through a pidfd, against a sleep. Both depend on
 * the parent's write ends being closed after the spawn, because a pipe reports its end once no
 * writer is left.
 */
#include "child_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "base/io_error.h"
#include "fs/fd.h"
#include <sys/syscall.h>
#include <array>
#include <utility>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "rt/blocking.h"
#include "rt/select.h"
#include "rt/task.h"

extern char** environ;

namespace corvane {

// A blocked signal mask and ignored signals are inherited through exec, so a child of a thread
// that blocks signals or ignores SIGPIPE would otherwise start in that state.
void spawn_attributes_with_default_signals(posix_spawnattr_t& attributes) {
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // posix_spawn ignores the mask and the default set unless their flags are on. A caller that
    // needs a further flag must add to these, because setflags replaces the whole value.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

namespace {

// Whole seconds are shown as seconds and the rest as milliseconds: 10000 gives "10s", 250 gives
// "250ms" and 1500 gives "1500ms".
std::string deadline_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
    return fmt::format("{}ms", d.count());
}

// Blocks until the child is reaped and folds both kinds of ending into one number: exit code 3
// gives 3, and death by SIGKILL (9) gives 128 + 9 = 137. The pid must not be used after this.
int wait_status(pid_t pid) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return 255;
}

// Appends up to the cap and drops the rest; false at end of file.
bool drain(int fd, std::string& into, std::size_t cap) {
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // The descriptor must be non-blocking: EAGAIN means the pipe is empty for now and gives
        // true, so the caller polls it again. End of file and other read errors give false and the
        // stream counts as closed.
        if (n <= 0) return n < 0 && errno == EAGAIN;
        // Reading goes on when the cap is reached, with room at 0. With a cap of 65536 and 65000
        // bytes held, a read of 8192 adds 536 bytes and drops 7656.
        const std::size_t room = cap > into.size() ? cap - into.size() : 0;
        into.append(buffer, std::min(room, static_cast<std::size_t>(n)));
    }
}

// The inherited environment with `extra` laid over it: a name given there
// replaces the inherited entry of that name.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> entries;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        // An entry without '=' is taken whole as its name, since find then returns npos.
        const std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [n, v] : extra) replaced = replaced || n == name;
        if (!replaced) entries.emplace_back(entry);
    }
    // The result owns its strings. The caller points its envp array into them, so the vector has
    // to stay unchanged until the spawn has returned.
    for (const auto& [n, v] : extra) entries.push_back(n + "=" + v);
    return entries;
}

}  // namespace

std::expected<ChildRunResult, std::string> child_run_blocking(const std::vector<std::string>& argv,
                                                              const ChildRunOptions& options) {
    if (argv.empty()) return std::unexpected(std::string("no program to run"));
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return std::unexpected(fmt::format("{}: {}", argv[0], IoError::last_os_error().text()));
    // Both ends get an owner before the second pipe is made, so a failure there does not leave the
    // first pair open.
    fs::UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return std::unexpected(fmt::format("{}: {}", argv[0], IoError::last_os_error().text()));
    fs::UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The pipe ends are close-on-exec, but dup2 makes copies without that flag, so descriptors 1
    // and 2 survive the exec while the originals close.
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
    // The child's ends must block like any ordinary standard output.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // Clearing the flags below touches the write ends alone. The two ends of a pipe have separate
    // status flags, so the read ends stay non-blocking, as drain needs.
    args.push_back(nullptr);
    ::fcntl(out_write.get(), F_SETFL, 0);
    ::fcntl(err_write.get(), F_SETFL, 0);
    posix_spawnattr_t attributes;
    spawn_attributes_with_default_signals(attributes);
    pid_t pid = -1;
    std::vector<std::string> env_entries;
    std::vector<char*> envp;
    char** child_env = environ;
    if (!options.extra_env.empty()) {
        env_entries = environment_with(options.extra_env);
        for (auto& e : env_entries) envp.push_back(e.data());
        envp.push_back(nullptr);
        child_env = envp.data();
    }
    // posix_spawnp returns the error number instead of setting errno, which is why the failure
    // text below is built from the returned value.
    const int spawned = ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attributes, args.data(), child_env);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return std::unexpected(fmt::format("{}: {}", argv[0], IoError::from_errno(spawned).text()));
    // While the parent holds a write end, the pipe has a writer and its reader never sees end of
    // file, so the loop below would not finish after the child's exit.
    out_write.reset();
    err_write.reset();

    ChildRunResult result;
    const std::size_t cap = options.output_cap.value_or(std::numeric_limits<std::size_t>::max());
    const bool bounded = options.deadline.has_value();
    // The time starts after the spawn. Without a deadline this value is just the current time, and
    // `bounded` keeps it from being acted on.
    const auto deadline = std::chrono::steady_clock::now() + options.deadline.value_or(std::chrono::milliseconds(0));
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The cast to milliseconds cuts off fractions, so less than one whole millisecond left
        // already counts as expired. The child is killed before the wait, which would otherwise
        // last as long as the child does.
        if (bounded && left.count() <= 0) {
            ::kill(pid, SIGKILL);
            (void)wait_status(pid);
            return std::unexpected(
                fmt::format("{} did not finish within {}", argv[0], deadline_text(*options.deadline)));
        }
        // poll skips a negative descriptor and leaves its revents at 0, so a stream that has ended
        // no longer wakes the loop while the other is still open.
        pollfd fds[2] = {{out_open ? out_read.get() : -1, POLLIN, 0}, {err_open ? err_read.get() : -1, POLLIN, 0}};
        // The time left is capped at 2^30 ms, about 12 days, to fit poll's int. A longer deadline
        // still holds, because the loop works out the rest again on its next turn.
        const int timeout_ms = bounded ? static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)) : -1;
        const int ready = ::poll(fds, 2, timeout_ms);
        if (ready < 0 && errno != EINTR) {
            const auto error = IoError::last_os_error();
            ::kill(pid, SIGKILL);
            (void)wait_status(pid);
            return std::unexpected(fmt::format("{}: {}", argv[0], error.text()));
        }
        // A timeout or an interrupting signal goes back to the top, where the deadline is tested.
        if (ready <= 0) continue;
        // Any event counts, not just POLLIN: a pipe whose writers are gone and which holds no data
        // reports POLLHUP, and the read in drain then finds the end of file.
        if (out_open && fds[0].revents != 0) out_open = drain(out_read.get(), result.out, cap);
        if (err_open && fds[1].revents != 0) err_open = drain(err_read.get(), result.err, cap);
    }
    // Both streams ended: the child has exited or closed them; a child that
    // closed them and lives on still meets the deadline.
    if (!bounded) {
        result.status = wait_status(pid);
        return result;
    }
    // The exit is checked before the deadline, so a child that ended in time is reported with its
    // status even if the deadline passes just before this check. WNOHANG with a pause of one
    // millisecond stands in for a wait with a timeout.
    for (;;) {
        int raw = 0;
        const pid_t done = ::waitpid(pid, &raw, WNOHANG);
        if (done == pid) {
            result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : 255;
            return result;
        }
        if (done < 0 && errno != EINTR)
            return std::unexpected(fmt::format("{}: {}", argv[0], IoError::last_os_error().text()));
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            (void)wait_status(pid);
            return std::unexpected(
                fmt::format("{} did not finish within {}", argv[0], deadline_text(*options.deadline)));
        }
        ::usleep(1000);
    }
}

// --- from a coroutine ---------------------------------------------------

namespace asio = boost::asio;

namespace {

struct ChildPipe {
    fs::UniqueFd read;
    fs::UniqueFd write;
};

// These pipes are made without O_NONBLOCK, so the child's ends block from the start and need no
// change of flags before the spawn.
std::expected<ChildPipe, IoError> make_child_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::last_os_error("pipe2"));
    return ChildPipe{fs::UniqueFd(fds[0]), fs::UniqueFd(fds[1])};
}

}  // namespace

std::expected<GroupChild, IoError> spawn_in_own_group(const GroupChildSpec& spec) {
    auto out = make_child_pipe();
    if (!out) return std::unexpected(out.error());
    auto err = make_child_pipe();
    if (!err) return std::unexpected(err.error());

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(spec.program.c_str()));
    for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With Inherit no action is added, and the child keeps the worker's own descriptor 0.
    if (spec.stdin_from == ChildStdin::DevNull) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out->write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err->write.get(), 2);
    // File actions run in the order they were added. This one has to follow the dup2 calls, whose
    // source descriptors it closes in the child along with everything else from 3 up.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    spawn_attributes_with_default_signals(attributes);
    short flags = 0;
    // The flags are read back first because setflags overwrites them: setting the group flag alone
    // would switch off the signal mask and the SIGPIPE default. A group id of 0 means the child's
    // own pid.
    posix_spawnattr_getflags(&attributes, &flags);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, static_cast<short>(flags | POSIX_SPAWN_SETPGROUP));
    pid_t pid = -1;
    const int rc = spec.search_path
                       ? ::posix_spawnp(&pid, spec.program.c_str(), &actions, &attributes, argv.data(), environ)
                       : ::posix_spawn(&pid, spec.program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::unexpected(IoError::from_errno(rc));
    // The write ends stay in the local pipes and close on return, so the readers can see end of
    // file once the child's side has no writer left.
    return GroupChild{.pid = pid, .stdout_read = std::move(out->read), .stderr_read = std::move(err->read)};
}

// The child must not have been reaped yet, or its pid could already belong to another process. The
// kernel makes a pidfd close-on-exec without being asked.
std::expected<ChildExitWatch, IoError> ChildExitWatch::open(pid_t pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return std::unexpected(IoError::last_os_error("pidfd_open"));
    return ChildExitWatch(fs::UniqueFd(fd));
}

asio::awaitable<void> ChildExitWatch::ended(asio::any_io_executor executor) {
    asio::posix::stream_descriptor pidfd(executor, pidfd_.get());
    // The descriptor stays ours: the stream only borrows it for this wait.
    struct Lend {
        asio::posix::stream_descriptor& stream;
        // Declared after the stream and so destroyed before it: the descriptor is taken back
        // before the stream's destructor could close it. This also holds when the wait throws on
        // cancellation.
        ~Lend() { (void)stream.release(); }
    } lend{pidfd};
    // A pidfd turns readable when its process ends, so waiting for readability is waiting for the
    // exit; nothing is read from it.
    auto exited = pidfd.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    co_await std::move(exited);
}

namespace {

void reap_blocking(pid_t pid, int* status) {
    while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
}

// Owns the child until it is reaped: a coroutine that ends early (cancelled,
// timed out, or a failure after the start) kills the child's process group
// and reaps the child on the blocking pool, so no zombie and no running
// program outlives the caller.
class ChildGuard {
public:
    explicit ChildGuard(pid_t pid) : pid_(pid) {}
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;
    ~ChildGuard() {
        // A child already collected by reap_exited has pid_ at -1 and needs nothing more.
        if (pid_ <= 0) return;
        kill_group();
        // The job may run after this object is gone, so it gets a copy of the pid and not `this`.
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
    // The group is the child's own, led by it; while the child is not yet
    // reaped its id cannot name another group.
    void kill_group() const {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
    }
    // After the exit was seen: collects the status without waiting.
    int reap_exited() {
        int status = 0;
        reap_blocking(pid_, &status);
        // Clearing the pid disarms the destructor. kill_group must not be called from here on:
        // with -1 its second kill would address every process the worker may signal.
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_;
};

struct Captured {
    std::string kept;
    std::uint64_t dropped = 0;
};

// Takes the stream by value, so the pipe closes when the reader ends.
asio::awaitable<Captured> read_to_end(asio::posix::stream_descriptor pipe, std::size_t cap) {
    Captured out;
    std::array<char, 16384> buffer{};
    while (true) {
        boost::system::error_code ec;
        // The error goes into `ec` instead of being thrown, so end of file, or another failure,
        // ends the loop with the bytes gathered so far intact.
        auto read = pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        const std::size_t n = co_await std::move(read);
        // With a cap of 65536 and 60000 bytes kept, a read of 16384 keeps 5536 and adds 10848 to
        // `dropped`.
        const std::size_t room = cap > out.kept.size() ? cap - out.kept.size() : 0;
        const std::size_t kept = std::min(room, n);
        out.kept.append(buffer.data(), kept);
        out.dropped += n - kept;
        if (ec) break;
    }
    co_return out;
}

struct Finished {
    int status = 0;
    Captured out;
    Captured err;
};

// The exit, then the rest of the group killed, then both streams to their
// end. The references outlive it: the caller's race awaits it to its end.
asio::awaitable<Finished> exit_and_streams(ChildExitWatch& exit_watch, asio::any_io_executor executor,
                                           ChildGuard& child, rt::JoinHandle<Captured>& stdout_task,
                                           rt::JoinHandle<Captured>& stderr_task) {
    auto exited = exit_watch.ended(std::move(executor));
    co_await std::move(exited);
    // The group is killed before the reap, while the unreaped leader still reserves its id.
    // Without the kill, a background child holding a pipe open would keep the readers from
    // finishing and the joins below waiting.
    child.kill_group();
    Finished done;
    done.status = child.reap_exited();
    auto stdout_join = stdout_task.join();
    auto stdout_bytes = co_await std::move(stdout_join);
    auto stderr_join = stderr_task.join();
    auto stderr_bytes = co_await std::move(stderr_join);
    // A reader task that failed leaves its stream empty and its dropped count at 0; the exit
    // status is still reported.
    if (stdout_bytes) done.out = std::move(*stdout_bytes);
    if (stderr_bytes) done.err = std::move(*stderr_bytes);
    co_return done;
}

}  // namespace

asio::awaitable<std::expected<ChildRunOutput, IoError>> run_child_to_end(std::string program,
                                                                         std::vector<std::string> args,
                                                                         ChildStreamLimits limits) {
    const GroupChildSpec spec{.program = std::move(program), .args = std::move(args)};
    auto started = spawn_in_own_group(spec);
    if (!started) co_return std::unexpected(started.error());
    // From here on the guard owns the child, so each later return or exception, a failed pidfd
    // included, ends in its destructor.
    ChildGuard child(started->pid);
    auto watch = ChildExitWatch::open(started->pid);
    if (!watch) co_return std::unexpected(watch.error());
    GroupChild& out = *started;
    const auto executor = co_await asio::this_coro::executor;

    // release() hands the descriptor to the stream, which closes it from then on. The readers
    // start before the exit is awaited, because a program blocked on a full pipe would never exit.
    auto stdout_reader =
        read_to_end(asio::posix::stream_descriptor(executor, out.stdout_read.release()), limits.output_cap);
    auto stdout_task = rt::spawn(executor, std::move(stdout_reader));
    auto stderr_reader =
        read_to_end(asio::posix::stream_descriptor(executor, out.stderr_read.release()), limits.output_cap);
    auto stderr_task = rt::spawn(executor, std::move(stderr_reader));

    auto finishing = exit_and_streams(*watch, executor, child, stdout_task, stderr_task);
    auto sleeping = limits.clock->sleep_for(limits.deadline);
    auto raced = rt::race(std::move(finishing), std::move(sleeping));
    auto won = co_await std::move(raced);

    ChildRunOutput result;
    // The index follows the order of the arguments to race: 0 is the finished program, 1 the
    // deadline.
    if (won.index() == 1) {
        // The guard kills the group and reaps the program; the readers end
        // with their handles.
        stdout_task.abort();
        stderr_task.abort();
        result.timed_out = true;
        co_return result;
    }
    Finished& done = std::get<0>(won);
    // After death by a signal exit_code stays empty; unlike the blocking form, no 128 + signal
    // number is made up here.
    if (WIFEXITED(done.status)) result.exit_code = WEXITSTATUS(done.status);
    result.stdout_bytes = std::move(done.out.kept);
    result.stdout_dropped = done.out.dropped;
    result.stderr_bytes = std::move(done.err.kept);
    result.stderr_dropped = done.err.dropped;
    co_return result;
}

}  // namespace corvane
