// The LAN image registry: a read-only subset of the OCI distribution API
// (the "/v2/" base, manifests by tag or digest, blobs by digest) served from
// the containerd that backs Docker, to peers holding a "registry" transfer
// grant issued for them.
//
// Every request is checked in a fixed order: the switch (404), the method
// (405), the Basic credentials and the grant in them (401 with the Basic
// challenge), then the route. Whatever fails after that (a name or digest
// that does not decode, containerd unreachable, nothing found, a manifest
// over the cap, a header that cannot be formed) is the same 404 without
// detail, and nothing of it is logged: a peer learns nothing about what this
// node holds beyond what its grant lets it read.
//
// Manifests are read whole (at most kManifestCap bytes) to know their type
// and length. Blobs are never gathered: the answer forwards containerd's
// chunks as they arrive, each paced on the gateway's registry pacer, and
// the body holds the containerd stream and connection until it ends or the
// peer leaves.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gateway/context.h"
#include "gateway/registry_rules.h"
#include "http/server.h"

namespace corvane::gateway {

// Process-wide and off at start; only "cmd:registry_config" switches it
// (release store), every registry request reads it first (acquire load).
bool lan_registry_enabled();
void lan_registry_set_enabled(bool enabled);

// Answers one request whose path begins with "/v2/"; never fails.
// `peer_node_id` is the identity of the connection's worker certificate.
boost::asio::awaitable<void> handle_registry_request(http::ServerRequest& request, http::ResponseWriter& writer,
                                                     const std::optional<std::string>& peer_node_id,
                                                     GatewayContext& context);

}  // namespace corvane::gateway
