/*
 * Picks the managed engine containers out of the Docker client's listing. Each one is judged by
 * its first name, then by its label, and kept as an id and name pair. A failed listing is returned
 * as the client's error.
 */
#include "modules/engines/managed_containers.h"

#include <string>

#include "modules/engines/container_registry.h"
#include "modules/engines/docker_engine_runtime.h"

namespace corvane::engines {

namespace asio = boost::asio;

// The result points into the summary, which must outlive it. One slash is removed at most: "/llm"
// gives "llm".
std::string_view container_first_name(const docker_api::ContainerSummary& c) {
    if (c.names.empty()) return {};
    std::string_view name = c.names.front();
    if (name.starts_with('/')) name.remove_prefix(1);
    return name;
}

bool is_managed_container(const docker_api::ContainerSummary& container) {
    // The label lets a container with an unrelated name, or none, still qualify.
    return is_managed_engine_name(container_first_name(container)) ||
           container.labels.contains(std::string(kEngineLabelEngine));
}

asio::awaitable<std::expected<std::vector<ContainerPair>, docker_api::DockerError>> docker_list_managed_containers(
    docker_api::DockerEngineClient& client) {
    auto listing = client.list_containers(false);
    auto listed_containers = co_await std::move(listing);
    if (!listed_containers) co_return std::unexpected(std::move(listed_containers.error()));
    std::vector<ContainerPair> pairs;
    // The name is copied because the listing it points into ends with this coroutine.
    for (const docker_api::ContainerSummary& c : *listed_containers)
        if (!c.id.empty() && is_managed_container(c)) pairs.emplace_back(c.id, std::string(container_first_name(c)));
    co_return pairs;
}

}  // namespace corvane::engines
