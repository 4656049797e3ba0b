// The client against loopback servers: plain TCP and Unix sockets from the
// scripted server fixture, pinned TLS from the fake controller.
#include "http/client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <cstring>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "fixtures/enroll_support.h"
#include "fixtures/fake_controller.h"
#include "fixtures/http_server.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_pki.h"
#include "fixtures/wait.h"
#include "http/range.h"
#include "http/url.h"
#include "rt/blocking.h"
#include "tls/tls.h"

namespace corvane::http {
namespace {

using test::HttpConnection;
using test::HttpServer;
using test::HttpServerRequest;
using test::http_reply;
using test::run;

// Fills in just the address and the target, so tests that need another method, headers or a body
// set them on the returned request. The URL is streamed into the expectation so that a failure
// names the one that did not parse.
Request get(const std::string& url) {
    auto location = parse_url(url);
    EXPECT_TRUE(location) << url;
    return Request{.address = location->address, .target = location->target};
}

// Drives the client's send coroutine to its end through run(), so the tests can treat an exchange
// as a plain blocking call. Both arguments are taken by value and moved on; a test that passes a
// named Options keeps its own copy and can use it for the next call.
std::expected<Response, Error> fetch(Request request, Options options = {}) {
    return run(send(std::move(request), std::move(options)));
}

// Answers every request with the same bytes.
test::HttpHandler replying(std::string bytes) {
    // The bytes are captured by value because the handler runs long after replying() has returned.
    // An empty string is a valid reply too: the client then sees a connection that ends without an
    // answer.
    return [bytes](const HttpServerRequest&, HttpConnection& c) { c.send(bytes); };
}

TEST(HttpClient, PlainRequestAndResponse) {
    // Echoes method, target and body in one line, so a single comparison on the client side proves
    // that all three crossed the wire unchanged.
    HttpServer server([](const HttpServerRequest& r, HttpConnection& c) {
        c.send(http_reply(201, r.method + " " + r.target + " " + r.body, {{"X-Reply", "yes"}}));
    });
    Request request = get(server.url("/things?x=1"));
    request.method = "PUT";
    request.headers = {{"X-Trace", "abc"}};
    request.body = "payload";
    auto r = fetch(std::move(request));
    // gtest evaluates the streamed message only when the assertion fails, so calling error() here
    // cannot touch a result that holds a value. The ASSERT form also leaves the test before the
    // lines below dereference r.
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "PUT /things?x=1 payload");
    // The server sent "X-Reply"; looking it up in lower and in upper case shows that header names
    // match regardless of case. The lookup gives a pointer, null when the header is absent, hence
    // the check before it is dereferenced.
    ASSERT_NE(r->header("x-reply"), nullptr);
    EXPECT_EQ(*r->header("X-REPLY"), "yes");

    const auto seen = server.requests().at(0);
    // The test set neither Host nor Content-Length, so both come from the client. Host carries the
    // port because it is not the default one for http, and "payload" is 7 bytes long.
    EXPECT_EQ(seen.header("host"), fmt::format("127.0.0.1:{}", server.port()));
    EXPECT_EQ(seen.header("x-trace"), "abc");
    EXPECT_EQ(seen.header("content-length"), "7");
}

// A name goes through the lookup, and its addresses are connected on the
// request's port.
TEST(HttpClient, NamesAreLookedUpAndConnectedOnTheRequestsPort) {
    HttpServer server([](const HttpServerRequest& r, HttpConnection& c) { c.send(http_reply(200, r.target)); });
    std::vector<std::string> asked;
    // Guards `asked` in the lookup and in the final comparison, so the test does not depend on
    // which thread runs the lookup. The callback shares ownership of the mutex but holds `asked`
    // by reference, so `asked` must outlive every use of the options.
    auto mutex = std::make_shared<std::mutex>();
    Options options;
    options.lookup = [&asked, mutex](const std::string& host) -> LookupResult {
        std::lock_guard lock(*mutex);
        asked.push_back(host);
        if (host != "server.example") return std::unexpected(boost::asio::error::host_not_found);
        // The answer holds addresses without a port. The connection can reach the fixture only if
        // the client adds the port of the request.
        return Addresses{boost::asio::ip::make_address("127.0.0.1")};
    };
    const Request found{.address = {.scheme = Scheme::Http, .host = "server.example", .port = server.port()},
                        .target = "/named"};
    auto r = fetch(found, options);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->body, "/named");
    // Host must carry the name that was asked for, not the address it resolved to.
    EXPECT_EQ(server.requests().at(0).header("host"), fmt::format("server.example:{}", server.port()));

    // Uses the same live port as the first request, so the failure can come only from the name and
    // not from a refused connection.
    const Request unknown{.address = {.scheme = Scheme::Http, .host = "nowhere.example", .port = server.port()}};
    auto missing = fetch(unknown, options);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, Error::Kind::Resolve) << missing.error().to_string();
    EXPECT_EQ(missing.error().stage, Error::Stage::Resolve);
    std::lock_guard lock(*mutex);
    // Comparing the whole list also fixes the count: one lookup per request, with no repeat after
    // the failed one.
    EXPECT_EQ(asked, (std::vector<std::string>{"server.example", "nowhere.example"}));
}

