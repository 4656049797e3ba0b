/*
 * Turns the text of a bind-mount source into a canonical path or a refusal, in the order trim,
 * resolve, judge. A path that does not exist is refused, since it cannot be resolved.
 */
#include "modules/host_paths/host_path.h"

#include <fmt/format.h>

#include "base/text.h"
#include "modules/host_paths/browse_scope.h"
#include "modules/host_paths/paths.h"

namespace corvane::host_paths {

std::expected<std::string, std::string> host_path_value_parse(std::string_view text) {
    const std::string path(text::trim(text));
    if (path.empty()) return std::unexpected(std::string("refusing an empty bind-mount source"));
    auto canonical = host_paths::canonical_path_blocking(path);
    if (!canonical) {
        return std::unexpected(fmt::format("refusing to bind-mount {}: cannot resolve path ({})",
                                           text::utf8_lossy(path), canonical.error().text()));
    }
    // The verdict is taken on the resolved path, so a link leading to /etc is refused whatever its
    // own name. Traversable is refused too: /home itself cannot be a source.
    auto verdict = host_paths::browse_scope_verdict(*canonical);
    if (verdict.kind != host_paths::VerdictKind::Selectable) return std::unexpected(std::move(verdict.reason));
    return std::move(*canonical);
}

}  // namespace corvane::host_paths
