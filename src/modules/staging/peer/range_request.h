// One ranged GET of a model file and the retry policy every HTTP transfer of
// model files follows.
//
//   auto outcome = co_await send_range_request(*client, {.url = url, .authorization = bearer, .start = 100});
//   switch (outcome.kind) { case RangeOutcome::Kind::Body: ... outcome.response->body.next_chunk(buf) ... }
//
//   RetryBudget budget(clock);
//   auto pause = retry_after_failure(budget, outcome);   // Transport/Throttled/HttpStatus
//   if (!pause) return fail(pause.error());
//   co_await clock.sleep_for(*pause);
//
// Each download worker owns its budget; the jitter generator is the only
// process-wide state (one atomic addition per draw).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/client.h"
#include "rt/clock.h"

namespace corvane::staging {

inline constexpr std::string_view kSourceThrottled = "source remained throttled after retries";
inline constexpr std::uint32_t kMaxRetries = 5;
inline constexpr std::chrono::seconds kRetryWindow{300};
inline constexpr std::chrono::milliseconds kDefaultThrottleWait{100};
inline constexpr std::chrono::seconds kMaxThrottleWait{5};

struct RangeRequest {
    std::string url;
    // Sent unchanged as the Authorization header.
    std::optional<std::string> authorization{};
    std::uint64_t start = 0;
    // Last byte wanted, inclusive.
    std::optional<std::uint64_t> end{};
    // Upstream sources follow redirects; peers never do (their 3xx is a status).
    bool follow_redirects = false;
};

// The Range header value for a request, or none for a plain GET of the whole
// file (start 0, no end).
std::optional<std::string> range_header(const RangeRequest& request);

struct RangeOutcome {
    enum class Kind : std::uint8_t { Transport, Unauthorized, RangeNotHonoured, Throttled, HttpStatus, Body };
    Kind kind = Kind::Transport;
    // Transport: the error text.
    std::string error{};
    // Throttled: how long to wait before the retry.
    std::chrono::milliseconds wait{0};
    // The answer's status (0 for Transport).
    std::uint16_t status = 0;
    // The length of the whole file as the answer states it: the complete
    // length of a 206's or a 416's Content-Range, the Content-Length of
    // another 2xx; none when it does not say.
    std::optional<std::uint64_t> complete_length{};
    // Body: the response head and its body stream.
    std::optional<http::StreamResponse> response{};
};

// Classifies one answer, in order: 401 Unauthorized, 416 RangeNotHonoured,
// 429 Throttled, other non-2xx HttpStatus; a 206 is a Body only when its
// Content-Range parses, agrees with its Content-Length and starts at
// `start` (else RangeNotHonoured); another 2xx is a Body only when no range
// was asked. Exposed for tests; send_range_request uses it.
RangeOutcome classify_range_answer(const RangeRequest& request, http::StreamResponse answer);

// The answer names a length for the whole file other than `planned`: the
// source holds another file than the plan, and no retry or restart can
// change that.
bool source_size_differs(const RangeOutcome& outcome, std::uint64_t planned);
inline constexpr std::string_view kSourceSizeDiffers = "source file size differs from the plan";

// min(N, 5) s for a Retry-After of N whole seconds; 100 ms when absent, not
// text, or not a plain decimal (HTTP dates included).
std::chrono::milliseconds throttle_wait(const http::Response& head);

// One GET with Authorization (when given) and Range (when derived). A
// connection, TLS, time-out or protocol failure, or a header value the
// client refuses, is Transport with the client's text.
boost::asio::awaitable<RangeOutcome> send_range_request(http::TransferClient& client, RangeRequest request);

class RetryBudget {
public:
    // Starts reset.
    explicit RetryBudget(rt::Clock& clock = rt::system_clock());
    void reset();
    // Counts a retry; granted while at most 5 were counted since the last
    // reset and fewer than 300 whole seconds have passed since it.
    bool allow();
    // With progress: reset and grant (no pause). Without: allow().
    bool after_attempt(bool progressed);
    std::uint32_t retries() const { return retries_; }
    rt::Clock& clock() const { return *clock_; }

private:
    rt::Clock* clock_;
    std::uint32_t retries_ = 0;
    rt::Clock::time_point window_start_;
};

// The pause for a retry granted after `retries` counted by allow(): base
// 100 ms × 2^min(retries, 3) with jitter between three and five quarters of
// the base. `random` is the jitter's source; the other overload draws it.
std::chrono::milliseconds retry_backoff(std::uint32_t retries, std::uint64_t random);
std::chrono::milliseconds retry_backoff(std::uint32_t retries);

// One draw of the process-wide SplitMix64 generator, mixed with the wall
// clock.
std::uint64_t retry_jitter_draw();

// The retry decision after a failed request (Transport, Throttled or
// HttpStatus): the pause before the retry, or the download's failure text
// ("request failed: {}", "source remained throttled after retries",
// "source returned HTTP {}"). Calls allow() for Transport and Throttled.
// Unauthorized, RangeNotHonoured and Body are the caller's: a usage error.
std::expected<std::chrono::milliseconds, std::string> retry_after_failure(RetryBudget& budget,
                                                                          const RangeOutcome& outcome);

std::string http_status_failure(std::uint16_t status);

}  // namespace corvane::staging
