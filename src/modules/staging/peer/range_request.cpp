/*
 * Sends one GET for a whole file or a byte range, sorts the answer into one outcome kind, and
 * decides whether a failed attempt may be repeated and after what pause. send_range_request builds
 * the headers and passes an answer to classify_range_answer; the caller then hands a failed
 * outcome and its own RetryBudget to retry_after_failure. Nothing here sleeps or loops: pauses are
 * returned for the caller to wait out. Sending and classifying both ask range_header whether a
 * range was wanted, so they cannot disagree about it. Callers share just the atomic jitter state.
 */
#include "modules/staging/peer/range_request.h"

#include <atomic>
#include <charconv>

#include <fmt/format.h>

#include "http/range.h"

namespace corvane::staging {

std::optional<std::string> range_header(const RangeRequest& request) {
    // An end alone makes the request ranged: start 0 with end 99 still sends a Range header, and a
    // plain 200 to it is then refused.
    if (request.start == 0 && !request.end) return std::nullopt;
    return http::range_value(request.start, request.end);
}

std::chrono::milliseconds throttle_wait(const http::Response& head) {
    const std::string* value = head.header("retry-after");
    if (!value) return kDefaultThrottleWait;
    const std::string_view v = *value;
    std::uint64_t seconds = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
    // Only plain decimal seconds that fit 64 bits; dates, signs, trailing
    // text and overflowing numbers wait the default.
    if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return kDefaultThrottleWait;
    // The count is cut to 5 before it becomes chrono seconds, because a value near 2^64 would not
    // fit their signed count. A header of 2 gives 2000 ms, 3600 gives 5000 ms, and 0 gives no
    // wait.
    return std::min<std::chrono::milliseconds>(std::chrono::seconds(std::min<std::uint64_t>(seconds, 5)),
                                               kMaxThrottleWait);
}

namespace {

std::optional<std::uint64_t> content_length(const http::Response& head) {
    const std::string* value = head.header("content-length");
    if (!value || value->empty()) return std::nullopt;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
    // Trailing text or overflow makes the length unknown rather than wrong, so a malformed header
    // cannot be mistaken for a size that differs from the plan.
    if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
    return n;
}

std::optional<std::uint64_t> unsatisfied_length(const http::Response& head) {
    const std::string* value = head.header("content-range");
    if (!value) return std::nullopt;
    const auto range = http::parse_content_range(*value);
    if (!range || !range->unsatisfied) return std::nullopt;
    return range->complete_length;
}

}  // namespace

bool source_size_differs(const RangeOutcome& outcome, std::uint64_t planned) {
    // An unstated length is no evidence of another file, so it gives false.
    return outcome.complete_length && *outcome.complete_length != planned;
}

RangeOutcome classify_range_answer(const RangeRequest& request, http::StreamResponse answer) {
    RangeOutcome out;
    const std::uint16_t status = answer.head.status;
    out.status = status;
    const bool ranged = range_header(request).has_value();
    if (status == 401) {
        out.kind = RangeOutcome::Kind::Unauthorized;
    } else if (status == 416) {
        out.kind = RangeOutcome::Kind::RangeNotHonoured;
        out.complete_length = unsatisfied_length(answer.head);
    } else if (status == 429) {
        out.kind = RangeOutcome::Kind::Throttled;
        out.wait = throttle_wait(answer.head);
    } else if (status < 200 || status >= 300) {
        out.kind = RangeOutcome::Kind::HttpStatus;
    } else if (status == 206) {
        // Bytes land at the offset asked for, so an answer that holds any
        // other range (or does not say which) is not used.
        auto held = http::partial_content(answer.head);
        // Only the first byte is compared with the request. An answer holding 100-149 for a
        // request of 100-199 is still a Body, so a Body does not promise the whole range.
        if (held && held->first == request.start) {
            out.kind = RangeOutcome::Kind::Body;
            out.complete_length = held->complete_length;
            out.response = std::move(answer);
        } else {
            out.kind = RangeOutcome::Kind::RangeNotHonoured;
        }
    } else if (!ranged) {
        out.kind = RangeOutcome::Kind::Body;
        // Read before the move on the next line takes the head away. Only Body outcomes keep the
        // stream; for other kinds the unread answer is dropped.
        out.complete_length = content_length(answer.head);
        out.response = std::move(answer);
    } else {
        // The whole file instead of the range asked for.
        out.kind = RangeOutcome::Kind::RangeNotHonoured;
        out.complete_length = content_length(answer.head);
    }
    return out;
}

boost::asio::awaitable<RangeOutcome> send_range_request(http::TransferClient& client, RangeRequest request) {
    http::TransferRequest get{.url = request.url, .follow_redirects = request.follow_redirects};
    if (request.authorization) get.headers.push_back({"Authorization", *request.authorization});
    if (auto range = range_header(request)) get.headers.push_back({"Range", std::move(*range)});
    auto sending = client.get(std::move(get));
    auto answer = co_await std::move(sending);
    if (!answer) {
        RangeOutcome out;
        out.kind = RangeOutcome::Kind::Transport;
        out.error = answer.error().message;
        // The longer rendering replaces the message only when there is a pin reason that the
        // message does not already contain.
        if (answer.error().pin_reason && answer.error().message.find(*answer.error().pin_reason) == std::string::npos)
            out.error = answer.error().to_string();
        co_return out;
    }
    co_return classify_range_answer(request, std::move(*answer));
}

RetryBudget::RetryBudget(rt::Clock& clock) : clock_(&clock), window_start_(clock.now()) {}

void RetryBudget::reset() {
    retries_ = 0;
    window_start_ = clock_->now();
}

bool RetryBudget::allow() {
    // Counting comes before the test, so calls one to five are granted and the sixth is refused.
    // The counter stops at its maximum because wrapping to 0 would grant retries again.
    if (retries_ < std::numeric_limits<std::uint32_t>::max()) ++retries_;
    // Truncated to whole seconds: 299.9 s still passes, 300 s does not.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - window_start_);
    return retries_ <= kMaxRetries && elapsed < kRetryWindow;
}

bool RetryBudget::after_attempt(bool progressed) {
    // The limits therefore cover only attempts in a row that brought nothing; a long download that
    // keeps advancing may be interrupted far more than five times.
    if (progressed) {
        reset();
        return true;
    }
    return allow();
}

std::chrono::milliseconds retry_backoff(std::uint32_t retries, std::uint64_t random) {
    // After the first allow() retries is 1: base 200, low 150, jitter 0 to 100, so 150 to 250 ms.
    // From the third on the base stays 800 and the pause is 600 to 1000 ms.
    const std::uint64_t base = 100ULL << std::min<std::uint32_t>(retries, 3);
    const std::uint64_t spread = (base / 2) | 1;
    const std::uint64_t low = base - base / 4;
    const std::uint64_t jitter = random % spread;
    const std::uint64_t pause = low > std::numeric_limits<std::uint64_t>::max() - jitter
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : low + jitter;
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(pause, 1u << 30)));
}

