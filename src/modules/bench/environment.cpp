#include "modules/bench/environment.h"

namespace corvane::bench {

bool pcie_probe_enabled(std::optional<std::string_view>) { return false; }

GpuTelemetrySnapshot telemetry_snapshot(const gpu::GpuPowerInfo&) { return {}; }

void aggregate_probe_samples(std::span<const gpu::PcieProbeResult>, BenchEnvironment&) {}

boost::asio::awaitable<SessionEnvironment> build_environment(std::vector<std::int64_t>,
                                                             std::shared_ptr<const gpu::GpuBackend>, EnvironmentSeams) {
    co_return SessionEnvironment{};
}

std::optional<AerTotals> aer_totals_from_snapshot(const boost::json::value&, std::span<const std::int64_t>) {
    return std::nullopt;
}

std::optional<AerTotals> aer_totals_for_gpus(const gpu::GpuBackend&, std::span<const std::int64_t>,
                                             const std::filesystem::path&) {
    return std::nullopt;
}

EnvironmentApplied apply_environment_to_result(boost::json::value metrics, const std::optional<AerTotals>&,
                                               const std::optional<AerTotals>&) {
    return EnvironmentApplied{{}, std::move(metrics)};
}

}  // namespace corvane::bench
