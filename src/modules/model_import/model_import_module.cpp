/*
 * Serves the model-import commands of a session: each one is decoded, validated where a check
 * exists, and then awaited as a single piece of work, so a malformed payload is turned away before
 * any folder is touched. Probes run as blocking jobs, imports as registered operations that the
 * command merely waits for, and deletions behind one shared lock. Cancelling, by command or at the
 * session's end, goes through the same registry that imports enter. A separate recovery pass
 * starts with the background tasks and bypasses that registry.
 */
#include "modules/model_import/model_import_module.h"

#include <atomic>

#include <fmt/format.h>

#include "modules/manifest.h"
#include "modules/model_import/model_folder_cleanup.h"
#include "modules/model_import/operation_registry.h"
#include "modules/model_import/payloads.h"
#include "modules/model_import/preflight.h"
#include "modules/model_import/private_import.h"
#include "rt/async_mutex.h"
#include "rt/blocking.h"

namespace corvane::model_import {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// Looks up the hub in a blocking job so that the executor stays free, then runs the recovery. Its
// result is dropped because no command is waiting for it.
asio::awaitable<void> recover_at_start(std::shared_ptr<const ModuleContext> context) {
    auto find_hub = [manifest_path = context->manifest_path] {
        return primary_hub_for_recovery_blocking(manifest_path);
    };
    auto hub = co_await rt::spawn_blocking(std::move(find_hub));
    // Two layers are tested: the outcome of the job, then what the lookup returned. The `**hub`
    // below is valid only when both hold a value; otherwise the pass ends quietly.
    if (!hub || !*hub) co_return;
    // This operation is created here and not entered in the registry, so neither a cancel command
    // nor the session's end can find it there.
    auto operation = std::make_shared<ImportOperation>();
    auto recovering = recover_moved_private_models(std::move(**hub), context->worker_id, std::move(operation));
    (void)co_await std::move(recovering);
}

// Blocking: reads the manifest and walks the folder.
ModuleResult probe_blocking(const std::string& path, const std::filesystem::path& manifest_path) {
    // A manifest that cannot be read counts as none: the probe still works
    // with the default cache layout.
    std::optional<manifest::Manifest> manifest;
    if (auto loaded = manifest::manifest_load_or_message(manifest_path)) manifest = std::move(*loaded);
    auto result = import_preflight(path, manifest, never_cancelled());
    if (!result) return std::unexpected(ModuleError::failed(std::move(result.error())));
    return probe_response_json(result->response);
}

// Handlers are const, so state that changes between commands sits behind the shared pointers
// below.
class ModelImportModule final : public CommandModule {
public:
    std::string_view name() const override { return kModuleName; }
    std::span<const std::string_view> commands() const override { return kCommands; }

    asio::awaitable<ModuleResult> handle(std::string command, bj::value payload,
                                         std::shared_ptr<const ModuleContext> context) const override {
        if (command == kCmdProbe) {
            auto decoded = decode_probe_payload(payload);
            if (!decoded) co_return std::unexpected(std::move(decoded.error()));
            // Both paths are captured by value: the job runs apart from this coroutine and must
            // not depend on its frame.
            auto job = [path = std::move(decoded->path), manifest_path = context->manifest_path] {
                return probe_blocking(path, manifest_path);
            };
            auto ran = rt::blocking(std::move(job), module_error_from_join);
            co_return co_await std::move(ran);
        }
        if (command == kCmdImport) {
            auto decoded = decode_import_payload(payload);
            if (!decoded) co_return std::unexpected(std::move(decoded.error()));
            if (auto ok = validate_import(*decoded); !ok) co_return std::unexpected(std::move(ok.error()));
            auto running = import_and_wait(std::move(*decoded), std::move(context));
            co_return co_await std::move(running);
        }
        if (command == kCmdDelete) {
            auto decoded = decode_delete_payload(payload);
            if (!decoded) co_return std::unexpected(std::move(decoded.error()));
            if (auto ok = validate_delete(*decoded); !ok) co_return std::unexpected(std::move(ok.error()));
            auto deleting = delete_model_folder_units(std::move(*decoded), cleanup_lock_, context->manifest_path,
                                                      hooks_.checkpoint);
            co_return co_await std::move(deleting);
        }
        if (command == kCmdCancel) {
            auto decoded = decode_cancel_payload(payload);
            if (!decoded) co_return std::unexpected(std::move(decoded.error()));
            // Unlike the validators above, this one yields plain text, so it is wrapped as a bad
            // payload here.
            if (auto ok = validate_operation_id(decoded->operation_id); !ok)
                co_return std::unexpected(ModuleError::bad_payload(std::move(ok.error())));
            auto cancelling = cancel_import(std::move(decoded->operation_id));
            co_return co_await std::move(cancelling);
        }
        co_return std::unexpected(owns_no_command(kModuleName, command, ModuleError::Kind::CapabilityUnavailable));
    }

