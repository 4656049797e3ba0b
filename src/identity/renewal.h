// Certificate renewal: the watchdog renews the client certificate at two
// thirds of its remaining life, over mutual TLS, keeping the key pair.
// Failures an operator must resolve end the process with status 1; network
// trouble is retried after 30, 60, 120, ... 600 seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/worker_error.h"
#include "identity/controller_http.h"
#include "identity/enroll_messages.h"
#include "rt/clock.h"

namespace corvane {

// "YYYY-MM-DDTHH:MM:SS[.SSS]Z" (UTC) to Unix seconds; none when invalid.
std::optional<std::int64_t> parse_not_after(std::string_view text);

// 30 s doubled for each earlier consecutive failure, at most 600 s (n >= 1).
std::chrono::seconds renewal_retry_delay(std::uint32_t attempt);

// Network trouble, deadlines, 5xx, 408 and 429 are worth retrying; any other
// refusal or unusable identity is not.
bool is_transient_renewal_failure(const WorkerError& error);

boost::asio::awaitable<std::expected<RenewResponse, WorkerError>> renew_once(std::filesystem::path dir,
                                                                             HttpsTimeouts timeouts = {});

struct RenewalHooks {
    rt::Clock* clock = &rt::system_clock();
    // Ends the process; a hook that returns (as tests' hooks do) ends the
    // watchdog instead.
    std::function<void(int status)> exit;
    HttpsTimeouts timeouts = {};
};

// Exits through a flush of standard streams and _Exit, so no static
// destructor runs under the runtime's other threads.
void exit_process(int status);

// Runs until it ends the process (through hooks.exit) or is cancelled.
boost::asio::awaitable<void> renewal_watchdog(std::filesystem::path dir, RenewalHooks hooks = {.exit = exit_process});

}  // namespace corvane
