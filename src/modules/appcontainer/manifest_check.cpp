/*
 * Checks the manifest fields in a fixed order and stops at the first that fails, so a manifest
 * with several faults reports one at a time.
 */
#include "modules/appcontainer/manifest_check.h"

#include "base/text.h"

namespace corvane::appcontainer {

std::expected<std::string, std::string> manifest_validate_app_container(const manifest::Manifest& m) {
    if (text::trim(m.data_root).empty()) return std::unexpected(std::string("manifest.dataRoot is empty"));
    const std::string_view name = text::trim(m.container_name);
    if (name.empty()) return std::unexpected(std::string("manifest.containerName is empty"));
    if (m.peer_serve.max_sessions == 0)
        return std::unexpected(std::string("manifest.peerServe.maxSessions must be positive"));
    // Copied out, because the trimmed view points into the manifest's own string.
    return std::string(name);
}

}  // namespace corvane::appcontainer
