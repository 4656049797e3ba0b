// Markers of which images this node used, read by later image clean-up.
#pragma once

#include <filesystem>
#include <string_view>

namespace corvane::docker_api {

// <base>/image-use/<fnv1a64 of the reference>.
std::filesystem::path image_use_marker_path(const std::filesystem::path& base, std::string_view image_ref);
// Records that an image was used; failures are ignored on purpose, as the
// marker only informs later clean-up.
// Blocking: file I/O.
void image_use_mark(const std::filesystem::path& base, std::string_view image_ref);

}  // namespace corvane::docker_api
