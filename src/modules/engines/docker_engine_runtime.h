// The engine runtime that runs an inference engine as a container on the
// local Docker Engine, and the census of the managed engine containers that
// run now.
//
// A launch creates one container of a fixed shape (labels the session set-up
// and the metrics sampler read back, capped json-file logs, the GPU device
// request, one published port, no image health check), starts it, picks the
// address it is reached at and polls its health path every 5 s until it
// answers 2xx or the ready time-out passes. A failure after the start takes
// the container's last log lines into the failure text and stops and removes
// the container. Environment read at every launch:
//   CRVN_ENGINE_BIND_IP     host address of the published port (empty or
//                           unset: "127.0.0.1")
//   BACKEND_DOCKER_NETWORK  NetworkMode, and the network whose address is
//                           preferred (empty or unset: none)
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "modules/docker_api/client.h"
#include "modules/engines/engine_runtime.h"
#include "rt/clock.h"

namespace corvane::engines {

inline constexpr std::string_view kEngineBindIpVariable = "CRVN_ENGINE_BIND_IP";
inline constexpr std::string_view kEngineNetworkVariable = "BACKEND_DOCKER_NETWORK";
inline constexpr std::string_view kEngineLabelEngine = "com.corvane.engine-metrics.engine";
inline constexpr std::string_view kEngineLabelImage = "com.corvane.engine-metrics.image";
inline constexpr std::string_view kEngineLabelGpuIds = "com.corvane.engine-metrics.gpu-ids";
inline constexpr std::string_view kEngineLabelPort = "com.corvane.engine-metrics.port";
inline constexpr std::string_view kEngineLogsHeading = "\n--- engine logs (tail) ---\n";
inline constexpr rt::Clock::duration kEngineReadyPollInterval = std::chrono::seconds(5);
inline constexpr std::chrono::milliseconds kEngineHealthRequestTimeout = std::chrono::seconds(5);
// What of the log tail a failure text keeps at most.
inline constexpr std::size_t kEngineLogTailLimit = 1024 * 1024;

// CRVN_ENGINE_BIND_IP when set and not empty, else "127.0.0.1".
std::string engine_bind_address();
// BACKEND_DOCKER_NETWORK when set and not empty, else none.
std::optional<std::string> engine_network_name();

// The body of the container create request for `request` (Image, Env, Cmd,
// Entrypoint, Labels, ExposedPorts, Healthcheck, HostConfig, in that order;
// Cmd, Entrypoint, NetworkMode and DeviceRequests left out when empty).
std::string engine_container_config(const EngineLaunchRequest& request, std::string_view bind_address,
                                    const std::optional<std::string>& network);

class DockerEngineRuntime final : public EngineRuntime {
public:
    // The readiness polls sleep on `clock`; the client is shared.
    explicit DockerEngineRuntime(docker_api::SharedDockerClient client, rt::Clock& clock = rt::system_clock());

    std::string_view name() const override { return "docker"; }
    // The context is not used. The runtime must outlive the awaitable.
    boost::asio::awaitable<EngineLaunchResult> launch(EngineLaunchRequest request,
                                                      std::shared_ptr<const ModuleContext> context) override;

private:
    boost::asio::awaitable<EngineLaunchResult> await_ready(EngineLaunchRequest request, std::string id,
                                                           std::string host);
    // Log tail, stop, forced removal; the failure text with the tail, marked
    // as the engine's own failure when a tail was there to add.
    boost::asio::awaitable<EngineLaunchError> fail_started(std::string id, std::string message);

    docker_api::SharedDockerClient client_;
    rt::Clock* clock_;
};

// The command lines (entrypoint words, then command words, joined by single
// spaces) of the running managed engine containers, in listing order.
boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> docker_workload_census(
    docker_api::SharedDockerClient client);

}  // namespace corvane::engines
