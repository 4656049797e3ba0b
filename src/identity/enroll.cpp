/*
 * Obtains a worker identity from a controller along one of two routes that share the same steps:
 * prepare an installation id and key, post the signing request over TLS pinned to one CA, check
 * the reply against that same pin, then save. The token route takes its pin from the token, the
 * discovery route from the announce. A discovery request may be answered with 202, in which case
 * claim_loop keeps asking with the secret it was given. The first failing step ends the enrollment
 * with its WorkerError, and save is reached only through check_reply.
 */
#include "identity/enroll.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "framework/join_errors.h"
#include "identity/controller_address.h"
#include "identity/enrollment_token.h"
#include "identity/identity.h"
#include "json/decode.h"
#include "json/parse.h"
#include "log.h"
#include "rt/blocking.h"
#include "tls/tls.h"
#include "tls/tls_keys.h"

namespace corvane {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "corvane_worker::enroll";

// Everything is taken by value and moved into the job, so the job owns its strings and refers to
// nothing in the caller's frame while rt::blocking has it.
asio::awaitable<std::expected<void, WorkerError>> save(std::string host, std::uint16_t port, std::string key_pem,
                                                       EnrollResponse reply) {
    auto job = [host = std::move(host), port, key_pem = std::move(key_pem), reply = std::move(reply)] {
        return identity_save(host, port, key_pem, reply);
    };
    co_return co_await rt::blocking(std::move(job), worker_error_from_join);
}

// What both routes need before their first request. Of the key pair only csr_pem is sent; key_pem
// stays in the process until save.
struct Prepared {
    std::string installation_id;
    tls::KeyAndCsr key;
};

asio::awaitable<std::expected<Prepared, WorkerError>> prepare() {
    // The return type is spelled out because the branches return different types, two
    // std::unexpected and a Prepared, from which a lambda cannot deduce one. The id comes first,
    // so no key is generated when it is unavailable.
    auto job = []() -> std::expected<Prepared, WorkerError> {
        auto id = installation_id();
        if (!id) return std::unexpected(id.error());
        auto key = tls::generate_key_and_csr();
        if (!key) return std::unexpected(key.error());
        return Prepared{std::move(*id), std::move(*key)};
    };
    co_return co_await rt::blocking(std::move(job), worker_error_from_join);
}

// Accepts an issued identity only if two separate facts agree with the pin: what the reply says
// about its CA and what the CA itself hashes to. `which` only words the error, so "discovery"
// yields "controller returned a different CA than the discovery pin".
std::expected<EnrollResponse, WorkerError> check_reply(std::string_view body, std::string_view pin,
                                                       std::string_view which) {
    auto reply = decode_enroll_response(body);
    if (!reply)
        return std::unexpected(
            WorkerError::identity_store(fmt::format("enroll response: {} — body={}", reply.error().to_string(), body)));
    if (reply->spki_pin != pin)
        return std::unexpected(
            WorkerError::pin(fmt::format("controller returned a different CA than the {} pin", which)));
    // The spki_pin field is merely the controller's statement; a reply could repeat the expected
    // pin and still carry another CA. Hashing the PEM settles it, and a PEM that yields no pin is
    // refused as well.
    const auto ca_pin = tls::spki_pin_from_pem(reply->ca);
    if (!ca_pin || *ca_pin != pin)
        return std::unexpected(WorkerError::pin(fmt::format("returned CA PEM does not hash to the {} pin", which)));
    // The move is needed to avoid copying the certificates, since the local is an expected with a
    // json::Error and not the function's return type.
    return std::move(*reply);
}

// Looks for {"error":{"code":"discovery_ip_blocked"}}. A body that is not JSON or lacks the code
// gives false, so the caller falls back to the general HTTP error.
bool is_ip_blocked(std::string_view body) {
    auto value = json::parse(body);
    if (!value) return false;
    const auto* error = json::find(*value, "error");
    if (error == nullptr) return false;
    auto code = json::get_string(*error, "code");
    return code && *code == "discovery_ip_blocked";
}

// The reference parameters must outlive this coroutine; they do because enroll_via_discovery
// awaits it with those objects in its own frame or its caller's. Transport errors are not retried:
// one failed post ends the loop.
asio::awaitable<std::expected<void, WorkerError>> claim_loop(const DiscoveredController& controller,
                                                             const tls::SharedClientConfig& config,
                                                             const PendingEnrollResponse& pending,
                                                             const std::string& key_pem, rt::Clock& clock,
                                                             HttpsTimeouts timeouts) {
    std::chrono::seconds interval(1);
    const std::string path = fmt::format("/enroll/requests/{}/claim", pending.request_id);
    for (;;) {
        // The wait comes before the post, so even the first claim is made a second after the
        // pending reply.
        co_await clock.sleep_for(interval);
        auto reply = co_await controller_post_json(config, controller.host, controller.mtls_port, path,
                                                   encode_claim_request(pending.claim_secret), timeouts);
        if (!reply) co_return std::unexpected(reply.error());
        if (reply->status == 200) {
            auto issued = check_discovery_reply(reply->body, controller.spki_pin);
            if (!issued) co_return std::unexpected(issued.error());
            co_return co_await save(controller.host, controller.mtls_port, key_pem, std::move(*issued));
        }
        if (reply->status != 202) co_return std::unexpected(WorkerError::enroll_http(reply->status, reply->body));
        auto claim = decode_claim_status_response(reply->body);
        if (!claim)
            co_return std::unexpected(WorkerError::identity_store(
                fmt::format("claim response: {} — body={}", claim.error().to_string(), reply->body)));
        // An approved claim keeps polling too, because the identity itself arrives only with a
        // 200. The delay doubles up to the cap: after 8 seconds, min(16, 10) gives 10.
        if (claim->status == "pending" || claim->status == "approved") {
            interval = std::min(interval * 2, std::chrono::seconds(10));
            continue;
        }
        if (claim->status == "rejected")
            co_return std::unexpected(WorkerError::tokenless_refused(claim->reason.value_or("rejected")));
        // The controller answered 202 here, yet the expiry is reported as a 403 so that callers
        // see it as a refused enrollment; the controller's reason, if given, replaces the plain
        // word.
        if (claim->status == "expired")
            co_return std::unexpected(WorkerError::enroll_http(403, claim->reason.value_or("expired")));
        // An unknown status ends the loop instead of being taken for "keep waiting".
        co_return std::unexpected(
            WorkerError::identity_store(fmt::format("unknown enrollment claim status: {}", claim->status)));
    }
}

}  // namespace

