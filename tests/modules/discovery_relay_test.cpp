/*
 * Runs the relay command module against real UDP sockets on loopback. A test starts the module's
 * background loop, sends a configuration through configure() and compares the compact JSON reply
 * or the error text; where the relay is on, raw datagrams go to its port and the announces that
 * come back are parsed. The loop has to run before a configuration can succeed, because the
 * command waits for the loop to confirm the new state. Module, context and loop handles sit in the
 * fixture and are shared by these steps, so a test that swaps the module has to start its loop
 * again.
 */
#include "modules/discovery_relay.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "build_info.h"
#include "fixtures/log_capture.h"
#include "fixtures/udp_peer.h"
#include "identity/discovery.h"
#include "json/parse.h"
#include "json/write.h"
#include "rt/rt_test_support.h"

namespace corvane::discovery_relay {
namespace {

using namespace std::chrono_literals;
using corvane::test::UdpPeer;

const std::string kPin = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// The probe's socket closes on return, which is what lets the relay bind the number afterwards.
// Nothing reserves the port in between, so ask for it shortly before it is used.
std::uint16_t free_port() {
    UdpPeer probe;
    return probe.port();
}

// Accepted as it stands, because the relay is off: an empty host, an empty pin and mode "disabled"
// are refused once `enabled` is true. Cases start from this object and change what they test, so
// the first check that fails is the one meant.
boost::json::object base_payload() {
    return {{"enabled", false},
            {"cluster", "gpu-a"},
            {"host", ""},
            {"hostDetected", false},
            {"mtlsPort", 8443},
            {"spkiPin", ""},
            {"enrollmentMode", "disabled"},
            {"directedAuthorities", boost::json::array{}},
            {"discoveryPort", 48700}};
}

// Sets what an enabled relay must have: a host, a pin and a mode other than "disabled". The blanks
// and capitals in the authority are deliberate; a query directed to "  RELAY.lan" has to match it
// all the same.
boost::json::object enabled_payload(std::uint16_t port) {
    auto p = base_payload();
    p["enabled"] = true;
    p["host"] = "ctl.example";
    p["spkiPin"] = kPin;
    p["enrollmentMode"] = "approval";
    p["enrollmentExpiresAt"] = "2030-01-01T00:00:00Z";
    p["directedAuthorities"] = boost::json::array{" Relay.LAN "};
    p["discoveryPort"] = port;
    return p;
}

// `error_json` is pasted in as it is, so a string has to bring its own quotes. reply_text(false,
// 48700, false) gives {"enabled":false,"discoveryPort":48700,"active":false,"error":null}; the
// comparison is by text, so the member order counts too.
std::string reply_text(bool enabled, std::uint16_t port, bool active, std::string_view error_json = "null") {
    return fmt::format(R"({{"enabled":{},"discoveryPort":{},"active":{},"error":{}}})", enabled, port, active,
                       error_json);
}

std::string query(std::string_view cluster, std::optional<std::string_view> directed_to = std::nullopt) {
    return lan_query_encode(cluster, directed_to, 1);
}

// Members are destroyed in reverse order: the loop handles go first and the runtime they run on
// goes last. Keep `tasks` below `runtime` when adding fields.
class DiscoveryRelay : public testing::Test {
protected:
    void SetUp() override {
        context->executor = runtime->executor();
        context->clock = &rt::system_clock();
    }

    // Call it once per module. A second call on the same module yields no tasks, and assigning
    // that empty list would drop the handle of the loop that is running.
    void start_loop() { tasks = module->background_tasks(context); }

    // The reply as compact JSON, or the error text.
    std::string configure(const boost::json::value& payload, std::string command = std::string(kCmdConfig)) {
        auto outcome = runtime->block_on(module->handle(std::move(command), payload, context));
        return outcome ? json::to_compact(*outcome) : outcome.error().text();
    }

