// "cmd:launch_recipe": one inference engine started on this node from a
// controller recipe. The model is staged into the primary cache, the engine
// image made present (Docker) or checked against the baked engine (process),
// the arguments and environment rendered, a free host port found, and the
// engine started through the configured runtime; a launched engine is then
// routed, recorded for the metrics sampler and asked once for the name of the
// model it serves.
//
// The port search, the start and the recording run in a task of their own
// that hands its result back: a command dropped at session end never leaves
// an engine started but unrouted. From the cache check on, every way out
// sends the closing null activity.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "framework/error_report.h"
#include "framework/module.h"
#include "modules/engines/engine_runtime_choice.h"

namespace corvane::staging {

inline constexpr std::uint16_t kFirstHostPort = 8001;
// Ports tried per search, from its start.
inline constexpr std::uint32_t kHostPortSearchSpan = 1000;
inline constexpr int kLaunchAttempts = 21;
inline constexpr std::string_view kNoFreeHostPort = "no free host port available";
inline constexpr std::string_view kLaunchingPhase = "launching";
inline constexpr rt::Clock::duration kEngineReadyTimeout = std::chrono::seconds(600);
inline constexpr std::chrono::milliseconds kServedModelTimeout = std::chrono::seconds(5);

// The first port from `start` up to, not including, the smaller of
// start + 1000 and 65535 on which a TCP listener binds on 0.0.0.0 (closed at
// once), else none.
// Blocking: binds sockets.
std::optional<std::uint16_t> find_free_host_port_blocking(std::uint32_t start);

// The primary cache root of the node manifest exists, lists, and has usable
// bytes (free less the 100 MiB floor less what transfers have reserved);
// else one of the three "Models cache" texts naming the root.
// Blocking: resolves the cache paths, lists the root and asks statvfs.
std::expected<void, std::string> check_models_cache(const std::filesystem::path& manifest_path);

// The first model id of a /v1/models body: "data" a non-empty array whose
// first element's "id" is a string; else none.
std::optional<std::string> served_model_id(std::string_view body);

struct LaunchSeams {
    // How the runtime is made; its kind defaults to the context's choice.
    engines::EngineRuntimeSeams runtime{};
    std::chrono::milliseconds served_model_timeout = kServedModelTimeout;
};

// How a launch failed, for callers that sort failures (the benchmark
// pipeline): Plain, EngineOutput when the engine started and then failed (the
// text carries its log tail), Infrastructure when the worker's own storage,
// model transfer or Docker failed, with that category. `error` is the failure
// exactly as launch_recipe answers it.
struct LaunchError {
    enum class Kind : std::uint8_t { Plain, EngineOutput, Infrastructure };
    Kind kind = Kind::Plain;
    // Set for Infrastructure.
    ErrorCategory category = ErrorCategory::Unhandled;
    ModuleError error = ModuleError::failed({});
};
using LaunchRecipeOutcome = std::expected<boost::json::value, LaunchError>;

// The launch behind launch_recipe, its failure sorted: the models cache
// check is storage.disk, model staging model.transfer, the runtime's making
// and the engine image docker; an engine that started and then failed with
// its log tail is EngineOutput; everything else, bad payloads included, is
// Plain.
boost::asio::awaitable<LaunchRecipeOutcome> launch_recipe_outcome(boost::json::value payload,
                                                                  std::shared_ptr<const ModuleContext> context,
                                                                  LaunchSeams seams = {});

// The command's result object {workloadId, dockerContainerId, apiPort,
// servedModelName, engineHost}, or a bad payload (the reader's or the
// failure-pattern text) or a failure with the launch's text: the error of
// launch_recipe_outcome, unsorted.
boost::asio::awaitable<ModuleResult> launch_recipe(boost::json::value payload,
                                                   std::shared_ptr<const ModuleContext> context);
boost::asio::awaitable<ModuleResult> launch_recipe(boost::json::value payload,
                                                   std::shared_ptr<const ModuleContext> context, LaunchSeams seams);

}  // namespace corvane::staging
