// The one interface through which the recipe launch starts an inference
// engine, whether as a Docker container or as a supervised child process:
// both take the same request and give the same outcome.
//
//   std::unique_ptr<EngineRuntime> runtime = ...;            // "docker" or "process"
//   auto launching = runtime->launch(std::move(request), context);  // nothing runs yet
//   auto outcome = co_await std::move(launching);            // runs the launch
//
// launch() returns a lazy awaitable: no step happens before the caller first
// awaits it, and destroying it unawaited (or aborting the task that awaits
// it) abandons the launch at the step it had reached; a container or process
// made by then stays behind for the watchers and the session set-up.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rt/clock.h"

namespace corvane {
struct ModuleContext;
}

namespace corvane::engines {

inline constexpr std::string_view kHostPortConflict = "host port conflict";

struct EngineLaunchRequest {
    // The container name under Docker; managed engine names begin with one of
    // the managed prefixes (container_registry.h), e.g. "recipe-".
    std::string name;
    // Engine family as the recipe names it ("vllm", "sglang").
    std::string engine;
    // Image reference recorded for the metrics profile (label, state file).
    std::string engine_image;
    // Image to run.
    std::string image;
    std::vector<std::int64_t> gpu_ids;
    // Each "NAME=value".
    std::vector<std::string> env;
    std::vector<std::string> args;
    // Empty: the image's own entrypoint (Docker only).
    std::vector<std::string> entrypoint;
    // One bind mount, "host path:container path" (Docker only).
    std::string bind;
    // Probed for readiness, e.g. "/health".
    std::string health_path;
    rt::Clock::duration ready_timeout{};
    std::uint16_t port = 0;
};

struct EngineLaunchOutcome {
    // The Docker container id, or "process-{pid}".
    std::string workload_id;
    // Where the engine's port is reached.
    std::string host;
    friend bool operator==(const EngineLaunchOutcome&, const EngineLaunchOutcome&) = default;
};

class EngineLaunchError {
public:
    enum class Kind : std::uint8_t { PortConflict, Failed };

    // The host port was taken; the recipe launch retries with the next one.
    static EngineLaunchError port_conflict() { return EngineLaunchError(Kind::PortConflict, {}); }
    static EngineLaunchError failed(std::string message) { return EngineLaunchError(Kind::Failed, std::move(message)); }
    // The engine started and then failed; the message carries its log tail,
    // so callers can tell the engine's own failure from the launcher's.
    static EngineLaunchError engine_failed(std::string message) {
        EngineLaunchError error(Kind::Failed, std::move(message));
        error.engine_output_ = true;
        return error;
    }

    Kind kind() const { return kind_; }
    bool is_port_conflict() const { return kind_ == Kind::PortConflict; }
    // "host port conflict", or the failure's message.
    std::string text() const { return kind_ == Kind::PortConflict ? std::string(kHostPortConflict) : message_; }
    bool carries_engine_output() const { return engine_output_; }

private:
    EngineLaunchError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
    bool engine_output_ = false;
};

using EngineLaunchResult = std::expected<EngineLaunchOutcome, EngineLaunchError>;

class EngineRuntime {
public:
    virtual ~EngineRuntime() = default;

    // "docker" or "process".
    virtual std::string_view name() const = 0;

    // Takes the request over; the runtime keeps or drops its copy of the
    // context as it needs. Lazy, as the header comment says.
    virtual boost::asio::awaitable<EngineLaunchResult> launch(EngineLaunchRequest request,
                                                              std::shared_ptr<const ModuleContext> context) = 0;
};

}  // namespace corvane::engines
