#include "modules/staging/peer/range_request.h"

namespace corvane::staging {

std::optional<std::string> range_header(const RangeRequest&) { return std::nullopt; }
RangeOutcome classify_range_answer(const RangeRequest&, http::StreamResponse) { return {}; }
std::chrono::milliseconds throttle_wait(const http::Response&) { return kDefaultThrottleWait; }
boost::asio::awaitable<RangeOutcome> send_range_request(http::TransferClient&, RangeRequest) {
    co_return RangeOutcome{};
}
RetryBudget::RetryBudget(rt::Clock& clock) : clock_(&clock), window_start_(clock.now()) {}
void RetryBudget::reset() {}
bool RetryBudget::allow() { return false; }
bool RetryBudget::after_attempt(bool) { return false; }
std::chrono::milliseconds retry_backoff(std::uint32_t, std::uint64_t) { return {}; }
std::chrono::milliseconds retry_backoff(std::uint32_t) { return {}; }
std::uint64_t retry_jitter_draw() { return 0; }
std::expected<std::chrono::milliseconds, std::string> retry_after_failure(RetryBudget&, const RangeOutcome&) {
    return std::unexpected(std::string("not yet"));
}
std::string http_status_failure(std::uint16_t) { return {}; }

}  // namespace corvane::staging
