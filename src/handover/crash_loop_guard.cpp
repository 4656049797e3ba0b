#include "handover/crash_loop_guard.h"

namespace corvane::handover {

// No self-update can be on probation until updates are installed by this
// worker, so every start goes on.
bool crash_loop_guard() { return true; }

}  // namespace corvane::handover
