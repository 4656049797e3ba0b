// The app-container checks every stored manifest must pass. Shared by the
// manifest store and install-manifest, which include this header alone; the
// app-container command module's own header is for the module set.
#pragma once

#include <expected>
#include <string>

#include "modules/manifest.h"

namespace corvane::appcontainer {

// Yields the trimmed container name, or the first failing message.
std::expected<std::string, std::string> manifest_validate_app_container(const manifest::Manifest& manifest);

}  // namespace corvane::appcontainer
