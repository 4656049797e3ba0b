// The process-wide table of process workloads: every engine process the
// process runtime (and the docker module's process mapping) started, with what
// it takes to signal, restart and report it.
//
// Locking: the table is guarded by an asynchronous mutex. Under it only memory
// work and the non-waiting exit test and group signals happen; probes, sleeps,
// process waits and file I/O happen with it released. A save takes the save
// lock (process_state.h) before the table lock, never the other way round.
//
// Reaping: each child is reaped by whoever owns its record at that moment (the
// exit watcher, the stop, the launch's readiness loop), always after a SIGKILL
// to its group, so the group id stays reserved until nothing of it can be hit
// by a later signal.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "modules/engines/process_spawn.h"
#include "modules/engines/process_state.h"
#include "rt/async_mutex.h"
#include "rt/oneshot.h"
#include "rt/task.h"

namespace corvane {
struct ModuleContext;
}

namespace corvane::engines {

inline constexpr std::string_view kProcessWorkloadNotFound = "process workload not found";
inline constexpr std::string_view kProcessWorkloadRemoved = "process workload was removed";
inline constexpr std::string_view kProcessTaskEnded = "process workload task ended without a result";
inline constexpr std::string_view kContainerEventType = "worker:container_event";
inline constexpr rt::Clock::duration kExitWatchPeriod = std::chrono::milliseconds(250);
inline constexpr rt::Clock::duration kStopGrace = std::chrono::seconds(30);
inline constexpr rt::Clock::duration kStopPollPeriod = std::chrono::milliseconds(100);

struct ProcessWorkload {
    std::optional<ProcessChild> child;
    std::shared_ptr<EngineLogBuffer> log;
    ProcessSpawnSpec spec;
    std::string name;
    std::string engine;
    std::string engine_image;
    std::optional<std::filesystem::path> state_file;
    std::optional<std::int32_t> process_group;
    // Of the group leader, saved with the group.
    std::optional<std::uint64_t> leader_start_ticks;
    std::optional<ProcessExit> exit;
    std::shared_ptr<const ModuleContext> context;
    std::uint16_t port = 0;
    bool stopped = false;
    bool exited = false;
    // Bumped by every spawn, so the exit watcher of an earlier process of the
    // same id ends instead of reporting the new one's end a second time.
    std::uint64_t generation = 0;
};

struct ProcessWorkloadTable {
    rt::AsyncMutex mutex;
    // Guarded by `mutex`; ordered so saves list workloads in a stable order.
    std::map<std::string, ProcessWorkload> records;
    // Guarded by `mutex`: the ids whose record a stop holds out of `records`,
    // each with whether the record goes back when the stop ends (a remove
    // asked while it runs drops it instead).
    std::map<std::string, bool> stops_in_flight;
};

ProcessWorkloadTable& process_workload_registry();

// One workload's state as the table holds it, read under its lock.
struct ProcessWorkloadLookup {
    bool held = false;
    // A stop holds the record out of the table while it ends the engine.
    bool stopping = false;
    bool running = false;
    std::optional<ProcessExit> exit;
    std::shared_ptr<EngineLogBuffer> log;
};
boost::asio::awaitable<ProcessWorkloadLookup> process_workload_look_up(std::string id);

// Runs `work` on a task of its own and waits for its result. Cancelling the
// caller ends only the wait: the work, which may hold a child or a record
// nobody else can reach, always runs to its end. None when it ended without a
// result (a panic).
template <class T>
boost::asio::awaitable<std::optional<T>> process_run_to_end(boost::asio::awaitable<T> work) {
    auto [reply, result] = rt::make_oneshot<T>();
    auto body = [](boost::asio::awaitable<T> w, rt::OneshotSender<T> tx) -> boost::asio::awaitable<void> {
        T value = co_await std::move(w);
        (void)tx.send(std::move(value));
    };
    const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    rt::spawn_detached(rt::pool_executor(executor), body(std::move(work), std::move(reply)));
    auto receiving = result.recv();
    auto received = co_await std::move(receiving);
    if (!received) co_return std::nullopt;
    co_return std::optional<T>(std::move(*received));
}

// The session connected now: exit watchers report an engine's end on its
// queue, whichever session launched the engine. Set at session start; the end
// of a session clears it only while it still names that session.
void process_workloads_session_started(std::shared_ptr<const ModuleContext> context);
void process_workloads_session_ended(const ModuleContext& context);

// Held for a whole save (and a whole reap), so file writes never interleave.
rt::AsyncMutex& process_state_save_lock();

// gpu_list split at ",", each part trimmed and read as an unsigned 32-bit
// decimal; parts that do not read are skipped.
std::vector<std::uint32_t> process_gpu_indices(std::string_view gpu_list);
// The request's GPU ids in decimal joined with ",".
std::string process_gpu_list(const std::vector<std::int64_t>& gpu_ids);

// Registers the id in the container registry as a process workload (nothing
// for an empty list).
void process_workload_register(const std::string& workload_id, std::string_view gpu_list);

// Inserts under the table lock, replacing a record of the same id.
boost::asio::awaitable<void> process_workload_insert(std::string workload_id, ProcessWorkload workload);

// Running: it holds a child and the non-waiting exit test reports no end (a
// failing test counts as running).
bool process_workload_is_running(const ProcessWorkload& workload);

// The records that mirror into `state_file` and still have a process group.
boost::asio::awaitable<std::vector<PersistedProcess>> process_workloads_persisted(std::filesystem::path state_file);

// Takes the record out, SIGTERM to the group, waits up to 30 s on the
// supervision clock for the end, else SIGKILL and waits; drops routes and the
// engine record; puts it back (stopped) when `keep_record`; saves. Never fails;
// an unknown id changes nothing. Runs on a task of its own: a caller that
// stops waiting leaves the stop to finish.
boost::asio::awaitable<void> process_workload_stop(std::string workload_id, bool keep_record,
                                                   ProcessSupervision supervision = {});

// Spawns the record's spec again under the same id, on a task of its own as
// the stop; a running workload is left alone. Failures: kProcessWorkloadNotFound, kProcessWorkloadRemoved, the
// spawn failure, the save failure.
boost::asio::awaitable<std::expected<void, ProcessRuntimeError>> process_workload_start(
    std::string workload_id, ProcessSupervision supervision = {});

// Starts the detached exit watcher of a workload on `executor`: every 250 ms
// it tests for an end; on one it kills what is left of the group, reaps,
// drops routes and the engine record, stamps the container registry, saves
// and sends "worker:container_event" "died" once.
void process_workload_watch_exit(std::string workload_id, boost::asio::any_io_executor executor,
                                 ProcessSupervision supervision);

// One text per running workload: program, arguments and NAME=value pairs
// joined with single spaces.
boost::asio::awaitable<std::vector<std::string>> process_workload_census();

}  // namespace corvane::engines
