// Whether the node's Docker keeps its images in containerd and the worker can
// read them there (the LAN image registry reads containerd's "moby"
// namespace). Run once per controller session; keeps nothing between runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "modules/engines/container_engine.h"

namespace corvane::gateway {

struct ContainerEngineProbe {
    bool usable = false;
    // "containerd namespace moby is readable" when usable, else the reason.
    std::string text;
};

struct ContainerEngineOptions {
    std::string docker_host;  // a Docker address as DOCKER_HOST gives it
    std::vector<std::filesystem::path> socket_candidates;
    // Connecting, the HTTP/2 greeting and the list call each stay within it.
    std::chrono::milliseconds containerd_budget = engines::kContainerdProbeBudget;
};

// The platform defaults: docker_host_from_env() and containerd_socket_candidates().
ContainerEngineOptions container_engine_defaults();

// Docker's system information first (it must name a containerd snapshotter),
// then Images/List in the "moby" namespace over the worker's own containerd
// client. Never fails: every failure is a not-usable outcome with its reason.
boost::asio::awaitable<ContainerEngineProbe> detect_container_engine();
boost::asio::awaitable<ContainerEngineProbe> detect_container_engine(ContainerEngineOptions options);

}  // namespace corvane::gateway