TEST(HttpClient, ChunkedBodiesAreDecoded) {
    // Chunk sizes are hexadecimal: 5 bytes "hello" with an extension to be ignored, 1 byte " ",
    // then A, which is 10 bytes, "chunked!!!". The zero chunk is followed by a trailer line, which
    // must not end up in the body.
    const std::string chunked =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5;name=value\r\nhello\r\n1\r\n \r\nA\r\nchunked!!!\r\n0\r\nX-Trailer: t\r\n\r\n";
    // One byte per write: the parser meets every boundary mid-element.
    HttpServer server([&](const HttpServerRequest&, HttpConnection& c) {
        // A failed send ends the handler early, so a client that gives up midway does not leave
        // the loop writing to a dead connection.
        for (char ch : chunked)
            if (!c.send(std::string_view(&ch, 1))) return;
    });
    auto collected = fetch(get(server.url("/")));
    ASSERT_TRUE(collected) << collected.error().to_string();
    EXPECT_EQ(collected->body, "hello chunked!!!");

    // The same bytes again through the streaming path. What the sink is given must add up to the
    // collected body, while the body of the returned response stays empty because the sink has
    // consumed it.
    std::string streamed;
    BodySink sink{.on_chunk = [&](std::string_view chunk) -> BodySink::Step {
        streamed.append(chunk);
        co_return std::expected<void, std::string>{};
    }};
    auto r = run(send_streamed(get(server.url("/")), Options{}, std::move(sink)));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(streamed, "hello chunked!!!");
    EXPECT_TRUE(r->body.empty());

    // "zz" is not a hexadecimal size. The head before it is valid, so the error has to be placed
    // in the body stage and not in the head.
    HttpServer broken(replying("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n"));
    auto bad = fetch(get(broken.url("/")));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, Error::Kind::Protocol) << bad.error().to_string();
    EXPECT_EQ(bad.error().stage, Error::Stage::Body);
}

