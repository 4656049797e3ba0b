// The worker's half of a harness run: the job file that tells the harness
// what to measure, and the harness process itself, started with "--job" and
// that file, its output piped, leading a process group of its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "fs/fd.h"
#include "modules/bench/records.h"
#include "modules/bench/wire.h"
#include "modules/engines/process_spawn.h"

namespace corvane::bench {

// The job object, keys in wire order; the environment's keys and
// "corpusDir" only when known.
boost::json::object harness_job_object(const BenchRun& run, const EngineSession& engine,
                                       const RunBenchmarkPayload& request, const BenchEnvironment& environment,
                                       const std::optional<std::filesystem::path>& corpus_dir);

// Writes the job as compact JSON (no trailing line feed) to
// "bench-job-{resultId}-{unix ms}.json" in `dir`, created exclusively without
// following links (a taken name moves on to the next), synced. The path, or
// "cannot write job file: {}".
// Blocking: file I/O.
std::expected<std::filesystem::path, std::string> write_job_file_blocking(const boost::json::object& job,
                                                                          std::int64_t result_id,
                                                                          std::int64_t unix_millis,
                                                                          const std::filesystem::path& dir);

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
// "cannot spawn bench: {}" when it cannot start.
boost::asio::awaitable<std::expected<HarnessProcess, std::string>> spawn_harness(std::filesystem::path binary,
                                                                                 std::filesystem::path job_file);

// SIGKILL to the harness's whole group.
void kill_harness_group(const HarnessProcess& harness);

// Waits for the harness's end through a pidfd (no thread held) and reaps it:
// the exit status of a normal exit, none when a signal ended it.
boost::asio::awaitable<std::optional<int>> wait_harness_exit(HarnessProcess& harness,
                                                             boost::asio::any_io_executor executor);

}  // namespace corvane::bench
