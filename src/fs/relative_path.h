// The canonical relative path check that every reader and writer of the cache
// applies to paths taken from a manifest, a payload or a revision name. Pure:
// it does no I/O and needs nothing else of the cache, so decoders and their
// fuzz targets can link it alone.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::cache {

inline constexpr std::string_view kCanonicalPathRefusal = "invalid {}: expected a canonical relative path";

// Refuses an empty path, a leading "/", "\", NUL, and empty, "." or ".."
// components with "invalid {label}: expected a canonical relative path".
std::expected<void, std::string> validate_canonical_relative_path(std::string_view path, std::string_view label);

// Links a resolution may pass through after the first one.
inline constexpr int kMaxLinkHops = 16;

// The target text of the link at a path relative to a tree's top, none when
// nothing there is a link.
using LinkTargetOf = std::function<std::optional<std::string>(const std::string& path)>;

// Whether the link at `link_path` (relative to the tree's top) with `target`
// resolves inside the tree: the target is read from the link's directory a
// component at a time, and a component that `link_target_of` names a link is
// replaced by that link's own target, read from its directory, so a lexically
// harmless path through `a/up -> ..` is judged by where it really goes. False
// when any step climbs above the top, for an empty, absolute or NUL-holding
// target on the way, and after more than kMaxLinkHops further links. Pure
// but for what `link_target_of` does.
bool link_target_stays_inside(std::string_view link_path, std::string_view target, const LinkTargetOf& link_target_of);

}  // namespace corvane::cache
