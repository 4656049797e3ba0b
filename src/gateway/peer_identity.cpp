/*
 * Reduces a certificate's URI names to one worker id in a single pass; the DER entry point
 * extracts the names and hands them on.
 */
#include "gateway/peer_identity.h"

#include "base/text.h"
#include "base/utf8.h"
#include "tls/tls_server.h"

namespace corvane::gateway {

std::optional<std::string> peer_node_identity_from_uris(const std::vector<std::string>& uris) {
    std::optional<std::string> identity;
    for (const std::string_view uri : uris) {
        if (!uri.starts_with(kWorkerUriPrefix)) continue;
        const std::string_view rest = uri.substr(kWorkerUriPrefix.size());
        const auto question = rest.find('?');
        // Passed over rather than refused, so another URI can still give the id.
        if (question == std::string_view::npos) continue;
        std::string decoded = text::percent_decode(rest.substr(0, question));
        // Tested after decoding, so an escaped separator counts too: "a%2Fb" becomes "a/b" and
        // voids the whole result, even an id already found.
        if (decoded.empty() || !text::is_valid_utf8(decoded) || decoded.find('/') != std::string::npos ||
            decoded.find('\\') != std::string::npos)
            return std::nullopt;
        if (!identity) {
            identity = std::move(decoded);
        } else if (*identity != decoded) {
            return std::nullopt;
        }
    }
    // Still empty when no URI qualified.
    return identity;
}

std::optional<std::string> peer_node_identity_from_der(std::string_view der) {
    const auto uris = tls::san_uris_from_der(der);
    if (!uris) return std::nullopt;
    return peer_node_identity_from_uris(*uris);
}

}  // namespace corvane::gateway
