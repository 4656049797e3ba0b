/*
 * Runs the life of engine processes around one shared table of records: start, watch, stop, look
 * up and list. A stop moves the record out of the table and marks its id as in flight, and later
 * stops and starts of that id poll until the mark is gone. A start copies what it needs, spawns
 * with the table unlocked, then looks the record up again because it may have left meanwhile. The
 * fresh generation it stores retires the watcher of the earlier process. When a watcher finds an
 * end, it updates the table first, then routes and registries, then the state file, and tells the
 * controller last.
 */
#include "modules/engines/process_workloads.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "framework/module.h"
#include "framework/outbound.h"
#include "log.h"
#include "modules/engines/container_registry.h"
#include "modules/engines/engine_metrics.h"
#include "modules/engines/engine_tables.h"
#include "rt/blocking.h"
#include "rt/task.h"

namespace corvane::engines {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "corvane_worker::modules::staging::runtime";
constexpr std::string_view kExitedSaveFailed = "could not persist exited process workload";
constexpr std::string_view kStoppedSaveFailed = "could not persist stopped process workload";

// Counts up from 1 across all workloads, so no start made here reuses a number; 0 is what a record
// holds until a start has set one.
std::uint64_t next_generation() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

// The mutex is a plain one, held just long enough to copy, set or clear the pointer and never
// across a co_await.
struct SessionSlot {
    std::mutex mutex;
    std::shared_ptr<const ModuleContext> context;
};

// Allocated once and never destroyed, so a detached watcher still running while the process exits
// does not touch a dead mutex.
SessionSlot& session_slot() {
    static auto* slot = new SessionSlot;
    return *slot;
}

// Hands out a shared copy, so the context stays valid for the caller even if the session ends
// right after the lock is dropped.
std::shared_ptr<const ModuleContext> current_session() {
    SessionSlot& slot = session_slot();
    std::lock_guard lock(slot.mutex);
    return slot.context;
}

// An engine outlives the session that launched it; its end is reported to the
// controller connected now, whose queue is the only one still read.
void send_died(const std::shared_ptr<const ModuleContext>& launching, const std::string& workload_id,
               const std::string& name) {
    // With no session connected, the event falls back to the context that launched the engine;
    // with neither, it is dropped.
    std::shared_ptr<const ModuleContext> context = current_session();
    if (!context) context = launching;
    if (!context) return;
    boost::json::object payload{
        {"nodeId", context->worker_id}, {"event", "died"}, {"containerId", workload_id}, {"containerName", name}};
    try_queue_event(context->outbound, WsMessage::event(std::string(kContainerEventType), std::move(payload)));
}

// Kills what is left of the group and collects the leader; under the table
// lock only non-waiting calls are made, and the leader has ended.
void collect_exit(ProcessWorkload& w, const ProcessExit& exit) {
    // The kill comes before the reap: until the leader is reaped its pid cannot be reused, so the
    // signal cannot reach an unrelated group.
    signal_process_group(w.process_group, SIGKILL);
    if (w.child) w.child->reap();
    w.child.reset();
    w.exit = exit;
    // Without a group the record also drops out of process_workloads_persisted, so this has to
    // happen before the state file is saved.
    w.process_group.reset();
}

// Polls one process, identified by id and generation, until it ends or the record stops being
// about it. The clock is held by raw pointer in a detached task, so it must outlive the watcher.
asio::awaitable<void> watch_exit(std::string id, std::uint64_t generation, ProcessSupervision supervision) {
    auto& table = process_workload_registry();
    for (;;) {
        auto sleeping = supervision.clock->sleep_for(kExitWatchPeriod);
        co_await std::move(sleeping);
        // Copies of what the report needs, taken under the lock: once that is released, the record
        // may be changed, moved out or removed by a stop.
        std::string name;
        std::optional<std::filesystem::path> state_file;
        std::shared_ptr<const ModuleContext> context;
        {
            auto locking = table.mutex.lock();
            auto guard = co_await std::move(locking);
            auto it = table.records.find(id);
            // A stop in progress has the record out of the table, so an engine ended on request
            // gets no "died" event from here.
            if (it == table.records.end()) co_return;
            ProcessWorkload& w = it->second;
            // Each test covers another way to lose the process: a newer start changed the
            // generation, a stop finished between two ticks and put the record back, the end was
            // already handled, or a start collected the ended child itself.
            if (w.generation != generation || w.stopped || w.exited || !w.child) co_return;
            const auto exit = w.child->try_exit();
            // Leaving the block through continue releases the table lock before the next sleep.
            if (!exit) continue;
            collect_exit(w, *exit);
            w.exited = true;
            name = w.name;
            state_file = w.state_file;
            context = w.context;
        }
        // From here on the table lock is free, and the work uses just the id and the copies made
        // above.
        engine_routes_forget_workload(id);
        engine_registry_forget(id);
        container_registry_mark_ended(id, *supervision.clock);
        if (state_file) {
            auto saving = process_state_save(*state_file);
            auto saved = co_await std::move(saving);
            // A failed save is logged and goes no further; the event below is still sent.
            if (!saved) CRVN_WARN(kLogTarget, kExitedSaveFailed, {"error", saved.error().text()});
        }
        send_died(context, id, name);
        co_return;
    }
}

}  // namespace

