#include "gpu/pcie_bandwidth_probe.h"

namespace corvane::gpu {

std::vector<PcieProbeResult> cuda_pcie_bandwidth_probe(std::span<const PcieProbeTarget> targets) {
    std::vector<PcieProbeResult> results;
    results.reserve(targets.size());
    for (const auto& target : targets) {
        PcieProbeResult result;
        result.gpu_index = target.gpu_index;
        result.error = std::string(kProbeNotAvailable);
        results.push_back(std::move(result));
    }
    return results;
}

}  // namespace corvane::gpu
