// Checking a local model copy against the controller's weights manifest
// before the staging module hands it on (seeding it into the shared origin,
// or serving a staged copy to an engine).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "framework/module.h"
#include "modules/staging/stage_operation.h"
#include "modules/weights/copy_error.h"
#include "modules/weights/weights_manifest.h"

namespace corvane::staging {

// What a check inside a stage operation reports to and takes from it.
struct WeightsCheckScope {
    // The phase and the hashed bytes go to this operation's activity; without
    // it the phase message carries no operation id and no bytes are counted.
    std::optional<std::string> operation_id;
    // A transfer permit is held for the whole check and the hashing reads its
    // cancellation; a closed admission fails at once with the cancellation.
    std::shared_ptr<StageOperation> operation;
};

// Verifies the current snapshot of `repo_folder` (verified_snapshot_dir_blocking)
// against `manifest` on the blocking pool, after reporting the phase
// "verifying weights" for `repo_id`. `label` names the copy in the log
// ("local"). The error's category follows its kind; a job that ended
// abnormally is "verification task panicked: {}" (unhandled).
boost::asio::awaitable<std::expected<void, weights::CopyError>> verify_model_weights(
    std::shared_ptr<const ModuleContext> context, std::string label, std::string repo_id,
    weights::WeightsManifest manifest, std::optional<std::string> requested_revision,
    std::filesystem::path repo_folder);
boost::asio::awaitable<std::expected<void, weights::CopyError>> verify_model_weights(
    std::shared_ptr<const ModuleContext> context, std::string label, std::string repo_id,
    weights::WeightsManifest manifest, std::optional<std::string> requested_revision, std::filesystem::path repo_folder,
    WeightsCheckScope scope);

// The folder a check reads: snapshots/<ref revision> when the ref names one
// that exists, else the repository folder itself. Its verification marker
// lies beside it.
// Blocking: file I/O.
std::filesystem::path verified_snapshot_dir_blocking(const std::filesystem::path& repo_folder);

}  // namespace corvane::staging