namespace {
std::atomic<std::uint64_t> jitter_state{0};
constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ULL;

std::uint64_t wall_mix() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    if (now.count() < 0) return 0;
    const auto secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
    const auto nanos = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - std::chrono::seconds(secs)).count());
    // The nanoseconds fill only the low 30 bits, so the halves of the seconds are swapped to put
    // their changing bits into the high half.
    return nanos ^ ((secs << 32) | (secs >> 32));
}
}  // namespace

std::uint64_t retry_jitter_draw() {
    // The atomic step gives concurrent callers different states even at the same clock reading.
    // Relaxed order is enough, as no other data depends on it.
    std::uint64_t z = jitter_state.fetch_add(kGolden, std::memory_order_relaxed) ^ wall_mix();
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

std::chrono::milliseconds retry_backoff(std::uint32_t retries) { return retry_backoff(retries, retry_jitter_draw()); }

std::string http_status_failure(std::uint16_t status) { return fmt::format("source returned HTTP {}", status); }

std::expected<std::chrono::milliseconds, std::string> retry_after_failure(RetryBudget& budget,
                                                                          const RangeOutcome& outcome) {
    switch (outcome.kind) {
        case RangeOutcome::Kind::Transport:
            // allow() has to run before retries() is read, since the backoff expects the count to
            // include this retry.
            if (budget.allow()) return retry_backoff(budget.retries());
            return std::unexpected(fmt::format("request failed: {}", outcome.error));
        case RangeOutcome::Kind::Throttled:
            if (budget.allow()) return outcome.wait;
            return std::unexpected(std::string(kSourceThrottled));
        // Fails at once and leaves the budget untouched.
        case RangeOutcome::Kind::HttpStatus: return std::unexpected(http_status_failure(outcome.status));
        case RangeOutcome::Kind::Unauthorized:
        case RangeOutcome::Kind::RangeNotHonoured:
        case RangeOutcome::Kind::Body: break;
    }
    return std::unexpected(fmt::format("no retry rule for status {}", outcome.status));
}

}  // namespace corvane::staging
