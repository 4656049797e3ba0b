/*
 * Answers the three host commands by loading the manifest on the blocking pool and then choosing a
 * job from what it declares. Applying, updating and patching go through run_job, which turns a
 * job's error, or an exception it throws, into a module error. An update on a node without an app
 * container goes to the worker's self-update instead, which is awaited directly. The process
 * runtime is refused before the manifest is read.
 */
#include "modules/appcontainer/appcontainer_module.h"

#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "config.h"
#include "modules/appcontainer/manifest_job.h"
#include "modules/cache/inventory.h"
#include "modules/manifest.h"
#include "rt/blocking.h"
#include "rt/panic.h"

namespace corvane::appcontainer {

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

using JobResult = std::expected<bj::value, std::string>;

constexpr std::string_view kProcessRuntime = "process";
constexpr std::string_view kProcessRuntimeRefusal = "host application and self-update unavailable in process runtime";
constexpr std::string_view kNoAppContainer = "no app container in manifest (this node runs GPU workloads only)";
constexpr std::string_view kPatchRequired = "cmd:host_manifest requires a 'patch' object";

bool in_process_runtime(const ModuleContext& context) { return context.engine_runtime() == kProcessRuntime; }

// A manifest that failed to load counts as declaring none, and so does one whose image is only
// blanks. After true, the caller may therefore dereference the result without another check.
bool declares_app_container(const std::expected<manifest::Manifest, std::string>& loaded) {
    return loaded && !text::trim(loaded->image).empty();
}

// Runs one job on the blocking pool. The pool reports a job that throws by a
// fixed text, so the job keeps the exception's own message on its way out,
// and rethrows it so that the panic is still reported as one.
template <class Job>
asio::awaitable<ModuleResult> run_job(Job job) {
    // Shared, because the guarded job moves to the pool while this coroutine keeps its own handle.
    // The job writes the text before it rethrows and the coroutine reads it only after the join,
    // so the two never touch it at once.
    auto message = std::make_shared<std::string>();
    auto guarded = [message, job = std::move(job)]() mutable -> JobResult {
        try {
            return job();
        } catch (...) {
            *message = rt::describe_exception(std::current_exception());
            throw;
        }
    };
    auto running = rt::spawn_blocking(std::move(guarded));
    auto joined = co_await std::move(running);
    if (!joined) {
        // A cancelled job answers nobody: the command task is being ended.
        if (!joined.error().is_panic()) co_return std::unexpected(module_error_from_join(joined.error()));
        co_return std::unexpected(ModuleError::failed(fmt::format("apply task panicked: {}", *message)));
    }
    // Two layers are unwrapped here: the outer one says whether the job ran to its end, the inner
    // one is the job's own result. A docker failure arrives in the inner one and keeps its full
    // message.
    if (!*joined) co_return std::unexpected(ModuleError::failed(std::move(joined->error())));
    co_return std::move(**joined);
}

class AppcontainerModule final : public CommandModule {
public:
    AppcontainerModule(selfupdate::SelfUpdateEnv env, ApplyEnv apply)
        : env_(std::move(env)), apply_(std::move(apply)) {}

    std::string_view name() const override { return kModuleName; }
    std::span<const std::string_view> commands() const override { return kCommands; }

    asio::awaitable<ModuleResult> handle(std::string command, bj::value payload,
                                         std::shared_ptr<const ModuleContext> context) const override {
        // Comes before the command is looked at, so in this runtime even a manifest patch is
        // refused.
        if (in_process_runtime(*context))
            co_return std::unexpected(ModuleError::failed(std::string(kProcessRuntimeRefusal)));

        // The path is copied into the job, which reads the file on the pool so that the async
        // thread does not wait for the disk.
        auto load_job = [path = context->manifest_path] { return manifest::manifest_load_or_message(path); };
        auto loading = rt::spawn_blocking(std::move(load_job));
        auto joined = co_await std::move(loading);
        if (!joined) co_return std::unexpected(module_error_from_join(joined.error()));
        std::expected<manifest::Manifest, std::string> loaded = std::move(*joined);
        std::filesystem::path runtime_dir = context->runtime_dir;

        if (command == kCmdHostApply) {
            if (!declares_app_container(loaded))
                co_return std::unexpected(ModuleError::failed(std::string(kNoAppContainer)));
            // The job owns all it uses: the manifest and directory are moved in and the apply
            // environment is copied. Nothing in it refers to this coroutine's frame or to the
            // module while it runs on the pool.
            auto job = [manifest = std::move(*loaded), runtime_dir = std::move(runtime_dir), env = apply_] {
                return app_container_apply(manifest, runtime_dir, env);
            };
            auto applying = run_job(std::move(job));
            co_return co_await std::move(applying);
        }
        if (command == kCmdHostUpdate) {
            if (declares_app_container(loaded)) {
                auto job = [manifest = std::move(*loaded), runtime_dir = std::move(runtime_dir), env = apply_] {
                    return app_container_update(manifest, runtime_dir, env);
                };
                auto updating = run_job(std::move(job));
                co_return co_await std::move(updating);
            }
            // Reached also when the manifest could not be loaded, since that counts as declaring
            // no app container. The payload is handed over whole, as this branch reads nothing
            // from it.
            auto preparing = selfupdate::self_update_prepare(std::move(payload), context, env_);
            auto prepared = co_await std::move(preparing);
            if (!prepared) co_return std::unexpected(ModuleError::failed(std::move(prepared.error())));
            co_return std::move(*prepared);
        }
        if (command == kCmdHostManifest) {
            // The pointer leads into the payload and is null both when the payload is no object
            // and when the key is absent. The job below takes a copy of the value, not the
            // pointer.
            const bj::value* patch = payload.is_object() ? payload.get_object().if_contains("patch") : nullptr;
            if (patch == nullptr) co_return std::unexpected(ModuleError::failed(std::string(kPatchRequired)));
            auto job = [path = context->manifest_path, patch = *patch] { return patch_manifest_blocking(path, patch); };
            auto patching = run_job(std::move(job));
            auto patched = co_await std::move(patching);
            // The cache follows the new manifest (its disks, the saved
            // folder); what the scan finds does not change the reply.
            if (patched) {
                // Awaited before the reply is sent, so the reply to a successful patch comes after
                // the refresh has ended. A failed patch skips it.
                auto refreshing = cache::refresh_cache_inventory(*context);
                co_await std::move(refreshing);
            }
            co_return patched;
        }
        co_return std::unexpected(owns_no_command(name(), command, ModuleError::Kind::Failed));
    }

    ModuleCapability capability(const ModuleContext& context) const override {
        if (in_process_runtime(context))
            return {kModuleName, false, "host application controls unavailable in process runtime"};
        // A node without an app container still reports the module as available, because update
        // and manifest commands work there; only the text tells the two cases apart.
        const bool configured = declares_app_container(manifest::manifest_load_or_message(context.manifest_path));
        return {kModuleName, true, configured ? "app container configured" : "inert (no app container in manifest)"};
    }

private:
    // Both are only copied from, never changed: handle is const, and several commands may be in
    // progress on the one module object.
    selfupdate::SelfUpdateEnv env_;
    ApplyEnv apply_;
};

}  // namespace

std::shared_ptr<const CommandModule> make_appcontainer_module(selfupdate::SelfUpdateEnv env, ApplyEnv apply) {
    return std::make_shared<const AppcontainerModule>(std::move(env), std::move(apply));
}

}  // namespace corvane::appcontainer
