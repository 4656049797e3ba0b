#include "modules/selfupdate/driver.h"

namespace corvane::selfupdate {

boost::asio::awaitable<void> handover_driver(HandoverDriverContext) { co_return; }

std::expected<handover::HandoverRecord, handover::HandoverError> handover_mark_draining(
    const handover::HeldRecord& held, std::uint64_t active_streams) {
    return handover::handover_record_transition(held, handover::HandoverState::Draining, active_streams);
}

void handover_failure_restore(const std::filesystem::path&, const std::filesystem::path&, const handover::HeldRecord&,
                              std::string_view, handover::HandoverFlags&) {}

void handover_abort_restore(const std::filesystem::path&, const std::filesystem::path&, const handover::HeldRecord&,
                            handover::HandoverFlags&) {}

std::expected<void, handover::HandoverError> handover_record_remove_own(const handover::HeldRecord&,
                                                                        handover::HandoverFlags&) {
    return std::unexpected(handover::HandoverError::state("not built yet"));
}

boost::asio::awaitable<void> handover_abort_finalization(AbortFinalizationContext) { co_return; }

void handover_complete_send(const OutboundSender&, std::string_view, std::string_view, std::optional<bool>,
                            std::uint64_t) {}

}  // namespace corvane::selfupdate
