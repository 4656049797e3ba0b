/*
 * Runs a weights check as one job on the blocking pool and hands its result back to the awaiting
 * coroutine. The short overload passes an empty scope to the long one, which reports the phase,
 * takes a transfer permit if there is an operation, logs, and then moves everything the hashing
 * needs into the job. The folder to read is resolved inside the job, because that too is file I/O.
 */
#include "modules/staging/weights_check.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "framework/activity.h"
#include "log.h"
#include "modules/cache/hub.h"
#include "modules/staging/model_activity.h"
#include "modules/weights/verify.h"
#include "rt/blocking.h"

namespace corvane::staging {

namespace {

constexpr std::string_view kLogTarget = "corvane_worker::staging::weights";

}  // namespace

// With a ref revision of "abc" the result is repo_folder/snapshots/abc if that directory exists,
// else repo_folder.
std::filesystem::path verified_snapshot_dir_blocking(const std::filesystem::path& repo_folder) {
    if (auto revision = cache::hf_repo_ref_revision(repo_folder)) {
        auto snapshot = repo_folder / "snapshots" / *revision;
        // The error_code overload does not throw: a snapshot that is missing or cannot be examined
        // falls through to the repository folder.
        std::error_code ec;
        if (std::filesystem::is_directory(snapshot, ec)) return snapshot;
    }
    return repo_folder;
}

boost::asio::awaitable<std::expected<void, weights::CopyError>> verify_model_weights(
    std::shared_ptr<const ModuleContext> context, std::string label, std::string repo_id,
    weights::WeightsManifest manifest, std::optional<std::string> requested_revision,
    std::filesystem::path repo_folder) {
    auto checking = verify_model_weights(std::move(context), std::move(label), std::move(repo_id), std::move(manifest),
                                         std::move(requested_revision), std::move(repo_folder), WeightsCheckScope{});
    co_return co_await std::move(checking);
}

boost::asio::awaitable<std::expected<void, weights::CopyError>> verify_model_weights(
    std::shared_ptr<const ModuleContext> context, std::string label, std::string repo_id,
    weights::WeightsManifest manifest, std::optional<std::string> requested_revision, std::filesystem::path repo_folder,
    WeightsCheckScope scope) {
    using Result = std::expected<void, weights::CopyError>;
    std::optional<ActivityReporter> reporter;
    // The phase goes out before the permit is requested, so a check refused below has already been
    // reported as verifying.
    if (scope.operation_id) {
        reporter.emplace(activity_reporter_for_model(*context, *scope.operation_id, repo_id));
        reporter->emit_phase(weights::kVerifyingPhase);
    } else {
        model_activity_phase(*context, kStagingModelPhase, weights::kVerifyingPhase, repo_id);
    }
    // The permit keeps a cancelled operation's clean-up waiting until the
    // hashing has really stopped, so it lives in the job, not in this frame.
    std::optional<TransferPermit> permit;
    if (scope.operation) {
        auto entered = stage_operation_try_enter(scope.operation);
        if (!entered) co_return std::unexpected(weights::CopyError::cancelled());
        permit.emplace(std::move(*entered));
    }
    // The requested revision is only logged; it does not choose the folder that is checked.
    CRVN_INFO(kLogTarget, "verifying model weights", {"label", label}, {"repo", repo_id},
              {"requested_revision", requested_revision.value_or("none")});
    auto job = [folder = std::move(repo_folder), manifest = std::move(manifest), node_id = context->worker_id,
                operation = std::move(scope.operation), permit = std::move(permit),
                reporter = std::move(reporter)]() mutable -> Result {
        weights::VerifyWeightsRequest request;
        request.folder = verified_snapshot_dir_blocking(folder);
        request.manifest = std::move(manifest);
        request.node_id = std::move(node_id);
        // The request holds raw pointers into this closure's captures. They stay valid because the
        // verification runs synchronously, and the captured shared_ptr keeps the cancel flag
        // alive.
        if (operation) request.cancel = &operation->cancelled;
        if (reporter) request.progress = &*reporter;
        return weights::verify_weights_task_blocking(request);
    };
    auto joined_op = rt::spawn_blocking(std::move(job));
    auto joined = co_await std::move(joined_op);
    // There are two layers of result: the outer one fails when the job itself ended abnormally,
    // the inner one is the verification's own outcome and passes through unchanged.
    if (!joined) co_return std::unexpected(weights::CopyError::task_failure(joined.error().message));
    co_return std::move(*joined);
}

}  // namespace corvane::staging
