#include "modules/staging/source_plan.h"

#include <fmt/format.h>

namespace corvane::staging {

// Fetching plan files needs the HTTP transfer engine; until it exists every
// plan is refused with the plan failure text, so a launch fails clearly
// instead of half-staging.
boost::asio::awaitable<std::expected<std::string, std::string>> stage_from_source_plan(const StageModelRequest& request,
                                                                                       std::filesystem::path,
                                                                                       std::filesystem::path) {
    co_return std::unexpected(fmt::format("Model \"{}\" immutable source plan failed: {}", request.model.hf_repo,
                                          "per-file source plans are not supported yet"));
}

}  // namespace corvane::staging