// Never destroyed, for the same reason as the session slot: detached watchers and stops may lock
// the table until the very end of the process.
ProcessWorkloadTable& process_workload_registry() {
    static ProcessWorkloadTable* table = new ProcessWorkloadTable;
    return *table;
}

boost::asio::awaitable<ProcessWorkloadLookup> process_workload_look_up(std::string id) {
    auto& table = process_workload_registry();
    auto locking = table.mutex.lock();
    auto guard = co_await std::move(locking);
    ProcessWorkloadLookup out;
    // Read separately from the record, because during a stop the id is missing from `records`: the
    // caller then sees held false and stopping true, which differs from an unknown id, where both
    // are false.
    out.stopping = table.stops_in_flight.contains(id);
    auto it = table.records.find(id);
    if (it == table.records.end()) co_return out;
    const ProcessWorkload& workload = it->second;
    out.held = true;
    out.running = process_workload_is_running(workload);
    out.log = workload.log;
    // The stored exit wins, since it outlasts the child. An ended child that nobody has collected
    // yet is tested directly, so its exit shows before the watcher's next tick.
    if (workload.exit)
        out.exit = workload.exit;
    else if (workload.child)
        out.exit = workload.child->try_exit();
    co_return out;
}

rt::AsyncMutex& process_state_save_lock() {
    static rt::AsyncMutex* lock = new rt::AsyncMutex;
    return *lock;
}

// " 0, 2,x,,3" gives 0, 2, 3. Order and duplicates are kept, and an empty list yields an empty
// vector.
std::vector<std::uint32_t> process_gpu_indices(std::string_view gpu_list) {
    std::vector<std::uint32_t> out;
    while (true) {
        const auto comma = gpu_list.find(',');
        // On the last part `comma` is npos, and substr then takes all that remains.
        const std::string_view part = text::trim(gpu_list.substr(0, comma));
        std::uint32_t value = 0;
        const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        // The whole part has to be consumed, so "1a" is skipped rather than read as 1. "-1" fails
        // because the target is unsigned, and 4294967296 because it is out of range.
        if (!part.empty() && ec == std::errc{} && ptr == part.data() + part.size()) out.push_back(value);
        if (comma == std::string_view::npos) break;
        gpu_list.remove_prefix(comma + 1);
    }
    return out;
}

// {0, 2} becomes "0,2". A negative id is written as it stands, and process_gpu_indices skips it
// when the list is read back.
std::string process_gpu_list(const std::vector<std::int64_t>& gpu_ids) {
    return fmt::format("{}", fmt::join(gpu_ids, ","));
}

void process_workload_register(const std::string& workload_id, std::string_view gpu_list) {
    const auto indices = process_gpu_indices(gpu_list);
    // The registry call takes signed 64-bit ids; every unsigned 32-bit index fits without changing
    // value.
    const std::vector<std::int64_t> wide(indices.begin(), indices.end());
    container_registry_register(workload_id, wide, true);
}

// Both arguments are taken by value, so they live in the coroutine's frame while it waits for the
// lock.
asio::awaitable<void> process_workload_insert(std::string workload_id, ProcessWorkload workload) {
    auto& table = process_workload_registry();
    auto locking = table.mutex.lock();
    auto guard = co_await std::move(locking);
    table.records.insert_or_assign(std::move(workload_id), std::move(workload));
}

bool process_workload_is_running(const ProcessWorkload& workload) {
    return workload.child && !workload.child->try_exit();
}

