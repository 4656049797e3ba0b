// Running the controller-managed app container of a node manifest.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include <boost/json/value.hpp>

#include "modules/manifest.h"

namespace corvane::appcontainer {

// Runs the manifest's app container and describes the outcome.
std::expected<boost::json::value, std::string> app_container_apply(const manifest::Manifest& manifest,
                                                                   const std::filesystem::path& runtime_dir);

}  // namespace corvane::appcontainer
