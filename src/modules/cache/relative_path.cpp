/*
 * Checks the path as text alone, refusing at the first component that breaks the rule.
 */
#include "modules/cache/relative_path.h"

#include <fmt/format.h>

namespace corvane::cache {

std::expected<void, std::string> validate_canonical_relative_path(std::string_view path, std::string_view label) {
    auto refuse = [&] { return std::unexpected(fmt::format(fmt::runtime(kCanonicalPathRefusal), label)); };
    if (path.empty() || path.front() == '/') return refuse();
    if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return refuse();
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        // On the last component the count is npos, so substr takes the rest.
        const std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        // A trailing slash is refused here too: for "a/", start becomes 2, the path's size, and
        // substr yields an empty part.
        if (part.empty() || part == "." || part == "..") return refuse();
        if (slash == std::string_view::npos) return {};
        start = slash + 1;
    }
}

}  // namespace corvane::cache