asio::awaitable<std::vector<PersistedProcess>> process_workloads_persisted(std::filesystem::path state_file) {
    auto& table = process_workload_registry();
    auto locking = table.mutex.lock();
    auto guard = co_await std::move(locking);
    std::vector<PersistedProcess> out;
    for (const auto& [id, w] : table.records) {
        // A record without a process group has nothing left to signal: both a collected exit and a
        // finished stop clear it, which keeps ended engines out of the saved list.
        if (!w.state_file || *w.state_file != state_file || !w.process_group) continue;
        out.push_back(PersistedProcess{.workload_id = id,
                                       .pgid = *w.process_group,
                                       .host = std::string(kProcessHost),
                                       .port = w.port,
                                       .engine = w.engine,
                                       .engine_image = w.engine_image,
                                       .gpu_ids = process_gpu_indices(w.spec.gpu_list),
                                       .leader_start_ticks = w.leader_start_ticks});
    }
    co_return out;
}

namespace {

// Does the stop itself. The result is always true and carries no news; it exists because
// process_run_to_end needs a value to pass back.
asio::awaitable<bool> stop_workload(std::string workload_id, bool keep_record, ProcessSupervision supervision) {
    auto& table = process_workload_registry();
    rt::Clock& clock = *supervision.clock;
    std::optional<ProcessWorkload> taken;
    bool followed = false;
    for (;;) {
        auto locking = table.mutex.lock();
        auto guard = co_await std::move(locking);
        if (auto running = table.stops_in_flight.find(workload_id); running != table.stops_in_flight.end()) {
            // Another stop holds the record: this one ends with it, and a
            // remove makes sure the record does not come back.
            if (!keep_record) running->second = false;
            followed = true;
            // Unlocked before the sleep, since the other stop needs this same lock to put the
            // record back and clear its mark.
            guard.unlock();
            auto sleeping = clock.sleep_for(kStopPollPeriod);
            co_await std::move(sleeping);
            continue;
        }
        // The stop it waited for has finished, so this one returns without looking further; a
        // record put back by that stop is not stopped a second time.
        if (followed) co_return true;
        auto it = table.records.find(workload_id);
        if (it == table.records.end()) co_return true;
        // Taking the record, erasing it and setting the mark happen under one hold of the lock, so
        // no other task can find the id absent from both maps and take it for unknown.
        taken.emplace(std::move(it->second));
        table.records.erase(it);
        table.stops_in_flight.emplace(workload_id, keep_record);
        break;
    }
    ProcessWorkload& w = *taken;
    container_registry_mark_ended(workload_id, clock);
    // The whole group is signalled, so helper processes the engine started within it are asked to
    // end too.
    signal_process_group(w.process_group, SIGTERM);
    if (w.child) {
        const auto deadline = rt::deadline_after(clock.now(), kStopGrace);
        // Tested once before any sleep, so an engine that had already ended costs no poll period.
        std::optional<ProcessExit> ended = w.child->try_exit();
        while (!ended && clock.now() < deadline) {
            // The last sleep is cut to the time left: with 40 ms to the deadline it sleeps 40 ms,
            // not 100.
            auto sleeping = clock.sleep_for(std::min<rt::Clock::duration>(kStopPollPeriod, deadline - clock.now()));
            co_await std::move(sleeping);
            ended = w.child->try_exit();
        }
        if (ended) {
            // The leader ended in time, but others in its group may not have; collect_exit kills
            // those before it reaps.
            collect_exit(w, *ended);
        } else {
            signal_process_group(w.process_group, SIGKILL);
            // wait_blocking would hold up the thread that runs coroutines, so the child moves into
            // a job for the blocking pool. The optional still counts as filled after the move,
            // hence the reset that follows.
            auto job = [child = std::move(*w.child)]() mutable { return child.wait_blocking(); };
            w.child.reset();
            auto waiting = rt::spawn_blocking(std::move(job));
            auto waited = co_await std::move(waiting);
            // If the wait yields nothing, the record keeps the exit it had before.
            if (waited) w.exit = *waited;
        }
    } else {
        // Without a child there is no exit to poll, so the group gets SIGKILL straight after
        // SIGTERM, with no grace period.
        signal_process_group(w.process_group, SIGKILL);
    }
    // A stop shorter than one watch period can put the record back before the old watcher wakes;
    // this flag is what makes that watcher leave quietly.
    w.stopped = true;
    w.child.reset();
    // Already cleared where collect_exit ran, but the SIGKILL path and the path without a child
    // rely on this line.
    w.process_group.reset();
    engine_routes_forget_workload(workload_id);
    engine_registry_forget(workload_id);
    // Copied now because the record may be moved back into the table before the save needs the
    // path.
    const std::optional<std::filesystem::path> state_file = w.state_file;
    {
        auto locking = table.mutex.lock();
        auto guard = co_await std::move(locking);
        auto running = table.stops_in_flight.find(workload_id);
        if (running != table.stops_in_flight.end()) {
            // The flag is read from the mark, not from `keep_record`: if a remove arrived during a
            // stop that began with true, it has set the flag to false, and the record is dropped
            // here.
            if (running->second) table.records.insert_or_assign(workload_id, std::move(w));
            // Erased under the same lock as the put-back, so whoever polls for the mark sees the
            // final state of the record at once.
            table.stops_in_flight.erase(running);
        }
    }
    // Saved whether the record was kept or dropped, and after the table changed, so the engine's
    // group is no longer among those listed.
    if (state_file) {
        auto saving = process_state_save(*state_file);
        auto saved = co_await std::move(saving);
        if (!saved) CRVN_WARN(kLogTarget, kStoppedSaveFailed, {"error", saved.error().text()});
    }
    co_return true;
}

// Works in two locked steps with the spawn between them: the first reads the record and the second
// fills it, and neither trusts what the other saw.
asio::awaitable<std::expected<void, ProcessRuntimeError>> start_workload(std::string workload_id,
                                                                         ProcessSupervision supervision) {
    auto& table = process_workload_registry();
    ProcessSpawnSpec spec;
    std::string engine, engine_image;
    std::uint16_t port = 0;
    std::optional<std::filesystem::path> state_file;
    for (;;) {
        auto locking = table.mutex.lock();
        auto guard = co_await std::move(locking);
        if (table.stops_in_flight.contains(workload_id)) {
            // The record is out with a stop that is still ending the engine:
            // the start follows that stop.
            guard.unlock();
            auto sleeping = supervision.clock->sleep_for(kStopPollPeriod);
            co_await std::move(sleeping);
            continue;
        }
        auto it = table.records.find(workload_id);
        if (it == table.records.end())
            co_return std::unexpected(ProcessRuntimeError::other(std::string(kProcessWorkloadNotFound)));
        ProcessWorkload& w = it->second;
        if (w.child) {
            const auto exit = w.child->try_exit();
            // Still running counts as success: nothing is spawned and the generation stays, so the
            // present watcher carries on.
            if (!exit) co_return std::expected<void, ProcessRuntimeError>{};
            // Ended but not yet seen by its watcher: collected here, since the
            // new process takes the record's child slot.
            collect_exit(w, *exit);
        }
        // Copies rather than references, because the record can leave the table as soon as the
        // lock is released.
        spec = w.spec;
        engine = w.engine;
        engine_image = w.engine_image;
        port = w.port;
        state_file = w.state_file;
        break;
    }
    // Kept aside because the spec is moved into the spawn, while the registrations below still
    // need the list.
    const std::string gpu_list = spec.gpu_list;
    auto executor = co_await asio::this_coro::executor;
    auto spawning = spawn_engine_process(std::move(spec), executor, supervision.proc_root);
    auto spawned = co_await std::move(spawning);
    // After a refused spawn the record stays in the table without a running child, so a later
    // start can try again.
    if (!spawned) co_return std::unexpected(std::move(spawned.error()));
    process_workload_register(workload_id, gpu_list);
    const std::uint64_t generation = next_generation();
    {
        auto locking = table.mutex.lock();
        auto guard = co_await std::move(locking);
        auto it = table.records.find(workload_id);
        // Reached when the record was removed during the spawn, and also when a stop has it out of
        // the table at this moment.
        if (it == table.records.end()) {
            // Nobody owns the new process: end it rather than leave it running.
            signal_process_group(spawned->pid, SIGKILL);
            // The job takes over the child and reaps it off the coroutine threads; the table is
            // unlocked before that wait begins.
            auto job = [child = std::move(spawned->child)]() mutable { (void)child.wait_blocking(); };
            auto waiting = rt::spawn_blocking(std::move(job));
            guard.unlock();
            auto waited = co_await std::move(waiting);
            (void)waited;
            co_return std::unexpected(ProcessRuntimeError::other(std::string(kProcessWorkloadRemoved)));
        }
        ProcessWorkload& w = it->second;
        w.child.emplace(std::move(spawned->child));
        w.log = spawned->log;
        // The child leads its own group, so its pid is also the id used to signal the group.
        w.process_group = spawned->pid;
        w.leader_start_ticks = spawned->start_ticks;
        // The old exit must go, or a lookup would report the previous run's end for the new
        // process.
        w.exit.reset();
        w.stopped = false;
        w.exited = false;
        // Stored together with the new child, so a watcher of the earlier process cannot mistake
        // this child for its own.
        w.generation = generation;
    }
    if (state_file) {
        auto saving = process_state_save(*state_file);
        auto saved = co_await std::move(saving);
        if (!saved) co_return std::unexpected(std::move(saved.error()));
    }
    if (const auto profile = metrics::engine_metrics_known_profile(engine, engine_image)) {
        engine_registry_insert(EngineRecord{.workload_id = workload_id,
                                            .host = std::string(kProcessHost),
                                            .gpu_ids = process_gpu_indices(gpu_list),
                                            .port = port,
                                            .metrics_profile = *profile});
    } else {
        // With no known metrics profile, an engine record left from an earlier run under this id
        // is dropped.
        engine_registry_forget(workload_id);
    }
    // Started after the record holds this generation; a watcher that ran sooner would see a
    // mismatch and end at once.
    rt::spawn_detached(rt::pool_executor(executor), watch_exit(workload_id, generation, supervision));
    co_return std::expected<void, ProcessRuntimeError>{};
}

}  // namespace

