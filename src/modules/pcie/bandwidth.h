// Host-to-device and device-to-host copy rates of the GPUs' PCIe links, and
// which GPUs were busy while they were measured.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "gpu/gpu_backend.h"
#include "gpu/pcie_bandwidth_probe.h"

namespace corvane::pcie {

inline constexpr std::string_view kProbeImage = "in-process (libcuda)";
inline constexpr std::string_view kNoMeasurement = "no GPU produced a bandwidth measurement";
// A GPU using more memory than this runs a workload: its rates are not those
// of an idle link.
inline constexpr std::uint64_t kLoadedVramMib = 1024;

// The integers of "gpuIds" in order (non-negative, 32-bit; other elements
// ignored), or none when the member is absent or not an array.
std::optional<std::vector<std::uint32_t>> payload_gpu_ids(const boost::json::value& payload);

// The requested indices whose GPU has more than kLoadedVramMib in use.
std::set<std::uint32_t> pcie_select_probe_gpus(std::span<const gpu::GpuDetail> details,
                                               std::span<const std::uint32_t> requested);

// Requested indices that have a detail record, with its bus id, in request
// order.
std::vector<gpu::PcieProbeTarget> probe_targets(std::span<const gpu::GpuDetail> details,
                                                std::span<const std::uint32_t> requested);

// Runs the probe on the blocking pool; a job that fails (the probe threw)
// gives "bandwidth measurement task failed: {}".
boost::asio::awaitable<std::expected<std::vector<gpu::PcieProbeResult>, std::string>> pcie_measure_bandwidth(
    gpu::PcieBandwidthProbe probe, std::shared_ptr<const gpu::GpuBackend> backend,
    std::vector<gpu::PcieProbeTarget> targets);

// The reply after a measurement ran.
boost::json::object bandwidth_json(std::span<const gpu::PcieProbeResult> results,
                                   std::span<const gpu::PcieProbeTarget> targets,
                                   const std::set<std::uint32_t>& loaded);
// The reply when nothing could be measured.
boost::json::object bandwidth_failure_json(std::string error);

// The whole command: details, selection and probe, each problem reported in
// the reply rather than as a command error.
boost::asio::awaitable<boost::json::value> pcie_bandwidth(std::shared_ptr<const gpu::GpuBackend> gpu,
                                                          gpu::PcieBandwidthProbe probe, boost::json::value payload);

}  // namespace corvane::pcie
