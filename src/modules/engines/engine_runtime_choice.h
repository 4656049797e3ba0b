// The two steps of a recipe launch around the engine runtime: creating the
// runtime the node is configured for (CRVN_ENGINE_RUNTIME, read each time),
// and recording a launched engine in the route table and the engine registry.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "modules/engines/engine_runtime.h"
#include "modules/engines/process_supervision.h"
#include "rt/clock.h"

namespace corvane::engines {

inline constexpr std::string_view kProcessEngineCommandVariable = "CRVN_PROCESS_ENGINE_COMMAND";
inline constexpr std::string_view kProcessEngineCommandRequired =
    "CRVN_PROCESS_ENGINE_COMMAND is required for process runtime";
// Makes a stand-in for the process runtime from the engine command text.
using ProcessRuntimeFactory = std::function<std::unique_ptr<EngineRuntime>(std::string command)>;

struct EngineRuntimeSeams {
    // "docker" or "process"; the configured choice by default.
    std::function<std::string_view()> kind{};
    // None: the real ProcessEngineRuntime, with `process` as its seams.
    ProcessRuntimeFactory make_process{};
    ProcessSupervision process{};
    // The clock of the Docker runtime's readiness polls.
    rt::Clock* clock = &rt::system_clock();
    // The image the launch will run. When given and the runtime made is not
    // "docker", it must pass process_engine_image_check before the runtime is
    // handed out.
    std::optional<std::string> requested_image{};
};

// The runtime for one launch. Process: CRVN_PROCESS_ENGINE_COMMAND must hold
// more than white space, else kProcessEngineCommandRequired; then the image
// check's text when it refuses the requested image. Docker: a client with the
// local defaults, else "docker socket unavailable: {}".
boost::asio::awaitable<std::expected<std::unique_ptr<EngineRuntime>, std::string>> engine_runtime_create(
    EngineRuntimeSeams seams = {});

// After a successful launch: the route port -> {workload id, host}; then the
// engine record when the engine family and image have a known metrics
// profile, else the workload is forgotten (an older record of that id goes).
// Each table is locked in turn; a poisoned one is skipped.
void engine_launch_record(const EngineLaunchRequest& request, const EngineLaunchOutcome& outcome);

}  // namespace corvane::engines
