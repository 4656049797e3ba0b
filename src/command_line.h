// Helpers of the command line that the daemon's configuration shares.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/worker_error.h"

namespace corvane {

// The first argument equal to `name` or starting with `name` followed by "="
// decides: "--opt value" yields the next argument (none when it is the last),
// "--opt=value" yields the rest after "=".
std::optional<std::string> find_option_value(std::span<const std::string> args, std::string_view name);

// Checks that a controller address names an authority only. The address itself
// is passed on unchanged; the worker adds "/ws/worker" itself.
std::expected<void, WorkerError> validate_controller_url(std::string_view url);

// Consumes `rest` up to the next address of a comma-separated list: items are
// trimmed and empty items skipped. None once the list is exhausted.
std::optional<std::string> next_controller_url(std::string_view& rest);

}  // namespace corvane
