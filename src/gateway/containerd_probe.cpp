/*
 * Asks Docker first and containerd second, and stops at the first step that fails. containerd is
 * contacted only once Docker's own information has passed the store check. Each failed step turns
 * into a result with a text, so callers have one type to handle.
 */
#include "gateway/containerd_probe.h"

#include <fmt/format.h>

#include "gateway/containerd_client.h"
#include "modules/docker_api/client.h"

namespace corvane::gateway {

namespace asio = boost::asio;

namespace {

ContainerEngineProbe not_usable(std::string text) { return {false, std::move(text)}; }

}  // namespace

ContainerEngineOptions container_engine_defaults() {
    return {docker_api::docker_host_from_env(), engines::containerd_socket_candidates(),
            engines::kContainerdProbeBudget};
}

asio::awaitable<ContainerEngineProbe> detect_container_engine() {
    ContainerEngineOptions options = container_engine_defaults();
    auto detecting = detect_container_engine(std::move(options));
    co_return co_await std::move(detecting);
}

// Taken by value so that the coroutine owns the options while it is suspended; a reference could
// dangle by then.
asio::awaitable<ContainerEngineProbe> detect_container_engine(ContainerEngineOptions options) {
    auto opening = docker_api::DockerEngineClient::open(options.docker_host);
    auto client = co_await std::move(opening);
    // A Docker that can't be opened, one that doesn't answer and one without the containerd store
    // share one text.
    if (!client) co_return not_usable(std::string(engines::kNoContainerdImageStore));
    auto asking = (*client)->info();
    auto info = co_await std::move(asking);
    if (!info || !engines::docker_uses_containerd_store(*info))
        co_return not_usable(std::string(engines::kNoContainerdImageStore));

    ContainerdConnectOptions connect_options;
    connect_options.candidates = std::move(options.socket_candidates);
    connect_options.budget = options.containerd_budget;
    auto connecting = connect_containerd(std::move(connect_options));
    auto channel = co_await std::move(connecting);
    if (!channel) co_return not_usable(std::move(channel.error()));
    const std::string_view ns = engines::containerd_namespace_metadata_value();
    // Only success matters: the call proves that the namespace can be read, and no image is
    // returned.
    auto listing = channel->images_list();
    auto listed = co_await std::move(listing);
    if (!listed) co_return not_usable(fmt::format("containerd namespace {}: {}", ns, listed.error().text()));
    co_return ContainerEngineProbe{true, fmt::format("containerd namespace {} is readable", ns)};
}

}  // namespace corvane::gateway
