#include "modules/appcontainer/appcontainer_module.h"

#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "config.h"
#include "modules/manifest.h"
#include "rt/blocking.h"

namespace corvane::appcontainer {

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

constexpr std::string_view kProcessRuntime = "process";
constexpr std::string_view kProcessRuntimeRefusal = "host application and self-update unavailable in process runtime";

bool in_process_runtime(const ModuleContext& context) { return context.engine_runtime() == kProcessRuntime; }

bool declares_app_container(const std::expected<manifest::Manifest, std::string>& loaded) {
    return loaded && !text::trim(loaded->image).empty();
}

class AppcontainerModule final : public CommandModule {
public:
    AppcontainerModule(selfupdate::SelfUpdateEnv env, ApplyEnv apply) : env_(std::move(env)), apply_(std::move(apply)) {}

    std::string_view name() const override { return kModuleName; }
    std::span<const std::string_view> commands() const override { return kCommands; }

    asio::awaitable<ModuleResult> handle(std::string command, bj::value payload,
                                         std::shared_ptr<const ModuleContext> context) const override {
        if (!lists_command(*this, command))
            co_return std::unexpected(owns_no_command(name(), command, ModuleError::Kind::Failed));
        if (in_process_runtime(*context))
            co_return std::unexpected(ModuleError::failed(std::string(kProcessRuntimeRefusal)));

        auto load_job = [path = context->manifest_path] { return manifest::manifest_load_or_message(path); };
        auto joined = co_await rt::spawn_blocking(std::move(load_job));
        if (!joined) co_return std::unexpected(module_error_from_join(joined.error()));
        const std::expected<manifest::Manifest, std::string> loaded = std::move(*joined);

        if (command == kCmdHostUpdate && !declares_app_container(loaded)) {
            auto prepared = co_await selfupdate::self_update_prepare(std::move(payload), context, env_);
            if (!prepared) co_return std::unexpected(ModuleError::failed(std::move(prepared.error())));
            co_return std::move(*prepared);
        }
        // The app container's own work is not part of this build yet.
        co_return std::unexpected(ModuleError::failed(fmt::format("not implemented: {}", command)));
    }

    ModuleCapability capability(const ModuleContext& context) const override {
        if (in_process_runtime(context))
            return {kModuleName, false, "host application controls unavailable in process runtime"};
        const bool configured = declares_app_container(manifest::manifest_load_or_message(context.manifest_path));
        return {kModuleName, true, configured ? "app container configured" : "inert (no app container in manifest)"};
    }

private:
    selfupdate::SelfUpdateEnv env_;
    ApplyEnv apply_;
};

}  // namespace

std::shared_ptr<const CommandModule> make_appcontainer_module(selfupdate::SelfUpdateEnv env, ApplyEnv apply) {
    return std::make_shared<const AppcontainerModule>(std::move(env), std::move(apply));
}

}  // namespace corvane::appcontainer
