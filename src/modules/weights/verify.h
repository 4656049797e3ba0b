// Checks a model folder against its weights manifest: every file present with
// its declared size and digest. A current verification marker lets an
// unchanged folder pass without hashing; a full pass writes a new one.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "modules/weights/copy_error.h"
#include "modules/weights/weights_manifest.h"

namespace corvane {
class ActivityReporter;
}

namespace corvane::weights {

inline constexpr std::string_view kVerifyingPhase = "verifying weights";
inline constexpr std::string_view kInconsistentManifest =
    "the weights manifest is inconsistent (root hash mismatch) — re-import the model through Models -> Import";

struct VerifyWeightsRequest {
    std::filesystem::path folder;
    WeightsManifest manifest;
    std::string node_id;
    // Hash every file even when the marker is current.
    bool force = false;
    // Read before every 1 MiB read; set, it ends the task as cancelled.
    const std::atomic<bool>* cancel = nullptr;
    // Hashed bytes are added under kVerifyingPhase.
    const ActivityReporter* progress = nullptr;
};

// Runs on the blocking pool; the caller keeps the cancel flag and the
// reporter alive until it returns.
// Blocking: hashes the folder's files.
std::expected<void, CopyError> verify_weights_task_blocking(const VerifyWeightsRequest& request);

}  // namespace corvane::weights
