/*
 * Builds the engine runtime for one launch and, once the engine is up, books it in the shared
 * tables. Creation settles the kind first and returns configuration or connection failures as
 * text, so the caller gets a usable runtime or a reason. Recording writes the route first, then
 * stores or forgets the registry entry.
 */
#include "modules/engines/engine_runtime_choice.h"

#include "base/text.h"
#include "config.h"
#include "modules/docker_api/client.h"
#include "modules/engines/docker_engine_runtime.h"
#include "modules/engines/engine_metrics.h"
#include "modules/engines/engine_tables.h"
#include "modules/engines/process_engine_runtime.h"

namespace corvane::engines {

namespace asio = boost::asio;

asio::awaitable<std::expected<std::unique_ptr<EngineRuntime>, std::string>> engine_runtime_create(
    EngineRuntimeSeams seams) {
    // Only the exact text "process" selects the child-process runtime; any other value falls
    // through to Docker.
    const std::string_view kind = seams.kind ? seams.kind() : engine_runtime_kind();
    if (kind == "process") {
        const std::string command = env_utf8(kProcessEngineCommandVariable.data()).value_or("");
        // Trimming serves the test alone; the command is passed on as read.
        if (text::trim(command).empty()) co_return std::unexpected(std::string(kProcessEngineCommandRequired));
        std::unique_ptr<EngineRuntime> runtime = seams.make_process
                                                     ? seams.make_process(command)
                                                     : std::make_unique<ProcessEngineRuntime>(command, seams.process);
        // ProcessEngineRuntime::launch repeats this check, but a runtime from make_process may
        // not, so it is made here too.
        if (seams.requested_image && runtime->name() != "docker")
            if (auto refused = process_engine_image_check(*seams.requested_image))
                co_return std::unexpected(std::move(*refused));
        co_return runtime;
    }
    auto connecting = docker_api::docker_client_connect();
    auto client = co_await std::move(connecting);
    if (!client) co_return std::unexpected(std::move(client.error().text));
    co_return std::make_unique<DockerEngineRuntime>(std::move(*client), *seams.clock);
}

void engine_launch_record(const EngineLaunchRequest& request, const EngineLaunchOutcome& outcome) {
    // The guard ends with this statement, so the route lock is free before the registry is locked.
    if (auto routes = engine_routes_write())
        engine_routes_insert(**routes, request.port, outcome.workload_id, outcome.host);
    const auto profile = metrics::engine_metrics_known_profile(request.engine, request.engine_image);
    if (!profile) {
        // Forgetting also clears the metrics state kept under this id, which an earlier launch may
        // have left.
        engine_registry_forget(outcome.workload_id);
        return;
    }
    engine_registry_insert(EngineRecord{.workload_id = outcome.workload_id,
                                        .host = outcome.host,
                                        .gpu_ids = engine_record_gpu_ids(request.gpu_ids),
                                        .port = request.port,
                                        .metrics_profile = *profile});
}

}  // namespace corvane::engines
