/*
 * Parses what the router needs from a client's headers and target: the bearer token, the names the
 * connection header lists, and the engine's port and path. The functions share no state. Callers
 * pass the result of connection_tokens to is_hop_by_hop, so the tokens must be collected from the
 * full header list before any header is filtered. Header names are compared exactly and are
 * expected in lower case.
 */
#include "gateway/request_rules.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "base/text.h"

namespace corvane::gateway {

namespace {

constexpr std::array<std::string_view, 9> kHopByHop = {
    "connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "proxy-connection",
    "te",         "trailers",   "transfer-encoding",  "upgrade",
};

// Unlike the registry's check for Basic credentials, this one accepts a tab.
bool is_visible_ascii(std::string_view value) {
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (!((u >= 0x20 && u < 0x7f) || u == '\t')) return false;
    }
    return true;
}

std::string_view trim_ascii(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<std::string> bearer_token(const std::vector<http::Header>& headers) {
    const auto found = std::ranges::find(headers, std::string_view("authorization"), &http::Header::name);
    if (found == headers.end() || !is_visible_ascii(found->value)) return std::nullopt;
    const std::string_view value = found->value;
    const auto blank = value.find(' ');
    // Only a space ends the scheme, so "Bearer" followed by a tab and a token is refused.
    if (blank == std::string_view::npos || !text::iequals_ascii(value.substr(0, blank), "bearer")) return std::nullopt;
    // Outer blanks go and inner ones stay: "Bearer  a b " gives "a b".
    const auto token = trim_ascii(value.substr(blank + 1));
    if (token.empty()) return std::nullopt;
    return std::string(token);
}

bool tokens_equal(std::string_view presented, std::string_view expected) {
    // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must match
    // first.
    if (presented.size() != expected.size()) return false;
    return CRYPTO_memcmp(presented.data(), expected.data(), presented.size()) == 0;
}

std::vector<std::string> connection_tokens(const std::vector<http::Header>& headers) {
    std::vector<std::string> tokens;
    for (const auto& h : headers) {
        if (h.name != "connection" || !is_visible_ascii(h.value)) continue;
        std::string_view rest = h.value;
        for (;;) {
            const auto comma = rest.find(',');
            const auto piece = trim_ascii(rest.substr(0, comma));
            // Empty pieces are skipped: "Keep-Alive, , X-Trace" gives "keep-alive" and "x-trace".
            if (!piece.empty()) tokens.push_back(text::to_lower_ascii(piece));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return tokens;
}

bool is_hop_by_hop(std::string_view name, const std::vector<std::string>& tokens) {
    if (std::ranges::find(kHopByHop, name) != kHopByHop.end()) return true;
    return std::ranges::find(tokens, name) != tokens.end();
}

std::optional<EngineTarget> engine_target(std::string_view target) {
    // An empty target is treated as "/", which then fails the prefix test and gives none.
    if (target.empty()) target = "/";
    constexpr std::string_view kPrefix = "/engine/";
    if (!target.starts_with(kPrefix)) return std::nullopt;
    const std::string_view rest = target.substr(kPrefix.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view digits = rest.substr(0, slash);
    std::uint16_t port = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // from_chars stops at the first character that is no digit, so the end is compared to refuse
    // "80a", and 65536 fails as out of range. "/engine/8000/v1/models?x=1" gives port 8000 and the
    // path "/v1/models?x=1".
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return EngineTarget{.port = port, .upstream_path = std::string(rest.substr(slash))};
}

}  // namespace corvane::gateway
