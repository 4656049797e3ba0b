/*
 * Decides containment by walking both texts in step, one non-empty component at a time, without
 * copying them or touching the file system.
 */
#include "fs/path_within.h"

namespace corvane::fs {

namespace {

// The next non-empty component at or after `at`, which moves past it; empty
// at the end.
std::string_view next_component(std::string_view text, std::size_t& at) {
    while (at < text.size() && text[at] == '/') ++at;
    const std::size_t start = at;
    while (at < text.size() && text[at] != '/') ++at;
    return text.substr(start, at - start);
}

bool has_dot_component(std::string_view text) {
    std::size_t at = 0;
    for (;;) {
        const std::string_view part = next_component(text, at);
        if (part.empty()) return false;
        if (part == "." || part == "..") return true;
    }
}

}  // namespace

bool is_within(std::string_view path, std::string_view root) {
    if (path.empty() || root.empty()) return false;
    if (path.starts_with('/') != root.starts_with('/')) return false;
    // Both texts are checked in full first, because the loop below can return true before it has
    // read the rest of path: "/data/../etc" matches the root "/data" on its first component.
    if (has_dot_component(path) || has_dot_component(root)) return false;
    std::size_t path_at = 0;
    std::size_t root_at = 0;
    for (;;) {
        const std::string_view base = next_component(root, root_at);
        if (base.empty()) return true;
        // A path that ends first yields an empty component, which differs from base: "/data" is
        // not within "/data/models".
        if (next_component(path, path_at) != base) return false;
    }
}

}  // namespace corvane::fs
