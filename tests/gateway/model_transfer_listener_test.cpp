// The model-transfer listener in process: a temp identity directory, the
// manual clock for every wait, loopback on port 0 (or a port taken on
// purpose), grants minted here.
#include "gateway/model_transfer_listener.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "fixtures/gateway_support.h"
#include "fixtures/hub_builder.h"
#include "fixtures/log_capture.h"
#include "fixtures/runtime.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "fixtures/wait.h"
#include "fixtures/worker_identity.h"
#include "gateway/data_gateway_settings.h"
#include "gateway/listener_slots.h"
#include "identity/identity.h"
#include "modules/bandwidth/inference_pressure.h"
#include "rt/clock.h"
#include "rt/task.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using boost::asio::ip::tcp;

// Goes into both the cached repository and the minted grants, so the two name the same revision.
const std::string kRevision(40, 'c');




// Callers pass the fixture's manual clock as now_ms, the clock the listener is given too, so the
// 60 seconds of validity pass only when a test advances it.
std::string mint(std::string_view key, std::string_view source, std::int64_t now_ms) {
    return test::mint_grant(
        fmt::format(
            R"({{"sourceNodeId":"{}","destNodeId":"worker-b","kind":"models","hfRepo":"org/name","revision":"{}","expiresAt":{}}})",
            source, kRevision, now_ms + 60'000),
        key);
}


// The status of one request on its own connection; 0 when none came.
int status_of(std::uint16_t port, const std::string& target, const std::optional<std::string>& token) {
    const int fd = test::connect_loopback(port);
    if (fd < 0) return 0;
    // "connection: close" makes the server end the connection after its answer, which is what ends
    // the receive loop below.
    std::string request = fmt::format("GET {} HTTP/1.1\r\nhost: peer\r\nconnection: close\r\n", target);
    if (token) request += fmt::format("authorization: Bearer {}\r\n", *token);
    request += "\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // The status follows the nine characters of "HTTP/1.1 ", so "HTTP/1.1 204" gives 204 from
    // positions 9 to 11. Anything shorter than 12 bytes counts as no answer.
    return got.size() >= 12 ? std::stoi(got.substr(9, 3)) : 0;
}

// Returns a copy, so a test can look at several fields of one moment while the listener goes on
// updating the shared record.
gateway::ModelTransferListenerState record() { return **gateway::model_transfer_listener_state().read(); }

// Socket options read from one accepted connection. The -1 defaults keep a failed getsockopt apart
// from an option that is really 0.
struct Seen {
    int priority = -1;
    int tos = -1;
};

// Holds everything the listener borrows. start() passes pointers to the clock, slots and pressure
// and a callback that captures this, so the task must have ended before these members go. Neither
// a token nor an identity is written here; each test adds them when it wants the listener to get
// further.
struct ListenerFixture {
    test::TempDir tmp;
    fs::path dir = tmp.path() / "identity";
    fs::path cache = tmp.path() / "cache";
    test::ScopedEnv env;
    rt::ManualClock clock;
    bandwidth::InferencePressureState pressure;
    gateway::ListenerSlots slots;
    // 0 lets the kernel pick a free port at each start, so tests read the real one through
    // bound(). A non-zero value is asked for again on every start.
    std::uint16_t port;
    // Guards seen, which the connection callback fills from the listener's side while the test
    // thread reads it.
    std::mutex mutex;
    std::vector<Seen> seen;
    std::unique_ptr<rt::Runtime> runtime = test::make_runtime(3);
    std::optional<rt::JoinHandle<void>> task;

    explicit ListenerFixture(std::size_t cap = 64, std::uint16_t listen_port = 0) : slots(cap), port(listen_port) {
        fs::create_directories(dir);
        fs::create_directories(cache);
        env.set("CRVN_CACHE_HOST_PATH", cache.string());
        // Cleared so that values from the environment the tests run in cannot compete with the
        // cache path set above.
        env.unset("HF_HOME");
        env.unset("CRVN_MODELS_SHARED_PATH");
        env.set("CRVN_MANIFEST_PATH", (tmp.path() / "manifest.json").string());
        test::write_text(tmp.path() / "manifest.json",
                   R"({"image":"img","dataRoot":"/srv/corvane","peerServe":{"enabled":true,"maxSessions":4}})");
        test::write_hub_repo(cache, "org/name", kRevision, {{"config.json", "{}"}});
    }

    // The body runs before any member is destroyed, so the task and then the runtime are gone
    // while the clock, slots and mutex still exist.
    ~ListenerFixture() {
        stop();
        runtime.reset();
    }

    // The reset has to come before the spawn: after a restart, state_is("ready") could otherwise
    // be satisfied by the record of the run before.
    void start() {
        // The record is the process's: clear what an earlier listener left.
        gateway::set_model_transfer_state("not started", 0, std::nullopt, std::nullopt);
        gateway::ListenerSettings settings{.address = "127.0.0.1", .port = port, .clock = &clock};
        settings.identity_dir = dir;
        settings.slots = &slots;
        settings.pressure = &pressure;
        settings.on_connection = [this](int fd, const std::optional<std::string>&) {
            Seen s;
            socklen_t len = sizeof s.priority;
            ::getsockopt(fd, SOL_SOCKET, SO_PRIORITY, &s.priority, &len);
            // getsockopt overwrites len with the size it returned, so it is set afresh for the
            // second call.
            len = sizeof s.tos;
            ::getsockopt(fd, IPPROTO_IP, IP_TOS, &s.tos, &len);
            std::lock_guard lock(mutex);
            seen.push_back(s);
        };
        task.emplace(rt::spawn(runtime->executor(), gateway::run_model_transfer_listener(std::move(settings))));
    }

    // Does nothing without a task, so the destructor may call it after a test already has. abort()
    // only asks for the end; blocking on finished() waits for it, which lets tests check the
    // unpublished port straight afterwards.
    void stop() {
        if (!task) return;
        task->abort();
        auto ending = task->finished();
        runtime->block_on(std::move(ending));
        task.reset();
    }

    bool state_is(std::string_view state) {
        return test::wait_until([&] { return record().state == state; }, state);
    }

    // Advances the clock once `sleepers` waits have begun.
    void advance(rt::Clock::duration by, std::size_t sleepers = 1) {
        (void)test::wait_until([&] { return clock.sleepers() >= sleepers; }, "sleepers");
        // The order matters: a wait that begins after the advance would count its full delay from
        // the new time and stay asleep until the next one.
        clock.advance(by);
    }

    // 0 stands for no bound port in the record.
    std::uint16_t bound() { return record().bound_port.value_or(0); }
};

TEST(ModelTransferListener, WaitsForTheTokenThenTheIdentityThenServes) {
    test::LogCapture logs;
    ListenerFixture f;
    f.start();
    // No token, then a blank one: quiet polling.
    ASSERT_TRUE(f.state_is("waiting_for_credentials"));
    f.advance(gateway::kTokenPoll);
    test::write_text(f.dir / "model_transfer_token", " \n\t ");
    f.advance(gateway::kTokenPoll);
    f.advance(gateway::kTokenPoll);
    // Comparing the whole record also shows that a blank token leaves no detail and no bound port.
    // max_connections is copied from the record itself because its value is not under test here.
    EXPECT_EQ(record(), (gateway::ModelTransferListenerState{.state = "waiting_for_credentials",
                                                             .configured_port = 0,
                                                             .max_connections = record().max_connections}));
    // A token without an identity: starting, with the load error, for 3 s.
    test::write_text(f.dir / "model_transfer_token", "  token-1 \n");
    f.advance(gateway::kTokenPoll);
    ASSERT_TRUE(test::wait_until([&] { return record().detail.has_value(); }, "identity failure shown"));
    EXPECT_EQ(record().state, "starting");
    EXPECT_TRUE(record().detail->starts_with("worker identity unavailable: ")) << *record().detail;
    EXPECT_FALSE(record().bound_port);
    test::save_worker_identity(f.dir, test::test_worker_identity());
    f.advance(gateway::kIdentityRetry);
    ASSERT_TRUE(f.state_is("ready"));
    const auto r = record();
    EXPECT_FALSE(r.detail);
    ASSERT_TRUE(r.bound_port);
    EXPECT_NE(*r.bound_port, 0);
    // The port is published twice, in the record and in a separate atomic, and both must agree.
    EXPECT_EQ(gateway::model_transfer_bound_port().load(), *r.bound_port);

    // The probe needs nothing; a file needs a grant under the token read,
    // trimmed, naming this node as source.
    EXPECT_EQ(status_of(*r.bound_port, "/__crvn_model_transfer_probe__", std::nullopt), 204);
    const auto path = "/files/models/models--org--name/config.json";
    EXPECT_EQ(status_of(*r.bound_port, path, mint("token-1", "wrk-1", f.clock.unix_millis())), 200);
    // Signed with the right token but naming wrk-9 as source, while the loaded identity is wrk-1,
    // so it is refused.
    EXPECT_EQ(status_of(*r.bound_port, path, mint("token-1", "wrk-9", f.clock.unix_millis())), 401);
    {
        std::lock_guard lock(f.mutex);
        ASSERT_FALSE(f.seen.empty());
        for (const auto& s : f.seen) {
            EXPECT_EQ(s.priority, 1);
            EXPECT_EQ(s.tos, 0x20);
        }
    }
    f.stop();
    // stop() has waited for the task, so the port must already read 0 here, with no polling.
    EXPECT_EQ(gateway::model_transfer_bound_port().load(), 0);
    const auto text = logs.take();
    EXPECT_NE(text.find("model transfer identity unavailable"), std::string::npos) << text;
    EXPECT_NE(text.find("model transfer listener listening on http://0.0.0.0"), std::string::npos) << text;
    EXPECT_EQ(text.find("bind failed"), std::string::npos) << text;
}

// Out of descriptors, the listener keeps its port and backs off silently
// before the next accept; the connection that waited is then taken and served.
TEST(ModelTransferListener, AcceptErrorsBackOffWithoutClosingThePort) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers test memory through a pipe of their own, which they
    // cannot open with every descriptor taken.
    GTEST_SKIP() << "needs every descriptor taken";
#endif
    test::LogCapture logs;
    ListenerFixture f;
    test::save_worker_identity(f.dir, test::test_worker_identity());
    test::write_text(f.dir / "model_transfer_token", "token-1");
    f.start();
    ASSERT_TRUE(f.state_is("ready"));
    const std::uint16_t port = f.bound();
    // The token watch is the one wait while ready.
    ASSERT_TRUE(test::wait_until([&] { return f.clock.sleepers() == 1; }, "token watch"));
    // Made before the limit is lowered, since the test could not open a socket afterwards either.
    // Connecting later needs no further descriptor in this process.
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    // Bounds each receive at 20 seconds of real time, so a connection that is never served fails
    // the test instead of hanging it.
    timeval tv{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    // No descriptor left below the limit, so the listener's accept fails.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup returns the lowest free number, and closing it frees that number again. If it is 40, a
    // limit of 40 allows only 0 to 39, which are all in use, so the next accept fails.
    const int lowest_free = ::dup(client);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    // Only the soft limit changes; with the hard limit left alone, the process may raise it back
    // without privileges.
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // Succeeds although the listener cannot accept: the kernel completes the handshake and keeps
    // the connection in the listen queue.
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    // The two sleepers are the token watch and the back-off after the failed accept.
    const bool backing_off = test::wait_until([&] { return f.clock.sleepers() == 2; }, "accept back-off");
    const auto while_failing = record();
    // Restored before backing_off is asserted, because a failing ASSERT leaves the test at once
    // and later tests would run with the low limit.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(backing_off);
    EXPECT_EQ(while_failing.state, "ready");
    EXPECT_EQ(while_failing.bound_port, port);
    EXPECT_EQ(gateway::model_transfer_bound_port().load(), port);

    // Ends the back-off, after which the listener can take the connection still waiting in the
    // queue.
    f.clock.advance(5s);
    const std::string request = "GET /__crvn_model_transfer_probe__ HTTP/1.1\r\nhost: peer\r\nconnection: close\r\n\r\n";
    ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string got;
    char buf[1024];
    for (;;) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(client);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 204")) << got;
    EXPECT_EQ(gateway::model_transfer_bound_port().load(), port);
    f.stop();
    EXPECT_EQ(gateway::model_transfer_bound_port().load(), 0);
    const std::string text = logs.take();
    EXPECT_EQ(text.find("accept"), std::string::npos) << text;
    EXPECT_EQ(text.find("stopped"), std::string::npos) << text;
}

TEST(ModelTransferListener, BindFailureIsShownAndRetriedEveryFiveSeconds) {
    // Take a port, and keep it taken until the listener has failed twice.
    auto runtime = test::make_runtime(1);
    // Binds and listens on a port the kernel picks. It is held by pointer so that the test can
    // release the port midway.
    auto blocker = std::make_unique<tcp::acceptor>(runtime->executor(),
                                                   tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t taken = blocker->local_endpoint().port();
    test::LogCapture logs;
    ListenerFixture f(64, taken);
    test::save_worker_identity(f.dir, test::test_worker_identity());
    test::write_text(f.dir / "model_transfer_token", "token-1");
    f.start();
    ASSERT_TRUE(f.state_is("bind_failed"));
    const auto failed = record();
    EXPECT_EQ(failed.configured_port, taken);
    EXPECT_FALSE(failed.bound_port);
    ASSERT_TRUE(failed.detail);
    EXPECT_EQ(*failed.detail, fmt::format("bind 127.0.0.1:{}: Address already in use", taken));
    // Still taken after 5 s: fails again (and goes back through the token).
    f.advance(gateway::kBindRetry);
    // The state reads the same after both failures, so the test looks for the next retry wait
    // instead of a change of state.
    ASSERT_TRUE(test::wait_until([&] { return f.clock.sleepers() >= 1; }, "second retry wait"));
    EXPECT_EQ(record().state, "bind_failed");
    // Destroying the acceptor closes its socket, so the next attempt can bind the port.
    blocker.reset();
    f.advance(gateway::kBindRetry);
    ASSERT_TRUE(f.state_is("ready"));
    EXPECT_EQ(record().bound_port, std::optional<std::uint16_t>(taken));
    EXPECT_EQ(record().configured_port, taken);
    f.stop();
    const auto text = logs.take();
    EXPECT_NE(text.find("model transfer listener bind failed — retrying in 5s"), std::string::npos) << text;
}

TEST(ModelTransferListener, CapClosesTheConnectionBeyondIt) {
    ListenerFixture f(2);
    test::save_worker_identity(f.dir, test::test_worker_identity());
    test::write_text(f.dir / "model_transfer_token", "token-1");
    f.start();
    ASSERT_TRUE(f.state_is("ready"));
    // Two connections held open (the header wait runs on the manual clock).
    const int a = test::connect_loopback(f.bound());
    const int b = test::connect_loopback(f.bound());
    // A connect can return before the listener has accepted, so the slot count is what shows that
    // both places are taken before the third connection is opened.
    ASSERT_TRUE(test::wait_until([&] { return f.slots.active() == 2; }, "two admitted"));
    const int c = test::connect_loopback(f.bound());
    char byte;
    // 0 from recv means the peer closed the connection in an orderly way, without sending a byte.
    EXPECT_EQ(::recv(c, &byte, 1, 0), 0);
    EXPECT_EQ(f.slots.rejected(), 1u);
    EXPECT_EQ(f.slots.active(), 2u);
    ::close(c);
    ::close(a);
    ::close(b);
    ASSERT_TRUE(test::wait_until([&] { return f.slots.active() == 0; }, "permits back"));

    // Aborted and started again (a handover yield withdrawn): ready again,
    // the counters carried over.
    f.stop();
    EXPECT_EQ(gateway::model_transfer_bound_port().load(), 0);
    f.start();
    ASSERT_TRUE(f.state_is("ready"));
    const int again = test::connect_loopback(f.bound());
    ASSERT_TRUE(test::wait_until([&] { return f.slots.active() == 1; }, "admitted after restart"));
    // Still 1 because the slots belong to the fixture and the same object is handed to each start.
    EXPECT_EQ(f.slots.rejected(), 1u);
    ::close(again);
}

TEST(ModelTransferListener, WatcherRotatesTheTokenAndTheSourceIdentity) {
    test::LogCapture logs;
    ListenerFixture f;
    test::save_worker_identity(f.dir, test::test_worker_identity());
    test::write_text(f.dir / "model_transfer_token", "token-1");
    f.start();
    ASSERT_TRUE(f.state_is("ready"));
    const auto path = "/files/models/models--org--name/config.json";
    const auto port = f.bound();
    // Mints at the clock's current time on every call. The test advances the clock by several
    // watch intervals, so a grant kept from the beginning would outlive its 60 seconds.
    const auto grant = [&](std::string_view key, std::string_view source) {
        return mint(key, source, f.clock.unix_millis());
    };
    ASSERT_EQ(status_of(port, path, grant("token-1", "wrk-1")), 200);

    // Rewritten with the same token: nothing changes, nothing is logged.
    test::rewrite_text(f.dir / "model_transfer_token", "token-1\n");
    gateway::model_transfer_token_reload().notify_one();
    // At once on the notification.
    test::rewrite_text(f.dir / "model_transfer_token", "token-2");
    gateway::model_transfer_token_reload().notify_one();
    // Rotation happens in the background, so fresh requests are sent until the new key works.
    // After that a single request with the old key is enough to show it is refused.
    ASSERT_TRUE(test::wait_until([&] { return status_of(port, path, grant("token-2", "wrk-1")) == 200; },
                                 "rotated on notify"));
    EXPECT_EQ(status_of(port, path, grant("token-1", "wrk-1")), 401);
    // A blank file keeps the live token.
    test::rewrite_text(f.dir / "model_transfer_token", "   ");
    // That token-2 outlived the blank file is shown further down, where grants signed with it are
    // still accepted.
    f.advance(gateway::kTokenWatchInterval);
    // Another worker id in identity.json: the source switches within 30 s.
    auto other = test::test_worker_identity();
    // Changes a copy, and only identity.json is rewritten from it; the other identity files stay
    // as they were.
    other.meta.worker_id = "wrk-2";
    test::write_text(f.dir / "identity.json", encode_identity_meta(other.meta));
    f.advance(gateway::kTokenWatchInterval);
    ASSERT_TRUE(test::wait_until([&] { return status_of(port, path, grant("token-2", "wrk-2")) == 200; },
                                 "source reloaded"));
    EXPECT_EQ(status_of(port, path, grant("token-2", "wrk-1")), 401);
    // And by timer alone, a new token within 30 s.
    test::rewrite_text(f.dir / "model_transfer_token", "token-3");
    // No notification this time, so only the watch interval can bring the change in.
    f.advance(gateway::kTokenWatchInterval);
    ASSERT_TRUE(test::wait_until([&] { return status_of(port, path, grant("token-3", "wrk-2")) == 200; },
                                 "rotated on timer"));
    // The watcher reloads the identity after the token; stopping during that
    // load would leave it running into the process's exit, where OpenSSL's
    // own clean-up pulls its locks away. Asleep again, the watcher is done.
    ASSERT_TRUE(test::wait_until([&] { return f.clock.sleepers() >= 1; }, "watcher asleep again"));
    f.stop();
    const auto text = logs.take();
    std::size_t rotations = 0;
    for (auto at = text.find("model transfer token rotated"); at != std::string::npos;
         at = text.find("model transfer token rotated", at + 1))
        ++rotations;
    // One for token-2 and one for token-3. The rewrite with the same token and the blank file must
    // add none.
    EXPECT_EQ(rotations, 2u) << text;
    EXPECT_NE(text.find("model transfer source identity reloaded"), std::string::npos) << text;
}

TEST(ModelTransferListener, TokenFileRules) {
    test::TempDir tmp;
    EXPECT_EQ(gateway::read_model_transfer_token(tmp.path()), std::nullopt);
    EXPECT_EQ(gateway::model_transfer_token_fingerprint(tmp.path()), std::nullopt);
    struct Case {
        std::string content;
        std::optional<std::string> token;
    };
    // Surrounding whitespace is trimmed, and nothing but whitespace counts as no token. The last
    // case is not valid UTF-8 and is refused whole.
    const std::vector<Case> cases = {
        {"abc", "abc"}, {"  abc\n", "abc"}, {"", std::nullopt}, {" \t\r\n", std::nullopt}, {"a\xff", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        test::write_text(tmp.path() / "model_transfer_token", c.content);
        EXPECT_EQ(gateway::read_model_transfer_token(tmp.path()), c.token);
        const auto print = gateway::model_transfer_token_fingerprint(tmp.path());
        ASSERT_TRUE(print);
        // The fingerprint exists even where the token is refused, and its third element is the raw
        // file size: 6 for "  abc\n", though the token has 3 characters.
        EXPECT_EQ(std::get<2>(*print), c.content.size());
    }
    fs::create_directory(tmp.path() / "dir");
    // A directory in the place of the token file reads as no token.
    fs::create_directory(tmp.path() / "dir" / "model_transfer_token");
    EXPECT_EQ(gateway::read_model_transfer_token(tmp.path() / "dir"), std::nullopt);
}

}  // namespace
}  // namespace corvane
