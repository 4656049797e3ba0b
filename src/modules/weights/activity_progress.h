// The progress callback that staging hands to file hashing: it ends the
// hashing once the operator cancels and otherwise counts the hashed bytes
// under the "verifying weights" phase.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>

#include "framework/activity.h"
#include "modules/weights/copy_error.h"

namespace corvane::weights {

// CopyError::cancelled() when `cancel` is set; otherwise adds `bytes` to the
// reporter (when there is one) against `total` and lets the hashing go on.
// Either pointer may be null.
std::expected<void, CopyError> activity_progress_or_cancel(const std::atomic<bool>* cancel,
                                                           const ActivityReporter* reporter, std::uint64_t bytes,
                                                           std::uint64_t total);

}  // namespace corvane::weights