// The cap counts the head estimate plus the body, and an announced size
// beyond it fails before the body is read (the server then waits forever, so
// a client that read on would end at the deadline instead).
TEST(HttpClient, SizeCap) {
    // A head of "HTTP/1.1 200 OK" and one Content-Length of three digits is
    // estimated at 17 + 2 + (14 + 3 + 4) = 40 bytes, leaving 960 for the body.
    constexpr std::size_t cap = 1000;
    // With stall_after set the server keeps the connection open after its reply, so neither the
    // end of the stream nor more data can help the client decide. `fits` is the expected outcome
    // for the collected path; the cases that do not fit are run through a sink as well.
    struct Case {
        const char* name;
        std::string reply;
        bool stall_after;
        bool fits;
    };
    // The first two cases sit on either side of the limit: 40 + 960 = 1000 passes, 40 + 961 = 1001
    // does not. Chunk size 3e8 is 1000 bytes and 100000 is 1048576, the same size the
    // Content-Length case announces. The "to the end" replies have no length, so the body runs
    // until the connection closes: by the same estimate their head takes 17 + 2 + (10 + 5 + 4) =
    // 38 bytes, so 900 more fit and 1000 do not.
    const std::vector<Case> cases = {
        {"exactly the cap", "HTTP/1.1 200 OK\r\nContent-Length: 960\r\n\r\n" + std::string(960, 'a'), false, true},
        {"head counts", "HTTP/1.1 200 OK\r\nContent-Length: 961\r\n\r\n" + std::string(961, 'a'), false, false},
        {"announced beyond", "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n", true, false},
        {"chunked beyond",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + std::string(1000, 'c') + "\r\n0\r\n\r\n",
         false, false},
        {"chunk announced beyond", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n", true, false},
        {"to the end beyond", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(1000, 'e'), false, false},
        {"to the end within", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(900, 'e'), false, true},
        {"head beyond", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(1000, 'h') + "\r\n\r\n", true, false},
    };
    for (const auto& c : cases) {
        HttpServer server([&](const HttpServerRequest&, HttpConnection& conn) {
            conn.send(c.reply);
            if (c.stall_after) conn.hold();
        });
        const Options options{.deadline = std::chrono::seconds(20), .max_response_bytes = cap};
        auto r = fetch(get(server.url("/")), options);
        if (c.fits) {
            EXPECT_TRUE(r) << c.name << ": " << r.error().to_string();
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, Error::Kind::TooLarge) << c.name << ": " << r.error().to_string();

        // A streamed body may be partly delivered before the cap is hit, so the sink can have
        // received bytes although the exchange fails. What it received must still not exceed the
        // cap.
        std::size_t streamed = 0;
        BodySink sink{.on_chunk = [&](std::string_view chunk) -> BodySink::Step {
            streamed += chunk.size();
            co_return std::expected<void, std::string>{};
        }};
        auto s = run(send_streamed(get(server.url("/")), options, std::move(sink)));
        ASSERT_FALSE(s) << c.name;
        EXPECT_EQ(s.error().kind, Error::Kind::TooLarge) << c.name << ": " << s.error().to_string();
        EXPECT_LE(streamed, cap) << c.name;
    }
}

TEST(HttpClient, DeadlineEndsASilentOrTricklingServer) {
    // The server accepts the request and sends nothing, so the time runs out while the client
    // waits for the head. The stage in the error is what tells this case from the trickling one
    // below.
    HttpServer silent([](const HttpServerRequest&, HttpConnection& c) { c.hold(); });
    auto r = fetch(get(silent.url("/")), Options{.deadline = std::chrono::milliseconds(200)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::TimedOut) << r.error().to_string();
    EXPECT_EQ(r.error().stage, Error::Stage::Head);

    // Each byte comes well within any per-read wait; only the deadline of
    // the whole exchange can end it.
    HttpServer trickling([](const HttpServerRequest&, HttpConnection& c) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n");
        while (!c.stopping() && c.send("x")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    // The io_timeout of 20 seconds is far above both the 10 ms between bytes and the 300 ms
    // deadline, so it cannot be what ends the exchange. At that pace the announced million bytes
    // would take hours. The head arrived whole, hence the body stage.
    auto t = fetch(get(trickling.url("/")),
                   Options{.deadline = std::chrono::milliseconds(300), .io_timeout = std::chrono::seconds(20)});
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind, Error::Kind::TimedOut) << t.error().to_string();
    EXPECT_EQ(t.error().stage, Error::Stage::Body);
}

// A followed stream (a log) lasts as long as its source: the deadline bounds
// only the way to the head. The sink holds its first piece until the
// deadline has long passed; the server sends the rest later still, so the
// client's read is pending past the deadline (the bounded case is the
// trickling server above).
TEST(HttpClient, AnUnboundedBodyOutlivesTheDeadline) {
    // Declared before the server because its handler captures all three by reference and runs on
    // the server's side while the test goes on.
    std::mutex mutex;
    std::condition_variable cv;
    bool go_on = false;
    HttpServer server([&](const HttpServerRequest&, HttpConnection& c) {
        // Announces 6 bytes but sends 5, so the client has to go back to reading after the sink
        // returns. The last byte is held until the sink has set go_on and 300 ms more have gone
        // by.
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nfirst");
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return go_on || c.stopping(); });
        cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return c.stopping(); });
        c.send("!");
    });
    std::string body;
    BodySink sink{.on_chunk = [&](std::string_view chunk) -> BodySink::Step {
        body.append(chunk);
        // Compares what has been gathered so far, not the chunk, so it also holds if "first"
        // arrives in several pieces. Once "!" is appended the condition is false, so the pause
        // happens one time only.
        if (body == "first") {
            auto timer =
                boost::asio::steady_timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(300));
            // Waiting on a timer suspends the coroutine without blocking its thread. The event
            // loop keeps running, so a deadline wrongly left armed would get its chance to fire
            // during these 300 ms, three times the deadline of 100 ms.
            co_await timer.async_wait(boost::asio::use_awaitable);
            {
                // The flag changes under the mutex the server waits with. Without it the
                // notification could fall between the server's check of the flag and its going to
                // sleep, and be lost.
                std::lock_guard lock(mutex);
                go_on = true;
            }
            cv.notify_all();
        }
        co_return std::expected<void, std::string>{};
    }};
    const Options options{.deadline = std::chrono::milliseconds(100), .unbounded_body = true};
    auto r = run(send_streamed(get(server.url("/")), options, std::move(sink)));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(body, "first!");

    // The head is still bounded.
    HttpServer silent([](const HttpServerRequest&, HttpConnection& c) { c.hold(); });
    BodySink idle{.on_chunk = [](std::string_view) -> BodySink::Step { co_return std::expected<void, std::string>{}; }};
    auto held = run(send_streamed(get(silent.url("/")),
                                  Options{.deadline = std::chrono::milliseconds(100), .unbounded_body = true},
                                  std::move(idle)));
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().kind, Error::Kind::TimedOut);
    EXPECT_EQ(held.error().stage, Error::Stage::Head);
}

