// The process's one door to GPU state. The daemon creates one backend at start
// and every session, module and task shares it; implementations must be safe
// to call from any thread at once.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/gpu_records.h"

namespace corvane::gpu {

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

    // Every query below is a fresh sweep of the driver and blocks on it; async
    // callers go through the blocking pool.
    virtual std::expected<std::vector<GpuSample>, std::string> sample() const = 0;
    // One entry per requested index, in request order.
    virtual std::expected<std::vector<GpuThrottleState>, std::string> throttle_states(
        std::span<const std::uint32_t> indices) const = 0;
    virtual std::expected<std::vector<GpuHealthSample>, std::string> health(
        std::span<const std::uint32_t> indices) const = 0;
    // The two lookups by UUID: a UUID holding a NUL fails before the driver is asked.
    virtual std::expected<std::vector<std::uint32_t>, std::string> compute_pids(std::string_view gpu_uuid) const = 0;
    virtual std::expected<GpuThermalSample, std::string> thermal_sample(std::string_view gpu_uuid) const = 0;
    virtual std::expected<std::vector<GpuDetail>, std::string> details() const = 0;
    // Nothing when no driver is loaded or the index has no device.
    virtual std::optional<GpuPowerInfo> power_info(std::uint32_t index) const = 0;
    virtual std::optional<PcieLink> pcie_link(std::uint32_t index) const = 0;

    // Writes. They need root (or the capability the driver demands); a refusal
    // comes back as the driver's own text and callers name the reason.
    // `mode` is the driver's feature state: 1 enabled, 0 disabled.
    virtual std::expected<void, std::string> set_persistence_mode(std::uint32_t index, std::uint32_t mode) const = 0;
    virtual std::expected<void, std::string> set_locked_clocks(std::uint32_t index, std::uint32_t min_mhz,
                                                               std::uint32_t max_mhz) const = 0;
    virtual std::expected<void, std::string> reset_locked_clocks(std::uint32_t index) const = 0;
    // Sets the power-management limit and reads it back; a clamp the card
    // applies is reported as an error naming the enforced value.
    virtual std::expected<void, std::string> set_power_limit(std::uint32_t index, std::uint32_t watts) const = 0;
};

// A node with no GPU: every sweep is empty and every per-GPU query fails as a
// missing device would. Also the base for test doubles that override only the
// slots they script.
class GpuBackendWithoutGpus : public GpuBackend {
public:
    std::string_view name() const override;
    std::expected<std::uint32_t, std::string> gpu_count() const override;
    std::optional<std::string> gpu_driver_version() const override;
    std::expected<std::vector<GpuInventoryEntry>, std::string> gpu_inventory() const override;
    std::expected<std::vector<GpuSample>, std::string> sample() const override;
    std::expected<std::vector<GpuThrottleState>, std::string> throttle_states(
        std::span<const std::uint32_t> indices) const override;
    std::expected<std::vector<GpuHealthSample>, std::string> health(
        std::span<const std::uint32_t> indices) const override;
    std::expected<std::vector<std::uint32_t>, std::string> compute_pids(std::string_view gpu_uuid) const override;
    std::expected<GpuThermalSample, std::string> thermal_sample(std::string_view gpu_uuid) const override;
    std::expected<std::vector<GpuDetail>, std::string> details() const override;
    std::optional<GpuPowerInfo> power_info(std::uint32_t index) const override;
    std::optional<PcieLink> pcie_link(std::uint32_t index) const override;
    std::expected<void, std::string> set_persistence_mode(std::uint32_t index, std::uint32_t mode) const override;
    std::expected<void, std::string> set_locked_clocks(std::uint32_t index, std::uint32_t min_mhz,
                                                       std::uint32_t max_mhz) const override;
    std::expected<void, std::string> reset_locked_clocks(std::uint32_t index) const override;
    std::expected<void, std::string> set_power_limit(std::uint32_t index, std::uint32_t watts) const override;
};

std::shared_ptr<const GpuBackend> make_gpu_backend_without_gpus();

}  // namespace corvane::gpu
