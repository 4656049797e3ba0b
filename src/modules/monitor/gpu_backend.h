// The process's one door to GPU state. The daemon creates one backend at start
// and every session, module and task shares it; implementations must be safe
// to call from any thread at once.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::monitor {

struct GpuInventoryEntry {
    std::uint32_t index = 0;
    std::string name;
    std::optional<std::string> pci_bus_id;
    std::optional<std::string> gpu_uuid;
    std::optional<std::string> gpu_uuid_kind;
    std::optional<std::string> parent_gpu_uuid;
    double vram_gb = 0.0;
    std::optional<std::vector<std::uint32_t>> nvlink_peers;
    std::string vendor;
    std::optional<std::string> compute_capability;
    std::optional<std::uint32_t> clock_max_mhz;
    std::optional<double> power_max_limit_w;
};

class GpuBackend {
public:
    virtual ~GpuBackend() = default;

    // The vendor text.
    virtual std::string_view name() const = 0;
    // The error is the backend's failure text; callers that need only a number
    // read a failure as 0 GPUs.
    // Blocking: this query and the two below may ask the driver.
    virtual std::expected<std::uint32_t, std::string> gpu_count() const = 0;
    virtual std::optional<std::string> gpu_driver_version() const = 0;
    // Physical GPUs and MIG instances, in the backend's order.
    virtual std::expected<std::vector<GpuInventoryEntry>, std::string> gpu_inventory() const = 0;
};

// Stands in for the NVIDIA backend until NVML is wired in: the node has no GPUs.
std::shared_ptr<const GpuBackend> make_gpu_backend_without_gpus();

}  // namespace corvane::monitor