// While the sink holds a chunk nothing more is read, so a fast server ends
// up blocked on a full socket long before it has sent everything; the sink
// holds its first chunk until it sees exactly that. A client that read the
// body ahead into memory would let the server finish first (or never block
// it, and the sink would give up waiting).
TEST(HttpClient, StreamedBodyHasBackPressure) {
    // Far beyond the socket buffers (tcp_rmem and tcp_wmem maxima) of a Linux host.
    static constexpr std::size_t total = 128 * 1024 * 1024;
    // Byte k of the body has the value k % 251. As 251 is odd and not a divisor of usual buffer
    // sizes, a block that is lost, repeated or swapped shifts the pattern and shows up in the
    // comparison.
    static constexpr std::size_t period = 251;
    // Held through a shared_ptr because three parties use it: the server's handler, the blocking
    // wait started by the sink, and the test itself. `sent` means something to the sink only once
    // `blocked` is set.
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        bool blocked = false;
        std::size_t sent = 0;
    };
    auto shared = std::make_shared<Shared>();
    // One period longer than the largest piece compared at once (2 MiB), so a comparison may start
    // at an offset of up to 250 and still stay inside the buffer.
    std::string pattern(2 * 1024 * 1024 + period, '\0');
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i % period);

    HttpServer server([shared, &pattern](const HttpServerRequest&, HttpConnection& c) {
        c.send(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", total));
        // 256 whole periods, 64256 bytes, so sending the block again and again continues the
        // pattern without a seam. Just the last block is cut: 2088 full ones leave 51200 bytes of
        // the 128 MiB.
        const std::string_view block(pattern.data(), period * 256);
        std::size_t sent = 0;
        while (sent < total) {
            std::string_view rest = block.substr(0, std::min(block.size(), total - sent));
            while (!rest.empty()) {
                // Writes to the descriptor directly because the test has to see the socket being
                // full. MSG_DONTWAIT turns that state into EAGAIN instead of blocking, and
                // MSG_NOSIGNAL makes a closed peer an error code instead of a SIGPIPE that would
                // kill the test process.
                const ssize_t n = ::send(c.fd(), rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) {
                    rest.remove_prefix(static_cast<std::size_t>(n));
                    sent += static_cast<std::size_t>(n);
                    continue;
                }
                if (errno != EAGAIN && errno != EWOULDBLOCK) return;
                {
                    // The inner scope releases the lock before the notification and before poll(),
                    // which may take up to 30 seconds; holding it that long would keep the sink
                    // from reading the values.
                    std::lock_guard lock(shared->mutex);
                    shared->blocked = true;
                    shared->sent = sent;
                }
                shared->cv.notify_all();
                pollfd p{c.fd(), POLLOUT, 0};
                if (::poll(&p, 1, 30'000) <= 0 || c.stopping()) return;
            }
        }
        std::lock_guard lock(shared->mutex);
        shared->sent = sent;
    });

    std::size_t received = 0, chunks = 0;
    std::optional<std::size_t> sent_while_held;
    bool in_order = true;
    BodySink sink{.on_chunk = [&](std::string_view chunk) -> BodySink::Step {
        // Checks the chunk against the pattern in pieces of at most 2 MiB, whatever size the
        // client delivers. received % period is where the stream stands within the pattern;
        // in_order stays false after the first mismatch.
        while (!chunk.empty()) {
            const std::size_t n = std::min(chunk.size(), pattern.size() - period);
            in_order = in_order && std::memcmp(chunk.data(), pattern.data() + received % period, n) == 0;
            received += n;
            chunk.remove_prefix(n);
        }
        if (chunks++ == 0) {
            // Waiting on a condition variable blocks a thread, so this runs through
            // rt::spawn_blocking while the coroutine is merely suspended. If the server does not
            // block within 20 seconds the result is empty, and the assertion after the exchange
            // reports it.
            auto wait = [shared]() -> std::optional<std::size_t> {
                std::unique_lock lock(shared->mutex);
                if (!shared->cv.wait_for(lock, std::chrono::seconds(20), [&] { return shared->blocked; }))
                    return std::nullopt;
                return shared->sent;
            };
            auto waiting = rt::spawn_blocking(std::move(wait));
            auto waited = co_await std::move(waiting);
            if (waited) sent_while_held = *waited;
        }
        co_return std::expected<void, std::string>{};
    }};
    // The deadline leaves room for the sink's wait of up to 20 seconds plus the transfer, and the
    // size cap is lifted so that it cannot end a body of 128 MiB.
    const Options options{.deadline = std::chrono::seconds(120), .max_response_bytes = kNoSizeCap};
    auto r = run(send_streamed(get(server.url("/")), options, std::move(sink)));
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(sent_while_held.has_value()) << "the server was never held back";
    // The count was taken while the first chunk was held. A value equal to total would mean the
    // whole body had left the server although the sink had accepted nothing yet.
    EXPECT_LT(*sent_while_held, total);
    EXPECT_EQ(received, total);
    EXPECT_TRUE(in_order);
    EXPECT_GT(chunks, 1u);
}

TEST(HttpClient, SinkCanStopTheExchangeAndSeesTheHeadFirst) {
    HttpServer server(replying(http_reply(404, "not here")));
    std::vector<std::string> events;
    // An error returned from on_head ends the exchange before the body is delivered, and its text
    // becomes the message of a Sink error. The events list proves the order: it holds the head and
    // no trace of "not here".
    BodySink sink{.on_head = [&](const Response& head) -> BodySink::Step {
                      events.push_back(fmt::format("head {}", head.status));
                      if (head.status != 200) co_return std::unexpected(fmt::format("status {}", head.status));
                      co_return std::expected<void, std::string>{};
                  },
                  .on_chunk = [&](std::string_view chunk) -> BodySink::Step {
                      events.push_back(std::string(chunk));
                      co_return std::expected<void, std::string>{};
                  }};
    auto r = run(send_streamed(get(server.url("/")), Options{}, std::move(sink)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::Sink);
    EXPECT_EQ(r.error().message, "status 404");
    EXPECT_EQ(events, std::vector<std::string>{"head 404"});
}

// A POST of `body` to `url`, collected or streamed.
std::expected<Response, Error> post(const std::string& url, std::string body, const Options& options,
                                    bool streamed) {
    Request request = get(url);
    request.method = "POST";
    request.body = std::move(body);
    if (!streamed) return run(send(std::move(request), options));
    // The sink is moved into the exchange, so it shares ownership of the buffer with this
    // function. Putting the text into r->body afterwards lets callers check both modes in the same
    // way; when the exchange fails, pieces already gathered are dropped.
    auto collected = std::make_shared<std::string>();
    BodySink sink{.on_chunk = [collected](std::string_view chunk) -> BodySink::Step {
        collected->append(chunk);
        co_return std::expected<void, std::string>{};
    }};
    auto r = run(send_streamed(std::move(request), options, std::move(sink)));
    if (r) r->body = *collected;
    return r;
}

TEST(HttpClientPool, SequentialRequestsShareOneConnection) {
    for (const bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "streamed" : "collected");
        HttpServer server([](const HttpServerRequest& r, HttpConnection& c) {
            c.send(http_reply(200, "got " + r.body));
        });
        // Without this the fixture does not serve further requests on a connection, and there
        // would be nothing for the pool to keep.
        server.keep_alive(true);
        // The pool lives in the options, and the same options go to every request of the loop;
        // that is what makes the five requests share connections.
        const Options options{.pool = ConnectionPool::create()};
        for (int i = 0; i < 5; ++i) {
            auto r = post(server.url("/x"), fmt::format("n{}", i), options, streamed);
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(r->body, fmt::format("got n{}", i));
        }
        EXPECT_EQ(server.connections_accepted(), 1u);
        EXPECT_EQ(options.pool->idle_connections(), 1u);
        // Closing drops the idle connection on the client's side at once, but the server notices
        // it on its own time, so its count has to be polled.
        options.pool->close();
        EXPECT_EQ(options.pool->idle_connections(), 0u);
        EXPECT_TRUE(test::wait_until([&] { return server.open_connections() == 0; }, "kept connection closed"));
    }
}

// A server that lets kept connections go: every request is still answered,
// each exactly once, and a dropped request is sent again at most once.
TEST(HttpClientPool, ServerClosingKeptConnectionsCostsOneReplayAtMost) {
    // `replayable` says whether a dropped request is expected to be sent again. A body one byte
    // above kReplayBodyLimit is not held for that in the streamed case, so such a request fails
    // when its kept connection drops it.
    struct Case {
        const char* name;
        bool drop_second;  // reads the second request of a connection and closes unanswered
        bool streamed;
        std::size_t body_size;
        bool replayable;
    };
    const Case cases[] = {
        {"closes after each answer", false, false, 16, true},
        {"drops the second request", true, false, 16, true},
        {"drops the second request, streamed", true, true, 16, true},
        {"drops the second request, streamed body too large to hold", true, true, kReplayBodyLimit + 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        std::map<std::string, int> answered;
        HttpServer server([&](const HttpServerRequest& r, HttpConnection& conn) {
            // index() counts the requests of one connection from zero, so 1 is the second: the
            // first to meet a kept connection. It is closed after being read but before being
            // counted in `answered`.
            if (c.drop_second && conn.index() == 1) {
                conn.close();
                return;
            }
            {
                std::lock_guard lock(mutex);
                // The first 8 characters, such as "body0002", identify the request; the rest is
                // padding up to body_size.
                ++answered[r.body.substr(0, 8)];
            }
            conn.send(http_reply(200, "got " + r.body.substr(0, 8)));
            if (!c.drop_second) conn.close();
        });
        server.keep_alive(true);
        const Options options{.pool = ConnectionPool::create()};
        int failures = 0;
        for (int i = 0; i < 4; ++i) {
            std::string body = fmt::format("body{:04}", i);
            body.resize(c.body_size, 'x');
            auto r = post(server.url("/x"), body, options, c.streamed);
            // Just the case that cannot be replayed may fail here, and its failures are counted.
            // In the other cases an error falls through to the assertion.
            if (!c.replayable && !r) {
                ++failures;
                continue;
            }
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(r->body, "got " + body.substr(0, 8));
        }
        std::lock_guard lock(mutex);
        for (const auto& [body, count] : answered) EXPECT_EQ(count, 1) << body;
        const auto sent = server.requests().size();
        if (c.replayable) {
            EXPECT_EQ(answered.size(), 4u);
            // Each request reached the server once, or twice when dropped:
            // all but the first met a kept connection.
            EXPECT_EQ(sent, c.drop_second ? 7u : 4u);
        } else {
            // The second of each connection was dropped, its body gone.
            EXPECT_EQ(failures, 2);
            EXPECT_EQ(answered.size(), 2u);
            EXPECT_EQ(sent, 4u);
        }
    }
}

// A body left unread (a sink that stops, a redirect, an answer that is not
// keep-alive) closes its connection instead of handing it to the next one.
TEST(HttpClientPool, OnlyAnswersReadToTheirEndAreKept) {
    struct Case {
        const char* name;
        std::string reply;
        bool stop_sink;
    };
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n6\r\nsecond\r\n0\r\n\r\n";
    const Case cases[] = {
        {"sink stops after the first piece", chunked, true},
        {"connection: close", http_reply(200, "bye", {{"Connection", "close"}}), false},
        {"redirect not followed is whole, kept", http_reply(302, "", {{"Location", "/y"}}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpServer server([&](const HttpServerRequest& r, HttpConnection& conn) {
            if (r.target == "/next") {
                conn.send(http_reply(200, "next"));
                return;
            }
            conn.send(c.reply);
        });
        server.keep_alive(true);
        const Options options{.pool = ConnectionPool::create()};
        BodySink sink{.on_chunk = [&](std::string_view) -> BodySink::Step {
            // Stops at the first piece, with the rest of the chunked body still unread. Those
            // bytes would be taken for the start of the next answer if the connection were used
            // again.
            if (c.stop_sink) co_return std::unexpected(std::string("enough"));
            co_return std::expected<void, std::string>{};
        }};
        auto first = run(send_streamed(get(server.url("/first")), options, std::move(sink)));
        EXPECT_EQ(first.has_value(), !c.stop_sink);
        // The expectation is read from the end of the case's name, so renaming a case or adding
        // one changes what is checked here.
        const bool kept = std::string_view(c.name).ends_with("kept");
        EXPECT_EQ(options.pool->idle_connections(), kept ? 1u : 0u);
        auto next = run(send(get(server.url("/next")), options));
        ASSERT_TRUE(next) << next.error().to_string();
        EXPECT_EQ(next->body, "next");
        EXPECT_EQ(server.connections_accepted(), kept ? 1u : 2u);
        if (!kept) {
            // The connection that served /next is kept and stays open, so one remains; the first
            // one must disappear. The server sees the close with some delay, hence the wait.
            EXPECT_TRUE(test::wait_until([&] { return server.open_connections() == 1; }, "cut one closed"));
        }
    }
}

TEST(HttpClient, ByteRangeAnsweredWith206) {
    const std::string content = "0123456789abcdefghijklmnopqrstuvwxyz";
    HttpServer server([&](const HttpServerRequest& r, HttpConnection& c) {
        const std::string range = r.header("range").value_or("");
        std::size_t first = 0, last = 0;
        // Both ends of a byte range are inclusive, so 10-19 is 19 - 10 + 1 = 10 bytes,
        // "abcdefghij". A request without a range in this form gets the whole content with 200.
        if (std::sscanf(range.c_str(), "bytes=%zu-%zu", &first, &last) != 2) {
            c.send(http_reply(200, content));
            return;
        }
        c.send(http_reply(206, content.substr(first, last - first + 1),
                          {{"Content-Range", fmt::format("bytes {}-{}/{}", first, last, content.size())}}));
    });
    Request request = get(server.url("/blob"));
    ASSERT_TRUE(set_range(request, 10, 19));
    auto r = fetch(std::move(request));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(server.requests().at(0).header("range"), "bytes=10-19");
    auto range = partial_content(*r);
    ASSERT_TRUE(range) << range.error();
    EXPECT_EQ(*range, (ContentRange{10, 19, content.size()}));
    EXPECT_EQ(r->body, "abcdefghij");

    // Without a range the server answers 200, and partial_content must give an error for it, so
    // that a full body is not mistaken for the piece asked for.
    auto whole = fetch(get(server.url("/blob")));
    ASSERT_TRUE(whole);
    EXPECT_FALSE(partial_content(*whole));
}

// A server that redirects by path: "/to?{url}" to that URL, "/hop/{n}" to
// the next hop until `last`, "/see-other" with 303, anything else 200.
test::HttpHandler redirecting(int last = 1000) {
    // The target of "/to?" is copied into Location as it stands, so it may itself hold a "/to?"
    // URL and chain several servers. The final answer echoes method, target and body, which lets
    // the tests see what the redirects made of the request: 307 keeps method and body, 303 does
    // not.
    return [last](const HttpServerRequest& r, HttpConnection& c) {
        if (r.target.starts_with("/to?")) {
            c.send(http_reply(307, "", {{"Location", r.target.substr(4)}}));
        } else if (r.target.starts_with("/hop/")) {
            const int n = std::stoi(r.target.substr(5));
            if (n < last)
                c.send(http_reply(302, "moved", {{"Location", fmt::format("/hop/{}", n + 1)}}));
            else
                c.send(http_reply(200, fmt::format("arrived after {}", n)));
        } else if (r.target == "/see-other") {
            c.send(http_reply(303, "", {{"Location", "/result"}}));
        } else {
            c.send(http_reply(200, r.method + " " + r.target + " " + r.body));
        }
    };
}

TEST(HttpClient, RedirectsAreReturnedUnlessAskedFor) {
    HttpServer server(redirecting());
    auto as_is = fetch(get(server.url("/hop/0")));
    ASSERT_TRUE(as_is);
    EXPECT_EQ(as_is->status, 302);
    EXPECT_EQ(as_is->body, "moved");
    // One request at the server shows that the redirect was handed back without being followed,
    // together with its own body.
    EXPECT_EQ(server.requests().size(), 1u);
    HttpServer short_chain(redirecting(3));
    auto arrived = fetch(get(short_chain.url("/hop/0")), Options{.max_redirects = 5});
    ASSERT_TRUE(arrived) << arrived.error().to_string();
    EXPECT_EQ(arrived->body, "arrived after 3");
    EXPECT_EQ(arrived->redirects, 3u);
}

TEST(HttpClient, AtMostFiveHops) {
    struct Case {
        int last;
        unsigned asked;
        bool arrives;
    };
    // /hop/0 needs `last` redirects to arrive. Five are enough for 5 but not for 6, asking for 50
    // does not lift the limit, and a smaller number asked for is respected.
    for (const Case& c : {Case{5, 5, true}, Case{6, 5, false}, Case{6, 50, false}, Case{2, 1, false}}) {
        SCOPED_TRACE(fmt::format("last {} asked {}", c.last, c.asked));
        HttpServer server(redirecting(c.last));
        auto r = fetch(get(server.url("/hop/0")), Options{.max_redirects = c.asked});
        const unsigned allowed = std::min(c.asked, kMaxRedirects);
        if (c.arrives) {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(r->redirects, static_cast<unsigned>(c.last));
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, Error::Kind::Redirect);
        // The first request plus the allowed hops: 6 when five are allowed, 2 when one is. The
        // error comes when the last of these answers is yet another redirect, which is not
        // followed.
        EXPECT_EQ(server.requests().size(), allowed + 1);
    }
}

TEST(HttpClient, AuthorizationStaysWithItsOrigin) {
    HttpServer home(redirecting()), elsewhere(redirecting());
    // home -> elsewhere -> back home.
    const std::string back = home.url("/final");
    Request request = get(home.url("/to?" + elsewhere.url("/to?" + back)));
    request.method = "POST";
    request.body = "kept by 307";
    request.headers = {{"Authorization", "Bearer secret"}, {"X-Other", "1"}};
    auto r = fetch(std::move(request), Options{.max_redirects = 5});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->body, "POST /final kept by 307");

    const auto at_home = home.requests();
    const auto away = elsewhere.requests();
    ASSERT_EQ(at_home.size(), 2u);
    ASSERT_EQ(away.size(), 1u);
    EXPECT_EQ(at_home[0].header("authorization"), "Bearer secret");
    EXPECT_EQ(away[0].header("authorization"), std::nullopt);
    EXPECT_EQ(away[0].header("x-other"), "1");
    EXPECT_EQ(away[0].header("host"), fmt::format("127.0.0.1:{}", elsewhere.port()));
    // The header is back on the return home, so it has to be left out per hop; removing it from
    // the request for good at the first foreign origin would fail here.
    EXPECT_EQ(at_home[1].header("authorization"), "Bearer secret");
}

TEST(HttpClient, SeeOtherContinuesAsGetWithoutTheBody) {
    HttpServer server(redirecting());
    Request request = get(server.url("/see-other"));
    request.method = "POST";
    request.body = "{}";
    request.headers = {{"Content-Type", "application/json"}};
    auto r = fetch(std::move(request), Options{.max_redirects = 1});
    ASSERT_TRUE(r) << r.error().to_string();
    // The trailing space comes from the handler's echo, which puts the now empty body after it.
    // The headers that described the old body must go with it, as checked below.
    EXPECT_EQ(r->body, "GET /result ");
    const auto second = server.requests().at(1);
    EXPECT_EQ(second.header("content-type"), std::nullopt);
    EXPECT_EQ(second.header("content-length"), std::nullopt);
}

TEST(HttpClient, RefusedRedirects) {
    HttpServer server(redirecting());
    // The unix case matters most: a server reached over TCP must not be able to steer the client
    // to a socket on the local machine. All three fail as Redirect errors, not as URL or
    // connection errors.
    for (const std::string location : {"ftp://127.0.0.1/x", "unix:///run/docker.sock", "javascript:1"}) {
        auto r = fetch(get(server.url("/to?" + location)), Options{.max_redirects = 5});
        ASSERT_FALSE(r) << location;
        EXPECT_EQ(r.error().kind, Error::Kind::Redirect) << location;
    }
}

// --- pinned TLS ---------------------------------------------------------------

tls::SharedClientConfig pinned(const std::string& pin) { return *tls::pinned_client_config(pin, std::nullopt); }

TEST(HttpClientTls, PinnedServer) {
    test::FakeController controller(test::FakeController::standard_options());
    const std::string url = fmt::format("https://127.0.0.1:{}/nothing-here", controller.port());
    auto r = fetch(get(url), Options{.tls = pinned(test::test_pki().root_pin())});
    ASSERT_TRUE(r) << r.error().to_string();
    // The controller has nothing at this path, so a 404 is enough to show that the handshake
    // passed and HTTP was spoken over it.
    EXPECT_EQ(r->status, 404);

    // Pins a root other than the one in use. The handshake has to fail, and pin_reason tells a pin
    // mismatch apart from other TLS errors.
    auto refused =
        fetch(get(url), Options{.tls = pinned(*tls::spki_pin_from_pem(test::test_pki().other_root.cert_pem))});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Error::Kind::Tls);
    EXPECT_EQ(refused.error().stage, Error::Stage::Handshake);
    EXPECT_EQ(refused.error().pin_reason, std::string(tls::kPinNotFound));

    // An https URL without a TLS configuration is reported as the caller's mistake, with no
    // fallback to an unpinned or plain connection.
    auto unconfigured = fetch(get(url));
    ASSERT_FALSE(unconfigured);
    EXPECT_EQ(unconfigured.error().kind, Error::Kind::Usage);
}

TEST(HttpClientTls, NeverFromHttpsDownToHttp) {
    HttpServer plain(redirecting());
    test::FakeController controller(test::FakeController::standard_options());
    test::FakeResponse down(302, "");
    down.headers = {{"Location", plain.url("/landed")}};
    controller.script("/down", down);
    const Options options{.tls = pinned(test::test_pki().root_pin()), .max_redirects = 5};
    auto r = fetch(get(fmt::format("https://127.0.0.1:{}/down", controller.port())), options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::Redirect);
    // The refusal must come before the plain server is contacted; an error raised after the
    // request had gone out in clear text would be too late.
    EXPECT_TRUE(plain.requests().empty());

    // Up is fine.
    auto up = fetch(get(plain.url("/to?" + fmt::format("https://127.0.0.1:{}/up", controller.port()))), options);
    ASSERT_TRUE(up) << up.error().to_string();
    EXPECT_EQ(up->status, 404);
    EXPECT_EQ(up->redirects, 1u);
}

// --- Unix sockets -------------------------------------------------------------

TEST(HttpClientUnix, RequestsAndRelativeRedirectsStayOnTheSocket) {
    // Declared before the server so that the directory holding the socket file outlives it.
    test::TempDir dir;
    const auto path = dir.path() / "api.sock";
    HttpServer server(path, redirecting());
    Request request{.address = unix_socket(path.string()), .target = "/see-other"};
    auto r = fetch(std::move(request), Options{.max_redirects = 1});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->body, "GET /result ");
    // A socket path has no host name to send, so the client puts "localhost" into Host.
    EXPECT_EQ(server.requests().at(0).header("host"), "localhost");

    // An absolute URL would lead from the socket to TCP. The Redirect kind shows that the client
    // refused to follow; a connection attempt that failed would be reported as an Os error.
    Request leaving{.address = unix_socket(path.string()), .target = "/to?http://127.0.0.1:1/"};
    auto refused = fetch(std::move(leaving), Options{.max_redirects = 1});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Error::Kind::Redirect);

    Request missing{.address = unix_socket((dir.path() / "none.sock").string())};
    auto absent = fetch(std::move(missing));
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().kind, Error::Kind::Os);
    EXPECT_EQ(absent.error().stage, Error::Stage::Connect);
    EXPECT_EQ(absent.error().os_error, ENOENT);
}

