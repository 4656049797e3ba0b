/*
 * Checks the JSON body that a health state produces and the TCP endpoint that serves it, using
 * real loopback sockets and a clock moved by hand. An Endpoint spawns serve_health on its own
 * runtime, and the listening callback publishes the bound port that the clients connect to.
 * Clients block in real time, while read deadlines and bind retries wait on the manual clock. The
 * number of sleepers on that clock shows when the endpoint has reached such a wait, so the tests
 * wait for the expected count before they advance it.
 */
#include "health_endpoint.h"
#include "health_state.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/fd.h"
#include "handover/flags.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace corvane::health {
namespace {

using namespace std::chrono_literals;
using fs::UniqueFd;

// Bodies are compared byte for byte, so key order and the absence of spaces are part of what is
// tested.
constexpr std::string_view kWorker = R"({"status":"healthy","mode":"worker"})";
constexpr std::string_view kAwaiting = R"({"status":"healthy","mode":"awaiting_enrollment"})";
constexpr std::string_view kTokenRequired =
    R"({"status":"healthy","mode":"awaiting_enrollment","detail":"explicit_token_required"})";

// Polls in real time, since the manual clock stands still unless a test moves it. The predicate
// runs at least once and may have side effects; after about 10 s of failures the result is false
// instead of a hang.
template <class Pred>
bool eventually(Pred pred) {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// connect succeeds once the kernel has queued the connection, possibly before the endpoint accepts
// it. Tests that need the client to occupy a slot must therefore also wait for its sleeper.
UniqueFd connect_to(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in addr = loopback(port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("connect failed");
    return fd;
}

// A listening socket holding a port, the way another process would.
UniqueFd occupy(std::uint16_t port) {
    // Port 0 lets the kernel choose a free port. A port that cannot be taken gives an invalid
    // descriptor instead of an exception, so callers can keep trying.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in addr = loopback(port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 4) != 0)
        return UniqueFd();
    return fd;
}

std::uint16_t port_of(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// A closed or failed connection also makes poll return 1, which lets the following read see the
// end. A timeout or a poll error gives false.
bool readable(int fd, int wait_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, wait_ms) == 1;
}

// Everything until the server closes.
std::string read_to_end(int fd) {
    std::string out;
    char buf[512];
    // Each wait for more data is limited to 10 s. On a timeout the partial text is returned, so
    // the caller's comparison fails instead of blocking.
    while (readable(fd, 10'000)) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::string roundtrip(std::uint16_t port, std::string_view request, bool end_request = true) {
    UniqueFd fd = connect_to(port);
    if (!request.empty()) (void)::write(fd.get(), request.data(), request.size());
    // Closing only the sending side marks the end of the request while the answer can still be
    // read. With end_request false, the server has to recognise the end from the request text.
    if (end_request) ::shutdown(fd.get(), SHUT_WR);
    return read_to_end(fd.get());
}

// One endpoint on an ephemeral loopback port with its own state, flags and clock.
struct Endpoint {
    // The served task holds raw pointers to state, flags and clock. They are declared before the
    // runtime so that they are destroyed after it.
    HealthState state;
    handover::HandoverFlags flags;
    rt::ManualClock clock;
    std::unique_ptr<rt::Runtime> runtime = std::move(*rt::Runtime::build(2));
    // Zero means not listening yet, which works because a bound port is never 0.
    std::atomic<std::uint16_t> port{0};
    std::atomic<int> listens{0};
    // Empty until start() runs, which the destructor has to allow for.
    std::optional<rt::JoinHandle<void>> task;

    void start(std::uint16_t at, bool replacement = false, std::size_t max_connections = 64) {
        HealthEndpointOptions options;
        options.bind = "127.0.0.1";
        options.port = at;
        options.replacement = replacement;
        options.state = &state;
        options.flags = &flags;
        options.clock = &clock;
        options.max_connections = max_connections;
        // The callback runs on the runtime while the test thread reads, hence the atomics. The
        // port is stored before the count rises, so whoever sees the new count also sees its port.
        // Capturing this means the Endpoint must stay where it is.
        options.on_listening = [this](std::uint16_t bound) {
            port = bound;
            ++listens;
        };
        task.emplace(rt::spawn(runtime->executor(), serve_health(std::move(options))));
    }
    // This reports the first bind only, as the port is never set back to 0. A later return to
    // listening has to be read from listens.
    bool listening() {
        return eventually([&] { return port.load() != 0; });
    }
    ~Endpoint() {
        // Ended before the runtime goes, so no suspended frame is left behind.
        if (task && !task->is_finished()) {
            // The abort is followed by a join, so the task has ended before the members it points
            // to are destroyed.
            task->abort();
            runtime->block_on(task->join());
        }
    }
};

TEST(HealthBody, StateTableAndWriters) {
    HealthState state;
    EXPECT_EQ(state.body(), kWorker);

    state.set_awaiting(true);
    // Neither zero nor one controller is ambiguous, so the body carries no detail and no count.
    for (std::uint64_t count : {0, 1}) {
        state.controller_count = count;
        EXPECT_EQ(state.body(), kAwaiting) << count;
    }
    state.controller_count = 3;
    EXPECT_EQ(
        state.body(),
        R"({"status":"healthy","mode":"awaiting_enrollment","detail":"ambiguous_controllers","controller_count":3})");

    // The mismatch record overrides every mode; its texts are JSON-escaped.
    state.set_protocol_mismatch("rev\"2", "rév1");
    // The backslash is literal in this raw string: the quote in rev"2 is escaped for JSON, while
    // the accented letter passes through as UTF-8.
    const std::string degraded =
        R"({"status":"degraded","mode":"protocol_mismatch","expected_revision":"rev\"2","received_revision":"rév1"})";
    EXPECT_EQ(state.body(), degraded);
    state.set_awaiting(false);
    EXPECT_EQ(state.body(), degraded) << "leaving enrollment keeps the record";
    // Leaving enrollment resets the count from 3 to 0, although the mismatch record stays.
    EXPECT_EQ(state.controller_count.load(), 0u);

    state.controller_count = 3;
    state.set_awaiting(true);
    EXPECT_EQ(state.controller_count.load(), 3u) << "entering enrollment keeps the count";
    EXPECT_NE(state.body(), degraded) << "and clears the record";

    // Asking for a token drops both the mismatch record set here and the count of 3 left from
    // above.
    state.set_protocol_mismatch("a", "b");
    state.set_token_required();
    EXPECT_EQ(state.body(), kTokenRequired);
    EXPECT_EQ(state.controller_count.load(), 0u);

    // An unknown mode value falls back to the worker body.
    state.mode = 7;
    EXPECT_EQ(state.body(), kWorker);
}

TEST(HealthEndpoint, AnswersAnyRequestWithTheExactResponse) {
    Endpoint endpoint;
    endpoint.state.set_protocol_mismatch("r2", "rév1");
    endpoint.start(0);
    ASSERT_TRUE(endpoint.listening());

    const std::string body =
        R"({"status":"degraded","mode":"protocol_mismatch","expected_revision":"r2","received_revision":"rév1"})";
    // The response is spelled out here to pin its exact format; the other tests compare with
    // health_response(). Content-Length counts bytes, so the accented letter adds two.
    const std::string expected =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    for (std::string_view request :
         {std::string_view("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"), std::string_view("DELETE /anything\r\n\r\n"),
          std::string_view("\x01\x02 not http"), std::string_view("")}) {
        SCOPED_TRACE(request);
        EXPECT_EQ(roundtrip(endpoint.port.load(), request), expected);
    }

    // Leaving enrollment does not remove the mismatch record, so it is cleared separately.
    endpoint.state.set_awaiting(false);
    endpoint.state.clear_protocol_mismatch();
    // The sending side stays open and the clock never moves, so only the blank line ending the
    // request can bring the answer.
    EXPECT_EQ(roundtrip(endpoint.port.load(), "GET / HTTP/1.0\r\n\r\n", false), health_response(kWorker));
}

TEST(HealthEndpoint, IdleClientsAreBoundedInTimeAndNumber) {
    Endpoint endpoint;
    endpoint.start(0, false, 2);
    ASSERT_TRUE(endpoint.listening());

    UniqueFd idle1 = connect_to(endpoint.port);
    UniqueFd idle2 = connect_to(endpoint.port);
    // Two sleepers mean that both idle clients have been accepted and hold a slot with a running
    // read deadline. Connecting the third client earlier could let it take one of those slots.
    ASSERT_TRUE(eventually([&] { return endpoint.clock.sleepers() == 2; }));

    // Both slots are taken by clients that send nothing: the third is
    // answered without waiting for them, and without taking a slot.
    UniqueFd third = connect_to(endpoint.port);
    (void)::write(third.get(), "GET / HTTP/1.1\r\n\r\n", 18);
    EXPECT_EQ(read_to_end(third.get()), health_response(kWorker));
    EXPECT_EQ(endpoint.clock.sleepers(), 2u);

    // The read deadline answers the idle clients and frees their slots.
    endpoint.clock.advance(5s);
    EXPECT_EQ(read_to_end(idle1.get()), health_response(kWorker));
    EXPECT_EQ(read_to_end(idle2.get()), health_response(kWorker));

    // A freed slot waits for the request again.
    UniqueFd next = connect_to(endpoint.port);
    // A count of 1 shows that the new client has its own deadline and that the two expired ones
    // are gone.
    ASSERT_TRUE(eventually([&] { return endpoint.clock.sleepers() == 1; }));
    (void)::write(next.get(), "GET / HTTP/1.1\r\n\r\n", 18);
    EXPECT_EQ(read_to_end(next.get()), health_response(kWorker));
}

// Silent clients filling every slot must not starve the probes behind them.
// The clock never moves, so nothing here is answered by a read deadline.
TEST(HealthEndpoint, ProbesAreAnsweredWhileSilentClientsFillEverySlot) {
    Endpoint endpoint;
    endpoint.start(0);
    ASSERT_TRUE(endpoint.listening());

    std::vector<UniqueFd> silent;
    // The vector keeps the descriptors open; a client that closed would end its request and free
    // its slot.
    for (int i = 0; i < 64; ++i) silent.push_back(connect_to(endpoint.port));
    ASSERT_TRUE(eventually([&] { return endpoint.clock.sleepers() == 64; }));

    // 100 probes exceed the 64 slots, so probes that used up capacity would show before the loop
    // ends.
    for (int probe = 0; probe < 100; ++probe) {
        SCOPED_TRACE(probe);
        ASSERT_EQ(roundtrip(endpoint.port, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"), health_response(kWorker));
    }
    // One more silent client at the cap is answered and closed as well.
    UniqueFd late = connect_to(endpoint.port);
    EXPECT_EQ(read_to_end(late.get()), health_response(kWorker));
    EXPECT_EQ(endpoint.clock.sleepers(), 64u);
}

TEST(HealthEndpoint, TakenPortDisablesAtStartButIsRetriedInAReplacement) {
    UniqueFd blocker = occupy(0);
    ASSERT_TRUE(blocker.valid());
    const std::uint16_t taken = port_of(blocker.get());

    Endpoint normal;
    normal.start(taken);
    // In a normal start a taken port makes the task end by itself, without an error and without
    // calling on_listening.
    ASSERT_TRUE(normal.runtime->block_on(normal.task->join()).has_value());
    EXPECT_EQ(normal.listens.load(), 0);

    Endpoint replacement;
    replacement.start(taken, true);
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The attempt made at the start and the two made after these advances all find the port
        // taken.
        ASSERT_TRUE(eventually([&] { return replacement.clock.sleepers() == 1; }));
        replacement.clock.advance(1s);
    }
    // The attempt after the last advance has failed once the next wait begins.
    ASSERT_TRUE(eventually([&] { return replacement.clock.sleepers() == 1; }));
    EXPECT_EQ(replacement.listens.load(), 0);
    blocker.reset();
    ASSERT_TRUE(eventually([&] { return replacement.clock.sleepers() == 1; }));
    // The port was released while the task slept, so this advance triggers the fourth attempt,
    // which binds.
    replacement.clock.advance(1s);
    ASSERT_TRUE(replacement.listening());
    EXPECT_EQ(replacement.port.load(), taken);
    EXPECT_EQ(roundtrip(taken, "GET /"), health_response(kWorker));
}

TEST(HealthEndpoint, YieldsThePortAndTakesItBackWhenTheHandoverIsWithdrawn) {
    // The endpoint must come back to the same port, so it gets a fixed one.
    std::uint16_t port = 0;
    {
        // The probe is closed at the end of this scope, which frees the port number for the
        // endpoint.
        UniqueFd probe = occupy(0);
        ASSERT_TRUE(probe.valid());
        port = port_of(probe.get());
    }
    Endpoint endpoint;
    endpoint.start(port);
    ASSERT_TRUE(endpoint.listening());

    handover::handover_flag_store(endpoint.flags, &handover::HandoverFlags::yield_requested, true);
    handover::handover_flag_store(endpoint.flags, &handover::HandoverFlags::yielded, true);
    // The replacement can bind the port once the endpoint has let it go.
    UniqueFd replacement;
    // The predicate also takes the port: a failed try leaves an invalid descriptor, and the
    // successful one keeps the port occupied after the wait.
    ASSERT_TRUE(eventually([&] {
        replacement = occupy(port);
        return replacement.valid();
    }));

    // Withdrawn while the port is still held: the endpoint retries every second.
    handover::handover_flag_store(endpoint.flags, &handover::HandoverFlags::yield_requested, false);
    // Only the request was withdrawn and yielded is still set, yet the endpoint tries to come
    // back. Its retry must be asleep before the clock moves.
    ASSERT_TRUE(eventually([&] { return endpoint.clock.sleepers() == 1; }));
    replacement.reset();
    endpoint.clock.advance(1s);
    // The port has been nonzero since the first bind, so the second on_listening call is what
    // proves the return.
    ASSERT_TRUE(eventually([&] { return endpoint.listens.load() == 2; }));
    EXPECT_EQ(roundtrip(port, "GET /"), health_response(kWorker));
}

}  // namespace
}  // namespace corvane::health
