#include "modules/hwctl/hwctl_module.h"

#include <array>

#include <fmt/format.h>

#include "framework/host_status.h"
#include "framework/route_names.h"
#include "gpu/gpu_records.h"
#include "rt/blocking.h"

namespace corvane::hwctl {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

using Job = std::expected<bj::value, std::string> (*)(const gpu::GpuBackend&, const bj::value&,
                                                      const std::filesystem::path&);

// A session normally carries the daemon's backend; without one the node
// simply has no GPU.
std::shared_ptr<const gpu::GpuBackend> backend_of(const ModuleContext& context) {
    static const auto no_gpus = gpu::make_gpu_backend_without_gpus();
    return context.gpu ? context.gpu : no_gpus;
}

std::expected<bj::value, std::string> gpu_details_blocking(const gpu::GpuBackend& gpu, const bj::value&,
                                                           const std::filesystem::path&) {
    auto details = gpu.details();
    if (!details) return std::unexpected(std::move(details.error()));
    return gpu::gpu_details_json(*details);
}

// Every driver call blocks, so the whole command is one blocking-pool job.
asio::awaitable<ModuleResult> run_on_pool(Job job, bj::value payload, std::shared_ptr<const ModuleContext> context) {
    auto work = [job, payload = std::move(payload), gpu = backend_of(*context),
                 status_file = context->proc_status_file]() -> ModuleResult {
        auto done = job(*gpu, payload, status_file);
        if (!done) return std::unexpected(ModuleError::failed(std::move(done.error())));
        return std::move(*done);
    };
    auto ran = rt::blocking(std::move(work), module_error_from_join);
    co_return co_await std::move(ran);
}

struct Route {
    std::string_view command;
    Job job;
    // Reading is allowed everywhere; a command that writes is refused before
    // any GPU is touched when engines run as plain processes.
    bool writes;
};

// The one table: dispatch walks it and the module's command table is its
// names in the same order.
constexpr std::array<Route, 3> kRoutes{{{kCmdHostNvidia, host_nvidia_blocking, true},
                                        {kCmdApplyThrottles, apply_throttles_blocking, true},
                                        {kCmdGpuDetails, gpu_details_blocking, false}}};

constexpr auto kRouteCommands = route_names(kRoutes);

static_assert(kRouteCommands == kCommands, "the published command table is the route table's");

class HwctlModule final : public CommandModule {
public:
    std::string_view name() const override { return kModuleName; }
    std::span<const std::string_view> commands() const override { return kRouteCommands; }

    asio::awaitable<ModuleResult> handle(std::string command, bj::value payload,
                                         std::shared_ptr<const ModuleContext> context) const override {
        const Route* route = nullptr;
        for (const Route& row : kRoutes) {
            if (row.command != command) continue;
            route = &row;
            break;
        }
        if (!route) co_return std::unexpected(owns_no_command(kModuleName, command, ModuleError::Kind::Failed));
        if (route->writes && context->engine_runtime() == "process")
            co_return std::unexpected(ModuleError::failed(std::string(kProcessRuntimeRefusal)));
        auto ran = run_on_pool(route->job, std::move(payload), std::move(context));
        co_return co_await std::move(ran);
    }

    ModuleCapability capability(const ModuleContext& context) const override {
        return hwctl_capability_blocking(*backend_of(context), context.proc_status_file);
    }
};

}  // namespace

ModuleCapability hwctl_capability_blocking(const gpu::GpuBackend& gpu, const std::filesystem::path& status_file) {
    auto count = gpu.gpu_count();
    if (!count) return {kModuleName, false, std::move(count.error())};
    if (*count == 0) return {kModuleName, false, "no GPU present"};
    // Reads stay useful where writes are blocked, so the module stays available.
    if (auto blocker = nvml_write_blocker(gpu, status_file))
        return {kModuleName, true, fmt::format("{} GPU(s), NVML writes unavailable — {}", *count, *blocker)};
    return {kModuleName, true, fmt::format("{} GPU(s), NVML writes enabled", *count)};
}

std::shared_ptr<const CommandModule> make_hwctl_module() { return std::make_shared<const HwctlModule>(); }

}  // namespace corvane::hwctl