    // The announce answering `bytes`, or nothing when the relay stays silent.
    // The relay answers in arrival order and loopback delivers at once, so
    // once a later probe from another socket is answered, any answer to
    // `bytes` is already waiting.
    std::optional<DiscoveredController> ask(const UdpPeer& querier, std::uint16_t port, std::string_view bytes) {
        // A socket of its own keeps the probe's answer out of the querier's queue, so whatever
        // poll() finds there belongs to `bytes`.
        UdpPeer probe;
        querier.send_to(port, bytes);
        // This query has to be one the relay answers, so ask() needs an enabled relay on cluster
        // gpu-a; otherwise the expectation below fails whatever `bytes` were.
        probe.send_to(port, query("gpu-a"));
        EXPECT_TRUE(probe.receive()) << "the relay answered nothing at all";
        auto answer = querier.poll();
        if (!answer) return std::nullopt;
        return lan_announce_parse(answer->bytes, "gpu-a");
    }

    std::unique_ptr<rt::Runtime> runtime = test::make_runtime(2);
    std::shared_ptr<const CommandModule> module = make_discovery_relay_module({.bind_address = "127.0.0.1"});
    std::shared_ptr<ModuleContext> context = std::make_shared<ModuleContext>();
    std::vector<rt::JoinHandle<void>> tasks;
};

// The loop runs although these cases are about refusals, since the accepted ones need its
// confirmation to get a reply.
TEST_F(DiscoveryRelay, PayloadChecksInOrderWithTheirTexts) {
    start_loop();
    struct Case {
        std::string name;
        std::function<void(boost::json::object&)> change;
        std::string expected;
    };
    // The limit counts bytes and includes both ends: 64 letters pass, 2 blanks plus 62 letters
    // make 64 and pass, 65 letters fail. A name of nothing but blanks counts as empty and gets the
    // same text.
    const std::string cluster_text = "bad payload: cluster must contain 1..64 characters";
    const std::string accepted = reply_text(false, 48700, false);
    const Case cases[] = {
        {"defaults of a disabled relay", [](auto&) {}, accepted},
        {"64-byte cluster", [](auto& p) { p["cluster"] = std::string(64, 'a'); }, accepted},
        {"64 bytes with leading blanks", [](auto& p) { p["cluster"] = "  " + std::string(62, 'a'); }, accepted},
        {"65-byte cluster", [](auto& p) { p["cluster"] = std::string(65, 'a'); }, cluster_text},
        {"blank cluster", [](auto& p) { p["cluster"] = " \t "; }, cluster_text},
        {"mtls port 0 while disabled", [](auto& p) { p["mtlsPort"] = 0; }, "bad payload: ports must be non-zero"},
        {"discovery port 0", [](auto& p) { p["discoveryPort"] = 0; }, "bad payload: ports must be non-zero"},
        {"enabled without host",
         [](auto& p) {
             // The payload is refused before it takes effect, so port 1 is a filler; it is
             // non-zero and therefore gets past the port check to the one under test.
             p = enabled_payload(1);
             p["host"] = "  ";
         },
         "bad payload: enabled discovery requires host and spkiPin"},
        {"enabled without pin",
         [](auto& p) {
             p = enabled_payload(1);
             p["spkiPin"] = "";
         },
         "bad payload: enabled discovery requires host and spkiPin"},
        {"mode with a capital", [](auto& p) { p["enrollmentMode"] = "Approval"; },
         "bad payload: invalid enrollmentMode"},
        {"enabled in token-only mode",
         [](auto& p) {
             p = enabled_payload(1);
             p["enrollmentMode"] = "disabled";
         },
         "bad payload: discovery cannot be enabled in token-only mode"},
        {"missing member", [](auto& p) { p.erase("discoveryPort"); }, "bad payload: missing field `discoveryPort`"},
        {"wrong type", [](auto& p) { p["enabled"] = "yes"; },
         R"(bad payload: invalid type: string "yes", expected a boolean)"},
        {"port out of range", [](auto& p) { p["mtlsPort"] = 70000; },
         "bad payload: invalid value: integer `70000`, expected u16"},
    };
    for (const auto& c : cases) {
        // A fresh object per case keeps one case's change from leaking into the next.
        auto payload = base_payload();
        c.change(payload);
        EXPECT_EQ(configure(payload), c.expected) << c.name;
    }
    EXPECT_EQ(configure(base_payload(), "cmd:other"), "bad payload: unsupported command: cmd:other");
}

TEST_F(DiscoveryRelay, AnswersOnlyQueriesForThisControllerAndCluster) {
    start_loop();
    const auto port = free_port();
    ASSERT_EQ(configure(enabled_payload(port)), reply_text(true, port, true));
    UdpPeer querier;
    // What the announce must carry: the configured host, pin and expiry, with the mTLS port coming
    // from base_payload().
    const DiscoveredController expected{.host = "ctl.example",
                                        .spki_pin = kPin,
                                        .enrollment_expires_at = "2030-01-01T00:00:00Z",
                                        .mtls_port = 8443,
                                        .enrollment_mode = EnrollmentMode::Approval};

    struct Case {
        std::string name;
        std::string bytes;
        bool answered;
    };
    // Authorities and the announced host match with case and outer blanks ignored, so " Relay.LAN
    // " is met by "  RELAY.lan\t"; the cluster name has to match exactly, so GPU-A is met with
    // silence. The hand-written messages differ from a good query in one point each: version,
    // kind, a repeated member or bytes after the closing brace.
    const Case cases[] = {
        {"broadcast", query("gpu-a"), true},
        {"directed to an authority, blanks and case aside", query("gpu-a", "  RELAY.lan\t"), true},
        {"directed to the announced host in another case", query("gpu-a", "CTL.Example"), true},
        {"directed null", R"({"v":2,"kind":"corvane.query","cluster":"gpu-a","directed_to":null})", true},
        {"directed elsewhere", query("gpu-a", "other.example"), false},
        {"version 1", R"({"v":1,"kind":"corvane.query","cluster":"gpu-a"})", false},
        {"announce kind", R"({"v":2,"kind":"corvane.announce","cluster":"gpu-a"})", false},
        {"other cluster", query("gpu-b"), false},
        {"cluster in other case", query("GPU-A"), false},
        {"member given twice", R"({"v":2,"kind":"corvane.query","cluster":"gpu-a","cluster":"gpu-a"})", false},
        {"trailing bytes", query("gpu-a") + "x", false},
        {"not JSON", "hello", false},
    };
    for (const auto& c : cases) {
        const auto answer = ask(querier, port, c.bytes);
        EXPECT_EQ(answer.has_value(), c.answered) << c.name;
        if (answer) {
            EXPECT_EQ(*answer, expected) << c.name;
        }
    }

    // ask() returns the parsed controller, which leaves out the manager members, so this exchange
    // keeps the raw bytes. Without a probe to order the answers, receive() has to wait for the
    // datagram.
    querier.send_to(port, query("gpu-a"));
    const auto raw = querier.receive();
    ASSERT_TRUE(raw);
    const auto announce = json::parse(raw->bytes).value().as_object();
    EXPECT_EQ(announce.at("managerVersion").as_string(), build_id());
    EXPECT_TRUE(announce.at("managerBuildInfo").is_object() || announce.at("managerBuildInfo").is_null());
}

TEST_F(DiscoveryRelay, DetectedHostIsTheInterfaceFacingTheQuerier) {
    start_loop();
    const auto port = free_port();
    auto payload = enabled_payload(port);
    payload["hostDetected"] = true;
    // Emptied so that the relay's detected address is the one name a directed query can match
    // here.
    payload["directedAuthorities"] = boost::json::array{};
    ASSERT_EQ(configure(payload), reply_text(true, port, true));
    UdpPeer querier;
    const auto broadcast = ask(querier, port, query("gpu-a"));
    ASSERT_TRUE(broadcast);
    EXPECT_EQ(broadcast->host, "127.0.0.1");
    EXPECT_TRUE(ask(querier, port, query("gpu-a", "127.0.0.1")));
    EXPECT_FALSE(ask(querier, port, query("gpu-a", "ctl.example"))) << "the configured host is not announced";

    DiscoveryNetwork network{.bind_address = "127.0.0.1"};
    // The real client search finds the relay on the same port, which shows that both ends agree on
    // the messages.
    const auto found = runtime->block_on(lan_discover_controller("gpu-a", {"127.0.0.1"}, port, 5s, network));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->host, "127.0.0.1");
    EXPECT_EQ(found->spki_pin, kPin);
}

TEST_F(DiscoveryRelay, BindFailureStillSucceedsAndTheNextConfigurationRetries) {
    start_loop();
    // Held on the heap so that the port can be given up in the middle of the test.
    auto holder = std::make_unique<UdpPeer>();
    const auto port = holder->port();
    corvane::test::LogCapture log;
    // A port in use is no command error: the reply succeeds with `active` false and the system's
    // text, 98 being EADDRINUSE on Linux.
    EXPECT_EQ(configure(enabled_payload(port)),
              reply_text(true, port, false, R"x("Address already in use (os error 98)")x"));
    const std::string logged = log.take();
    EXPECT_NE(logged.find(kBindFailed), std::string::npos) << logged;
    EXPECT_NE(logged.find(std::to_string(port)), std::string::npos) << logged;

    holder.reset();
    // The payload is the same as before, so the relay has to try the bind again instead of
    // treating an unchanged configuration as done.
    EXPECT_EQ(configure(enabled_payload(port)), reply_text(true, port, true));
    EXPECT_EQ(configure(base_payload()), reply_text(false, 48700, false));
    EXPECT_NO_THROW(UdpPeer{port}) << "disabling releases the port";
}

TEST_F(DiscoveryRelay, CommandFailsWhenTheLoopNeverConfirms) {
    rt::ManualClock clock;
    context->clock = &clock;
    auto pending = rt::spawn(runtime->executor(), module->handle(std::string(kCmdConfig), base_payload(), context));
    // The clock may move only once the command sleeps. Advanced earlier, the wait would begin at
    // the later time and its deadline would still lie ahead.
    ASSERT_TRUE(rt::test::eventually([&] { return clock.sleepers() > 0; }));
    clock.advance(kActivationWait);
    auto outcome = runtime->block_on(pending.join()).value();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(), kActivationTimedOut);
}

