/*
 * Turns an image text into a repository with its registry host plus a tag or digest, and then into
 * the pair a pull needs. parse_image_reference cuts off the digest or tag first, and normalise
 * completes what remains.
 */
#include "modules/docker_api/image_reference.h"

#include <fmt/format.h>

namespace corvane::docker_api {

namespace {

// The text before the first '/' counts as a registry host when it has a '.' or ':' or is
// "localhost"; "host:5000/app" therefore stays unchanged.
std::string normalise(std::string_view name) {
    const auto slash = name.find('/');
    const std::string_view first = name.substr(0, slash);
    if (first.find_first_of(".:") != std::string_view::npos || first == "localhost") return std::string(name);
    if (slash == std::string_view::npos) return fmt::format("{}/library/{}", kDefaultRegistryHost, name);
    return fmt::format("{}/{}", kDefaultRegistryHost, name);
}

}  // namespace

ImageReference parse_image_reference(std::string_view text) {
    if (const auto at = text.rfind('@'); at != std::string_view::npos) {
        std::string_view name = text.substr(0, at);
        const auto colon = name.rfind(':');
        const auto slash = name.rfind('/');
        // A tag written together with the digest is dropped; a colon before
        // the last '/' belongs to a registry port.
        if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash))
            name = name.substr(0, colon);
        // "host:5000/app:v1@sha256:ab" arrives here as "host:5000/app" with digest "sha256:ab".
        return {normalise(name), std::string(text.substr(at + 1)), true};
    }
    const auto colon = text.rfind(':');
    const auto slash = text.rfind('/');
    // In "host:5000/app" the last colon (4) lies before the last slash (9), so it is a port and
    // the default tag applies.
    if (colon == std::string_view::npos || (slash != std::string_view::npos && colon < slash))
        return {normalise(text), std::string(kDefaultTag), false};
    return {normalise(text.substr(0, colon)), std::string(text.substr(colon + 1)), false};
}

std::pair<std::string, std::string> image_ref_repo_and_tag(std::string_view image) {
    ImageReference reference = parse_image_reference(image);
    if (reference.is_digest) return {reference.repository + "@" + reference.tag_or_digest, std::string()};
    return {std::move(reference.repository), std::move(reference.tag_or_digest)};
}

}  // namespace corvane::docker_api
