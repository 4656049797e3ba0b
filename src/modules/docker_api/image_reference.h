// Image references as Docker reads them: a repository that always names its
// registry host, and either a tag or a digest.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace corvane::docker_api {

// The registry the Docker engine assumes for a name without a registry host;
// every part of the worker normalises with this one value.
inline constexpr std::string_view kDefaultRegistryHost = "docker.io";
inline constexpr std::string_view kDefaultTag = "latest";

struct ImageReference {
    std::string repository;
    // The tag ("latest" when none was written) or the digest, as `is_digest` says.
    std::string tag_or_digest;
    bool is_digest = false;
};

// Never fails: a text that is no valid reference still splits into a name and
// a tag, and Docker judges it when asked to pull.
//   "nginx"             -> docker.io/library/nginx, tag latest
//   "user/app:v2"       -> docker.io/user/app, tag v2
//   "host:5000/app"     -> host:5000/app, tag latest
//   "app@sha256:..."    -> docker.io/library/app, digest sha256:...
ImageReference parse_image_reference(std::string_view text);

// What an image pull asks Docker's image-create call for: (repository, tag)
// for a tag reference; (repository "@" digest, "") for a digest reference.
// Never fails.
std::pair<std::string, std::string> image_ref_repo_and_tag(std::string_view image);

}  // namespace corvane::docker_api
