/*
 * Decides whether a folder holds exactly the content its manifest declares for each listed file.
 * The manifest is tested first, then a current marker may end the task early; otherwise each file
 * is checked for presence, size and digest, in manifest order, and the first mismatch ends the
 * task. One callback serves all files, carrying both cancellation and progress.
 */
#include "modules/weights/verify.h"

#include <chrono>

#include <fmt/format.h>

#include "framework/activity.h"
#include "log.h"
#include "modules/weights/hashing.h"
#include "modules/weights/marker.h"

namespace corvane::weights {

namespace {

constexpr std::string_view kLogTarget = "corvane_worker::modules::weights";

}  // namespace

std::expected<void, CopyError> verify_weights_task_blocking(const VerifyWeightsRequest& request) {
    const auto& manifest = request.manifest;
    if (auto paths = weights_manifest_check_paths(manifest); !paths) return std::unexpected(std::move(paths.error()));
    if (!weights_manifest_is_consistent(manifest))
        return std::unexpected(CopyError::message(std::string(kInconsistentManifest)));
    // Comes after the manifest checks, so a marker cannot make an inconsistent manifest pass.
    if (!request.force && verification_marker_matches(request.folder, manifest)) return {};

    const auto started = std::chrono::steady_clock::now();
    const HashProgress progress = [&](std::uint64_t bytes) -> std::expected<void, CopyError> {
        if (request.cancel != nullptr && request.cancel->load()) return std::unexpected(CopyError::cancelled());
        // Calls with 0 bytes only poll the cancel flag and report nothing.
        if (request.progress != nullptr && bytes > 0)
            request.progress->add_bytes(kVerifyingPhase, bytes, manifest.total_size);
        return {};
    };
    for (const auto& entry : manifest.files) {
        auto path = weights_manifest_file_path(request.folder, entry.path);
        if (!path) return std::unexpected(std::move(path.error()));
        const auto stamp = file_size_mtime_ns(*path);
        if (!stamp) return std::unexpected(CopyError::transfer_message(fmt::format("missing file \"{}\"", entry.path)));
        // The size costs one metadata read, so a truncated file is refused without being hashed.
        if (stamp->size != entry.size)
            return std::unexpected(CopyError::transfer_message(fmt::format(
                "file \"{}\" has {} bytes, the manifest declares {}", entry.path, stamp->size, entry.size)));
        auto digest = sha256_file_with_progress(*path, progress);
        if (!digest) return std::unexpected(std::move(digest.error()));
        if (*digest != entry.sha256)
            return std::unexpected(
                CopyError::transfer_message(fmt::format("file \"{}\" content does not match its sha256", entry.path)));
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    CRVN_INFO(kLogTarget,
              fmt::format("verified {} files ({} bytes) against manifest {} in {:.3f}s", manifest.files.size(),
                          manifest.total_size, manifest.root_sha256.substr(0, 12), elapsed.count()));
    // Reached only when every file has matched, so a failed or cancelled run writes no marker.
    write_verification_marker_or_warn(request.folder, manifest, request.node_id);
    return {};
}

}  // namespace corvane::weights
