/*
 * Feeds raw controller frames to dispatch_controller_message and checks what each one causes. A
 * frame may end the session with an outcome, write credentials, wake a reader, answer a waiting
 * request or start a command task whose response goes to the outbound queue. The fixture builds
 * the context, the module set and the task list that the calls share, and the tests then look at
 * files, stored wake-ups, registries, the queue and the captured log. Several of these are global
 * to the process, so a test must not rely on what another one left behind.
 */
#include "connection/dispatcher.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "build_constants.h"
#include "connection/systemd_status.h"
#include "fixtures/enroll_support.h"
#include "fixtures/log_capture.h"
#include "fixtures/notify_socket.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "fs/file_io.h"
#include "gateway/data_gateway_settings.h"
#include "health_state.h"
#include "identity/credentials.h"
#include "modules/cache/eviction_advice.h"
#include "modules/module_set.h"
#include "modules/staging/grant_refresh.h"
#include "release/endpoint.h"
#include "rt/select.h"
#include "rt/task.h"

namespace corvane {
namespace {

namespace asio = boost::asio;
using test::run;

// The payload goes in as raw JSON text and is not quoted, so a caller passes "null" or "{}" and
// adds the quotes itself for a string. The doubled braces are the fmt escape for a literal brace.
std::string frame(std::string_view type, std::string_view payload) {
    return fmt::format(R"({{"type":"{}","payload":{},"timestamp":1}})", type, payload);
}

asio::awaitable<void> yield_once() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// Takes the stored wake-up of `n`, if there is one.
bool take_permit(rt::Notify& n) {
    // With a stored wake-up the first branch completes and the index is 0. Without one, the posted
    // yield completes instead, so the function returns false and does not wait for a notification
    // that may never come.
    return run([](rt::Notify& notify) -> asio::awaitable<bool> {
        auto r = co_await rt::race_biased(notify.notified(), yield_once());
        co_return r.index() == 0;
    }(n));
}

class DispatcherTest : public testing::Test {
protected:
    DispatcherTest() {
        env.set("CRVN_IDENTITY_DIR", dir().string());
        env.unset("NOTIFY_SOCKET");
        auto [tx, rx] = make_outbound_queue();
        receiver.emplace(std::move(rx));
        auto ctx = std::make_shared<ModuleContext>();
        ctx->outbound = tx;
        ctx->reconnect = std::make_shared<rt::Notify>();
        ctx->executor = test::test_runtime().executor();
        context = ctx;
        modules = build_module_set(modules::session_module_factories());
        // Both notifiers outlive the fixture, so a wake-up stored by an earlier test could still
        // be there. Taking it now means that a later take_permit reports what this test caused.
        take_permit(gateway::gateway_identity_reload());
        take_permit(gateway::model_transfer_token_reload());
    }

    std::optional<SessionOutcome> dispatch(const std::string& text) {
        return run(dispatch_controller_message(text, context, modules, tasks));
    }
    // Neither of the two lower directories is created by the fixture. A file found here proves
    // that the dispatcher made them, and a missing directory proves that it wrote nothing.
    std::filesystem::path dir() const { return tmp.path() / "identity" / "nested"; }
    std::optional<std::string> file(std::string_view name) const {
        auto text = fs::read_file(dir() / name);
        if (!text) return std::nullopt;
        return *text;
    }

