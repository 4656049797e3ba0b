#include "modules/engines/engine_runtime_choice.h"

#include "base/text.h"
#include "config.h"
#include "modules/docker_api/client.h"
#include "modules/engines/docker_engine_runtime.h"
#include "modules/engines/engine_metrics.h"
#include "modules/engines/engine_tables.h"
#include "modules/engines/process_engine_runtime.h"

namespace corvane::staging {

namespace asio = boost::asio;

asio::awaitable<std::expected<std::unique_ptr<docker::EngineRuntime>, std::string>> engine_runtime_create(
    EngineRuntimeSeams seams) {
    const std::string_view kind = seams.kind ? seams.kind() : engine_runtime_kind();
    if (kind == "process") {
        const std::string command = env_utf8(kProcessEngineCommandVariable.data()).value_or("");
        if (text::trim(command).empty()) co_return std::unexpected(std::string(kProcessEngineCommandRequired));
        std::unique_ptr<docker::EngineRuntime> runtime =
            seams.make_process ? seams.make_process(command)
                               : std::make_unique<ProcessEngineRuntime>(command, seams.process);
        if (seams.requested_image && runtime->name() != "docker")
            if (auto refused = process_engine_image_check(*seams.requested_image))
                co_return std::unexpected(std::move(*refused));
        co_return runtime;
    }
    auto connecting = docker::docker_client_connect();
    auto client = co_await std::move(connecting);
    if (!client) co_return std::unexpected(std::move(client.error().text));
    co_return std::make_unique<docker::DockerEngineRuntime>(std::move(*client), *seams.clock);
}

void engine_launch_record(const docker::EngineLaunchRequest& request, const docker::EngineLaunchOutcome& outcome) {
    if (auto routes = docker::engine_routes_write())
        docker::engine_routes_insert(**routes, request.port, outcome.workload_id, outcome.host);
    const auto profile = engine_metrics::engine_metrics_known_profile(request.engine, request.engine_image);
    if (!profile) {
        docker::engine_registry_forget(outcome.workload_id);
        return;
    }
    docker::engine_registry_insert(docker::EngineRecord{.workload_id = outcome.workload_id,
                                                        .host = outcome.host,
                                                        .gpu_ids = docker::engine_record_gpu_ids(request.gpu_ids),
                                                        .port = request.port,
                                                        .metrics_profile = *profile});
}

}  // namespace corvane::staging
