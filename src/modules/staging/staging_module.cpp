#include "modules/staging/staging_module.h"

#include <fmt/format.h>

#include "modules/cache/origin/seed.h"
#include "modules/staging/command_error.h"

namespace corvane::staging {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

class StagingModule final : public CommandModule {
public:
    std::string_view name() const override { return kModuleName; }
    std::span<const std::string_view> commands() const override { return kCommands; }

    asio::awaitable<ModuleResult> handle(std::string command, bj::value payload,
                                         std::shared_ptr<const ModuleContext> context) const override {
        return staging_handle(std::move(command), std::move(payload), std::move(context));
    }

    ModuleCapability capability(const ModuleContext&) const override { return staging_capability(); }
};

}  // namespace

ModuleCapability staging_capability() { return {kModuleName, true, std::string(kCapabilityDetail)}; }

asio::awaitable<ModuleResult> staging_handle(std::string command, bj::value payload,
                                             std::shared_ptr<const ModuleContext> context) {
    if (command == kCmdSeedModelToOrigin) {
        auto seeding = cache::origin::seed_model_to_origin(std::move(payload), std::move(context));
        auto seeded = co_await std::move(seeding);
        if (!seeded) co_return std::unexpected(staging_module_error(seeded.error()));
        co_return std::move(*seeded);
    }
    for (std::string_view listed : kCommands)
        if (listed == command)
            co_return std::unexpected(ModuleError::failed(fmt::format("not implemented: {}", command)));
    co_return std::unexpected(owns_no_command(kModuleName, command, ModuleError::Kind::CapabilityUnavailable));
}

std::shared_ptr<const CommandModule> make_staging_module() { return std::make_shared<const StagingModule>(); }

}  // namespace corvane::staging
