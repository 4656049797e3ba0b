/*
 * Translates between the enrollment messages and their JSON text. The decoders share decode_text,
 * which parses the text and lets a per-message function fill the struct by naming each member,
 * whether it must be present and how it is read. They check shape only: whether a pin matches or a
 * status is known is left to the caller. The encoders build an object and write it compactly.
 */
#include "identity/enroll_messages.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "json/decode.h"
#include "json/parse.h"
#include "json/write.h"

namespace corvane {

namespace {

using json::Presence;

// T is named by the caller because it appears only in the return type, while Fill is deduced from
// the lambda. T must be default-constructible, since it is created empty and then filled.
template <class T, class Fill>
std::expected<T, json::Error> decode_text(std::string_view text, Fill fill) {
    auto doc = json::parse_document(text);
    if (!doc) return std::unexpected(doc.error());
    T out;
    // `fill` returns an error or nothing. On an error the partly filled `out` is dropped, so
    // callers never see half a message. The Input is built on `doc`, which therefore has to stay
    // alive until `fill` returns.
    if (auto e = fill(json::Input(*doc), out)) return std::unexpected(*e);
    return out;
}

}  // namespace

// Every member is required, so a reply without, say, "ca" fails here and never reaches the pin
// comparison in check_reply.
std::expected<EnrollResponse, json::Error> decode_enroll_response(std::string_view text) {
    return decode_text<EnrollResponse>(text, [](json::Input in, EnrollResponse& r) {
        return json::read_record(in, {.name = "EnrollResponse"},
                                 {{"worker_id", Presence::required, json::into(r.worker_id, json::read_string)},
                                  {"org_id", Presence::required, json::into(r.org_id, json::read_string)},
                                  {"role", Presence::required, json::into(r.role, json::read_string)},
                                  {"certificate", Presence::required, json::into(r.certificate, json::read_string)},
                                  {"ca", Presence::required, json::into(r.ca, json::read_string)},
                                  {"spki_pin", Presence::required, json::into(r.spki_pin, json::read_string)},
                                  {"not_after", Presence::required, json::into(r.not_after, json::read_string)}});
    });
}

// Status and pin are read as plain strings; enroll_via_discovery compares both before it uses the
// request id and the secret.
std::expected<PendingEnrollResponse, json::Error> decode_pending_enroll_response(std::string_view text) {
    return decode_text<PendingEnrollResponse>(text, [](json::Input in, PendingEnrollResponse& r) {
        return json::read_record(in, {.name = "PendingEnrollResponse"},
                                 {{"request_id", Presence::required, json::into(r.request_id, json::read_string)},
                                  {"claim_secret", Presence::required, json::into(r.claim_secret, json::read_string)},
                                  {"status", Presence::required, json::into(r.status, json::read_string)},
                                  {"expires_at", Presence::required, json::into(r.expires_at, json::read_string)},
                                  {"spki_pin", Presence::required, json::into(r.spki_pin, json::read_string)}});
    });
}

// Only the status is required. When {"status":"rejected"} comes without a reason, r.reason stays
// empty and claim_loop puts the word "rejected" in its place.
std::expected<ClaimStatusResponse, json::Error> decode_claim_status_response(std::string_view text) {
    return decode_text<ClaimStatusResponse>(text, [](json::Input in, ClaimStatusResponse& r) {
        return json::read_record(in, {.name = "ClaimStatusResponse"},
                                 {{"status", Presence::required, json::into(r.status, json::read_string)},
                                  {"reason", Presence::optional, json::into_optional(r.reason, json::read_string)}});
    });
}

// A renewal reply is read for the new certificate and its end date alone; no CA or pin is taken
// from it, unlike an enrollment reply.
std::expected<RenewResponse, json::Error> decode_renew_response(std::string_view text) {
    return decode_text<RenewResponse>(text, [](json::Input in, RenewResponse& r) {
        return json::read_record(in, {.name = "RenewResponse"},
                                 {{"certificate", Presence::required, json::into(r.certificate, json::read_string)},
                                  {"not_after", Presence::required, json::into(r.not_after, json::read_string)}});
    });
}

// The text goes through a JSON object and is not pasted together, because a PEM request contains
// line breaks, which a JSON string may hold only in escaped form.
std::string encode_token_enroll_request(std::string_view csr, std::string_view token,
                                        std::string_view installation_id) {
    boost::json::object o;
    o["csr"] = csr;
    o["token"] = token;
    o["installation_id"] = installation_id;
    return json::to_compact(o);
}

// Metadata is nested under its own key, giving
// {"csr":..,"cluster":..,"installation_id":..,"metadata":{..}}. The cluster name stands where the
// other request has its token.
std::string encode_lan_enroll_request(std::string_view csr, std::string_view cluster, std::string_view installation_id,
                                      const LanEnrollMetadata& metadata) {
    boost::json::object meta;
    meta["hostname"] = metadata.hostname;
    meta["display_name"] = metadata.display_name;
    meta["gpu_summary"] = metadata.gpu_summary;
    boost::json::object o;
    o["csr"] = csr;
    o["cluster"] = cluster;
    o["installation_id"] = installation_id;
    // Moved because `meta` is not used again; a plain assignment would copy the whole object.
    o["metadata"] = std::move(meta);
    return json::to_compact(o);
}

// The secret travels in the body, whereas the request id it belongs to is part of the path
// claim_loop posts to.
std::string encode_claim_request(std::string_view claim_secret) {
    boost::json::object o;
    o["claim_secret"] = claim_secret;
    return json::to_compact(o);
}

// Only the signing request is sent, with neither token nor installation id, so nothing else in
// this body identifies the worker.
std::string encode_renew_request(std::string_view csr) {
    boost::json::object o;
    o["csr"] = csr;
    return json::to_compact(o);
}

}  // namespace corvane
