#include "modules/bench/engine.h"

#include <utility>

namespace corvane::bench {

boost::json::object engine_launch_payload(const RunBenchmarkPayload&) { return {}; }

EngineLauncher default_engine_launcher() {
    return [](boost::json::value payload, std::shared_ptr<const ModuleContext> context) {
        return staging::launch_recipe_outcome(std::move(payload), std::move(context));
    };
}

boost::asio::awaitable<std::optional<EngineControl>> EngineControl::open(const ModuleContext&) {
    co_return std::nullopt;
}

EngineControl EngineControl::docker(docker_api::SharedDockerClient client) {
    return EngineControl(Runtime::Docker, std::move(client));
}

EngineControl EngineControl::process() { return EngineControl(Runtime::Process, nullptr); }

boost::asio::awaitable<std::expected<std::optional<EngineState>, std::string>> EngineControl::inspect(
    std::string) const {
    co_return std::unexpected(std::string("not built yet"));
}

boost::asio::awaitable<std::optional<std::string>> EngineControl::log_tail(std::string) const {
    co_return std::nullopt;
}

boost::asio::awaitable<void> EngineControl::stop_and_remove(std::string) const { co_return; }

}  // namespace corvane::bench
