// What every controller session does before it registers: decide whether
// Docker is usable, and rebuild the process-wide records that mirror running
// engine containers and the model cache. None of these steps can end the
// session; a failure leaves the record it concerns as it was.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "framework/module.h"
#include "modules/docker_api/client.h"
#include "modules/docker_api/probe.h"

namespace corvane::engines {

inline constexpr std::string_view kDockerSocketReachable = "docker socket reachable";
inline constexpr std::string_view kProcessRuntimeAvailability = "process runtime compatibility commands available";
inline constexpr std::string_view kEngineBoundToAll = "engine still bound to 0.0.0.0 — relaunch to secure (F18)";
inline constexpr std::string_view kEngineLogTarget = "corvane_worker::modules::staging::engine";

struct DockerProbe {
    docker_api::DockerModuleData data;
    // True exactly when the probe kept a client; `docker` in the registration.
    bool docker_answered = false;
};

// Step 1: opens a client with the platform defaults and pings it. Nothing is
// logged.
boost::asio::awaitable<DockerProbe> docker_probe();

// The container's address on BACKEND_DOCKER_NETWORK, else on its first
// attached network with an address, else its main address, else "127.0.0.1".
// Fails only when the container cannot be inspected.
boost::asio::awaitable<std::expected<std::string, docker_api::DockerError>> engine_upstream_address(
    docker_api::DockerEngineClient& client, std::string container_id);

// Steps 2 to 4: the managed-container digest (from `probe_client`, empty
// without one), the engine route table and, under the Docker engine runtime,
// the engine registry and the engine-metrics state, from a client of its own.
// A failed container list leaves the record it would rebuild as it was; under
// the process runtime only the routes of Docker containers are replaced.
boost::asio::awaitable<void> reconcile_engine_containers(docker_api::SharedDockerClient probe_client);

}  // namespace corvane::engines
