#include "modules/staging/stage_model.h"

namespace corvane::staging {

boost::asio::awaitable<std::expected<StageModelResult, std::string>> stage_model(StageModelRequest request) {
    co_return std::unexpected("Model \"" + request.model.hf_repo + "\" staging is not available yet");
}

boost::asio::awaitable<std::expected<void, weights::CopyError>> verify_staged_weights(
    std::filesystem::path, args_map::ModelRef, std::optional<std::string>, std::shared_ptr<const ModuleContext>,
    std::shared_ptr<StageOperation>) {
    co_return std::expected<void, weights::CopyError>{};
}

void announce_stage_phase(const ModuleContext&, std::string_view, std::string_view, std::string_view,
                          std::string_view, const std::optional<std::string>&) {}

void clear_operation_activity(const ModuleContext&) {}

}  // namespace corvane::staging
