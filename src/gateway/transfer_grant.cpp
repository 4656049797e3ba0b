/*
 * Checks a peer transfer token in a fixed order: shape, signature, then payload, so no JSON is
 * parsed before the HMAC has matched. The decoded grant must then pass the source, destination and
 * expiry tests before it is returned. The check reads no clock itself; the helpers at the end
 * produce the Unix milliseconds it takes as now_ms.
 */
#include "gateway/transfer_grant.h"

#include <openssl/crypto.h>

#include <array>

#include "base/base64.h"
#include "base/digest.h"
#include "base/text.h"
#include "json/decode.h"
#include "json/parse.h"

namespace corvane::gateway {

namespace {

// The URL-safe alphabet has no '.', so the separator cannot occur inside either encoded part.
constexpr auto kAlphabet = base64::Alphabet::Url;
constexpr auto kPadding = base64::Padding::Unpadded;

std::optional<TransferGrant> decode_payload(std::string_view text) {
    // The document form, so a repeated key is refused rather than merged.
    auto document = json::parse_document(text);
    if (!document) return std::nullopt;
    TransferGrant grant;
    // Writes straight into the fields of grant, so an error may leave it half filled; it is then
    // dropped and none is returned.
    const auto error = json::read_record(
        json::Input(*document), {.name = "TransferGrant"},
        {{"sourceNodeId", json::Presence::required, json::into(grant.source_node_id, json::read_string)},
         {"destNodeId", json::Presence::required, json::into(grant.dest_node_id, json::read_string)},
         {"kind", json::Presence::required, json::into(grant.kind, json::read_string)},
         {"hfRepo", json::Presence::optional, json::into_optional(grant.hf_repo, json::read_string)},
         {"revision", json::Presence::optional, json::into_optional(grant.revision, json::read_string)},
         {"expiresAt", json::Presence::required, json::into(grant.expires_at, json::read_u64)}});
    if (error) return std::nullopt;
    return grant;
}

}  // namespace

std::expected<TransferGrant, TransferGrantRefused> transfer_grant_check(std::string_view token, std::string_view key,
                                                                        std::string_view expected_source,
                                                                        std::uint64_t now_ms) {
    const auto refused = std::unexpected(TransferGrantRefused{});
    const auto dot = token.find('.');
    // Exactly one dot: "a.b" goes on, "ab" and "a.b.c" are refused.
    if (dot == std::string_view::npos || token.find('.', dot + 1) != std::string_view::npos) return refused;
    const std::string_view payload_part = token.substr(0, dot);
    const std::string_view signature_part = token.substr(dot + 1);

    const auto signature = base64::decode(signature_part, kAlphabet, kPadding);
    // The comparison below reads 32 bytes from this buffer, so a shorter signature must be turned
    // away first.
    if (!signature || signature->size() != 32) return refused;
    const std::array<std::uint8_t, 32> expected = hmac_sha256(key, payload_part);
    // CRYPTO_memcmp visits every byte and folds the differences without an
    // early exit, so the time says nothing about where a forgery goes wrong.
    if (CRYPTO_memcmp(expected.data(), signature->data(), expected.size()) != 0) return refused;

    const auto payload = base64::decode(payload_part, kAlphabet, kPadding);
    if (!payload) return refused;
    auto grant = decode_payload(*payload);
    if (!grant) return refused;
    if (grant->source_node_id != expected_source) return refused;
    // Trimming serves this test only; a destination of " n1 " passes and is returned with its
    // spaces.
    if (text::trim(grant->dest_node_id).empty()) return refused;
    // With now_ms at 1000, an expiry of 1000 is refused and 1001 passes.
    if (grant->expires_at <= now_ms) return refused;
    return std::move(*grant);
}

std::uint64_t unix_ms_at(std::chrono::system_clock::time_point t) {
    const auto since = t.time_since_epoch();
    // Cast to unsigned, a negative count would wrap: -1 ms would become 2^64 - 1.
    if (since.count() < 0) return 0;
    // Whole milliseconds: truncation of a non-negative duration, which no
    // system_clock representation can carry past 64 unsigned bits of them.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t now_unix_ms() { return unix_ms_at(std::chrono::system_clock::now()); }

}  // namespace corvane::gateway
