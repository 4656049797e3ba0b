/*
 * Drives the transfer client against servers that each test scripts, and judges it from both ends:
 * the head, bytes and errors the caller gets, and the requests and connections the server counted.
 * Most tests go through fetch_whole, which runs one get, drains the body with read_all and returns
 * the head beside what was read. A reply given to push answers a single request for its path,
 * ahead of a file added there, so a case has to use up its pushed replies or they spill into the
 * next one. Time-out and idle tests put the client on a ManualClock, so simulated seconds pass
 * only when the test advances them.
 */
#include <gtest/gtest.h>

#include <array>
#include <thread>

#include <fmt/format.h>

#include "fixtures/range_server.h"
#include "fixtures/runtime.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_pki.h"
#include "http/client.h"
#include "rt/clock.h"
#include "rt/task.h"
#include "tls/tls.h"

namespace corvane::http {
namespace {

using test::RangeBehaviour;
using test::RangeServer;

// The bytes depend on position, so lost, repeated or shifted data shows up in a comparison. Index
// 7 gives 7 * 131 + 1 = 918, which masks to 150. The i / 7 term stops the sequence from repeating
// every 256 bytes; it repeats after 1792, and since 1 MiB is no multiple of that, swapped 1 MiB
// chunks differ too. A shorter pattern is always a prefix of a longer one.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return s;
}

// What a body yielded up to its end or its failure. When error is set, bytes still holds what
// arrived before it, which the cut-body test relies on.
struct Read {
    std::string bytes;
    // Size of each non-empty read in order; the sizes add up to bytes.size().
    std::vector<std::size_t> chunks;
    std::optional<std::string> error;
};

// Reads a body to its end (or failure) with a buffer of `size` bytes.
boost::asio::awaitable<Read> read_all(Body& body, std::size_t size) {
    Read out;
    std::vector<std::byte> buffer(size);
    for (;;) {
        auto reading = body.next_chunk(buffer);
        auto n = co_await std::move(reading);
        if (!n) {
            out.error = n.error();
            co_return out;
        }
        // Zero bytes marks the end of the body, so it is not recorded as a chunk.
        if (*n == 0) co_return out;
        out.chunks.push_back(*n);
        // Only the first *n bytes are fresh; the rest of the buffer may be left over from an
        // earlier, longer read.
        out.bytes.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
}

// If head holds an error, no body was read and read is empty with no error set, so tests check
// head before they trust read.
struct Fetched {
    std::expected<Response, Error> head;
    Read read;
};

// Blocks until the coroutine is done, which is why the lambda may capture the parameters by
// reference. The response is a local of that coroutine, so its body is destroyed before this
// returns and the pool counters already reflect what became of the connection.
Fetched fetch_whole(TransferClient& client, TransferRequest request, std::size_t buffer = 1 << 20) {
    return test::run([&]() -> boost::asio::awaitable<Fetched> {
        auto getting = client.get(std::move(request));
        auto got = co_await std::move(getting);
        if (!got) co_return Fetched{std::unexpected(got.error()), {}};
        auto reading = read_all(got->body, buffer);
        auto read = co_await std::move(reading);
        co_return Fetched{std::move(got->head), std::move(read)};
    }());
}

TEST(TransferClient, FillsTheCallersBufferAndNamesItself) {
    RangeServer server;
    // Three full buffers and 17 bytes over, so the last read is a short one: 1 MiB, 1 MiB, 1 MiB,
    // 17.
    const std::string content = pattern(3 * 1024 * 1024 + 17);
    server.add_file("/f", content);
    auto client = TransferClient::create({});
    auto got = fetch_whole(*client, {.url = server.url("/f")});
    ASSERT_TRUE(got.head) << got.head.error().to_string();
    EXPECT_EQ(got.head->status, 200);
    EXPECT_FALSE(got.read.error);
    EXPECT_EQ(got.read.bytes, content);
    // Each chunk but the last fills the whole 1 MiB buffer.
    ASSERT_EQ(got.read.chunks.size(), 4u);
    // Writing i + 1 < size() rather than i < size() - 1 avoids unsigned wrap-around on an empty
    // vector.
    for (std::size_t i = 0; i + 1 < got.read.chunks.size(); ++i) EXPECT_EQ(got.read.chunks[i], 1u << 20);
    EXPECT_EQ(server.requests().at(0).header("user-agent"), "corvane-worker");
}

TEST(TransferClient, RefusesControlBytesInHeaderValuesBeforeSending) {
    RangeServer server;
    server.add_file("/f", "x");
    auto client = TransferClient::create({});
    // The first value would add a header line of its own if sent as it stands. The one with a NUL
    // needs its length given, since a plain literal would end at the NUL and become a harmless
    // "a".
    for (const std::string& bad :
         std::vector<std::string>{"Bearer a\r\nX: y", "a\nb", std::string("a\0b", 3), "a\x7f", "a\x01"}) {
        auto got = fetch_whole(*client, {.url = server.url("/f"), .headers = {{"Authorization", bad}}});
        ASSERT_FALSE(got.head);
        EXPECT_EQ(got.head.error().message, "invalid header value");
    }
    // An error alone could also come after sending; the zero count proves that nothing reached the
    // server.
    EXPECT_EQ(server.request_count(), 0u);
    // Tab is the control character that a header value may contain, so it has to arrive unchanged.
    // Its request is at index 0 because the refused ones left no record.
    auto tab = fetch_whole(*client, {.url = server.url("/f"), .headers = {{"X-Note", "a\tb"}}});
    ASSERT_TRUE(tab.head) << tab.head.error().to_string();
    EXPECT_EQ(server.requests().at(0).header("x-note"), "a\tb");
}

TEST(TransferClient, ReusesAConnectionOnlyAfterItsBodyWasReadToTheEnd) {
    RangeServer server;
    server.add_file("/f", pattern(100000));
    auto client = TransferClient::create({});
    // Each round reads all 100000 bytes, which puts the connection back in the pool for the next
    // one.
    for (int i = 0; i < 3; ++i) {
        auto got = fetch_whole(*client, {.url = server.url("/f")});
        ASSERT_TRUE(got.head);
        EXPECT_EQ(got.read.bytes.size(), 100000u);
    }
    EXPECT_EQ(server.connections_accepted(), 1u);
    EXPECT_EQ(client->connections_opened(), 1u);
    EXPECT_EQ(client->idle_connections(), 1u);

    // A body dropped half-way takes its connection with it.
    test::run([&]() -> boost::asio::awaitable<void> {
        auto getting = client->get({.url = server.url("/f")});
        auto got = co_await std::move(getting);
        // EXPECT rather than ASSERT: a failing ASSERT runs a plain return, which a coroutine does
        // not allow.
        EXPECT_TRUE(got);
        std::array<std::byte, 1000> some{};
        auto reading = got->body.next_chunk(some);
        auto n = co_await std::move(reading);
        // 99000 bytes are still unread when the response goes out of scope here. Reusing the
        // connection would make the next request read them as its reply.
        EXPECT_EQ(n.value_or(0), 1000u);
    }());
    EXPECT_EQ(client->idle_connections(), 0u);
    auto again = fetch_whole(*client, {.url = server.url("/f")});
    ASSERT_TRUE(again.head);
    EXPECT_EQ(server.connections_accepted(), 2u);

    // A server that closed an idle connection costs a fresh one, not a failure.
    server.push("/f", {.close = true});
    // This request is still answered in full on the second connection; the close comes afterwards,
    // so it is the next request that meets a dead pooled connection.
    ASSERT_TRUE(fetch_whole(*client, {.url = server.url("/f")}).head);
    auto after_close = fetch_whole(*client, {.url = server.url("/f")});
    ASSERT_TRUE(after_close.head) << after_close.head.error().to_string();
    EXPECT_EQ(after_close.read.bytes.size(), 100000u);
}

TEST(TransferClient, IdleConnectionsCloseAfterThirtySecondsAndThePoolIsBounded) {
    RangeServer server;
    server.add_file("/f", "abc");
    // Declared before the client, which holds a pointer to it, so that it is destroyed after the
    // client.
    rt::ManualClock clock;
    auto client = TransferClient::create({.clock = &clock, .max_idle_per_origin = 2});
    test::run([&]() -> boost::asio::awaitable<void> {
        // All three responses are held open before any is read. Reading each one straight away
        // would let a single connection serve them all and the limit would never be reached.
        std::vector<StreamResponse> open;
        for (int i = 0; i < 3; ++i) {
            auto getting = client->get({.url = server.url("/f")});
            auto got = co_await std::move(getting);
            EXPECT_TRUE(got);
            open.push_back(std::move(*got));
        }
        for (auto& r : open) {
            auto reading = read_all(r.body, 64);
            co_await std::move(reading);
        }
    }());
    // Three connections finish but only two may stay idle, so the third is not kept.
    EXPECT_EQ(client->idle_connections(), 2u);
    clock.advance(std::chrono::seconds(29));
    EXPECT_EQ(client->idle_connections(), 2u);
    // The limit is inclusive: at 29 s both are still there, at exactly 30 s both are gone.
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(client->idle_connections(), 0u);
}

TEST(TransferClient, RedirectsKeepRangeAndGiveAuthorizationOnlyToTheOriginalOrigin) {
    RangeServer origin;
    RangeServer elsewhere;
    elsewhere.add_file("/real", pattern(1000));
    origin.add_file("/back", pattern(1000));
    auto client = TransferClient::create({});
    // Range ends are inclusive, so 10-19 asks for ten bytes, matching substr(10, 10) below.
    const std::vector<Header> headers{{"Authorization", "Bearer t"}, {"Range", "bytes=10-19"}};

    origin.push("/f", {.status = 302, .headers = {{"Location", elsewhere.url("/real")}}});
    auto moved = fetch_whole(*client, {.url = origin.url("/f"), .headers = headers, .follow_redirects = true});
    ASSERT_TRUE(moved.head) << moved.head.error().to_string();
    EXPECT_EQ(moved.head->status, 206);
    EXPECT_EQ(moved.head->redirects, 1u);
    EXPECT_EQ(moved.read.bytes, pattern(1000).substr(10, 10));
    const auto there = elsewhere.requests().at(0);
    EXPECT_EQ(there.method, "GET");
    EXPECT_EQ(there.header("range"), "bytes=10-19");
    EXPECT_FALSE(there.header("authorization"));

    // Back on the original origin (a relative Location) it goes again.
    origin.push("/g", {.status = 307, .headers = {{"Location", "/back"}}});
    ASSERT_TRUE(fetch_whole(*client, {.url = origin.url("/g"), .headers = headers, .follow_redirects = true}).head);
    EXPECT_EQ(origin.requests().back().header("authorization"), "Bearer t");

    // Not followed: the 3xx itself is the answer.
    struct Case {
        std::string name;
        // Both the status the server sends and the one the caller must get back.
        unsigned status;
        std::string location;
        unsigned hops;  // how many redirects answer in a row
        bool follow;
    };
    const std::vector<Case> unfollowed{
        {"sixth redirect", 302, "/f", 6, true},
        {"another scheme", 301, "ftp://example/x", 1, true},
        {"bad location", 303, "http://[::1", 1, true},
        {"a peer never follows", 302, "/back", 1, false},
    };
    for (const auto& c : unfollowed) {
        SCOPED_TRACE(c.name);
        // With six replies queued, the first request and five followed redirects use them all, and
        // the sixth 302 is returned to the caller. The other cases queue one reply and stop at it,
        // so nothing is left for the next case.
        for (unsigned i = 0; i < c.hops; ++i)
            origin.push("/f", {.status = c.status, .headers = {{"Location", c.location}}});
        auto got = fetch_whole(*client, {.url = origin.url("/f"), .follow_redirects = c.follow});
        ASSERT_TRUE(got.head) << got.head.error().to_string();
        EXPECT_EQ(got.head->status, c.status);
    }
}

TEST(TransferClient, HeadsAndFramingTheParserRefusesFailTheRequest) {
    RangeServer server;
    auto client = TransferClient::create({});
    // The filler header alone is 71680 bytes; the rest of the reply is well formed, so size is the
    // only reason to refuse it.
    const std::string huge =
        "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\nContent-Length: 1\r\n\r\nx";
    const std::vector<std::pair<std::string, std::string>> heads{
        {"oversized head", huge},
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxx"},
        {"not http", "SSH-2.0-OpenSSH\r\n\r\n"},
        {"closed before a head", ""},
    };
    for (const auto& [name, raw] : heads) {
        SCOPED_TRACE(name);
        server.push("/f", {.raw = raw});
        auto got = fetch_whole(*client, {.url = server.url("/f")});
        EXPECT_FALSE(got.head);
    }
    // Announced lengths reserve nothing: a huge Content-Length with a cut
    // body is a body error, not an allocation.
    server.push("/f", {.raw = "HTTP/1.1 200 OK\r\nContent-Length: 999999999999999\r\n\r\nabc"});
    auto cut = fetch_whole(*client, {.url = server.url("/f")});
    ASSERT_TRUE(cut.head);
    EXPECT_EQ(cut.read.bytes, "abc");
    EXPECT_TRUE(cut.read.error);
    // "zz" is not a hexadecimal chunk size, and that is discovered only once the body is read.
    server.push("/f", {.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"});
    auto bad_chunk = fetch_whole(*client, {.url = server.url("/f")});
    ASSERT_TRUE(bad_chunk.head);
    EXPECT_TRUE(bad_chunk.read.error);
    // A chunk-size line or trailer section that never ends is not buffered
    // past the head limit, however it continues.
    const std::string endless = std::string(1024 * 1024, 'a');
    // Both put 1 MiB on one line: the first after the size of a data chunk, the second after the
    // final zero chunk, where the payload is already complete.
    const std::vector<std::pair<std::string, std::string>> unbounded{
        {"chunk extension", "1;" + endless + "\r\nx\r\n0\r\n\r\n"},
        {"trailers", "1\r\nx\r\n0\r\nX-T: " + endless + "\r\n\r\n"},
    };
    for (const auto& [name, chunked] : unbounded) {
        SCOPED_TRACE(name);
        server.push("/f", {.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked});
        auto long_line = fetch_whole(*client, {.url = server.url("/f")});
        ASSERT_TRUE(long_line.head);
        // An unset error compares unequal to the text, so this also fails if the body ends
        // normally.
        EXPECT_EQ(long_line.read.error, "header limit exceeded");
    }
}

TEST(TransferClient, SilenceAfterTheHeadEndsTheBodyAfterSixtySecondsOnTheClock) {
    RangeServer server;
    server.add_file("/f", pattern(1000));
    rt::ManualClock clock;
    // The server stalls once the head is sent, but the client may still be
    // reading it when time starts to move: only the body's silence may end
    // the read, so the connect and head time-outs are out of reach.
    using namespace std::chrono_literals;
    auto client = TransferClient::create({.clock = &clock, .connect_timeout = 1h, .head_timeout = 1h});
    server.push("/f", {.stall_after_head = true});
    // Named: the task outlives this statement.
    auto body = [&]() -> boost::asio::awaitable<Read> {
        auto getting = client->get({.url = server.url("/f")});
        auto got = co_await std::move(getting);
        // A failure before the body is folded into Read, so the comparison below prints its
        // message instead of the task touching a missing response.
        if (!got) co_return Read{.bytes = {}, .chunks = {}, .error = got.error().to_string()};
        auto reading = read_all(got->body, 4096);
        co_return co_await std::move(reading);
    };
    auto task = rt::spawn(test::test_runtime().executor(), body());
    while (server.stalled() == 0) std::this_thread::yield();
    const auto start = clock.now();
    // Time moves only here; the read's own watchdog is the one that ends it.
    while (!task.is_finished()) {
        // Time moves only while something waits on the clock, so it does not race ahead of a
        // client that is still working. Steps of one second let the loop notice the end soon after
        // the time-out fires.
        if (clock.sleepers() > 0) clock.advance(std::chrono::seconds(1));
        std::this_thread::yield();
    }
    auto read = test::run(task.join());
    // This checks the join itself; the read's own outcome is in read->error.
    ASSERT_TRUE(read);
    EXPECT_EQ(read->error, "source sent no data for 60 s");
    // At least, not exactly: if two seconds pass before the body read starts waiting, it ends at
    // 62.
    EXPECT_GE(clock.now() - start, std::chrono::seconds(60));
    server.release_stalls();
    // The next attempt goes through.
    auto retried = fetch_whole(*client, {.url = server.url("/f")});
    ASSERT_TRUE(retried.head);
    EXPECT_EQ(retried.read.bytes, pattern(1000));
}

TEST(TransferClient, NoHeadWithinThirtySecondsIsATimeOut) {
    RangeServer server;
    server.add_file("/f", "x");
    rt::ManualClock clock;
    // The time-outs keep their defaults here, unlike in the body silence test.
    auto client = TransferClient::create({.clock = &clock});
    server.push("/f", {.stall_before_head = true});
    auto body = [&]() -> boost::asio::awaitable<std::optional<Error>> {
        auto getting = client->get({.url = server.url("/f")});
        auto got = co_await std::move(getting);
        // A head that arrives after all becomes nullopt, which the check after the join turns into
        // a failure.
        if (got) co_return std::nullopt;
        co_return got.error();
    };
    auto task = rt::spawn(test::test_runtime().executor(), body());
    while (server.stalled() == 0) std::this_thread::yield();
    // The server picks its stall by path, so it has already read the request: connecting is over
    // and what runs out is the wait for the head.
    while (!task.is_finished()) {
        if (clock.sleepers() > 0) clock.advance(std::chrono::seconds(1));
        std::this_thread::yield();
    }
    auto error = test::run(task.join());
    // The outer value says that the task was joined, the inner one that get returned an error.
    ASSERT_TRUE(error && *error);
    EXPECT_EQ((*error)->kind, Error::Kind::TimedOut);
    server.release_stalls();
}

TEST(TransferClient, HttpsOnTheTrustStoreChecksTheServersName) {
    test::TempDir dir;
    test::ScopedEnv env;
    test::write_text(dir.path() / "root.pem", test::test_pki().root.cert_pem);
    // Both variables are set before the client exists, so it finds the test root when it loads its
    // trust store. The directory is one the test never creates, so it adds no further roots.
    env.set("SSL_CERT_FILE", (dir.path() / "root.pem").string());
    env.set("SSL_CERT_DIR", (dir.path() / "none").string());
    RangeServer server({.tls = true});
    server.add_file("/f", pattern(50000));
    auto client = transfer_client_new_blocking();
    ASSERT_TRUE(client) << client.error();
    auto good = fetch_whole(**client, {.url = server.url("/f"), .headers = {{"Range", "bytes=5-"}}});
    ASSERT_TRUE(good.head) << good.head.error().to_string();
    EXPECT_EQ(good.head->status, 206);
    // An open-ended range runs to the last byte: 49995 bytes from offset 5.
    EXPECT_EQ(good.read.bytes, pattern(50000).substr(5));
    ASSERT_TRUE(fetch_whole(**client, {.url = server.url("/f")}).head);
    // The second request reused the TLS connection, so a partial 206 reply that was read to its
    // end also returns its connection to the pool.
    EXPECT_EQ(server.connections_accepted(), 1u);

    // An upstream's redirect from https down to plain http is not followed:
    // the caller gets the 302, and nothing (no token) goes out in the clear.
    RangeServer plain;
    plain.add_file("/f", pattern(10));
    server.push("/down", {.status = 302, .headers = {{"Location", plain.url("/f")}}});
    auto down = fetch_whole(
        **client, {.url = server.url("/down"), .headers = {{"Authorization", "Bearer t"}}, .follow_redirects = true});
    ASSERT_TRUE(down.head) << down.head.error().to_string();
    EXPECT_EQ(down.head->status, 302);
    EXPECT_EQ(plain.request_count(), 0u);

    // The leaf names other.example and 127.0.0.1, not localhost.
    auto misnamed = fetch_whole(**client, {.url = fmt::format("https://localhost:{}/f", server.port())});
    ASSERT_FALSE(misnamed.head);
    EXPECT_EQ(misnamed.head.error().kind, Error::Kind::Tls);
    EXPECT_EQ(misnamed.head.error().message, "hostname mismatch");
}

}  // namespace
}  // namespace corvane::http
