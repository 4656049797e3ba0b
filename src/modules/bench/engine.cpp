/*
 * Builds the JSON payload that launches a benchmark's engine, and controls the engine once it
 * runs, whether as a Docker container or as a plain process. EngineControl::open picks the runtime
 * once; inspect, log_tail and stop_and_remove then branch on it, going either to the process
 * workload functions or to the Docker client. Only the Docker branches may touch docker_, which is
 * null for a process engine.
 */
#include "modules/bench/engine.h"

#include <utility>
#include <variant>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "modules/engines/process_spawn.h"
#include "modules/engines/process_workloads.h"

namespace corvane::bench {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// The launch decoder reads null as absent for these members.
bj::value engine_payload_optional(const std::optional<bj::value>& value) {
    return value ? *value : bj::value(nullptr);
}

// Member names inside patterns and actions are snake_case, although the engine object around the
// patterns uses camelCase.
bj::object engine_payload_failure_pattern(const args_map::FailurePattern& pattern) {
    bj::object out;
    out["id"] = pattern.id;
    out["failure_class"] = args_map::failure_class_name(pattern.failure_class);
    out["pattern"] = pattern.pattern;
    return out;
}

std::string_view engine_payload_runtime_name(args_map::EngineRuntimeKind kind) {
    return kind == args_map::EngineRuntimeKind::Process ? "process" : "docker";
}

bj::object engine_payload_action(const args_map::CudaDeviceOrderAction& action) {
    bj::object out;
    out["type"] = "cuda_device_order";
    // The one device order there is.
    out["value"] = "pci_bus_id";
    bj::array families;
    for (const auto& family : action.engine_families) families.emplace_back(family);
    out["engine_families"] = std::move(families);
    bj::array runtimes;
    for (const auto runtime : action.runtimes) runtimes.emplace_back(engine_payload_runtime_name(runtime));
    out["runtimes"] = std::move(runtimes);
    return out;
}

// Docker logs may run to many megabytes in 200 lines, and a failed run keeps
// only their last few kilobytes: the sink holds a bounded tail.
constexpr std::size_t kEngineLogKeep = 64 * 1024;

using EngineProcessLookup = engines::ProcessWorkloadLookup;

}  // namespace

// With recipe_id 7 and a first benchmark_id of 42 the name becomes bench-infer-7-42; a request
// without runs uses 0 for the second number.
bj::object engine_launch_payload(const RunBenchmarkPayload& request) {
    const std::int64_t first_benchmark = request.runs.empty() ? 0 : request.runs.front().benchmark_id;
    bj::object payload;
    payload["name"] = fmt::format("bench-infer-{}-{}", request.recipe_id, first_benchmark);
    bj::array gpus;
    for (const std::int64_t gpu : session_gpu_ids(request)) gpus.emplace_back(gpu);
    payload["gpuIds"] = std::move(gpus);

    const EnginePayload& engine = request.engine;
    bj::object engine_out;
    engine_out["name"] = engine.name ? bj::value(*engine.name) : bj::value(nullptr);
    engine_out["dockerImage"] = engine.docker_image;
    engine_out["argsMap"] = engine_payload_optional(engine.args_map);
    engine_out["processCommand"] = engine_payload_optional(engine.process_command);
    engine_out["healthCheck"] = engine_payload_optional(engine.health_check);
    bj::array patterns;
    for (const auto& pattern : engine.failure_patterns) patterns.emplace_back(engine_payload_failure_pattern(pattern));
    engine_out["failurePatterns"] = std::move(patterns);
    engine_out["source"] = engine_payload_optional(engine.source);
    payload["engine"] = std::move(engine_out);

    bj::object model;
    model["hfRepo"] = request.model.hf_repo;
    // Runs after hfRepo is set, so an extra member with that same key replaces the value taken
    // from hf_repo.
    for (const auto& member : request.model.extra) model[member.key()] = member.value();
    payload["model"] = std::move(model);

    // The launch refuses null for its two members that default to empty, so
    // absent ones stay out.
    if (request.recipe_params) payload["recipeParams"] = *request.recipe_params;
    payload["fixedArgs"] = engine_payload_optional(request.fixed_args);
    if (request.engine_actions) {
        bj::array actions;
        // std::get throws if an action holds another alternative, so a new kind of action needs
        // its own branch here. A present but empty list is still sent, as an empty array.
        for (const auto& action : *request.engine_actions)
            actions.emplace_back(engine_payload_action(std::get<args_map::CudaDeviceOrderAction>(action)));
        payload["engineActions"] = std::move(actions);
    }
    payload["vram"] = engine_payload_optional(request.vram);
    payload["hfToken"] = engine_payload_optional(request.hf_token);
    return payload;
}

