#include "modules/engines/startup_reconciliation.h"

#include <array>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config.h"
#include "log.h"
#include "modules/engines/container_digest.h"
#include "modules/engines/container_registry.h"
#include "modules/engines/engine_metrics.h"
#include "modules/engines/engine_tables.h"
#include "modules/engines/managed_containers.h"
#include "rt/blocking.h"

namespace corvane::engines {

namespace asio = boost::asio;
using docker_api::ContainerSummary;
using docker_api::DockerEngineClient;

namespace {

constexpr std::string_view kProcessWorkloadPrefix = "process-";
constexpr std::string_view kLabelEngine = "com.corvane.engine-metrics.engine";
constexpr std::string_view kLabelImage = "com.corvane.engine-metrics.image";
constexpr std::string_view kLabelPort = "com.corvane.engine-metrics.port";
constexpr std::string_view kLabelGpuIds = "com.corvane.engine-metrics.gpu-ids";

// Managed by name or by the engine labels, the rule of the listing and the
// events: a recipe engine named after its recipe carries only the labels.
bool managed_engine(const ContainerSummary& c) { return !c.id.empty() && is_managed_container(c); }

std::string_view trim_blanks(std::string_view s) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// None when any non-empty piece is not a decimal u32.
std::optional<std::vector<std::uint32_t>> parse_gpu_ids(std::string_view text) {
    std::vector<std::uint32_t> out;
    while (true) {
        const auto comma = text.find(',');
        const std::string_view piece = trim_blanks(text.substr(0, comma));
        if (!piece.empty()) {
            if (piece.starts_with('+')) return std::nullopt;
            auto id = parse_decimal<std::uint32_t>(piece);
            if (!id) return std::nullopt;
            out.push_back(*id);
        }
        if (comma == std::string_view::npos) return out;
        text.remove_prefix(comma + 1);
    }
}

std::optional<EngineRecord> engine_record(const ContainerSummary& c, std::string upstream) {
    auto label = [&](std::string_view key) -> const std::string* {
        auto it = c.labels.find(std::string(key));
        return it == c.labels.end() ? nullptr : &it->second;
    };
    const std::string* engine = label(kLabelEngine);
    const std::string* image = label(kLabelImage);
    const std::string* port_text = label(kLabelPort);
    const std::string* gpu_text = label(kLabelGpuIds);
    if (!engine || !image || !port_text || !gpu_text) return std::nullopt;
    if (port_text->starts_with('+')) return std::nullopt;
    auto port = parse_decimal<std::uint16_t>(*port_text);
    if (!port) return std::nullopt;
    auto profile = metrics::engine_metrics_known_profile(*engine, *image);
    if (!profile) return std::nullopt;
    auto gpu_ids = parse_gpu_ids(*gpu_text);
    if (!gpu_ids) return std::nullopt;
    return EngineRecord{c.id, std::move(upstream), std::move(*gpu_ids), *port, *profile};
}

// The port label as a port number; none when absent or not one.
std::optional<std::uint16_t> label_port(const ContainerSummary& c) {
    auto it = c.labels.find(std::string(kLabelPort));
    if (it == c.labels.end() || it->second.starts_with('+')) return std::nullopt;
    return parse_decimal<std::uint16_t>(it->second);
}

struct CollectedRoute {
    std::string workload_id;
    std::uint16_t port = 0;
    std::string host;
};

// The same listing as the Docker watchers' refreshes, so the digest the
// heartbeats carry does not change at the first refresh of a session.
asio::awaitable<void> record_container_digest(docker_api::SharedDockerClient probe_client) {
    std::vector<ContainerPair> pairs;
    if (probe_client) {
        auto listing = docker_list_managed_containers(*probe_client);
        auto listed = co_await std::move(listing);
        // A failed listing says nothing about which containers exist, so the
        // digest the heartbeats report stays as it was.
        if (!listed) co_return;
        pairs = std::move(*listed);
    }
    container_digest_record(std::move(pairs));
}

asio::awaitable<void> rebuild_routes(DockerEngineClient& client, bool process_runtime) {
    auto running = co_await client.list_containers(false);
    // A failed listing is not an empty node: emptying the table would cut the
    // routes of engines that still run.
    if (!running) co_return;
    std::vector<CollectedRoute> routes;
    for (const auto& c : *running) {
        if (!managed_engine(c)) continue;
        std::string id = c.id;
        auto upstream = co_await engine_upstream_address(client, std::move(id));
        if (!upstream) continue;
        for (const auto& port : c.ports)
            if (port.public_port && *port.public_port != 0 && port.ip && *port.ip == "0.0.0.0")
                CRVN_WARN(kEngineLogTarget, kEngineBoundToAll, {"container_id", c.id.substr(0, 12)},
                          {"port", *port.public_port});
        // The engine's port is its label: a host-network engine publishes
        // nothing, so the listing shows no port for it. Only a container
        // without a readable port label is routed by what it publishes; a
        // label of port 0 names no port and counts as unreadable.
        if (const auto labelled = label_port(c); labelled && *labelled != 0) {
            routes.push_back({c.id, *labelled, *upstream});
            continue;
        }
        for (const auto& port : c.ports)
            if (port.public_port && *port.public_port != 0) routes.push_back({c.id, *port.public_port, *upstream});
    }
    auto table = engine_routes_write();
    if (!table) co_return;
    auto& routes_table = **table;
    // Process engines are not Docker containers: their routes are not the
    // listing's to replace.
    std::erase_if(routes_table, [&](const auto& entry) {
        return !(process_runtime && entry.second.workload_id.starts_with(kProcessWorkloadPrefix));
    });
    for (auto& route : routes)
        engine_routes_insert(routes_table, route.port, std::move(route.workload_id), std::move(route.host));
}

asio::awaitable<void> rebuild_engine_registry(DockerEngineClient& client) {
    auto running = co_await client.list_containers(false);
    if (!running) co_return;
    std::map<std::string, EngineRecord> records;
    for (const auto& c : *running) {
        if (!managed_engine(c)) continue;
        std::string id = c.id;
        auto upstream = co_await engine_upstream_address(client, std::move(id));
        if (!upstream) continue;
        if (auto record = engine_record(c, std::move(*upstream))) records.insert_or_assign(c.id, std::move(*record));
    }
    if (auto registry = engine_registry_lock()) **registry = records;
    if (auto state = metrics::engine_metrics_cache_lock())
        std::erase_if(**state, [&](const auto& entry) { return !records.contains(entry.first); });
}

}  // namespace

asio::awaitable<DockerProbe> docker_probe() {
    DockerProbe probe;
    if (auto hosts = env_utf8(docker_api::kHttpForwardAllowedHostsVariable.data()))
        probe.data.http_forward_allowed_hosts = docker_api::parse_http_forward_allowed_hosts(*hosts);
    probe.data.process_runtime = engine_runtime_kind() == "process";
    auto opening = DockerEngineClient::open_with_defaults();
    auto client = co_await std::move(opening);
    if (!client) {
        probe.data.availability = fmt::format("docker socket unavailable: {}", client.error().text);
    } else if (auto pong = co_await (*client)->ping(); !pong) {
        probe.data.availability = fmt::format("docker ping failed: {}", pong.error().text);
    } else {
        probe.data.client = std::move(*client);
        probe.data.availability = std::string(kDockerSocketReachable);
    }
    if (probe.data.process_runtime) probe.data.availability = std::string(kProcessRuntimeAvailability);
    probe.docker_answered = probe.data.client != nullptr;
    co_return probe;
}

asio::awaitable<std::expected<std::string, docker_api::DockerError>> engine_upstream_address(DockerEngineClient& client,
                                                                                             std::string container_id) {
    auto inspected = co_await client.inspect_container(std::move(container_id));
    if (!inspected) co_return std::unexpected(std::move(inspected.error()));
    if (auto wanted = main_env_nonempty("BACKEND_DOCKER_NETWORK"))
        for (const auto& network : inspected->networks)
            if (network.name == *wanted && !network.ip_address.empty()) co_return network.ip_address;
    for (const auto& network : inspected->networks)
        if (!network.ip_address.empty()) co_return network.ip_address;
    if (!inspected->ip_address.empty()) co_return inspected->ip_address;
    co_return std::string("127.0.0.1");
}

asio::awaitable<void> reconcile_engine_containers(docker_api::SharedDockerClient probe_client) {
    const bool process_runtime = engine_runtime_kind() == "process";
    auto opening = DockerEngineClient::open_with_defaults();
    auto client = co_await std::move(opening);
    if (client) {
        co_await rebuild_routes(**client, process_runtime);
        if (!process_runtime) co_await rebuild_engine_registry(**client);
    }
    co_await record_container_digest(std::move(probe_client));
}

}  // namespace corvane::engines
