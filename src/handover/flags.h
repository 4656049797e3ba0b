// Process-wide handover flags.
#pragma once

#include <atomic>

namespace corvane::handover {

// Set once this replacement has taken over the node lock and completed its
// record; from then on the process is an ordinary worker.
std::atomic<bool>& handover_committed();

}  // namespace corvane::handover
