#include "modules/apps/apps_module.h"

namespace corvane::apps {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

class AppsModule final : public CommandModule {
public:
    std::string_view name() const override { return kModuleName; }
    std::span<const std::string_view> commands() const override { return kCommands; }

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
    if (command == kCmdPreflight) {
        auto running = app_preflight(std::move(payload), std::move(context), std::move(env));
        co_return co_await std::move(running);
    }
    if (command == kCmdPull) {
        auto running = app_pull(std::move(payload), std::move(context));
        co_return co_await std::move(running);
    }
    if (command == kCmdLaunch) {
        auto running = app_launch(std::move(payload), std::move(context));
        co_return co_await std::move(running);
    }
    if (command == kCmdNetworkRemove) {
        auto running = app_network_remove(std::move(payload));
        co_return co_await std::move(running);
    }
    if (command == kCmdPurgeData) {
        auto running = app_purge_data(std::move(payload), std::move(context));
        co_return co_await std::move(running);
    }
    co_return std::unexpected(owns_no_command(kModuleName, command, ModuleError::Kind::CapabilityUnavailable));
}

std::shared_ptr<const CommandModule> make_apps_module() { return std::make_shared<const AppsModule>(); }

}  // namespace corvane::apps
