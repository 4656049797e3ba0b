// The session's one inference engine: the launch payload built from the
// session request, the launch itself through the staging module's launch
// (a seam for tests), and the controls a session needs afterwards (inspect,
// log tail, stop, remove), by Docker or, under the process runtime, through
// the process workloads, so a process engine is watched and stopped too.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "framework/module.h"
#include "modules/bench/wire.h"
#include "modules/docker_api/client.h"
#include "modules/staging/recipe_launch.h"

namespace corvane::bench {

inline constexpr std::chrono::seconds kEngineStopGrace{30};
inline constexpr std::string_view kEngineLogTailLines = "200";

// The "cmd:launch_recipe" payload, keys in wire order, values the request's;
// "name" is "bench-infer-{recipeId}-{first run's benchmarkId}".
boost::json::object engine_launch_payload(const RunBenchmarkPayload& request);

// staging::launch_recipe_outcome unless a test puts a seam in its place.
using EngineLauncher = std::function<boost::asio::awaitable<staging::LaunchRecipeOutcome>(
    boost::json::value payload, std::shared_ptr<const ModuleContext> context)>;
EngineLauncher default_engine_launcher();

// What an inspection shows; none of it without a state in the answer.
struct EngineState {
    bool running = false;
    std::optional<std::int64_t> exit_code;
    bool oom_killed = false;
};

class EngineControl {
public:
    enum class Runtime : std::uint8_t { Docker, Process };

    // By the context's runtime choice; none when a Docker client cannot be
    // opened (the caller then goes on without one).
    static boost::asio::awaitable<std::optional<EngineControl>> open(const ModuleContext& context);
    static EngineControl docker(docker_api::SharedDockerClient client);
    static EngineControl process();

    Runtime runtime() const { return runtime_; }

    // The engine's state; none when the answer has no state; an error text
    // when the inspection failed.
    boost::asio::awaitable<std::expected<std::optional<EngineState>, std::string>> inspect(std::string id) const;
    // stdout and stderr, no follow, no timestamps, the last 200 lines, as
    // text; none when they cannot be read.
    boost::asio::awaitable<std::optional<std::string>> log_tail(std::string id) const;
    // Stops (30 s grace) and removes by force; errors ignored.
    boost::asio::awaitable<void> stop_and_remove(std::string id) const;

private:
    EngineControl(Runtime runtime, docker_api::SharedDockerClient client)
        : runtime_(runtime), docker_(std::move(client)) {}
    Runtime runtime_;
    docker_api::SharedDockerClient docker_;
};

}  // namespace corvane::bench
