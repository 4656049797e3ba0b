/*
 * Supplies a backend for a node without GPUs: the count succeeds with 0 and the inventory with an
 * empty list, so callers take their normal path and see no failure text.
 */
#include "modules/monitor/gpu_backend.h"

namespace corvane::monitor {

namespace {

class NoGpuBackend final : public GpuBackend {
public:
    std::string_view name() const override { return "nvidia"; }
    std::expected<std::uint32_t, std::string> gpu_count() const override { return 0u; }
    std::optional<std::string> gpu_driver_version() const override { return std::nullopt; }
    std::expected<std::vector<GpuInventoryEntry>, std::string> gpu_inventory() const override {
        return std::vector<GpuInventoryEntry>{};
    }
};

}  // namespace

std::shared_ptr<const GpuBackend> make_gpu_backend_without_gpus() { return std::make_shared<NoGpuBackend>(); }

}  // namespace corvane::monitor
