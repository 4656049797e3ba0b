// The one router of the data gateway: "/v2/" to the LAN registry, "/files/"
// refused, everything else behind a bearer token, and "/engine/<port>/..."
// forwarded to that engine over plain HTTP with the answer streamed back as
// it arrives (chunked on HTTP/1.1, event by event for server-sent events).
//
// Every refusal is one GatewayError answer; a request is never dropped
// without one, except when the client leaves or the engine's answer breaks
// after its head went out (then the answer is cut).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gateway/context.h"
#include "http/server.h"

namespace corvane::gateway {

// Answers one request; never fails.
boost::asio::awaitable<void> gateway_route_request(http::ServerRequest& request, http::ResponseWriter& writer,
                                                   const std::optional<std::string>& peer_node_id,
                                                   GatewayContext& context);

// The token of the first "authorization" header: visible ASCII, the scheme
// "bearer" in any case before the first blank, the rest trimmed and not
// empty. Otherwise none.
std::optional<std::string> bearer_token(const std::vector<http::Header>& headers);

// Different lengths differ at once; equal lengths are compared in time that
// does not depend on where they differ.
bool tokens_equal(std::string_view presented, std::string_view expected);

// The lower-cased, trimmed, non-empty pieces of every visible-ASCII
// "connection" header, in order.
std::vector<std::string> connection_tokens(const std::vector<http::Header>& headers);

// One of the nine hop-by-hop names, or a name the connection tokens list
// (names are lower case).
bool is_hop_by_hop(std::string_view name, const std::vector<std::string>& tokens);

struct EngineTarget {
    std::uint16_t port = 0;
    // From the "/" after the port on, query included.
    std::string upstream_path;
    friend bool operator==(const EngineTarget&, const EngineTarget&) = default;
};

// "/engine/<port>/<rest>" with a decimal 16-bit port; none otherwise.
std::optional<EngineTarget> engine_target(std::string_view target);

}  // namespace corvane::gateway
