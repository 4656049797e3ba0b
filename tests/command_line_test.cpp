/*
 * Checks the parsing helpers for the command line and for controller addresses, all of them called
 * directly on strings without starting a process. find_option_value looks an option up in an
 * argument list, next_controller_url cuts one address at a time from a comma-separated list, and
 * validate_controller_url judges a single address. Refusals are compared as whole messages, so a
 * change of wording in the code has to be made here too.
 */
#include "command_line.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using Args = std::vector<std::string>;

// Both spellings, "--controller v" and "--controller=v", have equal rank and the earlier one wins.
// An empty value after the equals sign is still a value, while a missing next argument gives
// nullopt. The next argument is taken without a look at its form, so "--token" can come back as
// the value. The name must match in full: "--controllers=a" is no match.
TEST(FindOptionValue, FirstMatchingArgumentDecides) {
    struct Case {
        Args args;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {{"enroll", "--controller", "wss://a:1"}, "wss://a:1"},
        {{"enroll", "--controller=wss://a:1"}, "wss://a:1"},
        {{"enroll", "--controller="}, ""},
        {{"enroll", "--controller"}, std::nullopt},
        {{"enroll", "--controller", "--token", "t"}, "--token"},
        {{"enroll", "--controller=a", "--controller", "b"}, "a"},
        {{"enroll", "--controller", "a", "--controller=b"}, "a"},
        {{"enroll", "--controllers=a"}, std::nullopt},
        {{"enroll"}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(find_option_value(c.args, "--controller"), c.expected);
}

TEST(ValidateControllerUrl, AuthorityOnly) {
    // The scheme and the port are both optional, and surrounding blanks are ignored. A path is
    // tolerated in two forms, a lone "/" and exactly "/ws/worker"; the same path with a slash at
    // its end is refused in the next test.
    const char* accepted[] = {
        "wss://ctl:8443",  "https://ctl:8443",         "ws://ctl",           "http://ctl:80", "ctl:8443", "ctl:8443/",
        "wss://ctl:8443/", "wss://ctl:8443/ws/worker", "  wss://ctl:8443  ", "[::1]:8443",
    };
    for (const char* url : accepted) EXPECT_TRUE(validate_controller_url(url)) << url;
}

TEST(ValidateControllerUrl, RefusalsNameTheUntrimmedAddressAndThePath) {
    const std::pair<std::string, std::string> refused[] = {
        {"wss://ctl:8443/api",
         "config: controller URL wss://ctl:8443/api carries a path (/api) — expected authority only "
         "(scheme://host:port; the worker adds /ws/worker itself)"},
        {"wss://ctl:8443/ws/worker/",
         "config: controller URL wss://ctl:8443/ws/worker/ carries a path (/ws/worker/) — expected authority "
         "only (scheme://host:port; the worker adds /ws/worker itself)"},
        {" wss://ctl?x=1",
         "config: controller URL  wss://ctl?x=1 carries a query/fragment — expected authority only "
         "(scheme://host:port; the worker adds /ws/worker itself)"},
        {"ctl:1/#frag",
         "config: controller URL ctl:1/#frag carries a query/fragment — expected authority only "
         "(scheme://host:port; the worker adds /ws/worker itself)"},
        // Schemes match exactly, so an upper-case one reads as a path.
        {"WSS://ctl:1",
         "config: controller URL WSS://ctl:1 carries a path (//ctl:1) — expected authority only "
         "(scheme://host:port; the worker adds /ws/worker itself)"},
    };
    for (const auto& [url, text] : refused) {
        auto r = validate_controller_url(url);
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error().kind(), WorkerError::Kind::Config);
        EXPECT_EQ(r.error().to_string(), text);
    }
}

TEST(NextControllerUrl, SplitsTrimsAndSkipsEmptyItems) {
    // Cut at the commas, this gives " a:1 ", "", "\tb:2", " ", "c:3" and "". Three of these are
    // empty once trimmed and are passed over, not returned as empty addresses.
    std::string_view rest = " a:1 ,,\tb:2, ,c:3,";
    std::vector<std::string> got;
    while (auto url = next_controller_url(rest)) got.push_back(*url);
    EXPECT_EQ(got, (std::vector<std::string>{"a:1", "b:2", "c:3"}));
    // Each call moves the view forward, so once the list is used up a further call keeps giving
    // nullopt.
    EXPECT_FALSE(next_controller_url(rest));
}

}  // namespace
}  // namespace corvane