    test::TempDir tmp;
    test::ScopedEnv env;
    std::optional<OutboundReceiver> receiver;
    std::shared_ptr<const ModuleContext> context;
    std::shared_ptr<const ModuleSet> modules;
    std::shared_ptr<SessionCommandTasks> tasks = std::make_shared<SessionCommandTasks>();
};

TEST_F(DispatcherTest, RegistrationRejections) {
    const std::string own(CORVANE_PROTOCOL_REVISION);
    // A protocol mismatch wins over a leader address in the same payload, and a missing revision
    // is filled with "unknown" or with the worker's own. The payload may also be an array of five
    // items, in which the third is the leader: "leader.example" gets the wss scheme, port 8443 and
    // the path /ws/worker. An array of four items, or a bare number, is a plain rejection.
    const std::pair<std::string, SessionOutcome> cases[] = {
        {R"({"type":"protocol_mismatch"})", session::ProtocolMismatch{"unknown", own}},
        {R"({"type":"protocol_mismatch","expectedRevision":"e1","receivedRevision":"r1","leader_addr":"x"})",
         session::ProtocolMismatch{"e1", "r1"}},
        {R"({"leader_addr":"https://leader.example:9443/path"})",
         session::Redirect{"wss://leader.example:9443/ws/worker"}},
        {R"(["other","busy","leader.example",null,null])", session::Redirect{"wss://leader.example:8443/ws/worker"}},
        {R"({"reason":"node disabled"})", session::RegistrationRejected{}},
        {R"(["only","four","items",null])", session::RegistrationRejected{}},
        {"42", session::RegistrationRejected{}},
    };
    for (const auto& [payload, expected] : cases) {
        test::LogCapture capture;
        auto outcome = dispatch(frame("controller:register_rejected", payload));
        const std::string logs = capture.take();
        ASSERT_TRUE(outcome) << payload;
        EXPECT_EQ(*outcome, expected) << payload;
        // The rejection text is expected in the log for the plain outcome and must be absent for a
        // redirect or a mismatch.
        const bool plain = std::holds_alternative<session::RegistrationRejected>(expected);
        EXPECT_EQ(logs.find(kRegistrationRejected) != std::string::npos, plain) << payload << logs;
    }
    test::LogCapture capture;
    dispatch(frame("controller:register_rejected", R"({"reason":"node disabled"})"));
    EXPECT_NE(capture.take().find("node disabled"), std::string::npos);
}

TEST_F(DispatcherTest, AcknowledgementWritesEveryCredentialPrivatelyAndWakesEachReader) {
    // Plants a mismatch so that the acknowledgement has something to clear. The guard is moved
    // into an inner scope and dies there, which releases the lock before dispatch needs it;
    // holding it across the call would block the clearing.
    auto mismatch_cleared = health::health_state_lock();
    *mismatch_cleared = health::ProtocolMismatch{"a", "b"};
    { auto release = std::move(mismatch_cleared); }

    auto outcome = dispatch(frame("controller:register_ack",
                                  R"({"dataGatewayCert":"CERT","dataToken":"TOKEN","metricsScrapeToken":"M",)"
                                  R"("modelTransferToken":"T","releaseBase":"https://rel.example/base//"})"));
    EXPECT_FALSE(outcome);
    EXPECT_FALSE(*health::health_state_lock());
    const std::pair<std::string_view, std::string> files[] = {{kDataGatewayCertFile, "CERT"},
                                                              {kDataTokenFile, "TOKEN"},
                                                              {kMetricsScrapeTokenFile, "M"},
                                                              {kModelTransferTokenFile, "T"}};
    for (const auto& [name, content] : files) {
        EXPECT_EQ(file(name), content) << name;
        struct stat st {};
        // The mode is compared in full, so access for the group or for others fails the test, and
        // so does a missing read or write bit for the owner.
        ASSERT_EQ(::stat((dir() / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    // Both slashes at the end of the base are cut, not just one.
    EXPECT_EQ(**release::controller_release_base().read(), std::optional<std::string>("https://rel.example/base"));
    EXPECT_TRUE(take_permit(gateway::gateway_identity_reload()));
    EXPECT_TRUE(take_permit(gateway::model_transfer_token_reload()));

    // A lone "/" is empty after the cut and therefore resets the base to none, replacing the value
    // stored above. The payload brings no credentials, so neither reader is woken.
    dispatch(frame("controller:register_ack", R"({"releaseBase":"/"})"));
    EXPECT_FALSE(**release::controller_release_base().read());
    EXPECT_FALSE(take_permit(gateway::gateway_identity_reload()));
    EXPECT_FALSE(take_permit(gateway::model_transfer_token_reload()));
}

TEST_F(DispatcherTest, GatewayCredentialsOnlyAsAPair) {
    // The certificate arrives without its token and must not be written, since half a pair would
    // leave the gateway with credentials that don't belong together. The metrics token is
    // independent of the pair and is stored.
    dispatch(frame("controller:register_ack", R"({"dataGatewayCert":"CERT","metricsScrapeToken":"M"})"));
    EXPECT_FALSE(file(kDataGatewayCertFile));
    EXPECT_EQ(file(kMetricsScrapeTokenFile), "M");
    // This wake-up comes from the metrics token alone. The token-only frame below stores nothing
    // and so wakes nobody.
    EXPECT_TRUE(take_permit(gateway::gateway_identity_reload()));
    EXPECT_FALSE(take_permit(gateway::model_transfer_token_reload()));

    // The halves are not collected across frames: the certificate from the previous
    // acknowledgement does not complete this token.
    dispatch(frame("controller:register_ack", R"({"dataToken":"TOKEN"})"));
    EXPECT_FALSE(file(kDataTokenFile));
    EXPECT_FALSE(take_permit(gateway::gateway_identity_reload()));
}

TEST_F(DispatcherTest, RepliesReachTheirWaitersOnce) {
    // Registers the sending ends by hand under their request ids, in place of real requests. Each
    // lock guard is a temporary that ends with its statement, so the registries are free again
    // when dispatch looks the ids up.
    auto [advice_tx, advice_rx] = rt::make_oneshot<cache::EvictionAdviceReply>();
    (*cache::eviction_advice_registry().lock())->emplace("e1", std::move(advice_tx));
    auto [grant_tx, grant_rx] = rt::make_oneshot<staging::GrantRefreshReply>();
    (*staging::grant_refresh_registry().lock())->emplace("g1", std::move(grant_tx));
    auto [error_tx, error_rx] = rt::make_oneshot<staging::GrantRefreshReply>();
    (*staging::grant_refresh_registry().lock())->emplace("g2", std::move(error_tx));

    test::LogCapture capture;
    // Both grant and error: malformed, and the request keeps waiting.
    dispatch(frame("cmd:transfer_grant_refresh_response", R"({"requestId":"g1","grant":"G","error":"E"})"));
    EXPECT_EQ((*staging::grant_refresh_registry().lock())->count("g1"), 1u);
    dispatch(frame("cmd:transfer_grant_refresh_response", R"({"requestId":"g1","grant":"G"})"));
    dispatch(frame("cmd:transfer_grant_refresh_response", R"({"requestId":"g2","error":"expired"})"));
    dispatch(frame("cmd:eviction_advice_response", R"({"requestId":"e1","allowed":[{"hfRepo":"org/m"}]})"));
    // The first answer removed "e1" from the registry, so this repeat finds no waiter. It is
    // logged as ignored and can't overwrite the reply already delivered.
    dispatch(frame("cmd:eviction_advice_response", R"({"requestId":"e1","allowed":[]})"));
    dispatch(frame("cmd:eviction_advice_response", R"({"requestId":"e2"})"));
    dispatch(frame("cmd:transfer_grant_refresh_response", R"({"requestId":"nobody","grant":"G"})"));
    const std::string logs = capture.take();

    auto advice = run(advice_rx.recv());
    ASSERT_TRUE(advice);
    ASSERT_EQ(advice->size(), 1u);
    EXPECT_EQ((*advice)[0].hf_repo, "org/m");
    auto grant = run(grant_rx.recv());
    ASSERT_TRUE(grant);
    EXPECT_EQ(*grant, staging::GrantRefreshReply("G"));
    auto refused = run(error_rx.recv());
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, staging::GrantRefreshReply(std::unexpected("expired")));

    auto count = [&](std::string_view text) {
        std::size_t n = 0;
        for (auto at = logs.find(text); at != std::string::npos; at = logs.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(kGrantRefreshIgnored), 2u) << logs;    // both members; unknown id
    EXPECT_EQ(count(kEvictionAdviceIgnored), 2u) << logs;  // answered twice; no allowed list
}

TEST_F(DispatcherTest, AnEvictionAdviceAnswerCompletesTheWaitingRequest) {
    // The request has to run as its own task, because it does not finish until its answer is
    // dispatched below; waiting for it here would hold up the test.
    auto request = rt::spawn(context->executor,
                             cache::request_eviction_advice(context, "disk-1", 2.0, {}, cache::kEvictionAdviceTimeout));
    auto sent = run(receiver->recv());
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->type, cache::kEvictionAdviceRequestType);
    // The id is chosen by the request itself, so the answer has to copy it from the frame that was
    // sent.
    const std::string id(sent->payload.at("requestId").as_string());
    test::LogCapture capture;
    dispatch(frame("cmd:eviction_advice_response",
                   fmt::format(R"({{"requestId":"{}","allowed":[{{"hfRepo":"org/m","revision":"r1"}}]}})", id)));
    auto allowed = run(request.join());
    ASSERT_TRUE(allowed);
    ASSERT_EQ(allowed->size(), 1u);
    EXPECT_EQ((*allowed)[0].hf_repo, "org/m");
    EXPECT_EQ((*allowed)[0].revision, std::optional<std::string>("r1"));
    EXPECT_EQ(capture.take().find(kEvictionAdviceIgnored), std::string::npos);
    // A completed request leaves no entry behind, otherwise the registry would grow with each
    // question.
    EXPECT_EQ((*cache::eviction_advice_registry().lock())->count(id), 0u);
}

TEST_F(DispatcherTest, CommandsStartTrackedTasksAndOtherFramesAreIgnored) {
    test::LogCapture capture;
    // Text that is not JSON, an array in place of an object, a type the dispatcher does not handle
    // and a fractional timestamp are dropped without a task or a log line. The last frame names a
    // command, so it is the timestamp 1.5 that rules it out.
    for (const auto& ignored : {std::string("not json"), std::string(R"([1,2])"), frame("worker:x", "null"),
                                std::string(R"({"type":"cmd:host_status","payload":null,"timestamp":1.5})")})
        EXPECT_FALSE(dispatch(ignored)) << ignored;
    EXPECT_TRUE((*tasks->lock())->empty());
    EXPECT_EQ(capture.take(), "");

    // A command that nothing implements still gets a task and a response. The failure carries the
    // request id "r2", so the controller can match it and need not wait for a timeout.
    EXPECT_FALSE(dispatch(R"({"type":"cmd:x","requestId":"r2","payload":null,"timestamp":1})"));
    EXPECT_EQ((*tasks->lock())->size(), 1u);
    auto response = run(receiver->recv());
    ASSERT_TRUE(response);
    EXPECT_EQ(response->type, kCommandResponseType);
    EXPECT_EQ(boost::json::serialize(response->payload),
              R"({"requestId":"r2","success":false,"error":"not implemented: cmd:x"})");
    // The finished task's handle goes when the next one is added.
    ASSERT_TRUE(test::run([](std::shared_ptr<SessionCommandTasks> t) -> asio::awaitable<bool> {
        // The response can arrive while its task is still winding up, so the test gives the
        // executor further turns until the handle reports the end. The limit turns a task that
        // never ends into a failure instead of a hang.
        for (int i = 0; i < 10000; ++i) {
            if ((**t->lock())[0].is_finished()) co_return true;
            co_await yield_once();
        }
        co_return false;
    }(tasks)));
    dispatch(R"({"type":"cmd:y","payload":null,"timestamp":1})");
    // The count would be 2 if the finished task's handle were still kept, so a long session does
    // not pile up old handles.
    EXPECT_EQ((*tasks->lock())->size(), 1u);
}

using test::NotifySocket;

TEST_F(DispatcherTest, AcknowledgementTellsTheServiceManagerOnPathAndAbstractSockets) {
    // The "@" marks a name in the Linux abstract socket namespace. Such a name has no file in the
    // temporary directory, so the process id keeps test processes that run at the same time apart.
    const std::string addresses[] = {(tmp.path() / "notify.sock").string(),
                                     fmt::format("@corvane-test-notify-{}", ::getpid())};
    for (const auto& address : addresses) {
        NotifySocket manager(address);
        env.set("NOTIFY_SOCKET", address);
        dispatch(frame("controller:register_ack", "{}"));
        EXPECT_EQ(manager.received(), "STATUS=Protocol compatible; worker connected") << address;
        // One acknowledgement sends exactly one message, so a second read finds nothing.
        EXPECT_EQ(manager.received(), std::nullopt);
    }
    // Malformed acknowledgement: the status still goes, nothing else happens.
    NotifySocket manager(addresses[0] + "2");
    env.set("NOTIFY_SOCKET", addresses[0] + "2");
    dispatch(frame("controller:register_ack", R"("not an object")"));
    EXPECT_EQ(manager.received(), "STATUS=Protocol compatible; worker connected");
    EXPECT_FALSE(std::filesystem::exists(dir()));

    // A newline separates assignments in the notify protocol, so a status with one in it could add
    // a further assignment and is refused.
    EXPECT_FALSE(systemd_notify_status("two\nlines"));
    env.unset("NOTIFY_SOCKET");
    // Without NOTIFY_SOCKET there is no service manager to tell, and this counts as success, so a
    // worker started by hand does not see an error.
    EXPECT_TRUE(systemd_notify_status("anything"));
}

}  // namespace
}  // namespace corvane
