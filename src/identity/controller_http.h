// JSON over HTTPS to the controller, through the pinned TLS configuration:
// one POST per call, a connect deadline, an overall deadline, and a 1 MiB
// budget for the response (head estimate plus body).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/worker_error.h"
#include "http/resolve.h"
// Most callers reach the controller's address through this header.
#include "tls/tls.h"

namespace corvane {

inline constexpr std::size_t kResponseCap = 1024 * 1024;
inline constexpr std::string_view kResponseTooLarge = "enrollment HTTPS response exceeds 1 MiB";

struct HttpsTimeouts {
    // Bounds the name lookup and the TCP connect together.
    std::chrono::milliseconds connect{std::chrono::seconds(10)};
    std::chrono::milliseconds request{std::chrono::seconds(30)};
    // The lookup the connect deadline bounds; the system resolver when empty.
    http::HostLookup lookup{};
};

struct HttpsReply {
    std::uint16_t status = 0;
    std::string body;  // invalid UTF-8 replaced by U+FFFD
};

// Non-success statuses are replies, not errors. Failures: Io "timed out" at a
// deadline, Io with kResponseTooLarge over the budget, Tls for TLS failures
// (the pin verifier's reason included), Io for socket errors, WebSocket for
// anything else the HTTP layer refuses.
boost::asio::awaitable<std::expected<HttpsReply, WorkerError>> controller_post_json(tls::SharedClientConfig config,
                                                                                    std::string host,
                                                                                    std::uint16_t port,
                                                                                    std::string path, std::string body,
                                                                                    HttpsTimeouts timeouts = {});

}  // namespace corvane
