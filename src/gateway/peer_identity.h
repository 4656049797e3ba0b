// The node id of a peer worker, from the client certificate it presented:
// the one subjectAltName extension's URIs "crvn://worker/<id>?...", all of
// them naming the same id. Anything doubtful gives no identity, so the
// connection is treated as an outside client.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::gateway {

inline constexpr std::string_view kWorkerUriPrefix = "crvn://worker/";

// From the URI names in certificate order: those with the prefix and a "?"
// after it are considered; each must decode (percent escapes) to valid UTF-8,
// not empty, without "/" or "\", and all to the same text.
std::optional<std::string> peer_node_identity_from_uris(const std::vector<std::string>& uris);

// The same from a certificate's DER; none when it does not parse or its
// subjectAltName extension is missing or repeated.
std::optional<std::string> peer_node_identity_from_der(std::string_view der);

}  // namespace corvane::gateway