TEST_F(DiscoveryRelay, CommandFailsWhenTheLoopHasEnded) {
    start_loop();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_TRUE(module->background_tasks(context).empty()) << "one relay loop per session";
    tasks.front().abort();
    // abort() is a request; until the loop has really ended, the command could still meet a live
    // one and take another path.
    ASSERT_TRUE(rt::test::eventually([&] { return tasks.front().is_finished(); }));
    EXPECT_EQ(configure(base_payload()), kLoopStopped);
}

TEST_F(DiscoveryRelay, ANewSessionsModuleStartsOffAndTheOldRelayLetsGo) {
    start_loop();
    const auto port = free_port();
    ASSERT_EQ(configure(enabled_payload(port)), reply_text(true, port, true));
    tasks.clear();
    module = make_discovery_relay_module({.bind_address = "127.0.0.1"});
    start_loop();
    // The new module is configured off and binds nothing, so the port below can be freed only by
    // the end of the old loop.
    EXPECT_EQ(configure(base_payload()), reply_text(false, 48700, false));
    // Dropping the handles ends the old loop some time later, hence the polling: a bind that
    // throws means the port is still held.
    EXPECT_TRUE(rt::test::eventually([&] {
        try {
            UdpPeer rebound(port);
            return true;
        } catch (const std::runtime_error&) {
            return false;
        }
    })) << "the previous session's relay let go of its port";
}

}  // namespace
}  // namespace corvane::discovery_relay