asio::awaitable<void> process_workload_stop(std::string workload_id, bool keep_record, ProcessSupervision supervision) {
    // The stop holds the only copy of the record once it took it out: it runs
    // to its end even when its caller stops waiting (a command's time limit,
    // a session's end), or the engine would run on with nothing to stop it.
    auto stopping = process_run_to_end(stop_workload(std::move(workload_id), keep_record, std::move(supervision)));
    (void)co_await std::move(stopping);
}

asio::awaitable<std::expected<void, ProcessRuntimeError>> process_workload_start(std::string workload_id,
                                                                                 ProcessSupervision supervision) {
    // From the spawn until the exit watcher runs, the new process is known only
    // to this start.
    auto starting = process_run_to_end(start_workload(std::move(workload_id), std::move(supervision)));
    auto started = co_await std::move(starting);
    // Two layers of result: an empty optional means the task ended without one, while a failure of
    // the start itself is inside the value and is passed on below.
    if (!started) co_return std::unexpected(ProcessRuntimeError::other(std::string(kProcessTaskEnded)));
    co_return std::move(*started);
}

void process_workloads_session_started(std::shared_ptr<const ModuleContext> context) {
    SessionSlot& slot = session_slot();
    std::lock_guard lock(slot.mutex);
    slot.context = std::move(context);
}

