#include "gateway/peer_identity.h"

#include "base/utf8.h"
#include "tls/tls_server.h"

namespace corvane::gateway {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A "%" not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace

std::optional<std::string> peer_node_identity_from_uris(const std::vector<std::string>& uris) {
    std::optional<std::string> identity;
    for (const std::string_view uri : uris) {
        if (!uri.starts_with(kWorkerUriPrefix)) continue;
        const std::string_view rest = uri.substr(kWorkerUriPrefix.size());
        const auto question = rest.find('?');
        if (question == std::string_view::npos) continue;
        std::string decoded = percent_decode(rest.substr(0, question));
        if (decoded.empty() || !text::is_valid_utf8(decoded) || decoded.find('/') != std::string::npos ||
            decoded.find('\\') != std::string::npos)
            return std::nullopt;
        if (!identity) {
            identity = std::move(decoded);
        } else if (*identity != decoded) {
            return std::nullopt;
        }
    }
    return identity;
}

std::optional<std::string> peer_node_identity_from_der(std::string_view der) {
    const auto uris = tls::san_uris_from_der(der);
    if (!uris) return std::nullopt;
    return peer_node_identity_from_uris(*uris);
}

}  // namespace corvane::gateway
