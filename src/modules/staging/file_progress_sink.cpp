/*
 * Turns one file's download events into reports against a shared TransferProgress, and relays a
 * StageOperation's cancel flag and admission. Each method first tests the pointer it needs, so
 * either one can be absent without the other. Bytes that arrive are reported under the sink's own
 * source name, while set_resumed resets the file and then records what is already present, so a
 * restart does not count bytes twice.
 */
#include "modules/staging/file_progress_sink.h"

#include <algorithm>
#include <limits>

namespace corvane::staging {

FileProgressSink::FileProgressSink(std::shared_ptr<TransferProgress> progress,
                                   std::shared_ptr<StageOperation> operation, std::string path, std::string source,
                                   std::optional<std::uint64_t> expected_size)
    : progress_(std::move(progress)),
      operation_(std::move(operation)),
      path_(std::move(path)),
      source_(std::move(source)),
      expected_size_(expected_size) {}

void FileProgressSink::add_bytes(std::uint64_t n) const {
    if (progress_ && n > 0) progress_->report(path_, source_, ProgressReport::Transferred, n);
}

void FileProgressSink::set_resumed(std::uint64_t n) const {
    if (!progress_) return;
    // Withdrawing saturates at 0 and takes "resumed" bytes first, so the
    // largest amount clears the file whatever its sources were.
    progress_->report(path_, kResumedSource, ProgressReport::Withdrawn, std::numeric_limits<std::uint64_t>::max());
    // With an expected size of 100, n = 150 records 100 and n = 40 records 40; without one, n is
    // taken as given.
    const std::uint64_t present = expected_size_ ? std::min(n, *expected_size_) : n;
    if (present > 0) progress_->report(path_, kResumedSource, ProgressReport::Present, present);
}

void FileProgressSink::mark_verifying_now() const {
    if (progress_) progress_->mark_verifying(path_, true);
}

void FileProgressSink::mark_verifying() const {
    if (progress_) progress_->mark_verifying(path_, false);
}

bool FileProgressSink::is_cancelled() const {
    return operation_ && operation_->cancelled.load(std::memory_order_acquire);
}

std::optional<std::expected<TransferPermit, std::string>> FileProgressSink::enter_transfer() const {
    if (!operation_) return std::nullopt;
    return stage_operation_try_enter(operation_);
}

std::shared_ptr<const std::atomic<bool>> FileProgressSink::cancel_flag() const {
    if (!operation_) return nullptr;
    // This pointer aims at the flag but shares ownership of the whole operation, so a poller may
    // outlive the sink.
    return std::shared_ptr<const std::atomic<bool>>(operation_, &operation_->cancelled);
}

}  // namespace corvane::staging