EngineLauncher default_engine_launcher() {
    return [](bj::value payload, std::shared_ptr<const ModuleContext> context) {
        return staging::launch_recipe_outcome(std::move(payload), std::move(context));
    };
}

// The context is read only before the first suspension, but an awaitable starts lazily, so the
// reference must stay valid until the result is awaited. An empty result means that no Docker
// client could be connected.
asio::awaitable<std::optional<EngineControl>> EngineControl::open(const ModuleContext& context) {
    // A process engine has no container: Docker would answer for it that it
    // is gone, and a cleanup through Docker would leave it running on its GPUs.
    if (context.engine_runtime != nullptr && context.engine_runtime() == "process") co_return EngineControl::process();
    auto connecting = docker_api::docker_client_connect();
    auto client = co_await std::move(connecting);
    if (!client) co_return std::nullopt;
    co_return EngineControl::docker(std::move(*client));
}

EngineControl EngineControl::docker(docker_api::SharedDockerClient client) {
    return EngineControl(Runtime::Docker, std::move(client));
}

EngineControl EngineControl::process() { return EngineControl(Runtime::Process, nullptr); }

// There are three outcomes: error text when Docker's inspection fails, an empty optional when its
// answer carries no state, and otherwise a state. The process branch always gives a state, even
// for an unknown id.
asio::awaitable<std::expected<std::optional<EngineState>, std::string>> EngineControl::inspect(std::string id) const {
    if (runtime_ == Runtime::Process) {
        auto looking = engines::process_workload_look_up(id);
        const EngineProcessLookup found = co_await std::move(looking);
        // A workload that left the table (or is being stopped) is gone.
        EngineState state;
        state.running = found.held && found.running;
        // An exit code is passed on only for a process that ended by itself. After a signal
        // exit_code keeps its default, so the signal is not mistaken for a code.
        if (!state.running && found.exit && !found.exit->signaled) state.exit_code = found.exit->code;
        co_return std::optional<EngineState>(state);
    }
    auto inspecting = docker_->inspect_container(std::move(id));
    auto inspected = co_await std::move(inspecting);
    if (!inspected) co_return std::unexpected(std::move(inspected.error().text));
    if (!inspected->state) co_return std::optional<EngineState>();
    // Docker writes an exit code into every state it reports.
    EngineState state;
    state.running = inspected->state->running;
    state.exit_code = inspected->state->exit_code;
    state.oom_killed = inspected->state->oom_killed;
    co_return std::optional<EngineState>(state);
}

asio::awaitable<std::optional<std::string>> EngineControl::log_tail(std::string id) const {
    if (runtime_ == Runtime::Process) {
        auto looking = engines::process_workload_look_up(id);
        const EngineProcessLookup found = co_await std::move(looking);
        if (!found.held || !found.log) co_return std::nullopt;
        co_return engines::process_workload_log_tail(*found.log);
    }
    auto text = std::make_shared<std::string>();
    docker_api::LogSink sink = [text](docker_api::LogStream, std::string_view chunk) -> std::expected<void, std::string> {
        text->append(chunk);
        // Trimming waits until the text exceeds 128 KiB and then keeps the last 64 KiB, so small
        // chunks do not each shift the whole buffer. At 132000 bytes it erases 66464 and leaves
        // 65536. The returned tail can therefore be up to 128 KiB long.
        if (text->size() > 2 * kEngineLogKeep) text->erase(0, text->size() - kEngineLogKeep);
        return {};
    };
    docker_api::LogOptions options;
    options.stdout_stream = true;
    options.stderr_stream = true;
    options.follow = false;
    options.timestamps = false;
    options.tail = std::string(kEngineLogTailLines);
    auto reading = docker_->container_logs(std::move(id), std::move(options), std::move(sink));
    auto read = co_await std::move(reading);
    // A read cut short still keeps the lines it brought: they are the tail
    // closest to the failure.
    if (!read && text->empty()) co_return std::nullopt;
    // Converted once at the end, because a UTF-8 character may span two chunks or be split by the
    // trimming.
    co_return text::utf8_lossy(*text);
}

// For Docker the stop comes first, giving the engine its grace period before the container is
// removed. Both results are dropped: removal is tried even after a failed stop, and the caller
// does not learn of either failure.
asio::awaitable<void> EngineControl::stop_and_remove(std::string id) const {
    if (runtime_ == Runtime::Process) {
        auto stopping = engines::process_workload_stop(std::move(id), false);
        co_await std::move(stopping);
        co_return;
    }
    auto stopping = docker_->stop_container(id, std::chrono::seconds(kEngineStopGrace));
    (void)co_await std::move(stopping);
    auto removing = docker_->remove_container(std::move(id), true);
    (void)co_await std::move(removing);
}

}  // namespace corvane::bench
