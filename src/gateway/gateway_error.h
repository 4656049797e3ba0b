// The error of every gateway handler (the router, the LAN registry, the peer
// file server) and the one JSON answer each variant gets:
//   {"error":{"message":<text>,"type":"gateway_error","code":<code>}}
// with "content-type: application/json", a fixed status per variant and, for
// three variants, one extra header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/server.h"

namespace corvane::gateway {

inline constexpr std::uint64_t kForwardedBodyLimit = 64ull * 1024 * 1024;

class GatewayError {
public:
    enum class Kind : std::uint8_t {
        InvalidDataToken,
        NoEngineRoute,
        EngineUnreachable,
        BodyTooLarge,
        PeerServingForbidden,
        PeerSessionActive,
        InvalidRange,
        RegistryAuthRequired,
        MethodNotAllowed,
        Draining,
    };

    static GatewayError invalid_data_token() { return GatewayError(Kind::InvalidDataToken); }
    static GatewayError no_engine_route() { return GatewayError(Kind::NoEngineRoute); }
    static GatewayError engine_unreachable(std::string text) {
        GatewayError e(Kind::EngineUnreachable);
        e.text_ = std::move(text);
        return e;
    }
    static GatewayError body_too_large(std::uint64_t limit) {
        GatewayError e(Kind::BodyTooLarge);
        e.value_ = limit;
        return e;
    }
    static GatewayError peer_serving_forbidden() { return GatewayError(Kind::PeerServingForbidden); }
    static GatewayError peer_session_active() { return GatewayError(Kind::PeerSessionActive); }
    static GatewayError invalid_range(std::uint64_t file_size) {
        GatewayError e(Kind::InvalidRange);
        e.value_ = file_size;
        return e;
    }
    static GatewayError registry_auth_required() { return GatewayError(Kind::RegistryAuthRequired); }
    static GatewayError method_not_allowed() { return GatewayError(Kind::MethodNotAllowed); }
    static GatewayError draining() { return GatewayError(Kind::Draining); }

    Kind kind() const { return kind_; }
    std::uint16_t status() const;
    std::string_view code() const;
    std::string message() const;
    // The limit of BodyTooLarge, the file size of InvalidRange.
    std::uint64_t value() const { return value_; }

private:
    explicit GatewayError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::string text_{};
    std::uint64_t value_ = 0;
};

// Status, "content-type: application/json", the variant's extra header and
// the compact JSON body.
http::ServerResponse gateway_error_response(const GatewayError& error);

}  // namespace corvane::gateway
