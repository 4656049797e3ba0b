// The host facts of a benchmark session: one GPU's telemetry, the PCIe link
// and bandwidth of the session's GPUs (probed before the engine loads them),
// the CPU's physical cores; and the PCIe error counters around every harness
// run, which mark a result taken while the link misbehaved. Every step
// degrades to "absent"; a session never fails for its environment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "gpu/gpu_backend.h"
#include "gpu/pcie_bandwidth_probe.h"
#include "modules/bench/records.h"
#include "modules/pcie/aer.h"

namespace corvane::bench {

inline constexpr std::string_view kPcieProbeSwitch = "CRVN_BENCH_PCIE_PROBE";
inline constexpr std::string_view kPcieErrorsWarning = "pcie_errors";

// The probe runs unless the switch is exactly "0".
bool pcie_probe_enabled(std::optional<std::string_view> switch_value);

GpuTelemetrySnapshot telemetry_snapshot(const gpu::GpuPowerInfo& power);

// The smallest of each sample's smaller rate, the smallest link generation
// and width; a sample that carries an error contributes nothing.
void aggregate_probe_samples(std::span<const gpu::PcieProbeResult> samples, BenchEnvironment& environment);

struct EnvironmentSeams {
    // The probe the GPU backend's bandwidth operation runs;
    // gpu::cuda_bandwidth_probe() when empty.
    gpu::PcieBandwidthProbe probe{};
    // The switch's value; read from the environment when unset.
    std::optional<std::optional<std::string>> probe_switch{};
    std::filesystem::path proc_root{"/proc"};
    // logical_cpu_count() when unset.
    std::optional<std::uint32_t> logical_cpus{};
};

struct SessionEnvironment {
    BenchEnvironment environment;
    std::optional<GpuTelemetrySnapshot> telemetry;
};

// Once per session, before the engine launch; the probe runs on the blocking
// pool. Never fails.
boost::asio::awaitable<SessionEnvironment> build_environment(std::vector<std::int64_t> gpu_ids,
                                                             std::shared_ptr<const gpu::GpuBackend> gpu,
                                                             EnvironmentSeams seams = {});

// The totals of an AER snapshot ({"gpus": [...]}) over the records of
// `gpu_ids` (every record when empty) that exist.
std::optional<AerTotals> aer_totals_from_snapshot(const boost::json::value& snapshot,
                                                  std::span<const std::int64_t> gpu_ids);
// Blocking: reads sysfs.
std::optional<AerTotals> aer_totals_for_gpus(const gpu::GpuBackend& gpu, std::span<const std::int64_t> gpu_ids,
                                             const std::filesystem::path& sysfs_root = pcie::kSysfsPciDevices);

struct EnvironmentApplied {
    std::vector<std::string> warnings;
    boost::json::value metrics;
};
// A successful run's warnings, and its metrics with "env_warnings" and
// "env_quality" filled in.
EnvironmentApplied apply_environment_to_result(boost::json::value metrics, const std::optional<AerTotals>& before,
                                               const std::optional<AerTotals>& after);

}  // namespace corvane::bench