    ModuleCapability capability(const ModuleContext& context) const override {
        if (context.engine_runtime() == "process") return {kModuleName, false, std::string(kProcessRuntimeDetail)};
        return {kModuleName, true, std::string(kAvailableDetail)};
    }

    // Completes only after the cancellation of the registered imports has been awaited; the module
    // must stay alive until then, as the registry is passed by reference.
    asio::awaitable<void> on_session_end() const override {
        auto cancelling = cancel_all_imports(*registry_);
        co_await std::move(cancelling);
    }

    // The recovery pass of interrupted private moves, once per process and
    // not tied to a session: a session's end must not stop it half-way.
    std::vector<rt::JoinHandle<void>> background_tasks(std::shared_ptr<const ModuleContext> context) const override {
        // `exchange` returns the previous value, so the first call sees false and starts the pass,
        // while later calls, even on another module instance, see true and skip it. The empty list
        // leaves the caller no handle to join or cancel.
        static std::atomic<bool> started{false};
        if (!started.exchange(true)) rt::spawn_detached(context->executor, recover_at_start(context));
        return {};
    }

    explicit ModelImportModule(ImportTaskHooks hooks) : hooks_(std::move(hooks)) {}

private:
    // Starts a task only if registration reports a new operation; otherwise the command just waits
    // for the one it was given. Both cases end in the same wait and reply.
    asio::awaitable<ModuleResult> import_and_wait(ImportModelFolderPayload request,
                                                  std::shared_ptr<const ModuleContext> context) const {
        auto registered = registry_->register_import(request);
        if (!registered) co_return std::unexpected(registered.error().to_module_error());
        auto operation = std::move(registered->operation);
        if (registered->started) {
            // Detached and on its own strand: it outlives this command and
            // the session; the session's end cancels it and waits for it.
            auto task = run_import_operation(operation->operation_id, context, operation, registry_, hooks_);
            rt::spawn_detached(co_await asio::this_coro::executor, std::move(task));
        }
        auto waiting = operation->wait();
        auto outcome = co_await std::move(waiting);
        // The task drops the entry just after it hands out the outcome; a
        // controller that sends its next import as soon as this reply
        // arrives must not find the ended one still registered.
        registry_->remove(operation->operation_id, operation.get());
        if (!*outcome) co_return std::unexpected(outcome->error().to_module_error());
        // The value is copied, not moved out, since other commands waiting for this operation may
        // read the same outcome.
        co_return **outcome;
    }

    // An unknown id is not an error: for "a1" with no entry the reply carries "a1" and `stopped`
    // false. For a known id the reply comes after the operation has ended, and its outcome is
    // ignored, so `stopped` true means it is over, even if it finished before the request took
    // effect.
    asio::awaitable<ModuleResult> cancel_import(std::string operation_id) const {
        bool stopped = false;
        if (auto operation = registry_->find(operation_id)) {
            operation->request_cancel();
            auto waiting = operation->wait();
            (void)co_await std::move(waiting);
            registry_->remove(operation_id, operation.get());
            stopped = true;
        }
        std::optional<bj::value> reply;
        try {
            // Building the object can throw, for instance on allocation, and that becomes a failed
            // result. The id is given away here, so the lookup and removal must come first.
            reply.emplace(bj::object{{"operationId", std::move(operation_id)}, {"stopped", stopped}});
        } catch (const std::exception& e) {
            co_return std::unexpected(
                ModuleError::failed(fmt::format("cannot serialize model import cancellation: {}", e.what())));
        }
        co_return std::move(*reply);
    }

    ImportTaskHooks hooks_;
    // Shared with each import task, so a detached one can still reach the registry after this
    // module is gone.
    std::shared_ptr<ImportOperationRegistry> registry_ = std::make_shared<ImportOperationRegistry>();
    // Serialises model-folder deletions for the whole session.
    std::shared_ptr<rt::AsyncMutex> cleanup_lock_ = std::make_shared<rt::AsyncMutex>();
};

}  // namespace

std::shared_ptr<const CommandModule> make_model_import_module() { return make_model_import_module_with({}); }

std::shared_ptr<const CommandModule> make_model_import_module_with(ImportTaskHooks hooks) {
    return std::make_shared<const ModelImportModule>(std::move(hooks));
}

}  // namespace corvane::model_import
