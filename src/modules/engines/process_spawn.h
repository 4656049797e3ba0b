// Starting an engine process and owning it until it is reaped.
//
// The child leads a new process group (group id = its pid), gets the exact
// environment of its spec through execve, inherits standard input, has its
// standard output and standard error piped into one EngineLogBuffer, and has
// every other descriptor closed. Nothing in the worker reaps children
// globally: a ProcessChild is reaped by its owner, and until then the pid,
// and so the group id, cannot be handed out again, which is what makes
// signalling the group by id safe.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "modules/engines/engine_process_env.h"
#include "modules/engines/process_supervision.h"
#include "rt/guarded.h"

namespace corvane::engines {

struct ProcessSpawnSpec {
    std::string program{};
    std::vector<std::string> args{};
    std::vector<EnvPair> env{};
    // The GPU ids in decimal joined with ",", empty for none.
    std::string gpu_list{};
};

// The most recent output of one process, both streams interleaved in arrival
// order, at most kCapacity bytes.
class EngineLogBuffer {
public:
    static constexpr std::size_t kCapacity = 262144;

    // Keeps the newest kCapacity bytes; a poisoned lock skips the chunk.
    void append(std::string_view bytes);
    // The bytes held; empty when the lock is poisoned.
    std::string bytes();
    // Readers that reached the end of their stream (0 to 2).
    std::size_t readers_ended() const { return readers_ended_.load(); }
    void reader_ended() { ++readers_ended_; }

private:
    // Appended to until it holds kCapacity bytes; from then on a ring whose
    // oldest byte is at `head`.
    struct Ring {
        std::string data;
        std::size_t head = 0;
    };
    rt::Guarded<Ring> bytes_;
    std::atomic<std::size_t> readers_ended_{0};
};

// The buffer decoded as UTF-8 with invalid sequences replaced.
std::string process_workload_log_tail(EngineLogBuffer& buffer);

struct ProcessExit {
    // Exit code when the process exited, else the signal that ended it.
    bool signaled = false;
    int code = 0;
    int signal = 0;
    bool core_dumped = false;
    friend bool operator==(const ProcessExit&, const ProcessExit&) = default;
};

// "exit status: {code}", or "signal: {n} (SIG{NAME})" with " (core dumped)"
// appended when it dumped core.
std::string process_exit_text(const ProcessExit& exit);

// A spawned child not yet reaped. Moving hands the duty to reap on; a child
// dropped unreaped (its owner abandoned or lost) has its group killed and is
// reaped on the blocking pool, so no engine outlives every handle on it.
class ProcessChild {
public:
    explicit ProcessChild(pid_t pid) : pid_(pid) {}
    ProcessChild(ProcessChild&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    ProcessChild& operator=(ProcessChild&& other) noexcept {
        if (this != &other) {
            abandon();
            pid_ = std::exchange(other.pid_, -1);
        }
        return *this;
    }
    ProcessChild(const ProcessChild&) = delete;
    ProcessChild& operator=(const ProcessChild&) = delete;
    ~ProcessChild() { abandon(); }

    pid_t pid() const { return pid_; }
    // The end of the process if it has ended, without waiting and without
    // reaping (waitid with WNOWAIT); none while it runs or when the test fails.
    std::optional<ProcessExit> try_exit() const;
    // Collects an ended process. Call only after try_exit() reported an end.
    void reap();
    // Waits for the end and collects it.
    // Blocking: waits for the process.
    ProcessExit wait_blocking();

private:
    // SIGKILL to the group (the unreaped leader still holds its id) and a
    // reap that waits off the async threads.
    void abandon() noexcept;

    pid_t pid_;
};

// SIGTERM/SIGKILL to the whole group; ids below 1 are never signalled.
void signal_process_group(std::optional<std::int32_t> pgid, int signal);

struct SpawnedProcess {
    ProcessChild child;
    std::optional<pid_t> pid;
    std::shared_ptr<EngineLogBuffer> log;
    // The child's start time in clock ticks, when /proc showed it.
    std::optional<std::uint64_t> start_ticks;
};

// Spawns on the blocking pool, then starts the two detached log readers on
// `executor`. Programs without "/" are looked up in the PATH of the request's
// environment, else the worker's. Failure: a spawn failure with the errno's
// text (exec failures of the child included).
boost::asio::awaitable<std::expected<SpawnedProcess, ProcessRuntimeError>> spawn_engine_process(
    ProcessSpawnSpec spec, boost::asio::any_io_executor executor, std::filesystem::path proc_root = "/proc");

}  // namespace corvane::engines
