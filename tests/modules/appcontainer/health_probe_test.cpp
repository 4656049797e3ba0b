// The app container's /health probe: what it sends, and what it makes of a
// peer that answers badly or not at all.
#include "modules/appcontainer/health_probe.h"

#include <cerrno>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/io_error.h"
#include "fixtures/http_server.h"

namespace corvane::appcontainer {
namespace {

// Runs probe_health against servers on loopback and checks the observation text it returns, along
// with the status when the answer is good. Every server picks its own port, so the expected
// strings are built only once the server exists. The first test reads back the request the server
// recorded, the second feeds it broken or missing answers from a table, and the last uses
// addresses where no HTTP exchange can take place.
TEST(AppContainerHealthProbe, SendsAPlainHttp10Get) {
    test::HttpServer server(test::Loopback::V4);
    server.script("/health", {.statuses = {204}});
    const auto probed = probe_health("127.0.0.1", server.port());
    EXPECT_EQ(probed.status, 204);
    EXPECT_EQ(probed.observation, fmt::format("HTTP 204 on 127.0.0.1:{}/health", server.port()));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/health");
    EXPECT_EQ(requests[0].header("Host"), fmt::format("127.0.0.1:{}", server.port()));
    EXPECT_EQ(requests[0].header("Connection"), "close");
}

TEST(AppContainerHealthProbe, BadAnswersBecomeObservations) {
    struct Case {
        std::string name;
        std::string reply;  // bytes sent back; none: the peer holds the connection silent
        // Tells apart two rows that both have an empty reply: with false the peer sends nothing
        // and finishes, with true it keeps the connection open until the probe's read times out.
        bool hang;
        std::string observation;
    };
    const Case cases[] = {
        {"not HTTP", "SSH-2.0-OpenSSH\r\n", false, "could not parse HTTP status line"},
        {"no status code", "HTTP/1.1 OK\r\n\r\n", false, "could not parse HTTP status line"},
        {"closed without a line", "", false, "could not parse HTTP status line"},
        {"a line that never ends", std::string(9000, 'x'), false, "could not parse HTTP status line"},
        {"status without reason", "HTTP/1.0 503\r\n", false, "HTTP 503 on {}/health"},
        {"silent peer", "", true, "read: " + IoError::from_errno(ETIMEDOUT).text()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler holds a reference to the row, which stays valid because the server is
        // destroyed at the end of each pass while the table outlives the loop.
        test::HttpServer server([&c](const test::HttpServerRequest&, test::HttpConnection& connection) {
            if (c.hang) connection.hold();
            else connection.send(c.reply);
        });
        const std::string target = fmt::format("127.0.0.1:{}", server.port());
        const auto probed = probe_health("127.0.0.1", server.port());
        EXPECT_EQ(probed.observation, fmt::format(fmt::runtime(c.observation), target));
    }
}

TEST(AppContainerHealthProbe, UnreachableOrMalformedAddresses) {
    // Relies on nothing listening on loopback port 1, so the connect is refused at once.
    EXPECT_EQ(probe_health("127.0.0.1", 1).observation,
              "connect 127.0.0.1:1: " + IoError::from_errno(ECONNREFUSED).text());
    // A percent sign with no zone name after it fails at parsing, before any connect.
    EXPECT_EQ(probe_health("fe80::1%", 80).observation, "bad address fe80::1%:80: invalid IP address syntax");
    EXPECT_EQ(probe_health("", 80).observation, "bad address :80: invalid IP address syntax");
}

}  // namespace
}  // namespace corvane::appcontainer
