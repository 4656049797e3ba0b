// Host-name lookups whose deadline holds, for every caller that connects by
// name (the HTTP client, the LAN discovery's directed search).
//
// getaddrinfo cannot be interrupted, and cancelling an Asio resolver does not
// stop a lookup already running on the resolver's private thread: a timer
// that cancels the resolver bounds nothing while a name server stays silent.
// Here the lookup runs on the blocking pool and races the deadline. At the
// deadline the caller gets timed_out at once and the lookup is abandoned: it
// runs to its end on its pool thread, holding only its own copies, and its
// answer is dropped.
//
//   auto addresses = co_await http::resolve_host(host, deadline);
//
// The answer is addresses, not endpoints: callers connect over TCP or send
// over UDP, each on its own port. Only Asio's address type is needed here, so
// the headers that carry the lookup seam stay free of socket headers.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include "rt/clock.h"

namespace corvane::http {

using Addresses = std::vector<boost::asio::ip::address>;
using LookupResult = std::expected<Addresses, boost::system::error_code>;

// One blocking lookup of a host name. It may be abandoned while it runs, so
// it must own (by value or shared_ptr) everything it touches.
using HostLookup = std::function<LookupResult(const std::string& host)>;

// getaddrinfo for every address family, in the system's order; failures are
// the codes Asio's resolver reports for them (host_not_found,
// host_not_found_try_again, ...). Blocks: call it on the blocking pool only.
LookupResult resolve_host_blocking(const std::string& host);

// An IP literal converts without a lookup. A name goes to `lookup` (the
// system's, resolve_host_blocking, when empty) on the blocking pool; at
// `deadline` on `clock` the answer is boost::asio::error::timed_out while the
// lookup is left to finish on its own.
boost::asio::awaitable<LookupResult> resolve_host(std::string host, rt::Clock::time_point deadline,
                                                  rt::Clock& clock = rt::system_clock(), HostLookup lookup = {});

}  // namespace corvane::http
