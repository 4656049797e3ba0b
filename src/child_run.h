// Runs a helper program to its end: an argument list (never a shell), the
// program looked up on PATH, standard input from /dev/null, standard output
// and error captured up to a cap each, and a deadline after which the child
// is killed with SIGKILL and reaped.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/io_error.h"
#include "fs/fd.h"
#include "rt/clock.h"

namespace corvane {

// Initialises `attributes` so the child starts with no signal blocked and
// SIGPIPE at its default, whatever the spawning thread has set up for itself.
// The caller destroys them.
void spawn_attributes_with_default_signals(posix_spawnattr_t& attributes);

// A program started at the head of a process group of its own (group id =
// its pid), so it and whatever it starts can be signalled together; with no
// signal blocked and SIGPIPE at its default; standard output and standard
// error piped to the worker, every other inherited descriptor closed, and
// environment and working directory inherited.
enum class ChildStdin : std::uint8_t { DevNull, Inherit };

struct GroupChildSpec {
    // Looked up on PATH when `search_path` and it holds no '/'.
    std::string program;
    // The arguments after the program's own name (argv[0] = `program`).
    std::vector<std::string> args{};
    ChildStdin stdin_from = ChildStdin::DevNull;
    bool search_path = true;
};

struct GroupChild {
    pid_t pid = -1;
    // The worker's ends, close-on-exec, blocking.
    fs::UniqueFd stdout_read;
    fs::UniqueFd stderr_read;
};

// The error is the operating system's reason the program could not start
// (a failed exec included). The caller owns the child: it must reap it.
// Blocking: returns once the exec has happened.
std::expected<GroupChild, IoError> spawn_in_own_group(const GroupChildSpec& spec);

// Waits for a child to end through a pidfd, holding no thread. The child is
// not reaped, so its pid (and the group id it leads) stays reserved until
// the caller reaps it.
class ChildExitWatch {
public:
    // Error: no pidfd could be had for `pid`.
    static std::expected<ChildExitWatch, IoError> open(pid_t pid);
    // Completes once the child has ended; cancellable like any Asio wait.
    boost::asio::awaitable<void> ended(boost::asio::any_io_executor executor);

private:
    explicit ChildExitWatch(fs::UniqueFd pidfd) : pidfd_(std::move(pidfd)) {}
    fs::UniqueFd pidfd_;
};

inline constexpr std::size_t kChildOutputCap = 64 * 1024;

struct ChildRunOptions {
    // None: the child may run as long as it likes.
    std::optional<std::chrono::milliseconds> deadline{std::chrono::seconds(10)};
    // Bytes kept of each stream; the rest is read and dropped so the child
    // never stalls on a full pipe. None: everything is kept.
    std::optional<std::size_t> output_cap = kChildOutputCap;
    // Variables set in the child's environment on top of the inherited one
    // (a name given here replaces the inherited value), so values such as
    // secrets never appear on a command line.
    std::vector<std::pair<std::string, std::string>> extra_env{};
};

struct ChildRunResult {
    // The exit status, or 128 + the signal that ended the child.
    int status = 0;
    bool success() const { return status == 0; }
    std::string out;
    std::string err;
};

// Errors: the program could not be started ("{argv0}: {os error}"), or it
// outlived its deadline ("{argv0} did not finish within {deadline}", the
// deadline as "10s" or "250ms").
// Blocking: waits for the child.
std::expected<ChildRunResult, std::string> child_run_blocking(const std::vector<std::string>& argv,
                                                              const ChildRunOptions& options = {});

// The same from a coroutine: every other inherited descriptor closed,
// environment and working directory inherited, the program in a process
// group of its own, and the exit awaited through a pidfd, so no thread is
// held while the program runs. Each stream keeps `output_cap` bytes and
// counts the rest, read and dropped so the program never stalls on a full
// pipe. When the program exits, whatever is left of its process group is
// killed, so a background child cannot hold the output pipes open. At the
// deadline on `clock` the whole group is killed and the program reaped; the
// output then says it timed out. A caller cancelled while the program runs
// kills the group the same way and reaps it off the async threads.
struct ChildStreamLimits {
    std::size_t output_cap = kChildOutputCap;
    rt::Clock::duration deadline = std::chrono::seconds(60);
    rt::Clock* clock = &rt::system_clock();
};

struct ChildRunOutput {
    // The exit status of a normal exit; none when a signal ended the program.
    std::optional<int> exit_code;
    std::string stdout_bytes;
    std::string stderr_bytes;
    // Bytes past the cap, read and dropped.
    std::uint64_t stdout_dropped = 0;
    std::uint64_t stderr_dropped = 0;
    // The deadline came first: the group was killed; the rest is empty.
    bool timed_out = false;
};

// `program` is looked up on PATH when it holds no '/'. The error is the
// operating system's reason the program could not be started.
boost::asio::awaitable<std::expected<ChildRunOutput, IoError>> run_child_to_end(std::string program,
                                                                                std::vector<std::string> args,
                                                                                ChildStreamLimits limits);

}  // namespace corvane
