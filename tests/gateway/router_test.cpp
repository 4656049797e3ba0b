/*
 * Exercises the gateway's request helpers with literal input: reading and comparing bearer tokens,
 * telling hop-by-hop headers apart, splitting an engine target, naming a peer from its URIs and
 * rendering errors as responses. The tests share no state and need no server or runtime. Larger
 * ones are tables walked by a loop, with a trace that labels the failing row, so a new rule
 * usually means a new row. An expected std::nullopt means that the helper gives no result at all,
 * not a partly repaired one.
 */
#include "gateway/router.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "gateway/gateway_error.h"
#include "gateway/peer_identity.h"

namespace corvane {
namespace {

using gateway::EngineTarget;

// The name is written in lower case, as in the other header lists here. Rows that need no header
// or two of them spell the list out.
std::vector<http::Header> auth(std::string value) { return {{"authorization", std::move(value)}}; }

// The scheme is matched in any case but must end in a space. Extra blanks around the token are
// cut, so "BEARER  tok " gives "tok", while a token of blanks alone counts as missing. A control
// byte or a byte above ASCII refuses the header instead of being dropped.
TEST(BearerToken, SchemeAnyCaseTokenTrimmedVisibleAsciiOnly) {
    struct Case {
        std::vector<http::Header> headers;
        std::optional<std::string> token;
    };
    const Case cases[] = {
        {auth("Bearer tok"), "tok"},
        {auth("BEARER  tok "), "tok"},
        {auth("bearer\ttok"), std::nullopt},  // only a blank ends the scheme
        {auth("Basic tok"), std::nullopt},
        {auth("Bearer"), std::nullopt},
        {auth("Bearer    "), std::nullopt},
        {auth("Bearer tok\x80"), std::nullopt},
        {auth("Bearer to\x01k"), std::nullopt},
        {{}, std::nullopt},
        // Only the first authorization header counts.
        {{{"authorization", "Basic x"}, {"authorization", "Bearer tok"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Calling front() on an empty vector is undefined, so the row without headers gets a fixed
        // label.
        SCOPED_TRACE(c.headers.empty() ? std::string("(none)") : c.headers.front().value);
        EXPECT_EQ(gateway::bearer_token(c.headers), c.token);
    }
}

TEST(TokensEqual, LengthThenEveryByte) {
    EXPECT_TRUE(gateway::tokens_equal("abc", "abc"));
    EXPECT_FALSE(gateway::tokens_equal("abc", "abd"));
    // Differs in the first byte, where the check above differs in the last, so a comparison of
    // only one end would be caught.
    EXPECT_FALSE(gateway::tokens_equal("xbc", "abc"));
    EXPECT_FALSE(gateway::tokens_equal("abc", "abcd"));
    EXPECT_FALSE(gateway::tokens_equal("", "a"));
    // The explicit length keeps what follows the zero byte. Built from the bare literal, both
    // strings would end after "a", and the next check would compare two equal values.
    EXPECT_TRUE(gateway::tokens_equal(std::string("a\0b", 3), std::string("a\0b", 3)));
    EXPECT_FALSE(gateway::tokens_equal(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(HopByHop, FixedNamesAndConnectionTokens) {
    const std::vector<http::Header> headers = {
        {"connection", "keep-alive, X-Trace ,,"}, {"x-trace", "1"}, {"connection", "Upgrade"},
        {"connection", "bad\x80"},  // not visible ASCII: ignored
    };
    // Tokens from several connection headers are gathered in order, split at commas, trimmed and
    // lower-cased, and empty pieces vanish: "keep-alive, X-Trace ,," adds just two.
    const auto tokens = gateway::connection_tokens(headers);
    EXPECT_EQ(tokens, (std::vector<std::string>{"keep-alive", "x-trace", "upgrade"}));
    // "te" and "trailers" stand in no connection header, so they must match by themselves; x-trace
    // matches because a connection header named it.
    for (const char* name : {"connection", "keep-alive", "proxy-authenticate", "proxy-authorization",
                             "proxy-connection", "te", "trailers", "transfer-encoding", "upgrade", "x-trace"})
        EXPECT_TRUE(gateway::is_hop_by_hop(name, tokens)) << name;
    // Names are matched whole: x-trace-id stays although x-trace is listed.
    for (const char* name : {"host", "content-type", "x-trace-id", "bad\x80"})
        EXPECT_FALSE(gateway::is_hop_by_hop(name, tokens)) << name;
}

// The port is plain digits up to 65535 and must be followed by a slash, where the upstream path
// starts; the query stays with the path. So "/engine/8000/" gives the path "/", while
// "/engine/8000" has no path and is refused. "+80" is refused for its sign, though the number
// would fit.
TEST(EngineTarget, PortAndUpstreamPath) {
    struct Case {
        const char* target;
        std::optional<EngineTarget> parsed;
    };
    const Case cases[] = {
        {"/engine/8000/v1/models?limit=2", EngineTarget{8000, "/v1/models?limit=2"}},
        {"/engine/8000/", EngineTarget{8000, "/"}},
        {"/engine/65535/x", EngineTarget{65535, "/x"}},
        {"/engine/8000", std::nullopt},
        {"/engine/8000?x=1", std::nullopt},
        {"/engine/abc/x", std::nullopt},
        {"/engine/70000/x", std::nullopt},
        {"/engine/-1/x", std::nullopt},
        {"/engine/+80/x", std::nullopt},
        {"/engine//x", std::nullopt},
        {"http://h/engine/8000/x", std::nullopt},
        {"*", std::nullopt},
        {"", std::nullopt},
        {"/engines/8000/x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(gateway::engine_target(c.target), c.parsed);
    }
}

// URIs of another scheme or authority, or without a query, are passed over. Among the rest, one
// bad id or two different ids void the whole list, while repeats of one id agree. The id is judged
// after decoding: "a%2Fb" becomes "a/b" and is refused for its slash.
TEST(PeerNodeIdentity, FromWorkerUris) {
    using Uris = std::vector<std::string>;
    struct Case {
        const char* name;
        Uris uris;
        std::optional<std::string> identity;
    };
    const Case cases[] = {
        {"query after the id", {"crvn://worker/node-7?x=1"}, "node-7"},
        {"decoded", {"crvn://worker/node%2D7?x"}, "node-7"},
        {"decoded slash", {"crvn://worker/a%2Fb?x=1"}, std::nullopt},
        {"decoded backslash", {"crvn://worker/a%5Cb?x=1"}, std::nullopt},
        {"not UTF-8", {"crvn://worker/a%FF?x=1"}, std::nullopt},
        {"empty id", {"crvn://worker/?x=1"}, std::nullopt},
        {"no query: passed over", {"crvn://worker/node-7"}, std::nullopt},
        {"two nodes", {"crvn://worker/a?x", "crvn://worker/b?x"}, std::nullopt},
        {"same node twice", {"crvn://worker/a?x", "crvn://worker/a?y"}, "a"},
        {"a later one without query", {"crvn://worker/a?x", "crvn://worker/b"}, "a"},
        {"other URIs", {"https://worker/a?x", "crvn://workers/a?x"}, std::nullopt},
        {"a bad one after a good one", {"crvn://worker/a?x", "crvn://worker/?x"}, std::nullopt},
        {"a stray percent stays", {"crvn://worker/a%?x"}, "a%"},
        {"none", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gateway::peer_node_identity_from_uris(c.uris), c.identity);
    }
}

TEST(GatewayErrorResponse, StatusCodeMessageAndExtraHeader) {
    using gateway::GatewayError;
    struct Case {
        GatewayError error;
        std::uint16_t status;
        std::string body;
        std::vector<http::Header> extra;
    };
    // Doubled braces are fmt's way to write a single one. The message goes in without JSON
    // escaping, so rows must use text that needs none.
    const auto body = [](const char* message, const char* code) {
        return fmt::format(R"({{"error":{{"message":"{}","type":"gateway_error","code":"{}"}}}})", message, code);
    };
    // Arguments surface in different places: the cap 67108864 appears in the message, but the size
    // 1234 only in the content-range header.
    const Case cases[] = {
        {GatewayError::invalid_data_token(), 401, body("missing or invalid data token", "unauthorized"), {}},
        {GatewayError::no_engine_route(), 404, body("no such engine route", "not_found"), {}},
        {GatewayError::engine_unreachable("connect: refused"), 502,
         body("engine unreachable: connect: refused", "bad_gateway"), {}},
        {GatewayError::body_too_large(67108864), 413,
         body("request body exceeds the 67108864-byte cap", "payload_too_large"), {}},
        {GatewayError::peer_serving_forbidden(), 403, body("peer file serving is forbidden", "forbidden"), {}},
        {GatewayError::peer_session_active(), 429,
         body("another peer transfer session is active", "too_many_requests"), {{"retry-after", "1"}}},
        {GatewayError::invalid_range(1234), 416, body("invalid byte range", "range_not_satisfiable"),
         {{"content-range", "bytes */1234"}}},
        {GatewayError::registry_auth_required(), 401, body("registry authentication required", "unauthorized"),
         {{"www-authenticate", "Basic realm=\"crvn\""}}},
        {GatewayError::method_not_allowed(), 405, body("method not allowed", "method_not_allowed"), {}},
        {GatewayError::draining(), 503, body("gateway generation is draining", "gateway_draining"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto response = gateway::gateway_error_response(c.error);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
        // Content-type comes first and the extras follow in row order; the loop below compares by
        // position, so order matters.
        std::vector<http::Header> expected = {{"content-type", "application/json"}};
        expected.insert(expected.end(), c.extra.begin(), c.extra.end());
        // Must stop the test on a mismatch, since the loop indexes response.headers by the
        // expected count and would run past a shorter list.
        ASSERT_EQ(response.headers.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(response.headers[i].name, expected[i].name);
            EXPECT_EQ(response.headers[i].value, expected[i].value);
        }
    }
}

}  // namespace
}  // namespace corvane
