// The controller's manifest patch: the one writer of the node manifest besides
// the command line's install-manifest.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include <boost/json/value.hpp>

namespace corvane::appcontainer {

// Under the manifest file lock for the whole run: reads the manifest at
// `manifest_path`, applies `patch` (a JSON merge patch, validated again),
// writes the result durably, then records the patched manifest's primary
// model cache root as the worker state's local models folder. Nothing is
// written before the patch has been applied and validated; once the manifest
// is written it stays, even when the models folder cannot be saved.
// On success {"ok": true, "manifest": <summary of the patched manifest>}.
// Blocking: file I/O and flock waits.
std::expected<boost::json::value, std::string> patch_manifest_blocking(const std::filesystem::path& manifest_path,
                                                                       const boost::json::value& patch);

}  // namespace corvane::appcontainer
