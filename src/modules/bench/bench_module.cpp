#include "modules/bench/bench_module.h"

#include <utility>

namespace corvane::bench {

namespace {

class BenchModule final : public CommandModule {
public:
    explicit BenchModule(BenchModuleEnv env) : env_(std::move(env)) {
        if (!env_.registry) env_.registry = std::make_shared<BenchSessionRegistry>();
    }

    std::string_view name() const override { return kModuleName; }
    std::span<const std::string_view> commands() const override { return kCommands; }

    boost::asio::awaitable<ModuleResult> handle(std::string command, boost::json::value,
                                                std::shared_ptr<const ModuleContext>) const override {
        if (!lists_command(*this, command))
            co_return std::unexpected(
                owns_no_command(kModuleName, command, ModuleError::Kind::CapabilityUnavailable));
        co_return std::unexpected(ModuleError::failed("not built yet"));
    }

    ModuleCapability capability(const ModuleContext&) const override {
        return ModuleCapability{kModuleName, false, "not built yet"};
    }

private:
    BenchModuleEnv env_;
};

}  // namespace

std::shared_ptr<const CommandModule> make_bench_module(BenchModuleEnv env) {
    return std::make_shared<BenchModule>(std::move(env));
}

}  // namespace corvane::bench
