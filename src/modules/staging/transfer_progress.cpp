#include "modules/staging/transfer_progress.h"

namespace corvane::staging {

struct TransferProgress::State {};

TransferProgress::TransferProgress(const ModuleContext&, TransferProgressOptions) : state_(std::make_unique<State>()) {}
TransferProgress::~TransferProgress() = default;
void TransferProgress::register_file(std::string_view, std::optional<std::uint64_t>) {}
void TransferProgress::report(std::string_view, std::string_view, ProgressReport, std::uint64_t) {}
void TransferProgress::start_attempt(std::string_view, std::string_view) {}
void TransferProgress::mark_verifying(std::string_view, bool) {}
void TransferProgress::mark_done(std::string_view, std::string_view) {}

RepoProgressSink transfer_progress_repo_sink(std::shared_ptr<TransferProgress> progress) {
    return [progress = std::move(progress)](ProgressReport kind, std::uint64_t bytes) {
        progress->report("", kSharedSource, kind, bytes);
    };
}

}  // namespace corvane::staging
