// The engine runtime that runs an inference engine as a supervised child
// process of the worker (CRVN_ENGINE_RUNTIME=process).
//
// A launch ends what a previous worker left (process_workloads_reap), checks
// the requested image against the image this node was built with
// (CRVN_ENGINE_IMAGE_DIGEST), spawns the engine command plus the request's
// arguments in its own process group, records and saves the workload, and
// probes "http://127.0.0.1:{port}{health_path}" every 5 s until it answers
// 2xx, the process ends, or ready_timeout passes. From then on the exit
// watcher supervises it (process_workloads.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "framework/module.h"
#include "modules/engines/engine_runtime.h"
#include "modules/engines/process_supervision.h"

namespace corvane::engines {

inline constexpr std::string_view kEngineImageDigestVariable = "CRVN_ENGINE_IMAGE_DIGEST";
inline constexpr std::string_view kEngineImageDigestRequired =
    "CRVN_ENGINE_IMAGE_DIGEST is required for process runtime";
inline constexpr std::string_view kProcessEngineCommandEmpty = "process engine command is empty";
inline constexpr rt::Clock::duration kProcessReadyPollInterval = std::chrono::seconds(5);
inline constexpr std::chrono::milliseconds kProcessHealthRequestTimeout = std::chrono::seconds(5);

// CRVN_ENGINE_IMAGE_DIGEST must hold more than white space and equal `image`
// exactly. The failure text, or none.
std::optional<std::string> process_engine_image_check(std::string_view image);

// The docker module's command error for a process runtime failure: its text,
// with class 10 for an I/O failure, 0 for another and 6 for a refused spawn.
ModuleError process_runtime_error_into_command_error(const ProcessRuntimeError& error);

class ProcessEngineRuntime final : public EngineRuntime {
public:
    // `command`: CRVN_PROCESS_ENGINE_COMMAND, split at runs of white space.
    explicit ProcessEngineRuntime(std::string command, ProcessSupervision supervision = {});

    std::string_view name() const override { return "process"; }
    // Uses the context's runtime directory (state file), executor (log
    // readers, exit watcher), node id and outbound queue (events). Every
    // failure is EngineLaunchError::failed; never a port conflict.
    boost::asio::awaitable<EngineLaunchResult> launch(EngineLaunchRequest request,
                                                      std::shared_ptr<const ModuleContext> context) override;

private:
    std::string command_;
    ProcessSupervision supervision_;
};

}  // namespace corvane::engines
