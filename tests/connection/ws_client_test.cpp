/*
 * Exercises the WebSocket client over real loopback TLS connections to a fake controller. A test
 * queues WsScript objects on the fake first; connections take them in queue order, so the
 * script_ws calls must be in the same order as the connects. A successful connect yields a read
 * half and a write half, which the tests drive either to completion with test::run or as spawned
 * tasks that can be aborted midway. What the client put on the wire is checked in the fake's
 * per-connection record, after wait_ws has seen it arrive there.
 */
#include "connection/ws_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "fixtures/enroll_support.h"
#include "fixtures/fake_controller.h"
#include "fixtures/worker_identity.h"
#include "rt/rt_test_support.h"
#include "rt/task.h"

namespace corvane {
namespace {

namespace asio = boost::asio;
using test::FakeController;
using test::WsScript;
using test::WsStep;
using Kind = WsInbound::Kind;

class WsClientTest : public testing::Test {
protected:
    // Returns the result unasserted, so that a test can inspect the error of an attempt that is
    // meant to fail.
    std::expected<WsHalves, WorkerError> connect(tls::SharedClientConfig config) {
        return test::run(ws_connect(fmt::format("wss://127.0.0.1:{}/ws/worker", fake.port()), "127.0.0.1", fake.port(),
                                    std::move(config)));
    }
    // Trusts the root that signs the fake's certificate, so TLS succeeds and the test reaches the
    // WebSocket layer.
    std::expected<WsHalves, WorkerError> connect() {
        return connect(test::client_config_pinned_to(test::test_pki().root_pin()));
    }
    // Reads until the connection ends (or `limit` events).
    static std::vector<WsInbound> read_all(WsReadHalf& read, std::size_t limit = 16) {
        // The coroutine takes its inputs as parameters because parameters live in the coroutine
        // frame, whereas captures would live in the closure object, which a suspended coroutine
        // can outlast.
        return test::run([](WsReadHalf& r, std::size_t n) -> asio::awaitable<std::vector<WsInbound>> {
            std::vector<WsInbound> seen;
            while (seen.size() < n) {
                seen.push_back(co_await r.next());
                const auto k = seen.back().kind;
                // The terminal event is stored before the loop stops, so callers find it as the
                // last element and can count it.
                if (k == Kind::Close || k == Kind::End || k == Kind::Error) break;
            }
            co_return seen;
        }(read, limit));
    }

    FakeController fake{FakeController::standard_options()};
};

TEST_F(WsClientTest, HandshakeSendsOnlyTheStandardHeadersAndFramesAreMasked) {
    auto first = connect();
    ASSERT_TRUE(first) << first.error().to_string();
    auto sent = test::run(first->write->send_text("{\"type\":\"worker:x\"}"));
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_TRUE(test::run(first->write->send_ping()));
    // A finished send says nothing about what the fake has recorded so far; without this wait the
    // snapshot below could miss a frame.
    ASSERT_TRUE(fake.wait_ws([](const auto& c) { return !c.empty() && c[0].frames.size() == 2; }));
    auto second = connect();
    ASSERT_TRUE(second);
    ASSERT_TRUE(fake.wait_ws([](const auto& c) { return c.size() == 2; }));

    const auto seen = fake.ws_connections();
    EXPECT_TRUE(seen[0].client_verified);
    ASSERT_EQ(seen[0].frames.size(), 2u);
    // The opcodes are those of the WebSocket protocol: 1 is text, 9 is ping, and 10, used further
    // down, is pong.
    EXPECT_EQ(seen[0].frames[0].opcode, 1);
    EXPECT_EQ(seen[0].frames[0].payload, "{\"type\":\"worker:x\"}");
    EXPECT_EQ(seen[0].frames[1].opcode, 9);
    EXPECT_TRUE(seen[0].frames[1].payload.empty());
    for (const auto& f : seen[0].frames) EXPECT_TRUE(f.masked);

    std::vector<std::string> keys;
    for (const auto& connection : seen) {
        std::vector<std::string> names;
        std::string head = connection.request_head;
        EXPECT_TRUE(head.starts_with("GET /ws/worker HTTP/1.1\r\n")) << head;
        std::size_t at = head.find("\r\n");
        while (at != std::string::npos) {
            const auto next = head.find("\r\n", at + 2);
            const auto line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
            const auto colon = line.find(':');
            names.push_back(line.substr(0, colon));
            if (line.starts_with("Sec-WebSocket-Key:")) keys.push_back(line.substr(colon + 2));
            if (line.starts_with("Host:")) {
                EXPECT_EQ(line, fmt::format("Host: 127.0.0.1:{}", fake.port()));
            }
            if (line.starts_with("Connection:")) {
                EXPECT_EQ(line, "Connection: Upgrade");
            }
            if (line.starts_with("Sec-WebSocket-Version:")) {
                EXPECT_EQ(line, "Sec-WebSocket-Version: 13");
            }
            at = next;
        }
        // Sorting makes header order irrelevant, while comparing whole vectors still catches an
        // extra, missing or repeated header.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"Connection", "Host", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
                                                   "Upgrade"}));
    }
    ASSERT_EQ(keys.size(), 2u);
    // The key is a per-handshake nonce, which is why the test needs two connections.
    EXPECT_NE(keys[0], keys[1]);
}

