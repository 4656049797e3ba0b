/*
 * Serves the PCIe commands from a compile-time route table that pairs each command name with a
 * member coroutine. Dispatch walks the table, and the list of names the module publishes is
 * derived from the same rows and checked against the header's list at build time. The order of
 * definitions matters: the class comes first, then the table that points to its methods, then the
 * members that read the table.
 */
#include "modules/pcie/pcie_module.h"

#include <array>

#include "framework/route_names.h"
#include "gpu/gpu_backend.h"
#include "rt/blocking.h"

namespace corvane::pcie {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

std::shared_ptr<const gpu::GpuBackend> backend_of(const ModuleContext& context) {
    // One instance is built on the first call and reused; it serves any context whose gpu is null.
    static const auto no_gpus = gpu::make_gpu_backend_without_gpus();
    return context.gpu ? context.gpu : no_gpus;
}

class PcieModule;

// Holds a pointer to a member of PcieModule, which is why the class is declared ahead of its
// definition. The signature is shared by all rows, so run_aer takes a payload it ignores.
struct Route {
    std::string_view command;
    asio::awaitable<ModuleResult> (PcieModule::*run)(bj::value payload,
                                                     std::shared_ptr<const ModuleContext> context) const;
};

class PcieModule final : public CommandModule {
public:
    PcieModule(std::filesystem::path sysfs_root, gpu::PcieBandwidthProbe probe)
        : sysfs_root_(std::move(sysfs_root)), probe_(std::move(probe)) {}

    std::string_view name() const override { return kModuleName; }
    // Defined below the class because it returns the names derived from kRoutes, which needs the
    // finished methods.
    std::span<const std::string_view> commands() const override;

    asio::awaitable<ModuleResult> handle(std::string command, bj::value payload,
                                         std::shared_ptr<const ModuleContext> context) const override;

    // The commands, one per row of the route table.
    asio::awaitable<ModuleResult> run_aer(bj::value, std::shared_ptr<const ModuleContext> context) const {
        // The inventory asks the driver and the counters are file reads:
        // one job on the blocking pool.
        auto job = [gpu = backend_of(*context), root = sysfs_root_] {
            // Uses the job's own backend pointer and root copy, so neither the context nor the
            // module is touched from the pool thread.
            return bj::value(pcie_read_aer_counters(*gpu, root));
        };
        auto reading = rt::blocking(std::move(job), module_error_from_join);
        co_return co_await std::move(reading);
    }

    asio::awaitable<ModuleResult> run_bandwidth(bj::value payload, std::shared_ptr<const ModuleContext> context) const {
        // probe_ is copied, leaving the member in place for the next request.
        auto measuring = pcie_bandwidth(backend_of(*context), probe_, std::move(payload));
        co_return co_await std::move(measuring);
    }

    ModuleCapability capability(const ModuleContext&) const override {
        return {kModuleName, true, std::string(kCapabilityDetail)};
    }

private:
    std::filesystem::path sysfs_root_;
    gpu::PcieBandwidthProbe probe_;
};

// The one table: dispatch walks it and the module's command table is its
// names in the same order.
constexpr std::array<Route, 2> kRoutes{
    {{kCmdPcieAer, &PcieModule::run_aer}, {kCmdPcieBandwidth, &PcieModule::run_bandwidth}}};

// Has static storage, so the span returned by commands() stays valid after the module is gone.
constexpr auto kRouteCommands = route_names(kRoutes);

// Compares order as well as content: swapping two rows here without swapping them in the header
// stops the build.
static_assert(kRouteCommands == kCommands, "the published command table is the route table's");

std::span<const std::string_view> PcieModule::commands() const { return kRouteCommands; }

asio::awaitable<ModuleResult> PcieModule::handle(std::string command, bj::value payload,
                                                 std::shared_ptr<const ModuleContext> context) const {
    for (const Route& route : kRoutes) {
        if (route.command != command) continue;
        // The moves sit inside the loop but happen at most once, since the matching row returns
        // straight away. The coroutine runs on this object, so the module must stay alive until it
        // finishes.
        auto running = (this->*route.run)(std::move(payload), std::move(context));
        co_return co_await std::move(running);
    }
    co_return std::unexpected(owns_no_command(kModuleName, command, ModuleError::Kind::Failed));
}

}  // namespace

std::shared_ptr<const CommandModule> make_pcie_module(std::filesystem::path sysfs_root, gpu::PcieBandwidthProbe probe) {
    return std::make_shared<const PcieModule>(std::move(sysfs_root), std::move(probe));
}

}  // namespace corvane::pcie
