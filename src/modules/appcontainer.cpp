/*
 * Checks that a manifest has a data root, a container name and at least one peer session, and
 * refuses the two-argument apply outright. The checks stop at the first failure, so a manifest
 * with several gaps reports one.
 */
#include "modules/appcontainer.h"

#include "base/text.h"

namespace corvane::appcontainer {

std::expected<std::string, std::string> manifest_validate_app_container(const manifest::Manifest& m) {
    if (text::trim(m.data_root).empty()) return std::unexpected(std::string("manifest.dataRoot is empty"));
    // A view of the trimmed name, copied only on return.
    const std::string_view name = text::trim(m.container_name);
    if (name.empty()) return std::unexpected(std::string("manifest.containerName is empty"));
    if (m.peer_serve.max_sessions == 0)
        return std::unexpected(std::string("manifest.peerServe.maxSessions must be positive"));
    return std::string(name);
}

std::expected<boost::json::value, std::string> app_container_apply(const manifest::Manifest&,
                                                                   const std::filesystem::path&) {
    return std::unexpected(std::string("app container management is not available in this build"));
}

}  // namespace corvane::appcontainer