TEST_F(WsClientTest, ReportsFramesPingsAndTheCloseCodeAndAnswersPings) {
    WsScript script;
    script.steps = {WsStep::text("hello"), WsStep::binary("\x01\x02"), WsStep::ping(), WsStep::close(4401, "revoked")};
    fake.script_ws(script);
    WsScript without_code;
    without_code.steps = {WsStep::close_without_code()};
    fake.script_ws(without_code);
    WsScript dropped;
    dropped.steps = {WsStep::drop()};
    fake.script_ws(dropped);

    auto ws = connect();
    ASSERT_TRUE(ws);
    // The ping is reported as an event and does not end the loop; the close does, as the fourth
    // event.
    const auto events = read_all(ws->read);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].kind, Kind::Text);
    EXPECT_EQ(events[0].data, "hello");
    EXPECT_EQ(events[1].kind, Kind::Binary);
    EXPECT_EQ(events[2].kind, Kind::Ping);
    EXPECT_EQ(events[3].kind, Kind::Close);
    EXPECT_EQ(events[3].close_code, std::optional<std::uint16_t>(4401));
    EXPECT_EQ(events[3].data, "revoked");
    // The pong reaches the fake independently of the reads above, so it is waited for, and it is
    // searched for by opcode because its position among the recorded frames is not part of the
    // rule.
    ASSERT_TRUE(fake.wait_ws([](const auto& c) {
        return !c.empty() &&
               std::any_of(c[0].frames.begin(), c[0].frames.end(), [](auto& f) { return f.opcode == 10; });
    }));

    auto second = connect();
    ASSERT_TRUE(second);
    const auto closed = read_all(second->read);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].kind, Kind::Close);
    // A close frame without a body leaves the code empty instead of filling in a default number.
    EXPECT_FALSE(closed[0].close_code);

    auto third = connect();
    ASSERT_TRUE(third);
    const auto ended = read_all(third->read);
    ASSERT_EQ(ended.size(), 1u);
    // The connection drops without a close frame, and either outcome is accepted as the end.
    EXPECT_TRUE(ended[0].kind == Kind::End || ended[0].kind == Kind::Error);
}

// A frame header announcing `len` bytes, final or not, unmasked.
std::string frame_header(std::uint8_t opcode, bool fin, std::uint64_t len) {
    std::string out;
    out += static_cast<char>((fin ? 0x80 : 0) | opcode);
    // 127 announces a 64-bit length in the next eight bytes, and the clear top bit means unmasked,
    // as frames from a server must be.
    out += static_cast<char>(127);
    // Most significant byte first: 16 MiB is 0x01000000 and goes out as 00 00 00 00 01 00 00 00.
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((len >> shift) & 0xFF);
    return out;
}

