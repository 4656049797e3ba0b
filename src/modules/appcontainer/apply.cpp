#include "modules/appcontainer/apply.h"

namespace corvane::appcontainer {

std::expected<boost::json::value, std::string> app_container_apply(const manifest::Manifest&,
                                                                   const std::filesystem::path&, const ApplyEnv&) {
    return std::unexpected(std::string("app container management is not available in this build"));
}

std::expected<boost::json::value, std::string> app_container_update(const manifest::Manifest&,
                                                                    const std::filesystem::path&, const ApplyEnv&) {
    return std::unexpected(std::string("app container management is not available in this build"));
}

}  // namespace corvane::appcontainer
