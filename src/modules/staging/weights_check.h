// Checking a local model copy against the controller's weights manifest
// before the staging module hands it on (seeding it into the shared origin).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "module.h"
#include "modules/weights/copy_error.h"
#include "modules/weights/weights_manifest.h"

namespace corvane::staging {

// Verifies the current snapshot of `repo_folder` (snapshots/<ref revision>
// when that directory exists, else the folder itself) against `manifest` on
// the blocking pool, after reporting the phase "verifying weights" for
// `repo_id`. `label` names the copy in the log ("local"). The error's
// category follows its kind; a job that ended abnormally is
// "verification task panicked: {}" (unhandled).
boost::asio::awaitable<std::expected<void, weights::CopyError>> verify_model_weights(
    std::shared_ptr<const ModuleContext> context, std::string label, std::string repo_id,
    weights::WeightsManifest manifest, std::optional<std::string> requested_revision,
    std::filesystem::path repo_folder);

}  // namespace corvane::staging