TEST_F(WsClientTest, FramesOver16MiBAndMessagesOver64MiBFailTheRead) {
    const std::string max_frame(kWsMaxFrameBytes, 'a');
    WsScript at_limit;
    at_limit.steps = {WsStep::text(max_frame)};
    fake.script_ws(at_limit);
    WsScript big_frame;
    big_frame.steps = {WsStep::text(std::string(17u * 1024 * 1024, 'b'))};
    fake.script_ws(big_frame);
    // Five continuation pieces of 16 MiB: each frame is allowed, the message is not.
    WsScript big_message;
    // The first piece carries the text opcode without the final bit; the others use opcode 0, and
    // the one at i == 3 is final. Four pieces add up to exactly 64 MiB, so it takes the fifth, at
    // 80 MiB, to pass the message limit.
    big_message.steps = {WsStep::raw(frame_header(1, false, kWsMaxFrameBytes) + max_frame)};
    for (int i = 0; i < 4; ++i)
        big_message.steps.push_back(WsStep::raw(frame_header(0, i == 3, kWsMaxFrameBytes) + max_frame));
    fake.script_ws(big_message);

    auto ok = connect();
    ASSERT_TRUE(ok);
    // The limit of 1 returns after the message instead of waiting for whatever follows it.
    const auto accepted = read_all(ok->read, 1);
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0].kind, Kind::Text);
    EXPECT_EQ(accepted[0].data.size(), kWsMaxFrameBytes);

    // Pass 0 meets the oversized frame and pass 1 the oversized message. A single event means that
    // no partial data is delivered before the error.
    for (int i = 0; i < 2; ++i) {
        auto ws = connect();
        ASSERT_TRUE(ws);
        const auto events = read_all(ws->read);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, Kind::Error) << i;
    }
}

TEST_F(WsClientTest, BadUpgradeAnswersAndForeignServersFailTheAttempt) {
    WsScript status_200;
    status_200.upgrade = WsScript::Upgrade::Status200;
    fake.script_ws(status_200);
    WsScript wrong_accept;
    wrong_accept.upgrade = WsScript::Upgrade::WrongAccept;
    fake.script_ws(wrong_accept);

    // In both cases TLS has already succeeded, so the error must be of the WebSocket kind; the pin
    // mismatch below must be of the Tls kind.
    for (int i = 0; i < 2; ++i) {
        auto ws = connect();
        ASSERT_FALSE(ws);
        EXPECT_EQ(ws.error().kind(), WorkerError::Kind::WebSocket) << ws.error().to_string();
    }

    auto pinned_elsewhere =
        connect(test::client_config_pinned_to(*tls::spki_pin_from_pem(test::test_pki().other_root.cert_pem)));
    ASSERT_FALSE(pinned_elsewhere);
    EXPECT_EQ(pinned_elsewhere.error().kind(), WorkerError::Kind::Tls);
    EXPECT_TRUE(pinned_elsewhere.error().pin_not_found());
    EXPECT_NE(pinned_elsewhere.error().to_string().find(tls::kPinNotFound), std::string::npos)
        << pinned_elsewhere.error().to_string();

    auto nowhere = test::run(ws_connect(std::string(kUnusableWsUrl), "unusable.invalid", 0,
                                        test::client_config_pinned_to(test::test_pki().root_pin())));
    EXPECT_FALSE(nowhere);
}

TEST_F(WsClientTest, CancellingAnAttemptThatGetsNoAnswerEndsIt) {
    WsScript silent;
    silent.upgrade = WsScript::Upgrade::NoAnswer;
    fake.script_ws(silent);
    auto config = test::client_config_pinned_to(test::test_pki().root_pin());
    // Spawned directly because the connect helper would block this thread until an answer came,
    // leaving nobody to abort the attempt.
    auto task = rt::spawn(
        test::test_runtime().executor(),
        ws_connect(fmt::format("wss://127.0.0.1:{}/ws/worker", fake.port()), "127.0.0.1", fake.port(), config));
    // Once the fake lists the connection, the abort is sure to hit an attempt that is under way,
    // not one that has yet to start.
    ASSERT_TRUE(fake.wait_ws([](const auto& c) { return c.size() == 1; }));
    task.abort();
    auto joined = test::run(task.join());
    ASSERT_FALSE(joined);
    EXPECT_TRUE(joined.error().is_cancelled());
}