std::expected<EnrollResponse, WorkerError> check_discovery_reply(std::string_view body, std::string_view pin) {
    return check_reply(body, pin, "discovery");
}

asio::awaitable<std::expected<void, WorkerError>> enroll_with_token(std::string address, std::string token,
                                                                    HttpsTimeouts timeouts) {
    // Token and address are parsed before prepare, so a typing mistake costs neither a key nor a
    // connection.
    auto parsed = parse_enrollment_token(token);
    if (!parsed) co_return std::unexpected(parsed.error());
    auto controller = parse_controller_address(address);
    if (!controller) co_return std::unexpected(controller.error());
    auto prepared = co_await prepare();
    if (!prepared) co_return std::unexpected(prepared.error());
    auto config = tls::pinned_client_config(parsed->ca_pin, std::nullopt);
    if (!config) co_return std::unexpected(config.error());

    // The token is sent whole, while the pin parsed from it already governs this connection.
    auto reply = co_await controller_post_json(
        *config, controller->host, controller->port, "/enroll",
        encode_token_enroll_request(prepared->key.csr_pem, token, prepared->installation_id), timeouts);
    if (!reply) co_return std::unexpected(reply.error());
    if (reply->status != 200 && reply->status != 201)
        co_return std::unexpected(WorkerError::enroll_http(reply->status, reply->body));
    auto issued = check_reply(reply->body, parsed->ca_pin, "enrollment");
    if (!issued) co_return std::unexpected(issued.error());
    co_return co_await save(controller->host, controller->port, std::move(prepared->key.key_pem), std::move(*issued));
}

asio::awaitable<std::expected<void, WorkerError>> enroll_via_discovery(DiscoveredController controller,
                                                                       std::string cluster, LanEnrollMetadata metadata,
                                                                       rt::Clock& clock, HttpsTimeouts timeouts) {
    // Refused locally, before a key is made, in the same 403 form an HTTP refusal would have.
    if (controller.enrollment_mode == EnrollmentMode::Disabled)
        co_return std::unexpected(WorkerError::enroll_http(403, "controller discovery enrollment is disabled"));
    auto prepared = co_await prepare();
    if (!prepared) co_return std::unexpected(prepared.error());
    auto config = tls::pinned_client_config(controller.spki_pin, std::nullopt);
    if (!config) co_return std::unexpected(config.error());

    auto reply = co_await controller_post_json(
        *config, controller.host, controller.mtls_port, "/enroll/discovery",
        encode_lan_enroll_request(prepared->key.csr_pem, cluster, prepared->installation_id, metadata), timeouts);
    if (!reply) co_return std::unexpected(reply.error());
    if (reply->status == 200 || reply->status == 201) {
        auto issued = check_discovery_reply(reply->body, controller.spki_pin);
        if (!issued) co_return std::unexpected(issued.error());
        co_return co_await save(controller.host, controller.mtls_port, std::move(prepared->key.key_pem),
                                std::move(*issued));
    }
    if (reply->status == 202) {
        auto pending = decode_pending_enroll_response(reply->body);
        if (!pending)
            co_return std::unexpected(WorkerError::identity_store(
                fmt::format("pending enrollment response: {} — body={}", pending.error().to_string(), reply->body)));
        // A pending reply holds no CA to hash, so only its stated pin can be compared now; the
        // full check follows when the identity is issued. A status other than "pending" ends with
        // this same error.
        if (pending->status != "pending" || pending->spki_pin != controller.spki_pin)
            co_return std::unexpected(WorkerError::pin("pending enrollment response changed the discovery CA pin"));
        CRVN_INFO(kTarget, "LAN enrollment is awaiting administrator approval", {"request_id", pending->request_id},
                  {"expires_at", pending->expires_at});
        co_return co_await claim_loop(controller, *config, *pending, prepared->key.key_pem, clock, timeouts);
    }
    // The body is examined whatever the remaining status is, so a blocked address is told apart by
    // its error code and not by an HTTP number.
    if (is_ip_blocked(reply->body))
        co_return std::unexpected(WorkerError::tokenless_refused("this source IP was rejected by the controller"));
    co_return std::unexpected(WorkerError::enroll_http(reply->status, reply->body));
}

}  // namespace corvane
