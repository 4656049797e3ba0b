// PCIe copy-rate measurement through the CUDA driver: host-to-device and
// device-to-host rates per GPU, with the link state seen while copying.
//
// The PCIe module and the benchmark pipeline take the probe as a value, so
// tests hand in canned or failing probes and a build without the CUDA code
// still answers every target.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::gpu {

inline constexpr std::string_view kProbeNotAvailable = "bandwidth probe not available in this build";

struct PcieProbeTarget {
    std::uint32_t gpu_index = 0;
    // The driver's PCI bus id of the GPU.
    std::string pci_bus_id;
};

struct PcieLinkUnderLoad {
    std::uint32_t generation = 0;
    std::uint32_t width = 0;
};

// One per target. Every value is absent when it was not measured; `error`
// says why a target could not be measured.
struct PcieProbeResult {
    std::uint32_t gpu_index = 0;
    std::optional<double> h2d_gbps = std::nullopt;
    std::optional<double> d2h_gbps = std::nullopt;
    std::optional<PcieLinkUnderLoad> link = std::nullopt;
    std::optional<std::string> error = std::nullopt;
};

// Targets in, one result per target out, in target order. It may throw; the
// caller runs it as a blocking-pool job and reports a failed job itself.
using PcieBandwidthProbe = std::function<std::vector<PcieProbeResult>(std::span<const PcieProbeTarget> targets)>;

// The probe of this build: it answers every target with kProbeNotAvailable.
// Blocking: a measuring probe copies buffers through the CUDA driver for
// seconds per GPU.
std::vector<PcieProbeResult> cuda_pcie_bandwidth_probe(std::span<const PcieProbeTarget> targets);

}  // namespace corvane::gpu
