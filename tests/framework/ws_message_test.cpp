/*
 * Pins how messages map to JSON text and back. Encoding is compared as exact strings, decoding
 * runs tables of accepted and refused frames, and the payload decoders are fed JSON values with no
 * outer frame around them. Decoders report a refusal by a result that tests false; the frame
 * encoder also gives a reason, which is compared word for word. The tests share no state and can
 * run in any order.
 */
#include "framework/ws_message.h"

#include <gtest/gtest.h>

#include "json/parse.h"
#include "json/write.h"

namespace corvane {
namespace {

namespace bj = boost::json;

TEST(WsMessageEncode, KeysInWireOrderAndRequestIdOnlyWhenPresent) {
    WsMessage m{"worker:activity", std::nullopt, bj::object{{"b", 1}, {"a", 2}}, -5};
    // "b" stays ahead of "a", so payload keys keep insertion order and are not sorted. An empty
    // request id optional drops the key instead of writing null.
    EXPECT_EQ(encode_ws_message(m), R"({"type":"worker:activity","payload":{"b":1,"a":2},"timestamp":-5})");
    m.request_id = "r\"1";
    // A null payload must still be written, because the decoder refuses a frame that has no
    // payload key.
    m.payload = nullptr;
    m.timestamp = 1'700'000'000'123;
    EXPECT_EQ(encode_ws_message(m),
              R"({"type":"worker:activity","requestId":"r\"1","payload":null,"timestamp":1700000000123})");
}

TEST(WsMessageEncode, FrameTextMustBeUtf8) {
    // The id, the key and the value hold a two-, a three- and a four-byte sequence, so each
    // multi-byte length passes the check once.
    const WsMessage good{"worker:x", "r\xc3\xa9", bj::object{{"k\xe2\x9c\x93", "\xf0\x9f\x98\x80"}}, 1};
    auto framed = encode_ws_frame(good);
    ASSERT_TRUE(framed) << framed.error();
    // For valid text the checking encoder must give the same bytes as the plain one.
    EXPECT_EQ(*framed, encode_ws_message(good));

    struct Case {
        const char* name;
        WsMessage message;
        std::string reason;
    };
    const std::string payload_reason = "payload holds text that is not valid UTF-8";
    // The bad bytes sit in each place text can hide: type, id, payload string, payload key, and an
    // object two arrays deep. "ok\xc3" stops in the middle of a two-byte sequence. The overlong
    // and surrogate rows are well-formed by bit pattern but forbidden by UTF-8, so a check of lead
    // and continuation bytes alone would let them through.
    const Case cases[] = {
        {"type", {"worker:\xff", std::nullopt, nullptr, 1}, "message type is not valid UTF-8"},
        {"request id", {"worker:x", "r\xff", nullptr, 1}, "request id is not valid UTF-8"},
        {"string", {"worker:x", std::nullopt, bj::object{{"data", "\xff"}}, 1}, payload_reason},
        {"key", {"worker:x", std::nullopt, bj::object{{"\xff", 1}}, 1}, payload_reason},
        {"nested", {"worker:x", std::nullopt, bj::array{1, bj::array{bj::object{{"a", "ok\xc3"}}}}, 1}, payload_reason},
        {"overlong", {"worker:x", std::nullopt, bj::value("\xc0\xaf"), 1}, payload_reason},
        {"surrogate", {"worker:x", std::nullopt, bj::value("\xed\xa0\x80"), 1}, payload_reason},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = encode_ws_frame(c.message);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.reason);
    }
}