TEST(HttpClient, TransportFailuresAreClassified) {
    // The server is destroyed when the lambda returns, which leaves a port that was just in use
    // and on which nothing is expected to listen.
    const std::uint16_t closed_port = [] {
        HttpServer gone(replying(""));
        return gone.port();
    }();
    auto refused = fetch(get(fmt::format("http://127.0.0.1:{}/", closed_port)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Error::Kind::Os);
    EXPECT_EQ(refused.error().os_error, ECONNREFUSED);
    EXPECT_EQ(refused.error().stage, Error::Stage::Connect);

    struct Case {
        const char* name;
        std::string reply;
        Error::Kind kind;
        Error::Stage stage;
    };
    // In each case the connection ends after these bytes. An orderly close at the wrong point is a
    // Protocol error, not an Os error, and the stage tells how far the answer had come: the last
    // case has a complete head but 2 of its 50 body bytes.
    const std::vector<Case> cases = {
        {"nothing at all", "", Error::Kind::Protocol, Error::Stage::Head},
        {"not http", "garbage\r\n\r\n", Error::Kind::Protocol, Error::Stage::Head},
        {"head cut short", "HTTP/1.1 200 OK\r\nContent-", Error::Kind::Protocol, Error::Stage::Head},
        {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n[]", Error::Kind::Protocol,
         Error::Stage::Body},
    };
    for (const auto& c : cases) {
        HttpServer server(replying(c.reply));
        auto r = fetch(get(server.url("/")));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().to_string();
        EXPECT_EQ(r.error().stage, c.stage) << c.name;
    }

    // An interim 100 answer must be skipped and not returned as the response. Both heads are sent
    // in one write, so the client may already hold the start of the real answer when it finishes
    // the first and must not throw it away.
    HttpServer interim(replying("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    auto after_continue = fetch(get(interim.url("/")));
    ASSERT_TRUE(after_continue) << after_continue.error().to_string();
    EXPECT_EQ(after_continue->status, 200);
    EXPECT_EQ(after_continue->body, "ok");
}

}  // namespace
}  // namespace corvane::http
