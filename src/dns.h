// Host-name lookups whose deadline holds.
//
// getaddrinfo cannot be interrupted, and cancelling an Asio resolver does not
// stop a lookup already running on the resolver's private thread: a timer that
// cancels the resolver bounds nothing while a name server stays silent. Here
// the lookup runs on the blocking pool and races the deadline. At the deadline
// the caller moves on and the lookup is abandoned: it runs to its end on its
// pool thread, holding only its own copies, and its answer is dropped.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include "rt/clock.h"

namespace corvane::dns {

using Addresses = std::vector<boost::asio::ip::address>;
using LookupResult = std::expected<Addresses, boost::system::error_code>;

// One blocking lookup of a host name. It may be abandoned while it runs, so it
// must own (by value or shared_ptr) everything it touches.
using Lookup = std::function<LookupResult(const std::string& host)>;

// getaddrinfo for every address family, in the system's order; failures as
// Asio names them (host_not_found, host_not_found_try_again, ...).
LookupResult system_lookup(const std::string& host);

// `lookup` (system_lookup when empty) on the blocking pool; at `deadline` on
// `clock`, timed_out while the lookup is left to finish on its own.
boost::asio::awaitable<LookupResult> resolve_before(std::string host, rt::Clock::time_point deadline,
                                                    rt::Clock& clock, Lookup lookup = {});

}  // namespace corvane::dns
