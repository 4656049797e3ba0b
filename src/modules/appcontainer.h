// The controller-managed app container of a node manifest.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include <boost/json/value.hpp>

#include "modules/manifest.h"

namespace corvane::appcontainer {

// The checks every stored manifest must pass; yields the trimmed container
// name, or the first failing message.
std::expected<std::string, std::string> manifest_validate_app_container(const manifest::Manifest& manifest);

// Runs the manifest's app container and describes the outcome.
std::expected<boost::json::value, std::string> app_container_apply(const manifest::Manifest& manifest,
                                                                   const std::filesystem::path& runtime_dir);

}  // namespace corvane::appcontainer
