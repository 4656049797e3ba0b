// The detached task that runs one registered import, and what it hands the
// engine: the operation's cancellation check and the preflight job.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "framework/module.h"
#include "modules/manifest.h"
#include "modules/model_import/import_engine.h"
#include "modules/model_import/import_error.h"
#include "modules/model_import/operation_registry.h"
#include "modules/model_import/preflight.h"
#include "modules/model_import/source_walk.h"

namespace corvane::model_import {

inline constexpr std::string_view kPreflightJobFailed = "model import preflight task failed";
// An engine that threw instead of returning: the waiters still get an answer.
inline constexpr std::string_view kImportTaskFailed = "model import task failed";

// Runs one import; tests put a stand-in here, the daemon leaves it empty.
using ImportEngineFn =
    std::function<boost::asio::awaitable<std::expected<ImportRunResult, ModelImportError>>(ImportEngineInputs)>;

struct ImportTaskHooks {
    // Empty: run_model_import.
    ImportEngineFn engine;
    // Handed to the engine's inputs and to every deletion; empty in the
    // daemon.
    std::function<void(std::string_view)> checkpoint;
    // Tests only: runs after the outcome is handed out and before the task
    // drops the registry entry.
    std::function<void()> outcome_handed_out;
};

// Passes while the operation is not cancelled; afterwards fails with the
// cancel text.
CancelCheck import_cancel_check(std::shared_ptr<const ImportOperation> operation);

// The preflight of an import, with the operation's cancellation check; a
// preflight failure comes back as a command error with its text.
// Blocking: walks the source folder.
std::expected<PreflightResult, ModelImportError> import_preflight_job_blocking(
    const std::string& path, const std::optional<manifest::Manifest>& manifest,
    std::shared_ptr<const ImportOperation> operation);

// The same on the blocking pool; a job that ends without a result fails with
// "model import preflight task failed: {}".
boost::asio::awaitable<std::expected<PreflightResult, ModelImportError>> run_import_preflight_job(
    std::string path, std::optional<manifest::Manifest> manifest, std::shared_ptr<const ImportOperation> operation);

// The body of the detached import task: runs the engine, turns its outcome
// into the reply or the error, ends the activity, hands the outcome to every
// waiter and leaves the registry.
boost::asio::awaitable<void> run_import_operation(std::string operation_id,
                                                  std::shared_ptr<const ModuleContext> context,
                                                  std::shared_ptr<ImportOperation> operation,
                                                  std::shared_ptr<ImportOperationRegistry> registry,
                                                  ImportTaskHooks hooks);

}  // namespace corvane::model_import
