/*
 * Converts between WsMessage values and the JSON text of WebSocket frames, and reads particular
 * payloads into typed records. Outgoing messages are written member by member and must be valid
 * UTF-8 to count as a frame. Incoming frames go through the envelope check in decode_ws_message,
 * which leaves the payload as plain JSON; the payload decoders take such a value and return either
 * a filled record or the JSON reader's error.
 */
#include "framework/ws_message.h"

#include <fmt/format.h>

#include "base/text.h"
#include "json/decode.h"
#include "json/parse.h"
#include "json/write.h"

namespace corvane {

namespace jd = corvane::json;

// Gives whole milliseconds since the Unix epoch, rounded down, and 0 for a time before it. At
// 1.234567 s, secs is 1 and nanos is 234,567,000, so the result is 1000 + 234 = 1234.
std::int64_t unix_time_millis(std::chrono::system_clock::time_point now) {
    const auto since = now.time_since_epoch();
    if (since < std::chrono::system_clock::duration::zero()) return 0;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    return secs.count() * 1000 + nanos.count() / 1'000'000;
}

std::int64_t unix_time_millis() { return unix_time_millis(std::chrono::system_clock::now()); }

WsMessage WsMessage::event(std::string type, boost::json::value payload) {
    return WsMessage{std::move(type), std::nullopt, std::move(payload), unix_time_millis()};
}

// Writes the members in a fixed order and leaves requestId out entirely when there is none: type
// "a", an empty object and timestamp 5 give {"type":"a","payload":{},"timestamp":5}. It does not
// check for UTF-8; encode_ws_frame adds that.
std::string encode_ws_message(const WsMessage& message) {
    std::string out;
    out.reserve(128);
    out += "{\"type\":";
    jd::append_quoted(out, message.type);
    if (message.request_id) {
        out += ",\"requestId\":";
        jd::append_quoted(out, *message.request_id);
    }
    out += ",\"payload\":";
    out += jd::to_compact(message.payload);
    out += ",\"timestamp\":";
    fmt::format_to(std::back_inserter(out), "{}", message.timestamp);
    out += '}';
    return out;
}

std::expected<std::string, std::string> encode_ws_frame(const WsMessage& message) {
    if (!text::is_valid_utf8(message.type)) return std::unexpected(std::string("message type is not valid UTF-8"));
    if (message.request_id && !text::is_valid_utf8(*message.request_id))
        return std::unexpected(std::string("request id is not valid UTF-8"));
    std::string out = encode_ws_message(message);
    // The type and request id have passed above and the rest of the envelope is ASCII, so a
    // failure here can only come from the payload, which is what the error names.
    if (!text::is_valid_utf8(out)) return std::unexpected(std::string("payload holds text that is not valid UTF-8"));
    return out;
}

// Members other than the four read here are ignored, and each fault gives the same
// EnvelopeRejected, so the caller cannot tell which check failed.
std::expected<WsMessage, EnvelopeRejected> decode_ws_message(std::string_view frame) {
    auto parsed = jd::parse(frame);
    if (!parsed || !parsed->is_object()) return std::unexpected(EnvelopeRejected{});
    const auto& object = parsed->get_object();

    const auto* type = object.if_contains("type");
    if (type == nullptr || !type->is_string()) return std::unexpected(EnvelopeRejected{});

    WsMessage message;
    message.type = std::string(type->get_string());
    // A null requestId counts as absent; any other value that is not a string rejects the frame.
    if (const auto* id = object.if_contains("requestId"); id != nullptr && !id->is_null()) {
        if (!id->is_string()) return std::unexpected(EnvelopeRejected{});
        message.request_id = std::string(id->get_string());
    }
    const auto* payload = object.if_contains("payload");
    // The member must be present, but its value may be anything, null included.
    if (payload == nullptr) return std::unexpected(EnvelopeRejected{});
    message.payload = *payload;
    // Only an int64 qualifies: the parser keeps fractions and exponents as
    // doubles and values above INT64_MAX as uint64.
    const auto* timestamp = object.if_contains("timestamp");
    if (timestamp == nullptr || !timestamp->is_int64()) return std::unexpected(EnvelopeRejected{});
    message.timestamp = timestamp->get_int64();
    return message;
}

namespace {

using jd::Presence;

// Serves as the element reader for the allowed list below. The record reader fills m through the
// references bound here, and finish returns either the error or the filled record.
std::expected<EvictionAllowedModel, jd::Error> decode_allowed_model(jd::Input in) {
    EvictionAllowedModel m;
    auto e = jd::read_record(in, {.name = "EvictionAllowedModel", .positional = true},
                             {{"hfRepo", Presence::required, jd::into(m.hf_repo, jd::read_string)},
                              {"revision", Presence::positional, jd::into_optional(m.revision, jd::read_string)}});
    return jd::finish(std::move(e), std::move(m));
}

}  // namespace

// No member is marked required and each lands in an optional, so callers must handle each one
// being unset.
std::expected<ControllerRegisterAckPayload, jd::Error> decode_register_ack(const boost::json::value& payload) {
    ControllerRegisterAckPayload p;
    auto e = jd::read_record(
        payload, {.name = "ControllerRegisterAckPayload", .positional = true},
        {{"dataGatewayCert", Presence::positional, jd::into_optional(p.data_gateway_cert, jd::read_string)},
         {"dataToken", Presence::positional, jd::into_optional(p.data_token, jd::read_string)},
         {"modelTransferToken", Presence::positional, jd::into_optional(p.model_transfer_token, jd::read_string)},
         {"metricsScrapeToken", Presence::positional, jd::into_optional(p.metrics_scrape_token, jd::read_string)},
         {"releaseBase", Presence::positional, jd::into_optional(p.release_base, jd::read_string)}});
    return jd::finish(std::move(e), std::move(p));
}

std::expected<ControllerRegisterRejectedPayload, jd::Error> decode_register_rejected(
    const boost::json::value& payload) {
    ControllerRegisterRejectedPayload p;
    // The key leader_addr is in snake case, unlike expectedRevision and receivedRevision beside
    // it, and has to stay as the controller spells it.
    auto e = jd::read_record(
        payload, {.name = "ControllerRegisterRejectedPayload", .positional = true},
        {{"type", Presence::positional, jd::into_optional(p.type, jd::read_string)},
         {"reason", Presence::positional, jd::into_optional(p.reason, jd::read_string)},
         {"leader_addr", Presence::positional, jd::into_optional(p.leader_addr, jd::read_string)},
         {"expectedRevision", Presence::positional, jd::into_optional(p.expected_revision, jd::read_string)},
         {"receivedRevision", Presence::positional, jd::into_optional(p.received_revision, jd::read_string)}});
    return jd::finish(std::move(e), std::move(p));
}

std::expected<CmdEvictionAdviceResponsePayload, jd::Error> decode_eviction_advice_response(
    const boost::json::value& payload) {
    CmdEvictionAdviceResponsePayload p;
    auto e = jd::read_record(payload, {.name = "CmdEvictionAdviceResponsePayload", .positional = true},
                             {{"requestId", Presence::required, jd::into(p.request_id, jd::read_string)},
                              {"allowed", Presence::required, [&p](jd::Input in) -> std::optional<jd::Error> {
                                   auto list = jd::read_array(in, decode_allowed_model);
                                   // One bad element fails the whole payload: allowed is assigned
                                   // only after the full array has been read, so callers never get
                                   // a partial list.
                                   if (!list) return std::move(list.error());
                                   p.allowed = std::move(*list);
                                   return std::nullopt;
                               }}});
    return jd::finish(std::move(e), std::move(p));
}

// Grant and error are read independently, so a payload with both or with neither still decodes,
// and the caller has to tell those cases apart.
std::expected<CmdTransferGrantRefreshResponsePayload, jd::Error> decode_transfer_grant_refresh_response(
    const boost::json::value& payload) {
    CmdTransferGrantRefreshResponsePayload p;
    auto e = jd::read_record(payload, {.name = "CmdTransferGrantRefreshResponsePayload", .positional = true},
                             {{"requestId", Presence::required, jd::into(p.request_id, jd::read_string)},
                              {"grant", Presence::positional, jd::into_optional(p.grant, jd::read_string)},
                              {"error", Presence::positional, jd::into_optional(p.error, jd::read_string)}});
    return jd::finish(std::move(e), std::move(p));
}

}  // namespace corvane
