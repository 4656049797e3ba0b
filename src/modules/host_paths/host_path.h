// The check of a bind-mount source: a host path that the node's fixed path
// policy lets a container see.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace corvane::host_paths {

// The canonical path (links resolved) of `text` with surrounding white space
// removed, when the fixed node policy lets it be selected; otherwise the
// refusal: "refusing an empty bind-mount source", "refusing to bind-mount {}:
// cannot resolve path ({})" or the policy's own text.
// Blocking: realpath(3).
std::expected<std::string, std::string> host_path_value_parse(std::string_view text);

}  // namespace corvane::host_paths
