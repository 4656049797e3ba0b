/*
 * Runs tables of controller address texts through the parser and through the builder of the
 * worker's WebSocket URL. The parser gives a host and port or an error whose whole text is
 * compared, while the builder answers an address it can't use with one fixed constant. Both fall
 * back to port 8443 when the text names none.
 */
#include "identity/controller_address.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(ControllerAddress, ParseTable) {
    struct Case {
        std::string text;
        std::string host;
        std::uint16_t port;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"wss://ctl.example:9443/ws/worker", "ctl.example", 9443, ""},
        {"ctl.example", "ctl.example", 8443, ""},
        {"https://10.0.0.1", "10.0.0.1", 8443, ""},
        {"http://h:1/x/y", "h", 1, ""},
        {"wss://[::1]:8443", "", 0, "config: bad port in wss://[::1]:8443"},
        {"wss://:8443", "", 0, "config: no host in wss://:8443"},
        {"wss://h:99999", "", 0, "config: bad port in wss://h:99999"},
        {"wss://h:", "", 0, "config: bad port in wss://h:"},
        {"wss:///ws/worker", "", 0, "config: no host in wss:///ws/worker"},
    };
    for (const auto& c : cases) {
        auto r = parse_controller_address(c.text);
        // An empty error text marks a row that must parse.
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.text;
            EXPECT_EQ(r->host, c.host);
            EXPECT_EQ(r->port, c.port);
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().to_string(), c.error);
        }
    }
}

TEST(ControllerWsUrl, AlwaysWssOnTheWorkerPath) {
    const std::pair<std::string, std::string> cases[] = {
        {"wss://ctl.example:9000/some/path", "wss://ctl.example:9000/ws/worker"},
        {"ctl.example", "wss://ctl.example:8443/ws/worker"},
        {"http://ctl.example:80", "wss://ctl.example:80/ws/worker"},
        {"https://10.0.0.5", "wss://10.0.0.5:8443/ws/worker"},
        {"wss://:9000", std::string(kUnusableWsUrl)},
        {"ctl.example:notaport", std::string(kUnusableWsUrl)},
    };
    for (const auto& [address, url] : cases) EXPECT_EQ(controller_ws_url(address), url) << address;
}

}  // namespace
}  // namespace corvane
