// The envelope of every controller WebSocket message, and the payload records
// the session decodes from controller messages it handles itself.
//
// Reading follows the controller's wire rules: `type` must be a string,
// `requestId` null means absent, `payload` may be null but must be present,
// and `timestamp` must be an integer that fits in 64 signed bits. A key
// repeated in one object keeps its first position and takes its last value.
// A frame that does not decode is dropped by the caller without a reply, so
// the decoder reports only that it failed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "json/error.h"

namespace corvane {

// Milliseconds since the Unix epoch; 0 for instants before it.
std::int64_t unix_time_millis(std::chrono::system_clock::time_point now);
std::int64_t unix_time_millis();

struct WsMessage {
    std::string type;
    std::optional<std::string> request_id;
    boost::json::value payload;
    std::int64_t timestamp = 0;

    // Stamped with the current time, without a request id.
    static WsMessage event(std::string type, boost::json::value payload);
};

// One compact JSON object: type, requestId (only when present), payload,
// timestamp.
std::string encode_ws_message(const WsMessage& message);

// The text of a text frame holding the message, or why there can be none: a
// text frame must be UTF-8, and the type, the request id or a key or string of
// the payload is not.
std::expected<std::string, std::string> encode_ws_frame(const WsMessage& message);

struct EnvelopeRejected {};

std::expected<WsMessage, EnvelopeRejected> decode_ws_message(std::string_view frame);

struct ControllerRegisterAckPayload {
    std::optional<std::string> data_gateway_cert;
    std::optional<std::string> data_token;
    std::optional<std::string> model_transfer_token;
    std::optional<std::string> metrics_scrape_token;
    std::optional<std::string> release_base;
};

struct ControllerRegisterRejectedPayload {
    std::optional<std::string> type;
    std::optional<std::string> reason;
    std::optional<std::string> leader_addr;
    std::optional<std::string> expected_revision;
    std::optional<std::string> received_revision;
};

struct EvictionAllowedModel {
    std::string hf_repo;
    std::optional<std::string> revision;
};

struct CmdEvictionAdviceResponsePayload {
    std::string request_id;
    std::vector<EvictionAllowedModel> allowed;
};

// Whether exactly one of grant and error is present is the dispatcher's
// judgement, not the decoder's.
struct CmdTransferGrantRefreshResponsePayload {
    std::string request_id;
    std::optional<std::string> grant;
    std::optional<std::string> error;
};

// The log target of the session's traffic with the controller, and what is
// logged there for an answer that does not decode or finds no request
// waiting for it.
inline constexpr std::string_view kConnectionTarget = "corvane_worker::connection";
inline constexpr std::string_view kEvictionAdviceIgnored =
    "ignored malformed, unknown or late eviction advice response";
inline constexpr std::string_view kGrantRefreshIgnored =
    "ignored malformed, unknown or late transfer grant refresh response";

// Each also accepts the positional array form with one slot per key.
std::expected<ControllerRegisterAckPayload, json::Error> decode_register_ack(const boost::json::value& payload);
std::expected<ControllerRegisterRejectedPayload, json::Error> decode_register_rejected(
    const boost::json::value& payload);
std::expected<CmdEvictionAdviceResponsePayload, json::Error> decode_eviction_advice_response(
    const boost::json::value& payload);
std::expected<CmdTransferGrantRefreshResponsePayload, json::Error> decode_transfer_grant_refresh_response(
    const boost::json::value& payload);

}  // namespace corvane
