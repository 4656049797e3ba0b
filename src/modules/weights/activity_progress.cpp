/*
 * One step of hashing progress: the cancel flag is read first, so a call that sees it set returns
 * the cancellation without adding its bytes to the reporter.
 */
#include "modules/weights/activity_progress.h"

#include "modules/weights/verify.h"

namespace corvane::weights {

std::expected<void, CopyError> activity_progress_or_cancel(const std::atomic<bool>* cancel,
                                                           const ActivityReporter* reporter, std::uint64_t bytes,
                                                           std::uint64_t total) {
    if (cancel != nullptr && cancel->load(std::memory_order_acquire)) return std::unexpected(CopyError::cancelled());
    if (reporter != nullptr) reporter->add_bytes(kVerifyingPhase, bytes, total);
    return {};
}

}  // namespace corvane::weights
