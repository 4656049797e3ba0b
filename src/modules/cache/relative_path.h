// The canonical relative path check that every reader and writer of the cache
// applies to paths taken from a manifest, a payload or a revision name. Pure:
// it does no I/O and needs nothing else of the cache, so decoders and their
// fuzz targets can link it alone.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace corvane::cache {

inline constexpr std::string_view kCanonicalPathRefusal = "invalid {}: expected a canonical relative path";

// Refuses an empty path, a leading "/", "\", NUL, and empty, "." or ".."
// components with "invalid {label}: expected a canonical relative path".
std::expected<void, std::string> validate_canonical_relative_path(std::string_view path, std::string_view label);

}  // namespace corvane::cache
