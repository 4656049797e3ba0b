/*
 * Routes each app command to its handler through one constant table, and wraps that dispatch in
 * the module object the framework calls. The module keeps no state of its own: handle passes the
 * call to apps_handle, which scans the table and awaits the matching handler. Handlers that need
 * fewer arguments sit behind small adapters, so the rows share one function pointer type.
 */
#include "framework/route_names.h"
#include "modules/apps/apps_module.h"

#include <array>

namespace corvane::apps {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// The commands that take less than the whole call drop the rest here, so
// every row has the same shape.
asio::awaitable<ModuleResult> run_pull(bj::value payload, std::shared_ptr<const ModuleContext> context, AppsEnv) {
    return app_pull(std::move(payload), std::move(context));
}

asio::awaitable<ModuleResult> run_launch(bj::value payload, std::shared_ptr<const ModuleContext> context, AppsEnv) {
    return app_launch(std::move(payload), std::move(context));
}

// The context is dropped along with the environment: removing a network needs only the payload,
// not the node manifest.
asio::awaitable<ModuleResult> run_network_remove(bj::value payload, std::shared_ptr<const ModuleContext>, AppsEnv) {
    return app_network_remove(std::move(payload));
}

asio::awaitable<ModuleResult> run_purge_data(bj::value payload, std::shared_ptr<const ModuleContext> context, AppsEnv) {
    return app_purge_data(std::move(payload), std::move(context));
}

struct Route {
    std::string_view command;
    asio::awaitable<ModuleResult> (*run)(bj::value payload, std::shared_ptr<const ModuleContext> context, AppsEnv env);
};

// The one table: dispatch walks it and the module's command table is its
// names in the same order.
constexpr std::array<Route, 5> kRoutes{{{kCmdPreflight, app_preflight},
                                        {kCmdPull, run_pull},
                                        {kCmdLaunch, run_launch},
                                        {kCmdNetworkRemove, run_network_remove},
                                        {kCmdPurgeData, run_purge_data}}};

// Built at compile time with static storage, so the span that commands() hands out stays valid for
// the life of the program.
constexpr auto kRouteCommands = route_names(kRoutes);

// A command added, removed or reordered in only one of the two tables stops the build here.
static_assert(kRouteCommands == kCommands, "the published command table is the route table's");

class AppsModule final : public CommandModule {
public:
    std::string_view name() const override { return kModuleName; }
    std::span<const std::string_view> commands() const override { return kRouteCommands; }

    // Arguments travel by value and are moved along, so the coroutine owns them while it is
    // suspended. The environment is left at its default.
    asio::awaitable<ModuleResult> handle(std::string command, bj::value payload,
                                         std::shared_ptr<const ModuleContext> context) const override {
        return apps_handle(std::move(command), std::move(payload), std::move(context));
    }

    ModuleCapability capability(const ModuleContext&) const override { return apps_capability(); }
};

}  // namespace

ModuleCapability apps_capability() { return {kModuleName, true, std::string(kCapabilityDetail)}; }

asio::awaitable<ModuleResult> apps_handle(std::string command, bj::value payload,
                                          std::shared_ptr<const ModuleContext> context, AppsEnv env) {
    // Names must match exactly. The arguments are moved only for the matching row, which then
    // returns, so no later row can see them emptied.
    for (const Route& route : kRoutes) {
        if (route.command != command) continue;
        auto running = route.run(std::move(payload), std::move(context), std::move(env));
        co_return co_await std::move(running);
    }
    // `command` was only compared, never moved, so it is still whole for the message.
    co_return std::unexpected(owns_no_command(kModuleName, command, ModuleError::Kind::CapabilityUnavailable));
}

std::shared_ptr<const CommandModule> make_apps_module() { return std::make_shared<const AppsModule>(); }

}  // namespace corvane::apps
