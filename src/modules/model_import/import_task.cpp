/*
 * Runs one import from start to answer and gives the engine its cancellation check and preflight
 * job. The task calls the engine, turns a result, an error or an exception into a single outcome,
 * then clears the activity, completes the operation and drops the registry entry, in that order.
 * The check and the job share ownership of the operation, so a preflight on a pool thread can
 * still read the cancel flag.
 */
#include "modules/model_import/import_task.h"

#include <exception>

#include "framework/activity.h"
#include "rt/blocking.h"

namespace corvane::model_import {

// The returned check holds its own share of the operation, so it can be copied and polled from
// another thread for as long as needed.
CancelCheck import_cancel_check(std::shared_ptr<const ImportOperation> operation) {
    return [operation = std::move(operation)]() -> std::expected<void, std::string> {
        if (operation->is_cancelled()) return std::unexpected(std::string(kImportCancelled));
        return {};
    };
}

std::expected<PreflightResult, ModelImportError> import_preflight_job_blocking(
    const std::string& path, const std::optional<manifest::Manifest>& manifest,
    std::shared_ptr<const ImportOperation> operation) {
    auto result = import_preflight(path, manifest, import_cancel_check(std::move(operation)));
    if (!result) return std::unexpected(ModelImportError::command(ModuleError::failed(std::move(result.error()))));
    return std::move(*result);
}

boost::asio::awaitable<std::expected<PreflightResult, ModelImportError>> run_import_preflight_job(
    std::string path, std::optional<manifest::Manifest> manifest, std::shared_ptr<const ImportOperation> operation) {
    // The job owns its path, manifest and operation, because it runs on another thread and must
    // not refer to this coroutine's parameters.
    auto job = [path = std::move(path), manifest = std::move(manifest), operation = std::move(operation)] {
        return import_preflight_job_blocking(path, manifest, operation);
    };
    auto to_error = [](const rt::JoinError& e) { return ModelImportError::job_failed(kPreflightJobFailed, e.message); };
    auto ran = rt::blocking(std::move(job), to_error);
    co_return co_await std::move(ran);
}

namespace {

// The engine's outcome as the reply data or the error.
ImportOperationOutcome reply_of(std::expected<ImportRunResult, ModelImportError> ran) {
    if (!ran) return std::unexpected(std::move(ran.error()));
    // Building the JSON may throw. Catching it here reports a result that could not be serialised,
    // not a failed task, which is what the handlers in run_import_operation would make of it.
    try {
        return boost::json::value(import_run_result_to_json(*ran));
    } catch (const std::exception& e) {
        return std::unexpected(ModelImportError::result_not_serialisable(e.what()));
    }
}

}  // namespace

boost::asio::awaitable<void> run_import_operation(std::string operation_id,
                                                  std::shared_ptr<const ModuleContext> context,
                                                  std::shared_ptr<ImportOperation> operation,
                                                  std::shared_ptr<ImportOperationRegistry> registry,
                                                  ImportTaskHooks hooks) {
    ImportEngineFn engine = hooks.engine ? std::move(hooks.engine) : ImportEngineFn(&run_model_import);
    // The operation and context are copied into the inputs, not moved, because both are needed
    // again once the engine has ended.
    ImportEngineInputs inputs{operation->request, operation, context, std::move(hooks.checkpoint)};
    // Stays empty until the engine's reply or one of the handlers fills it; each way through the
    // block below does so, which the dereference in complete() relies on.
    std::optional<ImportOperationOutcome> outcome;
    // Whatever the engine does, the waiters must get an answer and the
    // registry must let the next import in; nothing below awaits, so an
    // engine stopped at an await is answered like one that threw.
    try {
        auto running = engine(std::move(inputs));
        outcome.emplace(reply_of(co_await std::move(running)));
    } catch (const std::exception& e) {
        outcome.emplace(std::unexpected(ModelImportError::job_failed(kImportTaskFailed, e.what())));
    } catch (...) {
        outcome.emplace(std::unexpected(ModelImportError::job_failed(kImportTaskFailed, "unknown failure")));
    }
    // Before the outcome is handed out, so no waiter sees progress after it.
    activity_clear(*context, operation_id);
    operation->complete(std::move(*outcome));
    if (hooks.outcome_handed_out) hooks.outcome_handed_out();
    registry->remove(operation_id, operation.get());
}

}  // namespace corvane::model_import
