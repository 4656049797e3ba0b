// What an image pull asks Docker's image-create call for.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace corvane::staging {

// (repository, tag) for a tag reference; (repository "@" digest, "") for a
// digest reference, the repository normalised with the default registry host.
// Never fails.
std::pair<std::string, std::string> image_ref_repo_and_tag(std::string_view image);

}  // namespace corvane::staging
