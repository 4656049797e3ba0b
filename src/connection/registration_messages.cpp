/*
 * Turns gathered facts and a GPU listing into JSON payloads and wraps them as event messages. For
 * a registration, one checker object sees the texts while the payload and its nested objects are
 * filled, and its verdict is read once at the end, so the result is either a complete payload or
 * an error naming the first bad text. The GPU path has no error result: a failed listing becomes
 * an empty list. Its coroutine runs the listing through the blocking helper first and builds the
 * message after that.
 */
#include "connection/registration_messages.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "gpu/gpu_backend.h"
#include "rt/blocking.h"

namespace corvane {
namespace {

// Collects the name of the first text that is not valid UTF-8, which would
// make the whole payload unreadable for the controller.
class Payload {
public:
    // Only the first failure is kept: with a bad hostname and a bad version, the error names
    // hostname.
    void check(std::string_view what, std::string_view value) {
        if (!bad_ && !text::is_valid_utf8(value)) bad_ = std::string(what);
    }
    // Stores the value even when the check fails, so the object may be used only after bad() has
    // been found empty.
    void text(boost::json::object& into, std::string_view key, std::string_view value) {
        check(key, value);
        into[key] = value;
    }
    void optional_text(boost::json::object& into, std::string_view key, const std::optional<std::string>& value) {
        if (value) text(into, key, *value);
    }
    template <class T>
    static void optional_number(boost::json::object& into, std::string_view key, const std::optional<T>& value) {
        // Tests presence, not the value: a present 0 is still written.
        if (value) into[key] = *value;
    }
    const std::optional<std::string>& bad() const { return bad_; }

private:
    // Empty as long as every text checked so far was valid; once set it never changes.
    std::optional<std::string> bad_;
};

}  // namespace

std::expected<boost::json::value, WorkerError> register_payload(const RegistrationFacts& facts) {
    Payload p;
    // Boost.JSON objects keep insertion order, so the order of the statements below is the key
    // order on the wire.
    boost::json::object o;
    p.text(o, "nodeId", facts.node_id);
    p.text(o, "installationId", facts.installation_id);
    p.text(o, "hostname", facts.hostname);
    p.text(o, "displayName", facts.display_name);
    p.text(o, "version", facts.version);
    auto build = facts.build_info.to_json();
    // Must run before the move below, which takes the members away. A bad string is reported as
    // buildInfo, not under its own key.
    for (const auto& member : build)
        if (member.value().is_string()) p.check("buildInfo", member.value().get_string());
    o["buildInfo"] = std::move(build);

    boost::json::object capabilities;
    capabilities["docker"] = facts.docker;
    p.optional_text(capabilities, "engineRuntime", facts.engine_runtime);
    p.optional_text(capabilities, "fatImageDigest", facts.fat_image_digest);
    p.optional_text(capabilities, "engineImageDigest", facts.engine_image_digest);
    capabilities["gpuCount"] = facts.gpu_count;
    Payload::optional_number(capabilities, "dataGateway", facts.data_gateway);
    Payload::optional_number(capabilities, "dataGatewayPort", facts.data_gateway_port);
    capabilities["modelTransferPort"] = facts.model_transfer_port;
    Payload::optional_number(capabilities, "containerdImageStore", facts.containerd_image_store);
    o["capabilities"] = std::move(capabilities);

    // The same checker is used for nested objects and records bare keys, so a bad hostname here
    // reads the same in the error as one at the top level.
    const auto& host = facts.server_info;
    boost::json::object server;
    p.text(server, "hostname", host.hostname);
    p.text(server, "os", host.os);
    p.text(server, "arch", host.arch);
    p.text(server, "cpu_model", host.cpu_model);
    server["cpu_cores_physical"] = host.cpu_cores_physical;
    server["cpu_cores_logical"] = host.cpu_cores_logical;
    server["ram_total_gb"] = host.ram_total_gb;
    server["ram_used_gb"] = host.ram_used_gb;
    server["ram_free_gb"] = host.ram_free_gb;
    p.optional_text(server, "gpu_vendor", host.gpu_vendor);
    p.optional_text(server, "gpu_driver", host.gpu_driver);
    o["serverInfo"] = std::move(server);

    boost::json::object labels;
    for (const auto& [key, value] : facts.labels) {
        // The key is checked first, under a fixed name, so an invalid key never ends up inside the
        // error text. A bad value under the key zone is reported as zone, a bad key as labels.
        p.check("labels", key);
        p.text(labels, key, value);
    }
    o["labels"] = std::move(labels);

    p.optional_text(o, "controllerHost", facts.controller_host);
    Payload::optional_number(o, "controllerPort", facts.controller_port);
    p.optional_text(o, "dataHost", facts.data_host);
    p.optional_text(o, "dataGatewayCsr", facts.data_gateway_csr);
    p.optional_text(o, "handoverGeneration", facts.handover_generation);
    Payload::optional_number(o, "handoverPreviousGatewayPort", facts.handover_previous_gateway_port);
    Payload::optional_number(o, "handoverStartedAtMs", facts.handover_started_at_ms);
    p.optional_text(o, "handoverAbortGeneration", facts.handover_abort_generation);
    Payload::optional_number(o, "handoverReplacementGatewayPort", facts.handover_replacement_gateway_port);

    // Nothing above returns early; a partly invalid object is dropped here.
    if (p.bad()) return std::unexpected(WorkerError::json(fmt::format("registration {} is not valid UTF-8", *p.bad())));
    return o;
}

std::expected<WsMessage, WorkerError> register_message(const RegistrationFacts& facts) {
    auto payload = register_payload(facts);
    if (!payload) return std::unexpected(payload.error());
    return WsMessage::event(std::string(kRegisterType), std::move(*payload));
}

boost::json::value gpu_inventory_payload(std::string_view node_id, std::span<const gpu::GpuInventoryEntry> gpus) {
    boost::json::array list;
    for (const auto& gpu : gpus) {
        boost::json::object g;
        g["index"] = gpu.index;
        g["name"] = gpu.name;
        if (gpu.pci_bus_id) g["pci_bus_id"] = *gpu.pci_bus_id;
        if (gpu.gpu_uuid) g["gpu_uuid"] = *gpu.gpu_uuid;
        if (gpu.gpu_uuid_kind) g["gpu_uuid_kind"] = *gpu.gpu_uuid_kind;
        // value_from turns an empty optional into null, so the key is present for every GPU.
        g["parent_gpu_uuid"] = boost::json::value_from(gpu.parent_gpu_uuid);
        g["vram_gb"] = gpu.vram_gb;
        // A present but empty peer list gives [], an absent one null, so the two stay distinct.
        if (gpu.nvlink_peers) {
            boost::json::array peers;
            for (auto peer : *gpu.nvlink_peers) peers.push_back(peer);
            g["nvlink_peers"] = std::move(peers);
        } else {
            g["nvlink_peers"] = nullptr;
        }
        g["vendor"] = gpu.vendor;
        g["compute_capability"] = boost::json::value_from(gpu.compute_capability);
        if (gpu.clock_max_mhz) g["clock_max_mhz"] = *gpu.clock_max_mhz;
        if (gpu.power_max_limit_w) g["power_max_limit_w"] = *gpu.power_max_limit_w;
        list.push_back(std::move(g));
    }
    boost::json::object payload;
    payload["nodeId"] = node_id;
    payload["gpus"] = std::move(list);
    return payload;
}

WsMessage gpu_inventory_message(std::string_view node_id,
                                const std::expected<std::vector<gpu::GpuInventoryEntry>, std::string>& inventory) {
    // The span only borrows the vector inside inventory, which must outlive the payload call
    // below. On failure the span is empty and the error text is dropped.
    const std::span<const gpu::GpuInventoryEntry> gpus =
        inventory ? std::span<const gpu::GpuInventoryEntry>(*inventory) : std::span<const gpu::GpuInventoryEntry>();
    return WsMessage::event(std::string(kGpuInventoryType), gpu_inventory_payload(node_id, gpus));
}

// Both parameters are taken by value because the coroutine frame must own them across the wait;
// node_id is read after it.
boost::asio::awaitable<WsMessage> build_gpu_inventory_message(std::string node_id,
                                                              std::shared_ptr<const gpu::GpuBackend> gpu) {
    // The job holds its own share of the backend, which keeps it alive while the call runs.
    auto job = [gpu = std::move(gpu)] { return gpu->gpu_inventory(); };
    // Turns a job that failed to complete into the same string error a failed listing gives, so
    // both end as an empty GPU list.
    auto failure_text = [](const rt::JoinError& e) { return e.message; };
    auto inventory = co_await rt::blocking(std::move(job), failure_text);
    co_return gpu_inventory_message(node_id, inventory);
}

}  // namespace corvane
