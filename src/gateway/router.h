// The one router of the data gateway: "/v2/" to the LAN registry, "/files/"
// refused, everything else behind a bearer token, and "/engine/<port>/..."
// forwarded to that engine over plain HTTP with the answer streamed back as
// it arrives (chunked on HTTP/1.1, event by event for server-sent events).
//
// Every refusal is one GatewayError answer; a request is never dropped
// without one, except when the client leaves or the engine's answer breaks
// after its head went out (then the answer is cut).
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gateway/context.h"
#include "gateway/request_rules.h"
#include "http/server.h"

namespace corvane::gateway {

// Answers one request; never fails.
boost::asio::awaitable<void> gateway_route_request(http::ServerRequest& request, http::ResponseWriter& writer,
                                                   const std::optional<std::string>& peer_node_id,
                                                   GatewayContext& context);

}  // namespace corvane::gateway
