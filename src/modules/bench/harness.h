// The harness process of one run: the staged binary started with "--job" and
// the job file, its output piped, leading a process group of its own that is
// killed whole when the run is cancelled, the engine exits, or the handle is
// dropped.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "fs/fd.h"
#include "modules/engines/process_spawn.h"

namespace corvane::bench {

// A running harness; dropping it kills its process group.
struct HarnessProcess {
    engines::ProcessChild child;
    // The group it leads: its own pid.
    pid_t process_group = -1;
    fs::UniqueFd stdout_pipe;
    fs::UniqueFd stderr_pipe;
};

// The staged binary with "--job" and the job path; the worker's standard
// input, environment and working directory. Spawned on the blocking pool;
// a binary busy for writing (ETXTBSY) is tried again for up to about 200 ms;
// "cannot spawn bench: {}" when it cannot start.
boost::asio::awaitable<std::expected<HarnessProcess, std::string>> spawn_harness(std::filesystem::path binary,
                                                                                 std::filesystem::path job_file);

// SIGKILL to the harness's whole group.
void kill_harness_group(const HarnessProcess& harness);

// Waits for the harness's end through a pidfd (no thread held), kills what it
// left running in its group (so nothing holds its pipes open) and reaps it:
// the exit status of a normal exit, none when a signal ended it.
boost::asio::awaitable<std::optional<int>> wait_harness_exit(HarnessProcess& harness,
                                                             boost::asio::any_io_executor executor);

}  // namespace corvane::bench
