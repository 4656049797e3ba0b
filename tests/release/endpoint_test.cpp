/*
 * Pins how the release base URL is chosen: a configured value wins, then an announced one, then
 * the first controller's WebSocket URL turned into its HTTP counterpart. With none of them usable
 * the result is empty.
 */
#include "release/endpoint.h"

#include <gtest/gtest.h>

namespace corvane::release {
namespace {

TEST(ReleaseEndpoint, FirstSourceWithAValueWins) {
    struct Case {
        std::optional<std::string_view> configured;
        std::optional<std::string_view> announced;
        std::vector<std::string> controllers;
        std::optional<std::string> expected;
    };
    // A trailing /ws/worker gives way to /api/releases, and wss becomes https, ws http. The path
    // /x/ is kept without its end slash, giving /x/api/releases. The configured value loses its
    // end slashes too.
    const std::vector<Case> cases = {
        {"https://10.0.0.5/rel//", "https://base", {"wss://c/ws/worker"}, "https://10.0.0.5/rel"},
        // An empty variable falls through to the announced base, used as it is.
        {"", "https://base/x", {"wss://c/ws/worker"}, "https://base/x"},
        {std::nullopt, "https://base/x", {"wss://c/ws/worker"}, "https://base/x"},
        {std::nullopt, std::nullopt, {"wss://10.0.0.5:9443/ws/worker"}, "https://10.0.0.5:9443/api/releases"},
        {std::nullopt, std::nullopt, {"ws://10.0.0.5:80/ws/worker"}, "http://10.0.0.5:80/api/releases"},
        {std::nullopt, std::nullopt, {"wss://10.0.0.5/x/"}, "https://10.0.0.5/x/api/releases"},
        {std::nullopt, std::nullopt, {"wss://a/ws/worker", "wss://b/ws/worker"}, "https://a/api/releases"},
        {std::nullopt, std::nullopt, {}, std::nullopt},
        {std::nullopt, std::nullopt, {""}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.controllers.empty() ? "-" : c.controllers.front());
        EXPECT_EQ(release_endpoint_from(c.configured, c.announced, c.controllers), c.expected);
    }
}

}  // namespace
}  // namespace corvane::release
