/*
 * Splits an image reference into the repository and tag for a pull; a digest travels inside the
 * repository text, leaving the tag empty.
 */
#include "modules/docker_api/image_ref.h"

#include "modules/docker_api/image_reference.h"

namespace corvane::staging {

std::pair<std::string, std::string> image_ref_repo_and_tag(std::string_view image) {
    registry::ImageReference reference = registry::parse_image_reference(image);
    if (reference.is_digest) return {reference.repository + "@" + reference.tag_or_digest, std::string()};
    return {std::move(reference.repository), std::move(reference.tag_or_digest)};
}

}  // namespace corvane::staging
