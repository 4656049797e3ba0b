// PCIe copy-rate measurement through the CUDA driver: host-to-device and
// device-to-host rates per GPU, with the link state seen while copying.
//
// The PCIe module and the benchmark pipeline take the probe as a value, so
// tests hand in canned or failing probes; the real one loads the driver
// library for each run and closes it again at the end.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/cuda_driver.h"
#include "gpu/gpu_backend.h"
#include "rt/clock.h"

namespace corvane::gpu {

struct PcieProbeTarget {
    std::uint32_t gpu_index = 0;
    // The GPU backend's PCI bus id of the GPU (NVML's long or short form).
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

using BandwidthTarget = PcieProbeTarget;
using BandwidthSample = PcieProbeResult;

// Targets in, one result per target out, in target order; the backend reads
// the link while copies run. It may throw; the caller runs it as a
// blocking-pool job and reports a failed job itself.
using PcieBandwidthProbe = std::function<std::vector<PcieProbeResult>(std::span<const PcieProbeTarget> targets,
                                                                      std::shared_ptr<const gpu::GpuBackend> backend)>;

inline constexpr std::uint64_t kTransferBytes = 256ull << 20;
inline constexpr int kWarmupCopies = 3;
inline constexpr int kTimedCopies = 20;

// Lower case, trimmed, and the domain cut or padded to four hex digits, so
// the driver's "0000:01:00.0" equals NVML's "00000000:01:00.0".
std::string normalize_bus_id(std::string_view bus_id);

// Rounds a rate to one decimal, halves away from zero.
double round_rate(double gbps);

// One measuring run. An error is one for the whole run (no driver, cuInit or
// cuDeviceGetCount failing); per-target failures are in the samples.
// Blocking: copies 2 x 23 x 256 MiB per GPU through the driver.
std::expected<std::vector<BandwidthSample>, std::string> measure_bandwidth(
    std::span<const BandwidthTarget> targets, const gpu::GpuBackend& backend, const rt::Clock& clock,
    const std::string& library_path = std::string(cuda::kDriverLibrary));

// measure_bandwidth on the real clock, with a run error as every target's
// error. Blocking.
std::vector<PcieProbeResult> cuda_pcie_bandwidth_probe(std::span<const PcieProbeTarget> targets,
                                                       std::shared_ptr<const gpu::GpuBackend> backend,
                                                       const std::string& library_path);

// cuda_pcie_bandwidth_probe bound to a driver library path.
PcieBandwidthProbe cuda_bandwidth_probe(std::string library_path = std::string(cuda::kDriverLibrary));

}  // namespace corvane::gpu
