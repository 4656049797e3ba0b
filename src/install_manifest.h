// `install-manifest`: lays a rendered manifest onto the node, merging it into
// the existing one by default, or archiving the existing one with --reset.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "base/worker_error.h"

namespace corvane {

// `options` are the arguments after the subcommand. Progress goes to standard
// error; the returned report is what standard output gets.
std::expected<std::string, WorkerError> install_manifest_blocking(std::span<const std::string> options);

}  // namespace corvane
