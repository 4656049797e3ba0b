// The three messages that open every controller session, in the order the
// session queues them: "worker:register", "worker:gpu_inventory" and, when
// Docker listed its images, "worker:images_event" (gateway/images_event.h).
// Each builder gives a WsMessage without request id, stamped now.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/worker_error.h"
#include "connection/registration_facts.h"
#include "framework/ws_message.h"

namespace corvane::gpu {
class GpuBackend;
struct GpuInventoryEntry;
}  // namespace corvane::gpu

namespace corvane {

inline constexpr std::string_view kRegisterType = "worker:register";
inline constexpr std::string_view kGpuInventoryType = "worker:gpu_inventory";

// The payload with its keys in the controller's order; optional facts that
// are absent are left out, never written as null. Json error when a text is
// not valid UTF-8: the session then ends rather than serve a connection the
// controller never registered.
std::expected<boost::json::value, WorkerError> register_payload(const RegistrationFacts& facts);
std::expected<WsMessage, WorkerError> register_message(const RegistrationFacts& facts);

// {"nodeId", "gpus": [...]}: pci_bus_id, gpu_uuid, gpu_uuid_kind,
// clock_max_mhz and power_max_limit_w are left out when absent;
// parent_gpu_uuid, nvlink_peers and compute_capability are written as null.
boost::json::value gpu_inventory_payload(std::string_view node_id, std::span<const gpu::GpuInventoryEntry> gpus);
// A failed inventory is reported as an empty list, without a log.
WsMessage gpu_inventory_message(std::string_view node_id,
                                const std::expected<std::vector<gpu::GpuInventoryEntry>, std::string>& inventory);
// Asks the backend on the blocking pool, as the inventory may query the driver.
boost::asio::awaitable<WsMessage> build_gpu_inventory_message(std::string node_id,
                                                              std::shared_ptr<const gpu::GpuBackend> gpu);

}  // namespace corvane
