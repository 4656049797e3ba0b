// Name resolution with a deadline. getaddrinfo cannot be interrupted and
// Asio's resolver.cancel() does not stop one already running, so the lookup
// runs on the blocking pool and is raced against the deadline: when the
// deadline wins the caller gets timed_out at once, and the lookup finishes
// on its pool thread with its result dropped.
//
//   auto endpoints = co_await http::resolve_host(host, port, deadline);
//
// IP literals are converted without a lookup. Errors are the codes Asio's
// resolver reports for the same failures (host_not_found, ...), and
// boost::asio::error::timed_out at the deadline.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "rt/clock.h"

namespace corvane::http {

using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;
using ResolveResult = std::expected<Endpoints, boost::system::error_code>;

// getaddrinfo as Asio's resolver calls it (stream sockets, AI_ADDRCONFIG), in
// the system's order. Blocks: call it on the blocking pool only.
ResolveResult resolve_host_blocking(const std::string& host, std::uint16_t port);

boost::asio::awaitable<ResolveResult> resolve_host(std::string host, std::uint16_t port,
                                                   rt::Clock::time_point deadline);

// The same with the lookup and the clock as seams, for tests.
using HostLookup = std::function<ResolveResult(const std::string& host, std::uint16_t port)>;
boost::asio::awaitable<ResolveResult> resolve_host_with(HostLookup lookup, rt::Clock& clock, std::string host,
                                                        std::uint16_t port, rt::Clock::time_point deadline);

}  // namespace corvane::http
