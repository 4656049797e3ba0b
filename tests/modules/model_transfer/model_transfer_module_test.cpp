// The model_transfer module: the status reply from the listener's record,
// and the probe against loopback peers that answer well, badly or never.
#include "modules/model_transfer/model_transfer_module.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <boost/asio/ip/tcp.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "fixtures/http_server.h"
#include "fixtures/runtime.h"
#include "gateway/listener_slots.h"
#include "gateway/model_transfer_listener.h"
#include "json/parse.h"
#include "rt/clock.h"

namespace corvane::model_transfer {
namespace {

namespace bj = boost::json;

// Only the clock is filled in; the other fields keep their defaults, which is enough for both
// commands of this module.
std::shared_ptr<const ModuleContext> context() {
    auto c = std::make_shared<ModuleContext>();
    c->clock = &rt::system_clock();
    return c;
}

// Parses the payload text and runs the handler to its end. Malformed JSON in a test throws here,
// so a mistake in the test cannot pass for a BadPayload result of the module.
ModuleResult handle(const CommandModule& module, std::string command, std::string payload_json) {
    auto payload = json::parse(payload_json);
    if (!payload) throw std::runtime_error("test payload");
    return test::run(module.handle(std::move(command), std::move(*payload), context()));
}

// A probe that fails to reach its peer is still a successful reply, with the outcome in its code;
// an error result means the command itself was refused. In that case the test is marked failed and
// an empty object comes back, on which text() gives its marker and at() throws.
bj::object probe(const CommandModule& module, const std::string& host, std::uint16_t port,
                 std::uint64_t timeout_ms = 2000) {
    // The host goes through the JSON serializer, so spaces and special characters in it reach the
    // module unchanged. The port and the timeout are plain numbers.
    auto reply = handle(module, "cmd:probe_model_transfer",
                        fmt::format(R"({{"host":{},"port":{},"timeoutMs":{}}})", bj::serialize(bj::value(host)), port,
                                    timeout_ms));
    EXPECT_TRUE(reply) << reply.error().text();
    if (!reply) return {};
    return reply->as_object();
}

// A missing key or a value of another type gives a marker instead of an exception, so the
// comparison in the test fails with a readable message.
std::string text(const bj::object& o, const char* key) {
    const auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string("<not text>");
}

// A port nothing listens on: bound, then closed.
std::uint16_t free_port() {
    // Port 0 lets the kernel choose. The acceptor is closed when the function returns, which is
    // what makes a later connection to the port be refused.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

TEST(ModelTransferModule, TableCapabilityAndForeignCommands) {
    const auto module = make_model_transfer_module();
    EXPECT_EQ(module->name(), "model_transfer");
    // The size is asserted first because the two lines below index into the list; they also fix
    // its order.
    ASSERT_EQ(module->commands().size(), 2u);
    EXPECT_EQ(module->commands()[0], "cmd:model_transfer_status");
    EXPECT_EQ(module->commands()[1], "cmd:probe_model_transfer");
    const auto capability = module->capability(*context());
    EXPECT_TRUE(capability.available);
    EXPECT_EQ(capability.detail, "plain-LAN listener status and peer reachability diagnostics");
    // The payload is valid JSON, so the refusal can only come from the command name. It is
    // reported as BadPayload, whose text puts "bad payload: " in front of the message.
    const auto other = handle(*module, "cmd:host_browse", "null");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind(), ModuleError::Kind::BadPayload);
    EXPECT_EQ(other.error().text(), "bad payload: unsupported command: cmd:host_browse");
}

// The listener's record and the slot counters belong to the gateway and are shared by the process,
// so the test sets the record directly. One module instance must show each change, which means it
// reads the record on every command and keeps no copy.
TEST(ModelTransferModule, StatusShowsTheRecordAndCounters) {
    const auto module = make_model_transfer_module();
    const auto max = gateway::model_transfer_slots().max_connections();
    // Read from the live slots instead of being written out, so the expected text holds whatever
    // the counters are at this point.
    const auto counters = fmt::format(R"("activeConnections":{},"rejectedConnections":{},"maxConnections":{})",
                                      gateway::model_transfer_slots().active(),
                                      gateway::model_transfer_slots().rejected(), max);
    // The two optional arguments are the bound port and the detail; an absent one must appear in
    // the reply as null, not be left out.
    gateway::set_model_transfer_state("waiting_for_credentials", 8301, std::nullopt, std::nullopt);
    // The status command takes whatever payload it is given: an object with an unknown member
    // here, null in the calls below. The probe command is strict about its members.
    auto reply = handle(*module, "cmd:model_transfer_status", "{\"ignored\":1}");
    ASSERT_TRUE(reply);
    EXPECT_EQ(bj::serialize(*reply),
              R"({"state":"waiting_for_credentials","configuredPort":8301,"boundPort":null,"detail":null,)" + counters +
                  "}");
    gateway::set_model_transfer_state("bind_failed", 8301, std::nullopt,
                                      std::string("bind 0.0.0.0:8301: Address already in use"));
    reply = handle(*module, "cmd:model_transfer_status", "null");
    ASSERT_TRUE(reply);
    EXPECT_EQ(bj::serialize(*reply),
              R"({"state":"bind_failed","configuredPort":8301,"boundPort":null,"detail":"bind 0.0.0.0:8301: Address already in use",)" +
                  counters + "}");
    gateway::set_model_transfer_state("ready", 8301, 8301, std::nullopt);
    reply = handle(*module, "cmd:model_transfer_status", "null");
    ASSERT_TRUE(reply);
    EXPECT_EQ(bj::serialize(*reply),
              R"({"state":"ready","configuredPort":8301,"boundPort":8301,"detail":null,)" + counters + "}");
}

// Decoding is strict: a missing member, an unknown one, a wrong type and a number out of range are
// each refused before a probe starts. A negative timeout is such an error, whereas one that is
// merely too small is raised to the floor.
TEST(ModelTransferModule, ProbePayloadMustDecode) {
    const auto module = make_model_transfer_module();
    struct Case {
        const char* name;
        const char* payload;
        const char* text;  // part of the decoder's message
    };
    // 70000 is above 65535, the largest u16, and must be refused rather than wrapped to 4464.
    const std::vector<Case> cases = {
        {"no timeoutMs", R"({"host":"127.0.0.1","port":1})", "timeoutMs"},
        {"extra member", R"({"host":"127.0.0.1","port":1,"timeoutMs":100,"path":"/"})", "path"},
        {"port too large", R"({"host":"127.0.0.1","port":70000,"timeoutMs":100})", "integer `70000`, expected u16"},
        {"host not text", R"({"host":7,"port":1,"timeoutMs":100})", "integer `7`, expected a string"},
        {"negative timeout", R"({"host":"h","port":1,"timeoutMs":-1})", "integer `-1`, expected u64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = handle(*module, "cmd:probe_model_transfer", c.payload);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ModuleError::Kind::BadPayload);
        // Only the part naming the member or value is compared, so the rest of the decoder's
        // wording is free to change.
        EXPECT_NE(r.error().text().find(c.text), std::string::npos) << r.error().text();
    }
}

TEST(ModelTransferModule, HostsThatAreNoBareAddressNeverReachTheNetwork) {
    std::atomic<int> lookups{0};
    // The injected lookup counts its calls and finds no address. A host that slipped through would
    // therefore raise the count and end as dns_error, not as invalid_address.
    const auto module = make_model_transfer_module([&lookups](const std::string&) -> http::LookupResult {
        ++lookups;
        return http::Addresses{};
    });
    // The blank host is empty once trimmed, and the brackets of "[]" enclose nothing. 254
    // characters is one more than the longest name accepted below.
    const std::vector<std::string> hosts = {"http://peer", "peer/path", "peer ?x", "pe er",  "",
                                            "   ",         "peer?x",    "peer#x",  "[]",     std::string(254, 'a')};
    for (const auto& host : hosts) {
        SCOPED_TRACE(host);
        const auto r = probe(*module, host, 8301);
        EXPECT_EQ(text(r, "code"), "invalid_address");
        EXPECT_EQ(text(r, "detail"), "host must be a bare IP address or DNS name");
        EXPECT_TRUE(r.at("httpStatus").is_null());
        // A latency is reported even though no connection was tried, so readers of the reply can
        // rely on the member being a number.
        EXPECT_TRUE(r.at("latencyMs").is_number());
    }
    EXPECT_EQ(lookups.load(), 0);
    // Outer spaces are trimmed first, then the brackets are taken off: " [::1] " becomes "[::1]"
    // and then "::1".
    EXPECT_EQ(probe_host(" [::1] "), std::optional<std::string>("::1"));
    EXPECT_EQ(probe_host(std::string(253, 'a')), std::optional<std::string>(std::string(253, 'a')));
    // The brackets come back when host and port are joined, as the colons of an IPv6 address would
    // otherwise run into the port.
    EXPECT_EQ(probe_authority("::1", 80), "[::1]:80");
    EXPECT_EQ(probe_authority("peer", 80), "peer:80");
}

TEST(ModelTransferModule, ProbeOutcomesAgainstLoopbackPeers) {
    // Answers 204 on the probe path alone, so the code "available" also proves that the right
    // target was requested.
    test::HttpServer peer([](const test::HttpServerRequest& r, test::HttpConnection& c) {
        if (r.target != "/__crvn_model_transfer_probe__") {
            c.send(test::http_reply(404, ""));
            return;
        }
        c.send("HTTP/1.1 204 No Content\r\n\r\n");
    });
    test::HttpServer ok([](const test::HttpServerRequest&, test::HttpConnection& c) {
        c.send(test::http_reply(200, "hello"));
    });
    test::HttpServer closes([](const test::HttpServerRequest&, test::HttpConnection&) {});
    // The second word is 204, but the bytes before it are not valid UTF-8, so the line must not be
    // taken for a good answer.
    test::HttpServer garbled([](const test::HttpServerRequest&, test::HttpConnection& c) {
        c.send("\xff\xfe 204 x\r\n\r\n");
    });
    // The status line is the expected 204; the 5000 character field alone takes the header past
    // the limit of 4096 bytes, and that must outweigh the status.
    test::HttpServer endless([](const test::HttpServerRequest&, test::HttpConnection& c) {
        c.send("HTTP/1.1 204 No Content\r\nx-long: " + std::string(5000, 'a') + "\r\n\r\n");
    });
    // Keeps the connection open without a reply, so only the timeout can end the probe.
    test::HttpServer hangs([](const test::HttpServerRequest&, test::HttpConnection& c) { c.hold(); });
    const auto module = make_model_transfer_module();
    // The authority as the details spell it; the same text is expected in the Host header.
    const auto at = [](const test::HttpServer& s) { return fmt::format("127.0.0.1:{}", s.port()); };

    auto r = probe(*module, "127.0.0.1", peer.port());
    EXPECT_EQ(text(r, "code"), "available");
    EXPECT_EQ(text(r, "detail"), at(peer) + " returned the model-transfer probe response");
    EXPECT_EQ(r.at("httpStatus").to_number<int>(), 204);
    // Exactly one request is expected: the probe neither retries nor asks twice.
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0].header("host"), at(peer));
    // The key order of the reply.
    std::vector<std::string> keys;
    for (const auto& kv : r) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"code", "detail", "latencyMs", "httpStatus"}));

    r = probe(*module, "127.0.0.1", ok.port());
    EXPECT_EQ(text(r, "code"), "unexpected_http");
    EXPECT_EQ(text(r, "detail"), at(ok) + " returned 200 instead of HTTP 204");
    EXPECT_EQ(r.at("httpStatus").to_number<int>(), 200);

    // A connection closed without a reply and an unreadable status line share one outcome. No
    // status could be read, so httpStatus is null, unlike the 200 above.
    for (const auto* server : {&closes, &garbled}) {
        r = probe(*module, "127.0.0.1", server->port());
        EXPECT_EQ(text(r, "code"), "unexpected_http");
        EXPECT_EQ(text(r, "detail"), at(*server) + " returned an invalid HTTP response instead of HTTP 204");
        EXPECT_TRUE(r.at("httpStatus").is_null());
    }

    r = probe(*module, "127.0.0.1", endless.port());
    EXPECT_EQ(text(r, "code"), "unexpected_http");
    EXPECT_EQ(text(r, "detail"), "HTTP response header from " + at(endless) + " exceeds 4096 bytes");

    // 50 ms is raised to the 100 ms floor.
    r = probe(*module, "127.0.0.1", hangs.port(), 50);
    EXPECT_EQ(text(r, "code"), "timeout");
    EXPECT_EQ(text(r, "detail"), at(hangs) + " did not answer within 100 ms");
    EXPECT_TRUE(r.at("httpStatus").is_null());

    const auto closed = free_port();
    r = probe(*module, "127.0.0.1", closed);
    EXPECT_EQ(text(r, "code"), "connection_refused");
    // Only the prefix is compared, since the system's own error text follows it.
    EXPECT_TRUE(r.at("detail").as_string().starts_with(fmt::format("cannot connect to 127.0.0.1:{}: ", closed)))
        << r.at("detail");
}

