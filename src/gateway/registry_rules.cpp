/*
 * Checks and takes apart the texts of a registry request. The Basic header yields a password, and
 * the path yields a route whose name is then hex-decoded into an image reference. The digest and
 * header checks only answer yes or no. Nothing here keeps state between calls, so they need no
 * order among themselves. A route holds views into the path it was given, so that text has to
 * outlive it, while passwords and image references are returned as copies.
 */
#include "gateway/registry_rules.h"

#include <boost/json/value.hpp>

#include "base/base64.h"
#include "base/utf8.h"
#include "json/parse.h"

namespace corvane::gateway {

namespace {

constexpr std::string_view kBasicScheme = "Basic ";
constexpr std::string_view kSha256Prefix = "sha256:";
constexpr std::size_t kSha256HexDigits = 64;
// 255 bytes of image reference at most, as two hex digits each.
constexpr std::size_t kMaxRepositoryHex = 510;

// Returns -1 for a byte that is no hex digit; callers must test for that before they combine
// digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_visible_ascii(std::string_view value) {
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> registry_basic_password(std::string_view authorization) {
    if (!is_visible_ascii(authorization) || !authorization.starts_with(kBasicScheme)) return std::nullopt;
    auto decoded = base64::decode(authorization.substr(kBasicScheme.size()), base64::Alphabet::Standard,
                                  base64::Padding::Padded);
    // Base64 can carry any bytes, so the visible ASCII test on the header says nothing about the
    // decoded text, which is tested separately.
    if (!decoded || !text::is_valid_utf8(*decoded)) return std::nullopt;
    const std::string_view credentials = *decoded;
    const auto colon = credentials.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view user = credentials.substr(0, colon);
    // Later colons belong to the password: "registry:a:b" gives "a:b".
    const std::string_view password = credentials.substr(colon + 1);
    if (user != kRegistryUser || password.empty()) return std::nullopt;
    return std::string(password);
}

std::optional<std::string> decode_lan_repository_name(std::string_view name) {
    if (!name.starts_with(kLanRepositoryPrefix)) return std::nullopt;
    const std::string_view hex = name.substr(kLanRepositoryPrefix.size());
    // The even length keeps hex[i + 1] inside the text in the loop below.
    if (hex.size() < 2 || hex.size() > kMaxRepositoryHex || hex.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = hex_value(hex[i]);
        const int low = hex_value(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // For example "6e" gives 6 * 16 + 14 = 110, the letter n.
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    if (!text::is_valid_utf8(bytes)) return std::nullopt;
    return bytes;
}

std::optional<RegistryRoute> registry_route(std::string_view path) {
    constexpr std::string_view kRoot = "/v2/";
    if (!path.starts_with(kRoot)) return std::nullopt;
    if (path == kRoot) return RegistryRoute{};
    const std::string_view rest = path.substr(kRoot.size());
    RegistryRoute route;
    std::string_view separator = "/manifests/";
    auto at = rest.rfind(separator);
    route.kind = RegistryRoute::Kind::Manifest;
    // Blobs are tried only when "/manifests/" occurs nowhere. For "/v2/crvn/6162/manifests/latest"
    // the separator is found at 9 of the rest, so the name is "crvn/6162" and the reference, 11
    // characters further on, is "latest".
    if (at == std::string_view::npos) {
        separator = "/blobs/";
        at = rest.rfind(separator);
        route.kind = RegistryRoute::Kind::Blob;
    }
    if (at == std::string_view::npos) return std::nullopt;
    route.name = rest.substr(0, at);
    route.reference = rest.substr(at + separator.size());
    if (route.name.empty() || route.reference.empty()) return std::nullopt;
    return route;
}

bool is_sha256_digest(std::string_view text) {
    if (text.size() != kSha256Prefix.size() + kSha256HexDigits || !text.starts_with(kSha256Prefix)) return false;
    for (const char c : text.substr(kSha256Prefix.size()))
        if (hex_value(c) < 0) return false;
    return true;
}

std::string manifest_media_type(std::string_view bytes) {
    auto parsed = json::parse(bytes);
    if (parsed && parsed->is_object()) {
        const auto* member = parsed->get_object().if_contains("mediaType");
        // The string is returned unchecked, so a caller that puts it in a header has to test it
        // with is_sendable_header_value first.
        if (member && member->is_string()) return std::string(member->get_string());
    }
    return std::string(kDefaultManifestType);
}

bool is_sendable_header_value(std::string_view value) {
    for (const char c : value) {
        // The unsigned cast lets bytes from 0x80 up pass; as negative chars they would count as
        // control bytes.
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7f) return false;
    }
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    // Empty text is accepted first because front() and back() need at least one character.
    return value.empty() || (!blank(value.front()) && !blank(value.back()));
}

}  // namespace corvane::gateway
