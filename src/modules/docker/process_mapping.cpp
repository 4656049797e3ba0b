// The container commands under the process engine runtime: each maps onto the
// process workload table instead of Docker.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "config.h"
#include "modules/docker/docker_commands.h"
#include "modules/engines/engine_process_env.h"
#include "modules/engines/process_engine_runtime.h"
#include "modules/engines/process_state.h"
#include "modules/engines/process_workloads.h"

namespace corvane::docker {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// A key of the plain payload object: one of another JSON type is absent.
const bj::string* text_key(const bj::value& payload, std::string_view key) {
    // text_key, key_of and integer_key read optional payload fields without throwing. A payload
    // that is not an object reads the same as one without the key. The returned pointer points
    // into the payload, so it is good only while that value lives unchanged.
    const bj::object* object = payload.if_object();
    if (object == nullptr) return nullptr;
    const bj::value* value = object->if_contains(key);
    return value != nullptr ? value->if_string() : nullptr;
}

// Unlike text_key, this hands back a value of any JSON type, a JSON null included. Callers test
// for the type they want themselves.
const bj::value* key_of(const bj::value& payload, std::string_view key) {
    const bj::object* object = payload.if_object();
    return object != nullptr ? object->if_contains(key) : nullptr;
}

// Boost.JSON holds an integer as signed or unsigned, so both forms are tried. An unsigned value
// above INT64_MAX, a double such as 5.0 and a numeric string all count as absent.
std::optional<std::int64_t> integer_key(const bj::value& payload, std::string_view key) {
    const bj::value* value = key_of(payload, key);
    if (value == nullptr) return std::nullopt;
    if (const auto* i = value->if_int64()) return *i;
    if (const auto* u = value->if_uint64(); u && *u <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(*u);
    return std::nullopt;
}

engines::ProcessSupervision supervision_of(const ModuleContext& context) {
    return engines::ProcessSupervision{.clock = context.clock};
}

// Spawns the process, puts it into the workload table, saves the state file and then starts the
// exit watcher, in that order. The parameters are taken by value or shared pointer, so the
// coroutine does not depend on the caller's frame while it is suspended.
asio::awaitable<ModuleResult> start_process(engines::ProcessSpawnSpec spec, std::string name, std::string image,
                                            std::optional<std::uint16_t> port, std::filesystem::path state_file,
                                            std::shared_ptr<const ModuleContext> context,
                                            engines::ProcessSupervision supervision) {
    auto executor = co_await asio::this_coro::executor;
    // The spawn consumes the spec, so a copy is kept for the GPU registration and the workload
    // record.
    engines::ProcessSpawnSpec kept = spec;
    auto spawning = engines::spawn_engine_process(std::move(spec), executor, supervision.proc_root);
    auto spawned = co_await std::move(spawning);
    if (!spawned) co_return std::unexpected(engines::process_runtime_error_into_command_error(spawned.error()));
    // This id is the launch's answer, and later commands send it back as containerId. The name
    // "engine" with pid 4321 gives "process-engine-4321"; a missing pid is written as 0.
    const std::string workload_id = fmt::format("process-{}-{}", name, spawned->pid.value_or(0));
    engines::process_workload_register(workload_id, kept.gpu_list);

    engines::ProcessWorkload record;
    record.child.emplace(std::move(spawned->child));
    record.log = spawned->log;
    record.spec = std::move(kept);
    record.name = name;
    record.engine_image = std::move(image);
    record.state_file = state_file;
    record.process_group = spawned->pid;
    record.leader_start_ticks = spawned->start_ticks;
    record.context = context;
    if (port) record.port = *port;
    auto inserting = engines::process_workload_insert(workload_id, std::move(record));
    co_await std::move(inserting);

    // The record goes into the table first, because the save is given only the path and not the
    // record.
    auto saving = engines::process_state_save(state_file);
    auto saved = co_await std::move(saving);
    // A launch whose state could not be saved is undone: the workload is stopped with the same
    // false flag that the remove command passes, and the caller gets the save error. The exit
    // watcher has not been started at this point.
    if (!saved) {
        auto stopping = engines::process_workload_stop(workload_id, false, supervision);
        co_await std::move(stopping);
        co_return std::unexpected(engines::process_runtime_error_into_command_error(saved.error()));
    }
    // Without a watcher the child would stay a zombie, its GPUs counted in use
    // and its end never reported.
    engines::process_workload_watch_exit(workload_id, context->executor, supervision);
    co_return bj::value(workload_id);
}

// Checks the payload and the configuration, builds the spawn spec and hands it to start_process.
// The image pointer refers into payload, which this coroutine owns by value, so it stays usable
// across the awaits below.
asio::awaitable<ModuleResult> process_launch(bj::value payload, std::shared_ptr<const ModuleContext> context) {
    const bj::string* image = text_key(payload, "image");
    if (image == nullptr) co_return std::unexpected(ModuleError::bad_payload("image is required"));
    // What a previous worker left must end before this launch's save takes the
    // state file over, as the process runtime's own launch does.
    const engines::ProcessSupervision supervision = supervision_of(*context);
    const std::filesystem::path state_file = engines::process_state_file_path(context->runtime_dir);
    auto reaping = engines::process_workloads_reap(state_file, supervision);
    auto reaped = co_await std::move(reaping);
    // A failed reap ends the launch before anything is spawned or the state file is written.
    if (!reaped) co_return std::unexpected(engines::process_runtime_error_into_command_error(reaped.error()));

    if (auto refused = engines::process_engine_image_check(std::string_view(*image)))
        co_return std::unexpected(ModuleError::failed(std::move(*refused)));
    // The program comes from the worker's environment, not from the payload. An unset or blank
    // variable is reported as a missing capability and not as a bad payload.
    const std::optional<std::string> command = env_utf8(kProcessEngineCommandVariable.data());
    if (!command || text::trim(*command).empty())
        co_return std::unexpected(ModuleError::capability_unavailable(
            fmt::format("{} is required for process runtime", kProcessEngineCommandVariable)));
    std::vector<std::string> words = text::split_whitespace(*command);
    if (words.empty()) co_return std::unexpected(ModuleError::bad_payload("process command is empty"));
    engines::ProcessSpawnSpec spec;
    spec.program = words.front();
    spec.args.assign(words.begin() + 1, words.end());
    // The payload can only add arguments; it cannot change the program. A configured "serve --a"
    // with the payload command "--b 1" runs serve with --a, --b and 1.
    if (const bj::string* extra = text_key(payload, "command"))
        for (auto& word : text::split_whitespace(std::string_view(*extra))) spec.args.push_back(std::move(word));
    std::vector<engines::EnvPair> pairs;
    // Environment members whose value is not a string are dropped without an error, so a number
    // has to be sent as text to reach the process.
    if (const bj::value* env = key_of(payload, "env"); env && env->is_object())
        for (const auto& member : env->get_object())
            if (const bj::string* value = member.value().if_string())
                pairs.emplace_back(std::string(member.key()), std::string(*value));
    std::vector<std::int64_t> gpu_ids;
    // Elements that are not integers, or exceed INT64_MAX, are skipped and the rest are kept in
    // their order.
    if (const bj::value* gpus = key_of(payload, "gpuIds"); gpus && gpus->is_array())
        for (const auto& element : gpus->get_array()) {
            if (const auto* i = element.if_int64())
                gpu_ids.push_back(*i);
            else if (const auto* u = element.if_uint64(); u && *u <= static_cast<std::uint64_t>(INT64_MAX))
                gpu_ids.push_back(static_cast<std::int64_t>(*u));
        }
    // The list is computed once and used for both the environment and the later registration, so
    // the two agree.
    spec.gpu_list = engines::process_gpu_list(gpu_ids);
    spec.env = engines::engine_process_env(pairs, spec.gpu_list);

    std::optional<std::uint16_t> port;
    // A port outside 0 to 65535 is treated as not given and does not fail the launch. 8080 is
    // kept; 70000 leaves the record's port at its default.
    if (auto wanted = integer_key(payload, "port"); wanted && *wanted >= 0 && *wanted <= 65535)
        port = static_cast<std::uint16_t>(*wanted);
    const bj::string* name_text = text_key(payload, "name");
    std::string name = name_text ? std::string(*name_text) : std::string("engine");
    // From the spawn until its exit watcher runs, the process is known only to
    // this launch: it runs to its end even when the command stops waiting.
    auto starting = engines::process_run_to_end(
        start_process(std::move(spec), std::move(name), std::string(*image), port, state_file, context, supervision));
    auto started = co_await std::move(starting);
    // An empty result means the task ended without an answer of its own. That differs from a
    // launch that ran and failed, whose error is inside *started.
    if (!started) co_return std::unexpected(ModuleError::failed(std::string(engines::kProcessTaskEnded)));
    co_return std::move(*started);
}

using Lookup = engines::ProcessWorkloadLookup;

// Polls the workload table until the process has ended or the deadline passes. The payload and the
// clock are held by reference across the awaits, so the caller must keep both alive until this
// finishes.
asio::awaitable<ModuleResult> process_wait(std::string id, const bj::value& payload, rt::Clock& clock) {
    // Kept within what the clock's nanoseconds can hold.
    const std::int64_t timeout_ms = std::clamp<std::int64_t>(integer_key(payload, "timeoutMs").value_or(600000), 0,
                                                             INT64_MAX / 1'000'000);
    // The default is 600000 ms, ten minutes. A negative timeoutMs is clamped to 0, which still
    // gives one look at the table, since the state is checked before the deadline.
    const auto deadline = rt::deadline_after(clock.now(), std::chrono::milliseconds(timeout_ms));
    for (;;) {
        auto looking = engines::process_workload_look_up(id);
        const Lookup found = co_await std::move(looking);
        // A workload that is neither held nor being stopped is gone, and its code cannot be told;
        // that is answered with null and not as an error. One that is still stopping keeps the
        // loop going.
        if (!found.held && !found.stopping) co_return bj::value(bj::object{{"statusCode", nullptr}});
        if (found.held && !found.running) {
            bj::value code = nullptr;
            // The code stays null when the process was ended by a signal or no exit was recorded.
            if (found.exit && !found.exit->signaled) code = found.exit->code;
            co_return bj::value(bj::object{{"statusCode", std::move(code)}});
        }
        if (clock.now() >= deadline) co_return std::unexpected(ModuleError::failed("process wait timed out"));
        auto sleeping = clock.sleep_for(kProcessWaitPoll);
        co_await std::move(sleeping);
    }
}

}  // namespace

// Launch is handled first because it has no containerId yet. The other commands are checked by
// name before the id, so an unsupported command is reported as such even when its payload is also
// wrong.
asio::awaitable<ModuleResult> process_mapping(std::string command, bj::value payload,
                                              std::shared_ptr<const ModuleContext> context) {
    if (command == kCmdLaunch) {
        auto launching = process_launch(std::move(payload), std::move(context));
        co_return co_await std::move(launching);
    }
    const bool known = command == kCmdStop || command == kCmdRemove || command == kCmdStart || command == kCmdRestart ||
                       command == kCmdInspect || command == kCmdLogs || command == kCmdWaitExit;
    if (!known)
        co_return std::unexpected(
            ModuleError::capability_unavailable(fmt::format("process runtime has no equivalent for {}", command)));
    const bj::string* id_text = text_key(payload, "containerId");
    if (id_text == nullptr) co_return std::unexpected(ModuleError::bad_payload("containerId is required"));
    std::string id(*id_text);
    const engines::ProcessSupervision supervision = supervision_of(*context);

    if (command == kCmdStop || command == kCmdRemove || command == kCmdRestart) {
        // Remove passes false where stop and restart pass true. The stop's result is not examined,
        // so stop and remove answer null whatever it was.
        auto stopping = engines::process_workload_stop(id, command != kCmdRemove, supervision);
        co_await std::move(stopping);
        if (command != kCmdRestart) co_return bj::value(nullptr);
    }
    // Restart arrives here after the stop above has completed, so the old process is dealt with
    // before the new start.
    if (command == kCmdStart || command == kCmdRestart) {
        auto starting = engines::process_workload_start(id, supervision);
        auto started = co_await std::move(starting);
        if (!started) co_return std::unexpected(engines::process_runtime_error_into_command_error(started.error()));
        co_return bj::value(nullptr);
    }
    if (command == kCmdInspect) {
        auto looking = engines::process_workload_look_up(id);
        const Lookup found = co_await std::move(looking);
        // The look-up's held flag is not consulted, so an id the table does not hold is no error
        // here.
        co_return bj::value(bj::object{{"id", id}, {"state", bj::object{{"running", found.running}}}});
    }
    if (command == kCmdLogs) {
        auto looking = engines::process_workload_look_up(id);
        const Lookup found = co_await std::move(looking);
        // A workload without a log, or one not held, gives an empty string, so callers get text in
        // both cases.
        if (!found.held || !found.log) co_return bj::value("");
        co_return bj::value(engines::process_workload_log_tail(*found.log));
    }
    // Only the wait command is left at this point. It borrows payload from this frame, which stays
    // alive because the wait is awaited here.
    auto waiting = process_wait(std::move(id), payload, *context->clock);
    co_return co_await std::move(waiting);
}

}  // namespace corvane::docker
