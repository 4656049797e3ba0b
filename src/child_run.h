// Runs a helper program to its end: an argument list (never a shell), the
// program looked up on PATH, standard input from /dev/null, standard output
// and error captured up to a cap each, and a deadline after which the child
// is killed with SIGKILL and reaped.
#pragma once

#include <spawn.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/io_error.h"
#include "rt/clock.h"

namespace corvane {

// Initialises `attributes` so the child starts with no signal blocked and
// SIGPIPE at its default, whatever the spawning thread has set up for itself.
// The caller destroys them.
void spawn_attributes_with_default_signals(posix_spawnattr_t& attributes);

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
