// A blocking job that handed back no result, told in the error types of the
// code that runs such jobs through rt::blocking:
//
//   auto loaded = co_await rt::blocking(std::move(job), worker_error_from_join);
//
// The text is the join's own ("panicked or was cancelled"). A cancelled
// awaiter keeps ECANCELED as the errno of the I/O error, so a caller can still
// tell it from a job that panicked (which has none): the panic itself has
// already gone to the panic observer.
#pragma once

#include <cerrno>
#include <string>

#include "base/io_error.h"
#include "base/worker_error.h"
#include "rt/task.h"

namespace corvane {

inline IoError io_error_from_join(const rt::JoinError& e) {
    if (e.is_cancelled()) return IoError::of_kind(ECANCELED, e.message);
    return IoError::other(e.message);
}

inline WorkerError worker_error_from_join(const rt::JoinError& e) { return WorkerError::io(io_error_from_join(e)); }

}  // namespace corvane