TEST(WsMessageDecode, AcceptedFrames) {
    struct Case {
        const char* frame;
        std::optional<std::string> request_id;
        const char* payload;
        std::int64_t timestamp;
    };
    // A missing and a null requestId both decode to nullopt. Unknown keys such as "extra" are
    // ignored, key order is free, and the largest 64-bit signed timestamp still fits.
    const Case cases[] = {
        {R"({"type":"cmd:x","payload":null,"timestamp":1})", std::nullopt, "null", 1},
        {R"({"type":"cmd:x","requestId":null,"payload":null,"timestamp":1})", std::nullopt, "null", 1},
        {R"({"type":"cmd:x","requestId":"r","payload":[1],"timestamp":-7,"extra":{}})", "r", "[1]", -7},
        {R"({"timestamp":9223372036854775807,"payload":{"k":1},"type":"cmd:x"})", std::nullopt, R"({"k":1})",
         INT64_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        auto m = decode_ws_message(c.frame);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->type, "cmd:x");
        EXPECT_EQ(m->request_id, c.request_id);
        // The payload is compared as re-encoded text, so key order inside it counts too.
        EXPECT_EQ(json::to_compact(m->payload), c.payload);
        EXPECT_EQ(m->timestamp, c.timestamp);
    }
}

TEST(WsMessageDecode, RepeatedKeyTakesTheLastValue) {
    auto m = decode_ws_message(R"({"type":"cmd:a","payload":{"x":1,"y":2,"x":3},"timestamp":1,"type":"cmd:b"})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, "cmd:b");
    // "x" keeps the place of its first appearance but takes the last value: x=1, y=2, x=3 becomes
    // x=3, y=2.
    EXPECT_EQ(json::to_compact(m->payload), R"({"x":3,"y":2})");
    // The last value also decides validity: the earlier good "cmd:a" does not rescue a frame whose
    // final type is a number.
    EXPECT_FALSE(decode_ws_message(R"({"type":"cmd:a","payload":1,"timestamp":1,"type":5})"));
}

TEST(WsMessageDecode, RejectedFrames) {
    // The timestamp must be written as an integer: 1.0 and 1e3 are whole numbers yet refused, and
    // 9223372036854775808 is one past the signed 64-bit maximum. A valid frame inside an array or
    // followed by other text is refused as well.
    const char* frames[] = {
        "not json",
        "",
        R"([{"type":"cmd:x","payload":null,"timestamp":1}])",
        R"("cmd:x")",
        R"({"payload":null,"timestamp":1})",
        R"({"type":5,"payload":null,"timestamp":1})",
        R"({"type":null,"payload":null,"timestamp":1})",
        R"({"type":"cmd:x","timestamp":1})",
        R"({"type":"cmd:x","payload":null})",
        R"({"type":"cmd:x","payload":null,"timestamp":1.5})",
        R"({"type":"cmd:x","payload":null,"timestamp":1.0})",
        R"({"type":"cmd:x","payload":null,"timestamp":1e3})",
        R"({"type":"cmd:x","payload":null,"timestamp":"1"})",
        R"({"type":"cmd:x","payload":null,"timestamp":null})",
        R"({"type":"cmd:x","payload":null,"timestamp":9223372036854775808})",
        R"({"type":"cmd:x","requestId":7,"payload":null,"timestamp":1})",
        R"({"type":"cmd:x","payload":null,"timestamp":1} trailing)",
    };
    for (const char* frame : frames) EXPECT_FALSE(decode_ws_message(frame)) << frame;
}

TEST(UnixTimeMillis, SecondsAndSubSecondMillisZeroBeforeEpoch) {
    using namespace std::chrono;
    // 123,999,999 ns is 123.999999 ms; the fraction is cut, not rounded, so the expected tail is
    // 123 and not 124.
    const system_clock::time_point t{seconds(1'700'000'000) + nanoseconds(123'999'999)};
    EXPECT_EQ(unix_time_millis(t), 1'700'000'000'123);
    // Five milliseconds before the epoch gives 0, not -5.
    EXPECT_EQ(unix_time_millis(system_clock::time_point{} - milliseconds(5)), 0);
}

// Dereferences the parse result unchecked, so pass only valid JSON text. The refusals tested below
// then come from the payload decoder and not from the parser.
bj::value parsed(const char* text) { return *json::parse(text); }

TEST(ControllerPayloads, RegisterRejectedObjectAndPositionalForms) {
    // In the object form a null revision reads as absent and the unknown key "x" is ignored.
    auto obj = decode_register_rejected(parsed(R"({"type":"protocol_mismatch","expectedRevision":null,"x":1})"));
    ASSERT_TRUE(obj);
    EXPECT_EQ(obj->type, "protocol_mismatch");
    EXPECT_FALSE(obj->expected_revision);

    auto five = decode_register_rejected(parsed(R"(["t","r","ctl:9000","e","w"])"));
    // In the array form meaning comes from position: index 2 is the leader address and index 4 the
    // received revision. The length must be exactly five, so four and six elements are refused
    // below.
    ASSERT_TRUE(five);
    EXPECT_EQ(five->leader_addr, "ctl:9000");
    EXPECT_EQ(five->received_revision, "w");
    EXPECT_FALSE(decode_register_rejected(parsed(R"(["t","r","l","e"])")));
    EXPECT_FALSE(decode_register_rejected(parsed(R"(["t","r","l","e","w","x"])")));
    EXPECT_FALSE(decode_register_rejected(parsed(R"("t")")));
    EXPECT_FALSE(decode_register_rejected(parsed("null")));
    EXPECT_FALSE(decode_register_rejected(parsed(R"({"reason":5})")));
}

TEST(ControllerPayloads, RegisterAckOptionalTexts) {
    auto ack = decode_register_ack(parsed(R"({"dataToken":"t","releaseBase":null})"));
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->data_token, "t");
    EXPECT_FALSE(ack->release_base);
    EXPECT_FALSE(ack->data_gateway_cert);
    // A value of the wrong type refuses the whole payload; it is not treated like a missing or
    // null one.
    EXPECT_FALSE(decode_register_ack(parsed(R"({"dataToken":1})")));
}

TEST(ControllerPayloads, EvictionAdviceResponse) {
    // An empty list is a valid answer, unlike a missing list, which is among the malformed texts
    // below.
    auto empty = decode_eviction_advice_response(parsed(R"({"requestId":"a","allowed":[]})"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->allowed.empty());

    // One list may mix both entry forms: an object, and a two-element array of repo and revision.
    auto two = decode_eviction_advice_response(
        parsed(R"({"requestId":"a","allowed":[{"hfRepo":"o/m","revision":"main"},["o/n",null]]})"));
    ASSERT_TRUE(two);
    ASSERT_EQ(two->allowed.size(), 2u);
    EXPECT_EQ(two->allowed[0].revision, "main");
    EXPECT_EQ(two->allowed[1].hf_repo, "o/n");
    EXPECT_FALSE(two->allowed[1].revision);

    // The last row shows that an array entry needs both slots; an absent revision has to be
    // written as null, as in ["o/n",null] above.
    const char* malformed[] = {
        R"({"requestId":"a"})",
        R"({"allowed":[]})",
        R"({"requestId":"a","allowed":["o/m"]})",
        R"({"requestId":"a","allowed":[{"revision":"main"}]})",
        R"({"requestId":"a","allowed":[{"hfRepo":"o/m","revision":3}]})",
        R"({"requestId":"a","allowed":[["o/m"]]})",
    };
    for (const char* text : malformed) EXPECT_FALSE(decode_eviction_advice_response(parsed(text))) << text;
}

TEST(ControllerPayloads, TransferGrantRefreshResponse) {
    // The grant is the second element and the error the third. The error may be null, but its slot
    // may not be left out, so the two-element array below is refused.
    auto grant = decode_transfer_grant_refresh_response(parsed(R"(["r","g",null])"));
    ASSERT_TRUE(grant);
    EXPECT_EQ(grant->grant, "g");
    EXPECT_FALSE(grant->error);
    EXPECT_FALSE(decode_transfer_grant_refresh_response(parsed(R"({"grant":"g"})")));
    EXPECT_FALSE(decode_transfer_grant_refresh_response(parsed(R"(["r","g"])")));
}

}  // namespace
}  // namespace corvane
