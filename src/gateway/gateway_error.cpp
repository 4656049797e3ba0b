/*
 * Maps a gateway error to the HTTP answer a client sees. Three accessors switch over the same kind
 * to give the status, a short code and a readable text, and gateway_error_response joins them into
 * one JSON body and adds a header for the kinds that need it. The accessors have no default case,
 * so their final returns apply only to a value outside the enumerators, and a new kind needs a
 * line in each of them.
 */
#include "gateway/gateway_error.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

namespace corvane::gateway {

std::uint16_t GatewayError::status() const {
    switch (kind_) {
        case Kind::InvalidDataToken: return 401;
        case Kind::NoEngineRoute: return 404;
        case Kind::EngineUnreachable: return 502;
        case Kind::BodyTooLarge: return 413;
        case Kind::PeerServingForbidden: return 403;
        case Kind::PeerSessionActive: return 429;
        case Kind::InvalidRange: return 416;
        case Kind::RegistryAuthRequired: return 401;
        case Kind::MethodNotAllowed: return 405;
        case Kind::Draining: return 503;
    }
    return 500;
}

// Two kinds share "unauthorized": a bad data token and a missing registry login. A client can tell
// them apart by the message, or by the www-authenticate header that only the registry answer
// carries.
std::string_view GatewayError::code() const {
    switch (kind_) {
        case Kind::InvalidDataToken: return "unauthorized";
        case Kind::NoEngineRoute: return "not_found";
        case Kind::EngineUnreachable: return "bad_gateway";
        case Kind::BodyTooLarge: return "payload_too_large";
        case Kind::PeerServingForbidden: return "forbidden";
        case Kind::PeerSessionActive: return "too_many_requests";
        case Kind::InvalidRange: return "range_not_satisfiable";
        case Kind::RegistryAuthRequired: return "unauthorized";
        case Kind::MethodNotAllowed: return "method_not_allowed";
        case Kind::Draining: return "gateway_draining";
    }
    return "internal";
}

std::string GatewayError::message() const {
    switch (kind_) {
        case Kind::InvalidDataToken: return "missing or invalid data token";
        case Kind::NoEngineRoute: return "no such engine route";
        case Kind::EngineUnreachable: return fmt::format("engine unreachable: {}", text_);
        // value_ is the limit passed to body_too_large, so kForwardedBodyLimit reads as "exceeds
        // the 67108864-byte cap".
        case Kind::BodyTooLarge: return fmt::format("request body exceeds the {}-byte cap", value_);
        case Kind::PeerServingForbidden: return "peer file serving is forbidden";
        case Kind::PeerSessionActive: return "another peer transfer session is active";
        case Kind::InvalidRange: return "invalid byte range";
        case Kind::RegistryAuthRequired: return "registry authentication required";
        case Kind::MethodNotAllowed: return "method not allowed";
        case Kind::Draining: return "gateway generation is draining";
    }
    return {};
}

http::ServerResponse gateway_error_response(const GatewayError& error) {
    boost::json::object inner;
    inner["message"] = error.message();
    inner["type"] = "gateway_error";
    inner["code"] = error.code();
    boost::json::object body;
    body["error"] = std::move(inner);
    http::ServerResponse response{.status = error.status(),
                                  .headers = {{"content-type", "application/json"}},
                                  .body = boost::json::serialize(body)};
    switch (error.kind()) {
        case GatewayError::Kind::PeerSessionActive: response.headers.push_back({"retry-after", "1"}); break;
        case GatewayError::Kind::InvalidRange:
            // A number always forms a valid header value.
            response.headers.push_back({"content-range", fmt::format("bytes */{}", error.value())});
            break;
        case GatewayError::Kind::RegistryAuthRequired:
            response.headers.push_back({"www-authenticate", "Basic realm=\"crvn\""});
            break;
        default: break;
    }
    return response;
}

}  // namespace corvane::gateway