// Both spellings must end in the same authority with a single pair of brackets: "::1" gains them,
// "[::1]" loses them and gets them back.
TEST(ModelTransferModule, IPv6WithOrWithoutBrackets) {
    test::HttpServer peer(test::Loopback::V6);
    peer.script("/__crvn_model_transfer_probe__", {.statuses = {204}});
    const auto module = make_model_transfer_module();
    for (const std::string& host : std::vector<std::string>{"::1", "[::1]"}) {
        SCOPED_TRACE(host);
        const auto r = probe(*module, host, peer.port());
        EXPECT_EQ(text(r, "code"), "available");
        EXPECT_EQ(text(r, "detail"), fmt::format("[::1]:{} returned the model-transfer probe response", peer.port()));
    }
}

// A lookup that fails and one that succeeds with no address both give dns_error, and only the
// detail tells them apart. The lookups are injected, so no real name service is asked.
TEST(ModelTransferModule, NamesThatDoNotResolve) {
    const auto failing = make_model_transfer_module([](const std::string&) -> http::LookupResult {
        return std::unexpected(boost::asio::error::host_not_found);
    });
    auto r = probe(*failing, "peer.invalid", 8301);
    EXPECT_EQ(text(r, "code"), "dns_error");
    // The message is taken from Boost at run time because its wording depends on the platform.
    EXPECT_EQ(text(r, "detail"),
              "cannot resolve peer.invalid:8301: " + boost::system::error_code(boost::asio::error::host_not_found).message());
    const auto empty = make_model_transfer_module([](const std::string&) -> http::LookupResult {
        return http::Addresses{};
    });
    r = probe(*empty, "peer.invalid", 8301);
    EXPECT_EQ(text(r, "code"), "dns_error");
    EXPECT_EQ(text(r, "detail"), "peer.invalid:8301 resolved to no address");
    EXPECT_TRUE(r.at("httpStatus").is_null());
}

TEST(ModelTransferModule, StatusLine) {
    struct Case {
        std::string head;
        std::optional<std::uint16_t> status;
    };
    // The status is the second word of the first line, however it is spaced: two spaces and a
    // doubled carriage return still give 200. 99999 does not fit in 16 bits and "2o4" is not a
    // number, so both give nothing. The first word is not compared with HTTP, as "X 204" shows,
    // but a byte that is invalid in UTF-8 spoils the line.
    const std::vector<Case> cases = {
        {"HTTP/1.1 204 No Content\r\n\r\n", 204}, {"HTTP/1.0  200\r\r\n", 200}, {"HTTP/1.1 99999 x\r\n", std::nullopt},
        {"HTTP/1.1\r\n", std::nullopt},           {"", std::nullopt},            {"\xff 204\r\n", std::nullopt},
        {"HTTP/1.1 2o4\r\n", std::nullopt},       {"X 204", 204},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        EXPECT_EQ(probe_status_of(c.head), c.status);
    }
}

}  // namespace
}  // namespace corvane::model_transfer
