/*
 * Answers two PCIe commands by comparing the command name in a chain of tests. The AER reading
 * becomes one job on the blocking pool, whereas the bandwidth request goes to pcie_bandwidth, a
 * coroutine that moves its own slow steps there. The module keeps just the sysfs root and the
 * probe, set at construction, and handling a request changes neither.
 */
#include "modules/pcie.h"

#include "gpu/gpu_backend.h"
#include "rt/blocking.h"

namespace corvane::pcie {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

std::shared_ptr<const monitor::GpuBackend> backend_of(const ModuleContext& context) {
    // Built once, on the first call, and shared by later calls; it stands in when the context
    // carries a null gpu.
    static const auto no_gpus = monitor::make_gpu_backend_without_gpus();
    return context.gpu ? context.gpu : no_gpus;
}

class PcieModule final : public CommandModule {
public:
    PcieModule(std::filesystem::path sysfs_root, gpu::PcieBandwidthProbe probe)
        : sysfs_root_(std::move(sysfs_root)), probe_(std::move(probe)) {}

    std::string_view name() const override { return kModuleName; }
    std::span<const std::string_view> commands() const override { return kCommands; }

    asio::awaitable<ModuleResult> handle(std::string command, bj::value payload,
                                         std::shared_ptr<const ModuleContext> context) const override {
        if (command == kCmdPcieAer) {
            // The inventory asks the driver and the counters are file reads:
            // one job on the blocking pool.
            auto job = [gpu = backend_of(*context), root = sysfs_root_] {
                // The job holds its own backend pointer and copy of the root, so it does not lean
                // on the context while it runs on another thread.
                return bj::value(pcie_read_aer_counters(*gpu, root));
            };
            auto reading = rt::blocking(std::move(job), module_error_from_join);
            co_return co_await std::move(reading);
        }
        if (command == kCmdPcieBandwidth) {
            // probe_ is copied because later requests need it again; the payload has no further
            // use here and is moved.
            auto measuring = pcie_bandwidth(backend_of(*context), probe_, std::move(payload));
            co_return co_await std::move(measuring);
        }
        co_return std::unexpected(owns_no_command(kModuleName, command, ModuleError::Kind::Failed));
    }

    ModuleCapability capability(const ModuleContext&) const override {
        return {kModuleName, true, std::string(kCapabilityDetail)};
    }

private:
    std::filesystem::path sysfs_root_;
    gpu::PcieBandwidthProbe probe_;
};

}  // namespace

std::shared_ptr<const CommandModule> make_pcie_module(std::filesystem::path sysfs_root, gpu::PcieBandwidthProbe probe) {
    return std::make_shared<const PcieModule>(std::move(sysfs_root), std::move(probe));
}

}  // namespace corvane::pcie