void process_workloads_session_ended(const ModuleContext& context) {
    SessionSlot& slot = session_slot();
    std::lock_guard lock(slot.mutex);
    // Sessions can overlap: if A starts, then B, then A ends, the addresses differ and B stays in
    // place.
    if (slot.context.get() == &context) slot.context.reset();
}

void process_workload_watch_exit(std::string workload_id, asio::any_io_executor executor,
                                 ProcessSupervision supervision) {
    // The generation the record holds now is the one this watcher follows.
    auto body = [](std::string id, ProcessSupervision sup) -> asio::awaitable<void> {
        // Read under the lock in a scope of its own, because watch_exit takes the same lock.
        std::uint64_t generation = 0;
        {
            auto& table = process_workload_registry();
            auto locking = table.mutex.lock();
            auto guard = co_await std::move(locking);
            auto it = table.records.find(id);
            if (it == table.records.end()) co_return;
            generation = it->second.generation;
        }
        auto watching = watch_exit(std::move(id), generation, std::move(sup));
        co_await std::move(watching);
    };
    // The lambda captures nothing and gets its data as parameters: these live in the coroutine
    // frame, while captures would die with the lambda when this function returns.
    rt::spawn_detached(rt::pool_executor(executor), body(std::move(workload_id), std::move(supervision)));
}

asio::awaitable<std::vector<std::string>> process_workload_census() {
    auto& table = process_workload_registry();
    auto locking = table.mutex.lock();
    auto guard = co_await std::move(locking);
    std::vector<std::string> out;
    for (const auto& [id, w] : table.records) {
        // An engine being stopped is out of the table, so it is not listed even while its process
        // is still ending.
        if (!process_workload_is_running(w)) continue;
        std::vector<std::string> words;
        words.push_back(w.spec.program);
        words.insert(words.end(), w.spec.args.begin(), w.spec.args.end());
        // Environment pairs come after the arguments: program "srv", arguments "-p" and "80" and A
        // set to 1 give "srv -p 80 A=1".
        for (const auto& [name, value] : w.spec.env) words.push_back(name + "=" + value);
        out.push_back(fmt::format("{}", fmt::join(words, " ")));
    }
    co_return out;
}

}  // namespace corvane::engines
