// JSON records exchanged with the controller's enrollment and renewal
// endpoints: one decoder per reply, one encoder per request.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/error.h"

namespace corvane {

// The issued identity.
struct EnrollResponse {
    // Must be non-empty in practice only as far as the controller sends it so: identity_save
    // copies it into identity.json without looking at it.
    std::string worker_id;
    std::string org_id;
    std::string role;
    // PEM text. The first certificate has to carry the public key of the node's own key, or
    // identity_save refuses the reply before writing anything.
    std::string certificate;
    std::string ca;
    // Has to equal the pin computed from `ca`: identity_load refuses a stored identity in which
    // the two differ.
    std::string spki_pin;
    // Stored as received. The renewal watchdog later parses it as UTC text such as
    // 2030-01-01T00:00:00Z to time the first renewal.
    std::string not_after;
};

// A LAN request waiting for an administrator.
struct PendingEnrollResponse {
    std::string request_id;
    std::string claim_secret;
    std::string status;
    std::string expires_at;
    std::string spki_pin;
};

struct ClaimStatusResponse {
    std::string status;
    std::optional<std::string> reason;
};

struct RenewResponse {
    // Issued for the key the node already holds, because the request is built from key.pem;
    // storing it therefore leaves key.pem alone.
    std::string certificate;
    std::string not_after;
};

std::expected<EnrollResponse, json::Error> decode_enroll_response(std::string_view text);
std::expected<PendingEnrollResponse, json::Error> decode_pending_enroll_response(std::string_view text);
std::expected<ClaimStatusResponse, json::Error> decode_claim_status_response(std::string_view text);
std::expected<RenewResponse, json::Error> decode_renew_response(std::string_view text);

std::string encode_token_enroll_request(std::string_view csr, std::string_view token, std::string_view installation_id);
struct LanEnrollMetadata {
    std::string hostname;
    std::string display_name;
    std::string gpu_summary;
};
std::string encode_lan_enroll_request(std::string_view csr, std::string_view cluster, std::string_view installation_id,
                                      const LanEnrollMetadata& metadata);
std::string encode_claim_request(std::string_view claim_secret);
std::string encode_renew_request(std::string_view csr);

}  // namespace corvane
