// Managed container: its first name without the leading "/" is a managed
// engine name (container_registry.h), or it carries the label
// "com.corvane.engine-metrics.engine" that the Docker engine runtime puts on
// every engine it launches, whatever the recipe called it.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "modules/docker_api/client.h"
#include "modules/engines/container_digest.h"

namespace corvane::engines {

// The first name without its leading "/"; empty when there is none.
std::string_view container_first_name(const docker_api::ContainerSummary& container);

bool is_managed_container(const docker_api::ContainerSummary& container);

// The running containers' (id, first name without "/") of every managed
// container that has an id, in listing order.
boost::asio::awaitable<std::expected<std::vector<ContainerPair>, docker_api::DockerError>>
docker_list_managed_containers(docker_api::DockerEngineClient& client);

}  // namespace corvane::engines
