#include "modules/staging/weights_check.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "log.h"
#include "modules/cache/hub.h"
#include "modules/staging/model_activity.h"
#include "modules/weights/verify.h"
#include "rt/blocking.h"

namespace corvane::staging {

namespace {

constexpr std::string_view kLogTarget = "corvane_worker::staging::weights";

// The snapshot a launched engine would read, or the whole folder when the
// ref names none that exists.
std::filesystem::path verified_dir_blocking(const std::filesystem::path& repo_folder) {
    if (auto revision = cache::hf_repo_ref_revision(repo_folder)) {
        auto snapshot = repo_folder / "snapshots" / *revision;
        std::error_code ec;
        if (std::filesystem::is_directory(snapshot, ec)) return snapshot;
    }
    return repo_folder;
}

}  // namespace

boost::asio::awaitable<std::expected<void, weights::CopyError>> verify_model_weights(
    std::shared_ptr<const ModuleContext> context, std::string label, std::string repo_id,
    weights::WeightsManifest manifest, std::optional<std::string> requested_revision,
    std::filesystem::path repo_folder) {
    using Result = std::expected<void, weights::CopyError>;
    model_activity_phase(*context, kStagingModelPhase, weights::kVerifyingPhase, repo_id);
    CRVN_INFO(kLogTarget, "verifying model weights", {"label", label}, {"repo", repo_id},
              {"requested_revision", requested_revision.value_or("none")});
    auto job = [folder = std::move(repo_folder), manifest = std::move(manifest),
                node_id = context->worker_id]() mutable -> Result {
        weights::VerifyWeightsRequest request;
        request.folder = verified_dir_blocking(folder);
        request.manifest = std::move(manifest);
        request.node_id = std::move(node_id);
        return weights::verify_weights_task_blocking(request);
    };
    auto joined_op = rt::spawn_blocking(std::move(job));
    auto joined = co_await std::move(joined_op);
    if (!joined) co_return std::unexpected(weights::CopyError::task_failure(joined.error().message));
    co_return std::move(*joined);
}

}  // namespace corvane::staging