// The worker's end of its connection to `port`: the socket of this process
// whose peer is that loopback port.
int socket_connected_to(std::uint16_t port) {
    // Descriptors that are not connected sockets, the one used for this listing included, make
    // getpeername fail and are passed over.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        // The peer port tells the two ends apart: the accepted socket on the fake's side has the
        // client's ephemeral port as its peer. The returned descriptor still belongs to the
        // connection and must not be closed by the caller.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
            ntohs(peer.sin_port) == port)
            return fd;
    }
    return -1;
}

TEST_F(WsClientTest, TheControllerSocketSendsSmallFramesWithoutDelay) {
    auto ws = connect();
    ASSERT_TRUE(ws) << ws.error().to_string();
    const int fd = socket_connected_to(fake.port());
    ASSERT_GE(fd, 0);
    int nodelay = 0;
    socklen_t length = sizeof nodelay;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &length), 0);
    EXPECT_NE(nodelay, 0);
}

TEST_F(WsClientTest, ACancelledSendClosesTheConnection) {
    WsScript stalled;
    stalled.steps = {WsStep::stop_reading(), WsStep::gate()};
    fake.script_ws(stalled);
    auto ws = connect();
    ASSERT_TRUE(ws) << ws.error().to_string();
    // More than both sides' socket buffers hold, so the send stays in flight.
    auto send = rt::spawn(test::test_runtime().executor(), ws->write->send_text(std::string(16u << 20, 'x')));
    // One finished step means the fake has stopped reading and now stands at the gate, so the send
    // cannot drain.
    ASSERT_TRUE(fake.wait_ws([](const auto& c) { return !c.empty() && c[0].steps_done == 1; }));
    send.abort();
    auto joined = test::run(send.join());
    ASSERT_FALSE(joined);
    EXPECT_TRUE(joined.error().is_cancelled());

    // Half a frame is on the wire: nothing more may follow it.
    auto next = test::run(ws->write->send_text("after"));
    EXPECT_FALSE(next);
    // The read half must see the end too: the cancelled send closes the whole connection, not just
    // its own direction.
    const auto events = read_all(ws->read);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].kind == Kind::End || events[0].kind == Kind::Error);
}

// A send cancelled at any moment, just before, during or just after its
// write completes, ends cleanly: its result or its cancellation, nothing else.
TEST_F(WsClientTest, SendsCancelledAtAnyMomentEndCleanly) {
    for (int round = 0; round < 40; ++round) {
        auto ws = connect();
        ASSERT_TRUE(ws) << ws.error().to_string();
        // Shared ownership keeps the write half alive for the coroutine however the abort and this
        // scope's end interleave.
        std::shared_ptr<WsWriteHalf> write = std::move(ws->write);
        auto sending = [](std::shared_ptr<WsWriteHalf> sink) -> asio::awaitable<std::expected<void, std::string>> {
            auto sent = sink->send_text(std::string(4096, 'y'));
            co_return co_await std::move(sent);
        };
        auto send = rt::spawn(test::test_runtime().executor(), sending(write));
        // The delay grows by 25 microseconds a round, from 0 to 475, and starts again at round 20,
        // so 40 rounds try each delay twice.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(25 * (round % 20));
        // Spins instead of sleeping, because a sleep may overshoot by more than one 25 microsecond
        // step.
        while (std::chrono::steady_clock::now() < until) {
        }
        send.abort();
        auto joined = test::run(send.join());
        // A task that finished before the abort must carry a successful send; a send error fails
        // the test even though the task itself ended normally.
        if (joined) {
            EXPECT_TRUE(*joined) << joined->error();
        } else {
            EXPECT_TRUE(joined.error().is_cancelled()) << joined.error().message;
        }
    }
}

}  // namespace
}  // namespace corvane
