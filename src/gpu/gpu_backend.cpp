/*
 * Answers GPU queries for a node that has no GPU, without asking a driver. Whole-node sweeps
 * succeed with an empty list and a count of 0, so callers simply loop over nothing. Queries that
 * name one GPU fail with a text quoting the index or UUID, or give nullopt where the signature has
 * no room for an error. The class keeps no state, so one shared instance can serve several threads
 * at once.
 */
#include "gpu/gpu_backend.h"

#include <fmt/format.h>

namespace corvane::gpu {

namespace {

std::string no_device(std::uint32_t index) { return fmt::format("no GPU at index {}", index); }

// The first requested index is the one a driver lookup would fail on.
template <typename T>
std::expected<std::vector<T>, std::string> none_of(std::span<const std::uint32_t> indices) {
    // An empty request succeeds, since no index in it can be missing; {3, 5} fails with "no GPU at
    // index 3".
    if (indices.empty()) return std::vector<T>{};
    return std::unexpected(no_device(indices.front()));
}

}  // namespace

std::string_view GpuBackendWithoutGpus::name() const { return "nvidia"; }

// A successful 0, which lets a caller tell a node without GPUs from one whose driver query failed.
std::expected<std::uint32_t, std::string> GpuBackendWithoutGpus::gpu_count() const { return 0u; }

std::optional<std::string> GpuBackendWithoutGpus::gpu_driver_version() const { return std::nullopt; }

std::expected<std::vector<GpuInventoryEntry>, std::string> GpuBackendWithoutGpus::gpu_inventory() const {
    return std::vector<GpuInventoryEntry>{};
}

std::expected<std::vector<GpuSample>, std::string> GpuBackendWithoutGpus::sample() const {
    return std::vector<GpuSample>{};
}

std::expected<std::vector<GpuThrottleState>, std::string> GpuBackendWithoutGpus::throttle_states(
    std::span<const std::uint32_t> indices) const {
    return none_of<GpuThrottleState>(indices);
}

std::expected<std::vector<GpuHealthSample>, std::string> GpuBackendWithoutGpus::health(
    std::span<const std::uint32_t> indices) const {
    return none_of<GpuHealthSample>(indices);
}

std::expected<std::vector<std::uint32_t>, std::string> GpuBackendWithoutGpus::compute_pids(
    std::string_view gpu_uuid) const {
    // Fails for whatever UUID is given, so one holding a NUL needs no check of its own here.
    return std::unexpected(fmt::format("no GPU with UUID {}", gpu_uuid));
}

std::expected<GpuThermalSample, std::string> GpuBackendWithoutGpus::thermal_sample(std::string_view gpu_uuid) const {
    return std::unexpected(fmt::format("no GPU with UUID {}", gpu_uuid));
}

std::expected<std::vector<GpuDetail>, std::string> GpuBackendWithoutGpus::details() const {
    return std::vector<GpuDetail>{};
}

std::optional<GpuPowerInfo> GpuBackendWithoutGpus::power_info(std::uint32_t) const { return std::nullopt; }

std::optional<PcieLink> GpuBackendWithoutGpus::pcie_link(std::uint32_t) const { return std::nullopt; }

std::expected<void, std::string> GpuBackendWithoutGpus::set_persistence_mode(std::uint32_t index, std::uint32_t) const {
    // Writes report an error rather than quietly succeeding, so a caller never takes the setting
    // as applied.
    return std::unexpected(no_device(index));
}

std::expected<void, std::string> GpuBackendWithoutGpus::set_locked_clocks(std::uint32_t index, std::uint32_t,
                                                                          std::uint32_t) const {
    return std::unexpected(no_device(index));
}

std::expected<void, std::string> GpuBackendWithoutGpus::reset_locked_clocks(std::uint32_t index) const {
    return std::unexpected(no_device(index));
}

std::expected<void, std::string> GpuBackendWithoutGpus::set_power_limit(std::uint32_t index, std::uint32_t) const {
    return std::unexpected(no_device(index));
}

std::shared_ptr<const GpuBackend> make_gpu_backend_without_gpus() { return std::make_shared<GpuBackendWithoutGpus>(); }

}  // namespace corvane::gpu
