// Transfer grants: the controller's permission for one peer transfer, which
// the receiving node presents as its bearer token and the serving node checks
// before it sends a byte.
//
// The token is two URL-safe Base64 parts without padding joined by ".": the
// payload, then HMAC-SHA-256 over the payload part's text (not the decoded
// JSON) under the key the caller gives. The payload is one JSON object:
//   sourceNodeId string, destNodeId string, kind string      required
//   hfRepo string|null, revision string|null                optional
//   expiresAt unsigned integer, Unix milliseconds            required
// Unknown keys are ignored; a repeated key refuses, as the controller's own
// reader would.
//
// Every failure is the same refusal without detail: callers answer it with
// one fixed 401 and never log it, and nothing here echoes the key or the
// payload. The check is a pure function of its inputs, so the callers read
// the live key and source identity once per request and pass them in.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::gateway {

struct TransferGrant {
    std::string source_node_id;
    std::string dest_node_id;
    std::string kind;
    std::optional<std::string> hf_repo;
    std::optional<std::string> revision;
    std::uint64_t expires_at = 0;
    friend bool operator==(const TransferGrant&, const TransferGrant&) = default;
};

struct TransferGrantRefused {
    friend bool operator==(TransferGrantRefused, TransferGrantRefused) = default;
};

// Refuses unless the signature matches under `key` (compared in constant
// time), the payload decodes, `sourceNodeId` is `expected_source` byte for
// byte, `destNodeId` is not blank, and `expiresAt` lies after `now_ms` (at
// equality the grant has expired). What kind, repository and revision must
// say is the caller's decision.
std::expected<TransferGrant, TransferGrantRefused> transfer_grant_check(std::string_view token, std::string_view key,
                                                                        std::string_view expected_source,
                                                                        std::uint64_t now_ms);

// Milliseconds since the Unix epoch of a wall-clock reading; one before the
// epoch counts as 0.
std::uint64_t unix_ms_at(std::chrono::system_clock::time_point t);
// The wall clock now, as unix_ms_at reads it.
std::uint64_t now_unix_ms();

}  // namespace corvane::gateway
