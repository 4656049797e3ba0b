// Enrollment: a fresh RSA key and signing request, sent over pinned TLS, and
// the issued identity saved once its CA is proven to be the pinned one.
//
// Token enrollment pins the CA named in the administrator's token; LAN
// enrollment pins the CA a discovery announce named and waits in a claim loop
// until an administrator decides.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/worker_error.h"
#include "identity/controller_http.h"
#include "identity/discovery.h"
#include "identity/enroll_messages.h"
#include "rt/clock.h"

namespace corvane {

boost::asio::awaitable<std::expected<void, WorkerError>> enroll_with_token(std::string address, std::string token,
                                                                           HttpsTimeouts timeouts = {});

// `clock` paces the claim loop (1, 2, 4, 8, 10, 10, ... seconds).
boost::asio::awaitable<std::expected<void, WorkerError>> enroll_via_discovery(DiscoveredController controller,
                                                                              std::string cluster,
                                                                              LanEnrollMetadata metadata,
                                                                              rt::Clock& clock = rt::system_clock(),
                                                                              HttpsTimeouts timeouts = {});

// An issued identity whose claimed and actual CA pin equal the discovery pin.
std::expected<EnrollResponse, WorkerError> check_discovery_reply(std::string_view body, std::string_view pin);

}  // namespace corvane
