// The crash-loop guard of a self-update on probation.
#pragma once

namespace corvane::handover {

// True to go on with the start; false after a crash-looping self-update was
// rolled back, in which case the caller ends with status 70 so the service
// manager starts the restored executable.
bool crash_loop_guard();

}  // namespace corvane::handover
