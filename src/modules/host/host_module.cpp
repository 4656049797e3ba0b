#include "modules/host/host_module.h"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "framework/route_names.h"
#include "rt/blocking.h"

namespace corvane::host {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// A job that panicked fails the command with the pool's text. A cancelled
// one comes back as an error value too, which is never answered: the command
// task was aborted, so its next await ends it.
asio::awaitable<ModuleResult> run_mkdir(bj::value payload) {
    auto job = [path = host_paths::payload_path(payload)] { return host_mkdir_blocking(path.value_or("")); };
    auto made = rt::blocking(std::move(job), module_error_from_join);
    co_return co_await std::move(made);
}

asio::awaitable<ModuleResult> run_browse(bj::value payload) {
    auto job = [path = host_paths::payload_path(payload)] {
        return host_browse_blocking(path ? std::optional<std::string_view>(*path) : std::nullopt);
    };
    auto listing = rt::spawn_blocking(std::move(job));
    auto listed = co_await std::move(listing);
    // Browsing answers every problem beside the scope, a panicked job too.
    if (!listed) co_return bj::value(browse_error_object(listed.error().message));
    co_return std::move(*listed);
}

struct Route {
    std::string_view command;
    asio::awaitable<ModuleResult> (*run)(bj::value payload);
};

// The one table: dispatch walks it and the module's command table is its
// names in the same order.
constexpr std::array<Route, 2> kRoutes{{{kCmdMkdir, run_mkdir}, {kCmdBrowse, run_browse}}};

constexpr auto kRouteCommands = route_names(kRoutes);

static_assert(kRouteCommands == kCommands, "the published command table is the route table's");

class HostModule final : public CommandModule {
public:
    std::string_view name() const override { return kModuleName; }
    std::span<const std::string_view> commands() const override { return kRouteCommands; }

    asio::awaitable<ModuleResult> handle(std::string command, bj::value payload,
                                         std::shared_ptr<const ModuleContext>) const override {
        return host_handle(std::move(command), std::move(payload));
    }

    ModuleCapability capability(const ModuleContext& context) const override {
        return host_capability(context.engine_runtime());
    }
};

}  // namespace

ModuleCapability host_capability(std::string_view engine_runtime) {
    if (engine_runtime == "process")
        return {kModuleName, false, "host filesystem controls unavailable in process runtime"};
    return {kModuleName, true, fmt::format("fixed browse scope {}; system paths excluded", host_paths::kScopeRoot)};
}

asio::awaitable<ModuleResult> host_handle(std::string command, bj::value payload) {
    for (const Route& route : kRoutes) {
        if (route.command != command) continue;
        auto run = route.run(std::move(payload));
        co_return co_await std::move(run);
    }
    co_return std::unexpected(owns_no_command(kModuleName, command, ModuleError::Kind::Failed));
}

std::shared_ptr<const CommandModule> make_host_module() { return std::make_shared<const HostModule>(); }

}  // namespace corvane::host
