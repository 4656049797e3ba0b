// The server adapter on loopback: HTTP/1.1 through raw sockets and the
// HTTP/1.1 client, HTTP/2 through the nghttp2 test client, over TCP and TLS.
#include "http/server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "fixtures/h2_client.h"
#include "fixtures/http_test_server.h"
#include "fixtures/runtime.h"
#include "fixtures/test_pki.h"
#include "fixtures/wait.h"
#include "http/client.h"
#include "tls/tls.h"
#include "rt/clock.h"
#include "rt/notify.h"

namespace corvane::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::H2Client;
using test::TestHttpServer;

// A blocking HTTP/1.1 peer on a raw socket: sends exactly the bytes given
// and collects whatever comes back.
class RawClient {
public:
    // A failed connect is recorded with ADD_FAILURE because the fatal ASSERT macros return from
    // the enclosing function and do not compile in a constructor. The test therefore runs on, and
    // its later sends or reads report the failure again.
    explicit RawClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "connect";
    }
    ~RawClient() { close(); }
    // Resetting the descriptor to -1 lets a test close early and the destructor call this again.
    // Otherwise the second close could hit an unrelated socket that had been given the same number
    // since.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // False once the server has closed or reset the connection.
    bool send(std::string_view bytes) {
        // The kernel may take just part of the bytes, so the loop drops what was sent and goes on
        // with the rest. MSG_NOSIGNAL turns a write to a closed connection into an error return;
        // without it SIGPIPE would end the test process.
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Reads until `done(received)` holds or the connection ends; the result
    // of `done` then.
    bool read_until(const std::function<bool(const std::string&)>& done, std::chrono::seconds bound = 30s) {
        // The bound runs on real time even in tests that give the server a manual clock, so a
        // server that never answers fails the test instead of hanging it.
        const auto end = std::chrono::steady_clock::now() + bound;
        while (!done(received) && !closed && std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            // Polling in 20 ms steps keeps recv from blocking without end when nothing comes, and
            // lets the loop look at its time bound again. A timeout and a poll error both simply
            // lead to another round.
            if (::poll(&p, 1, 20) <= 0) continue;
            char buffer[65536];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            // Zero is an orderly close and a negative result a reset or other error; both count as
            // closed, so callers cannot tell them apart here.
            if (n <= 0)
                closed = true;
            else
                received.append(buffer, static_cast<std::size_t>(n));
        }
        // The predicate runs once more after the loop, so one with side effects must give the same
        // answer when called again. The HTTP/2 frame readers further down manage this by keeping
        // their findings in variables outside the predicate.
        return done(received);
    }
    // A predicate that never holds leaves just the close or the 30 second bound to end the loop,
    // and `closed` tells which it was. Whatever arrived meanwhile stays in `received` for the test
    // to inspect.
    bool read_until_closed() {
        read_until([](const std::string&) { return false; });
        return closed;
    }
    // Takes one whole answer (head and Content-Length or chunked body) off
    // the front of what was received.
    std::optional<std::string> next_answer() {
        // Bytes beyond the first answer remain in `received`, so pipelined answers can be taken
        // one call at a time even if they came in a single read. An incomplete answer at the close
        // or the time bound gives nullopt and removes nothing.
        if (!read_until([](const std::string& r) { return answer_size(r).has_value(); })) return std::nullopt;
        const std::size_t size = *answer_size(received);
        std::string answer = received.substr(0, size);
        received.erase(0, size);
        return answer;
    }

    std::string received;
    bool closed = false;

private:
    // Returns nullopt while more bytes are needed. The header names are searched in lower case, as
    // the server writes them. A head with neither a length nor chunked coding counts as a whole
    // answer by itself.
    static std::optional<std::size_t> answer_size(const std::string& r) {
        const std::size_t head_end = r.find("\r\n\r\n");
        if (head_end == std::string::npos) return std::nullopt;
        const std::string head = r.substr(0, head_end + 4);
        if (const std::size_t at = head.find("content-length: "); at != std::string::npos) {
            // The 16 skips "content-length: ", and stoul stops at the carriage return after the
            // digits.
            const std::size_t length = std::stoul(head.substr(at + 16));
            // The answer to a HEAD request states a length but has no body, which its bytes alone
            // cannot show. The handler in HeadSendsTheHeadOnly adds this marker so that
            // next_answer does not wait for a body that never comes. The same marker on a GET
            // answer would cut off its body, so that test reads its GET answer with read_until.
            if (head.find("HEAD-ANSWER") != std::string::npos) return head.size();
            if (r.size() < head.size() + length) return std::nullopt;
            return head.size() + length;
        }
        if (head.find("transfer-encoding: chunked") != std::string::npos) {
            // The search starts at the end of the head, not after it, so that an empty chunked
            // body is found too: the head's last CRLF then serves as the start of the pattern. The
            // pattern is 7 bytes long, hence end + 7.
            const std::size_t end = r.find("\r\n0\r\n\r\n", head_end);
            if (end == std::string::npos) return std::nullopt;
            return end + 7;
        }
        return head.size();
    }

    int fd_ = -1;
};

// The answer must contain the blank line that ends its head. The body comes back as it was on the
// wire, so a chunked one would still have its chunk sizes in it.
std::string body_of(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

// What handlers saw, shared with the test thread.
struct Probe {
    // The mutex guards the two vectors, which handlers append to on server threads while the test
    // reads them. The counters and the gate flag are atomics and are used without it.
    std::mutex mutex;
    std::vector<std::string> seen;
    std::atomic<int> calls{0};
    std::atomic<int> cancelled{0};
    std::atomic<bool> gate_open{false};
    std::vector<std::string> send_errors;
    rt::Notify gate;

    void record(std::string what) {
        std::lock_guard lock(mutex);
        seen.push_back(std::move(what));
    }
    void error(std::string what) {
        std::lock_guard lock(mutex);
        send_errors.push_back(std::move(what));
    }
    // Returns a copy made under the lock, so the test can look through it while handlers go on
    // appending. requests() works the same way.
    std::vector<std::string> errors() {
        std::lock_guard lock(mutex);
        return send_errors;
    }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex);
        return seen;
    }
    // The flag is set before the waiters are woken, so a handler that wakes finds its condition
    // true. In the other order it could test the flag too early and go back to waiting.
    void open_gate() {
        gate_open = true;
        gate.notify_waiters();
    }
    // The condition is the flag and not the wake-up itself, so a handler that gets here after the
    // gate was opened does not depend on a notification that has already passed.
    asio::awaitable<void> wait_gate() {
        auto waiting = gate.wait_until([this] { return gate_open.load(); });
        co_await std::move(waiting);
    }
};

// Headers that come from the client or the framing are left out so the expected strings stay
// short. Others stay, including transfer-encoding and expect, which is why those appear in some
// expectations. "X-One: 1" shows up as " x-one=1", since the names reach the handler in lower
// case.
std::string describe(const ServerRequest& r, const std::string& body) {
    std::string out = fmt::format("{} {} authority={}", r.method, r.target, r.authority);
    for (const Header& h : r.headers)
        if (h.name != "content-length" && h.name != "host" && h.name != "user-agent" && h.name != "accept")
            out += fmt::format(" {}={}", h.name, h.value);
    out += fmt::format(" body={}", body);
    return out;
}

// Echoes a description of the request, with a header of its own.
Handler echo(std::shared_ptr<Probe> probe) {
    // The probe is captured by value, so it lives as long as the handler does. Captures belong to
    // the lambda object and not to the coroutine's frame, so the Handler itself has to outlive
    // each call still in progress.
    return [probe](ServerRequest& request, ResponseWriter& writer) -> asio::awaitable<void> {
        // Counting comes before the body is read, so a count of 0 proves that the handler was
        // never entered, not merely that it failed early.
        ++probe->calls;
        auto reading = request.read_body(1024);
        // The cap of 1024 is what the body tests measure against: 1024 bytes pass and 1025 give
        // TooLarge, answered with 413. Other read errors are answered with 400, and neither kind
        // is recorded in the probe.
        auto body = co_await std::move(reading);
        if (!body) {
            auto refusing = writer.send({.status = static_cast<std::uint16_t>(
                                             body.error().kind == BodyError::Kind::TooLarge ? 413 : 400),
                                         .body = body.error().message});
            co_await std::move(refusing);
            co_return;
        }
        // The description is recorded before it is sent. A test that has received the answer can
        // therefore count on finding the entry in the probe without waiting.
        const std::string text = describe(request, *body);
        probe->record(text);
        auto sending = writer.send({.status = 201, .headers = {{"X-Echo", "yes"}}, .body = text});
        co_await std::move(sending);
    };
}

// Sends "one", waits for the gate, sends "two" and ends; counts a
// cancellation.
Handler two_events(std::shared_ptr<Probe> probe) {
    return [probe](ServerRequest&, ResponseWriter& writer) -> asio::awaitable<void> {
        ++probe->calls;
        // The try spans all the awaits because a client may leave at any of them, though the tests
        // arrange for it to happen at the gate. The results of the sends are not looked at here;
        // what counts as a cancellation is the exception.
        try {
            auto heading = writer.send_head({.status = 200, .headers = {{"content-type", "text/event-stream"}}});
            co_await std::move(heading);
            auto first = writer.send_body("data: one\n\n");
            co_await std::move(first);
            auto gate = probe->wait_gate();
            co_await std::move(gate);
            auto second = writer.send_body("data: two\n\n");
            co_await std::move(second);
            auto finishing = writer.finish();
            co_await std::move(finishing);
        } catch (const boost::system::system_error&) {
            // The exception goes on after being counted, so the server still sees the handler end
            // by cancellation and not by a normal return.
            ++probe->cancelled;
            throw;
        }
    };
}

const std::string kRequest = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";

TEST(HttpServer, KeepsHttp11ConnectionsAliveAcrossRequests) {
    auto probe = std::make_shared<Probe>();
    TestHttpServer server(echo(probe));
    RawClient client(server.port());
    // The same field is sent twice with different capitals. Both must reach the handler, in order
    // and in lower case, and not be merged or overwritten.
    ASSERT_TRUE(client.send("GET /a?q=1 HTTP/1.1\r\nHost: h\r\nX-One: 1\r\nx-one: 2\r\n\r\n"));
    auto first = client.next_answer();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->starts_with("HTTP/1.1 201 Created\r\n")) << *first;
    EXPECT_NE(first->find("x-echo: yes\r\n"), std::string::npos) << *first;
    EXPECT_EQ(body_of(*first), "GET /a?q=1 authority=h x-one=1 x-one=2 body=");
    // A Content-Length body, then a chunked one, then two pipelined requests.
    ASSERT_TRUE(client.send("POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"));
    auto second = client.next_answer();
    ASSERT_TRUE(second);
    EXPECT_EQ(body_of(*second), "POST /b authority=h body=hello");
    // One write carries a chunked POST and two GETs, so the server must find where the chunked
    // body ends to read what follows. The chunks abc and de reach the handler joined as abcde. The
    // last request asks for the close.
    ASSERT_TRUE(client.send("POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
                            "GET /d HTTP/1.1\r\nHost: h\r\n\r\nGET /e HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    auto third = client.next_answer();
    auto fourth = client.next_answer();
    auto fifth = client.next_answer();
    ASSERT_TRUE(third && fourth && fifth);
    EXPECT_EQ(body_of(*third), "POST /c authority=h transfer-encoding=chunked body=abcde");
    EXPECT_EQ(body_of(*fourth), "GET /d authority=h body=");
    EXPECT_NE(fifth->find("connection: close\r\n"), std::string::npos) << *fifth;
    EXPECT_TRUE(client.read_until_closed());
    // One accepted connection for five requests shows that they shared it; answers alone would
    // look the same over several connections.
    EXPECT_EQ(server.accepted(), 1u);
}

TEST(HttpServer, ReadBodyRefusesBodiesOverTheCap) {
    struct Case {
        std::string name;
        std::string request;
        unsigned status;
        bool closes;
    };
    // One byte above the handler's cap of 1024. Written as a chunk size with {:x} it is 401, as
    // chunk sizes are hexadecimal.
    const std::string big(1025, 'b');
    const std::vector<Case> cases = {
        {"declared length over the cap", fmt::format("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n{}",
                                                     big.size(), big), 413, true},
        {"chunked body over the cap",
         fmt::format("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                     big.size(), big), 413, true},
        {"body at the cap", fmt::format("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1024\r\n\r\n{}",
                                        std::string(1024, 'c')), 201, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto probe = std::make_shared<Probe>();
        TestHttpServer server(echo(probe));
        RawClient client(server.port());
        ASSERT_TRUE(client.send(c.request));
        auto answer = client.next_answer();
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->starts_with(fmt::format("HTTP/1.1 {} ", c.status))) << *answer;
        // The header must be present exactly when the case closes. After a 413 the connection is
        // not used again; after a body at the cap it stays open.
        EXPECT_EQ(answer->find("connection: close\r\n") != std::string::npos, c.closes) << *answer;
        if (c.closes) {
            EXPECT_TRUE(client.read_until_closed());
        }
    }
}

TEST(HttpServer, Http2ReadBodyRefusesBodiesOverTheCap) {
    auto probe = std::make_shared<Probe>();
    TestHttpServer server(echo(probe));
    auto client = H2Client::connect(server.port());
    // This body is passed without a content-length, whereas the next request declares 4096 bytes
    // up front. Both have to end in 413, and the third, exactly at the cap, must not suffer from
    // sharing their connection.
    const auto over = client->request("POST", "/over", {}, std::string(1025, 'b'));
    const auto declared_over =
        client->request("POST", "/declared", {{"content-length", "4096"}}, std::string(4096, 'd'));
    const auto at = client->request("POST", "/at", {}, std::string(1024, 'c'));
    ASSERT_TRUE(client->pump_until([&] {
        return client->reply(over).closed && client->reply(declared_over).closed && client->reply(at).closed;
    }));
    EXPECT_EQ(client->reply(over).status, 413);
    EXPECT_EQ(client->reply(declared_over).status, 413);
    EXPECT_EQ(client->reply(at).status, 201);
    EXPECT_EQ(client->reply(at).body, "POST /at authority=127.0.0.1 body=" + std::string(1024, 'c'));
    // The connection goes on.
    const auto next = client->request("GET", "/next");
    ASSERT_TRUE(client->pump_until([&] { return client->reply(next).closed; }));
    EXPECT_EQ(client->reply(next).status, 201);
}

TEST(HttpServer, InterimContinueBeforeTheBodyIsRead) {
    auto probe = std::make_shared<Probe>();
    TestHttpServer server(echo(probe));
    RawClient client(server.port());
    // The body is held back until the server asks for it. The handler's read_body is waiting for
    // these three bytes, so without the interim answer both sides would wait for each other.
    ASSERT_TRUE(client.send("PUT /up HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
    // The comparison is for equality, so a final answer sent along with the interim one would fail
    // the test.
    ASSERT_TRUE(client.read_until([](const std::string& r) { return r == "HTTP/1.1 100 Continue\r\n\r\n"; }));
    // The interim head has neither a length nor chunked coding, so next_answer would take it for
    // the whole answer if it were left in the buffer.
    client.received.clear();
    ASSERT_TRUE(client.send("abc"));
    auto answer = client.next_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(body_of(*answer), "PUT /up authority=h expect=100-continue body=abc");
}

TEST(HttpServer, HandlerWithoutAnswerGetsAnError) {
    // One handler returns without an answer, the other throws.
    Handler failing = [](ServerRequest& request, ResponseWriter&) -> asio::awaitable<void> {
        // The exception leaves before anything was written, so the server is still free to choose
        // the status. The other path just returns, which also leaves the request unanswered.
        if (request.target == "/throw") throw std::runtime_error("broken handler");
        co_return;
    };
    TestHttpServer server(failing);
    for (const std::string target : {"/silent", "/throw"}) {
        SCOPED_TRACE(target);
        RawClient client(server.port());
        ASSERT_TRUE(client.send(fmt::format("GET {} HTTP/1.1\r\nHost: h\r\n\r\n", target)));
        auto answer = client.next_answer();
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << *answer;
        EXPECT_NE(answer->find("content-length: 0\r\n"), std::string::npos) << *answer;
        // Both failures give an empty 500, but only the throwing handler costs the client its
        // HTTP/1.1 connection; a silent return leaves it open for more requests.
        EXPECT_EQ(answer->find("connection: close\r\n") != std::string::npos, target == "/throw") << *answer;
        auto h2 = H2Client::connect(server.port());
        const auto id = h2->request("GET", target);
        ASSERT_TRUE(h2->pump_until([&] { return h2->reply(id).closed; }));
        EXPECT_EQ(h2->reply(id).status, 500);
        EXPECT_TRUE(h2->reply(id).ended);
    }
}

TEST(HttpServer, StreamsEachChunkAsItComes) {
    for (const bool h2 : {false, true}) {
        SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
        auto probe = std::make_shared<Probe>();
        TestHttpServer server(two_events(probe));
        if (!h2) {
            RawClient client(server.port());
            ASSERT_TRUE(client.send(kRequest));
            // The final CRLF closes the first chunk, so the chunk has arrived whole while the
            // handler is still held at the gate. The second event cannot have been sent yet, and
            // the check for "two" confirms that.
            ASSERT_TRUE(client.read_until([](const std::string& r) { return r.ends_with("data: one\n\n\r\n"); }));
            EXPECT_NE(client.received.find("transfer-encoding: chunked\r\n"), std::string::npos);
            EXPECT_EQ(client.received.find("two"), std::string::npos);
            probe->open_gate();
            ASSERT_TRUE(client.read_until([](const std::string& r) { return r.ends_with("data: two\n\n\r\n0\r\n\r\n"); }))
                << client.received;
        } else {
            auto client = H2Client::connect(server.port());
            const auto id = client->request("GET", "/x");
            // One chunk has arrived and the stream has not ended, which shows the event was passed
            // on at once and not kept until the handler finished.
            ASSERT_TRUE(client->pump_until([&] { return client->reply(id).chunks.size() == 1; }));
            EXPECT_EQ(client->reply(id).chunks[0], "data: one\n\n");
            EXPECT_FALSE(client->reply(id).ended);
            probe->open_gate();
            ASSERT_TRUE(client->pump_until([&] { return client->reply(id).closed; }));
            EXPECT_EQ(client->reply(id).chunks, (std::vector<std::string>{"data: one\n\n", "data: two\n\n"}));
            EXPECT_EQ(client->reply(id).status, 200);
            EXPECT_EQ(client->reply(id).error, 0u);
        }
        // A stream that runs to its end must not be seen by the handler as a cancellation.
        EXPECT_EQ(probe->cancelled.load(), 0);
    }
}

TEST(HttpServer, HeadSendsTheHeadOnly) {
    auto probe = std::make_shared<Probe>();
    Handler handler = [probe](ServerRequest& request, ResponseWriter& writer) -> asio::awaitable<void> {
        if (request.target == "/whole") {
            // The x-kind value is the marker that answer_size looks for; it lets next_answer stop
            // after the head even though content-length says 5.
            auto sending = writer.send({.status = 200, .headers = {{"x-kind", "HEAD-ANSWER"}}, .body = "hello"});
            co_await std::move(sending);
            co_return;
        }
        auto heading = writer.send_head({.status = 200});
        co_await std::move(heading);
        auto body = writer.send_body("streamed");
        // On a HEAD request, send_body and finish must still report success although no body bytes
        // go out, so a handler can serve HEAD and GET with the same code. A failure of either
        // would show up in the probe.
        if (!co_await std::move(body)) probe->error("send_body");
        auto finishing = writer.finish();
        if (!co_await std::move(finishing)) probe->error("finish");
    };
    TestHttpServer server(handler);
    RawClient client(server.port());
    ASSERT_TRUE(client.send("HEAD /whole HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto whole = client.next_answer();
    ASSERT_TRUE(whole);
    EXPECT_NE(whole->find("content-length: 5\r\n"), std::string::npos) << *whole;
    EXPECT_TRUE(whole->ends_with("\r\n\r\n")) << *whole;
    // No body bytes follow either head: the next answer starts right after.
    ASSERT_TRUE(client.send("HEAD /streamed HTTP/1.1\r\nHost: h\r\n\r\nGET /whole HTTP/1.1\r\nHost: h\r\n\r\n"));
    // "hello" can only come from the pipelined GET, so reading up to it collects the streamed HEAD
    // answer and the whole GET answer. Cutting off the first head must then leave a buffer that
    // begins with the next status line; stray chunk bytes would show up right there.
    ASSERT_TRUE(client.read_until([](const std::string& r) { return r.ends_with("hello"); })) << client.received;
    const std::string streamed_head = client.received.substr(0, client.received.find("\r\n\r\n") + 4);
    EXPECT_NE(streamed_head.find("transfer-encoding: chunked\r\n"), std::string::npos) << client.received;
    EXPECT_TRUE(client.received.substr(streamed_head.size()).starts_with("HTTP/1.1 200 OK\r\n")) << client.received;
    EXPECT_TRUE(probe->errors().empty());

    auto h2 = H2Client::connect(server.port());
    const auto id = h2->request("HEAD", "/whole");
    ASSERT_TRUE(h2->pump_until([&] { return h2->reply(id).closed; }));
    EXPECT_EQ(h2->reply(id).status, 200);
    EXPECT_TRUE(h2->reply(id).body.empty());
    ASSERT_TRUE(h2->reply(id).header("content-length"));
    EXPECT_EQ(*h2->reply(id).header("content-length"), "5");
}

// A handler's content-length of exactly the sent length keeps its place
// among the handler's headers; any other is left out and the adapter's own
// comes last, on both protocols.
TEST(HttpServer, LengthOfTheHandlerKeepsItsPlaceOnlyWhenItIsTheSentOne) {
    Handler handler = [](ServerRequest& request, ResponseWriter& writer) -> asio::awaitable<void> {
        // The body is 5 bytes in each case, so "9" is the one length that is not the sent one. The
        // capitals in "Content-Length" also check that the handler's header is recognised whatever
        // its case.
        const std::string length = request.target == "/wrong" ? "9" : "5";
        std::vector<Header> headers = {{"x-a", "1"}, {"Content-Length", length}, {"x-b", "2"}};
        if (request.target == "/streamed") {
            auto heading = writer.send_head({.status = 200, .headers = std::move(headers), .content_length = 5});
            co_await std::move(heading);
            auto body = writer.send_body("hello");
            co_await std::move(body);
            auto finishing = writer.finish();
            co_await std::move(finishing);
            co_return;
        }
        auto sending = writer.send({.status = 200, .headers = std::move(headers), .body = "hello"});
        co_await std::move(sending);
    };
    TestHttpServer server(handler);
    struct Case {
        const char* target;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"/placed", {"x-a", "content-length", "x-b"}},
        {"/streamed", {"x-a", "content-length", "x-b"}},
        {"/wrong", {"x-a", "x-b", "content-length"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        RawClient client(server.port());
        ASSERT_TRUE(client.send(fmt::format("GET {} HTTP/1.1\r\nHost: h\r\n\r\n", c.target)));
        const auto answer = client.next_answer();
        ASSERT_TRUE(answer);
        std::vector<std::string> names;
        // The cut keeps the CRLF of the last header line, so each line left ends in one. The next
        // statement drops the status line, and the loop then takes a name up to the colon and
        // removes a line at a time until nothing remains.
        std::string_view head = std::string_view(*answer).substr(0, answer->find("\r\n\r\n") + 2);
        head.remove_prefix(head.find("\r\n") + 2);
        while (!head.empty()) {
            names.emplace_back(head.substr(0, head.find(':')));
            head.remove_prefix(head.find("\r\n") + 2);
        }
        EXPECT_EQ(names, c.names);
        EXPECT_NE(answer->find("content-length: 5\r\n"), std::string::npos) << *answer;
        EXPECT_EQ(body_of(*answer), "hello");

        auto h2 = H2Client::connect(server.port());
        const auto id = h2->request("GET", c.target);
        ASSERT_TRUE(h2->pump_until([&] { return h2->reply(id).closed; }));
        std::vector<std::string> h2_names;
        // Names that start with a colon are HTTP/2 pseudo-headers such as :status. They have no
        // HTTP/1.1 counterpart and would upset the comparison with the shared list.
        for (const auto& [n, v] : h2->reply(id).headers)
            if (!n.starts_with(":")) h2_names.push_back(n);
        EXPECT_EQ(h2_names, c.names);
        ASSERT_TRUE(h2->reply(id).header("content-length"));
        EXPECT_EQ(*h2->reply(id).header("content-length"), "5");
        EXPECT_EQ(h2->reply(id).body, "hello");
    }
}

TEST(HttpServer, HoldsAnswersToTheirDeclaredLength) {
    struct Case {
        std::string name;
        std::vector<std::string> chunks;
        bool complete;
        std::string error;
    };
    // Against a declared length of 5, "hel" and "lo!" make 6 bytes, and the error comes from the
    // send that crosses the limit. "hel" and "l" make 4, which can only be noticed when the
    // handler calls finish.
    const std::vector<Case> cases = {
        {"exact", {"hel", "lo"}, true, ""},
        {"one byte more", {"hel", "lo!"}, false, "send_body: answer exceeds its declared length"},
        {"one byte short", {"hel", "l"}, false, "finish: answer is short of its declared length"},
    };
    for (const Case& c : cases) {
        for (const bool h2 : {false, true}) {
            SCOPED_TRACE(c.name + (h2 ? " over HTTP/2" : " over HTTP/1.1"));
            auto probe = std::make_shared<Probe>();
            Handler handler = [probe, chunks = c.chunks](ServerRequest&, ResponseWriter& writer) -> asio::awaitable<void> {
                auto heading = writer.send_head({.status = 200, .content_length = 5});
                co_await std::move(heading);
                for (const std::string& chunk : chunks) {
                    auto sending = writer.send_body(chunk);
                    // The handler stops at the first failed send, so finish is not called after an
                    // overrun and one error at most is recorded per request.
                    if (auto sent = co_await std::move(sending); !sent) {
                        probe->error("send_body: " + sent.error());
                        co_return;
                    }
                }
                auto finishing = writer.finish();
                if (auto finished = co_await std::move(finishing); !finished) probe->error("finish: " + finished.error());
            };
            TestHttpServer server(handler);
            if (!h2) {
                RawClient client(server.port());
                ASSERT_TRUE(client.send(kRequest));
                if (c.complete) {
                    auto answer = client.next_answer();
                    ASSERT_TRUE(answer);
                    EXPECT_EQ(body_of(*answer), "hello");
                    // Still alive for the next request.
                    ASSERT_TRUE(client.send(kRequest));
                    // A second answer on the same connection shows that the first ended exactly
                    // where its length said.
                    EXPECT_TRUE(client.next_answer());
                } else {
                    // The head with its length has already gone out, so the status can no longer
                    // be changed. Closing the connection with fewer than 5 body bytes delivered is
                    // how an HTTP/1.1 client can tell that the answer is incomplete.
                    EXPECT_TRUE(client.read_until_closed());
                    EXPECT_NE(client.received.find("content-length: 5\r\n"), std::string::npos);
                    EXPECT_LT(body_of(client.received).size(), 5u) << client.received;
                }
            } else {
                auto client = H2Client::connect(server.port());
                const auto id = client->request("GET", "/x");
                ASSERT_TRUE(client->pump_until([&] { return client->reply(id).closed; }));
                EXPECT_EQ(client->reply(id).ended, c.complete);
                // HTTP/2 can report the broken answer on the stream itself: it is reset with code
                // 2 and does not end normally.
                EXPECT_EQ(client->reply(id).error, c.complete ? 0u : 2u /* INTERNAL_ERROR */);
                if (c.complete) {
                    EXPECT_EQ(client->reply(id).body, "hello");
                }
            }
            // The client can see the stream or connection end before the handler has stored its
            // error, so the failing cases wait for the entry before reading it. For the exact
            // length the condition holds as long as nothing was recorded.
            ASSERT_TRUE(test::wait_until([&] { return probe->errors().size() == (c.complete ? 0u : 1u); }, "handler"));
            if (!c.complete) {
                EXPECT_EQ(probe->errors()[0], c.error);
            }
        }
    }
}

TEST(HttpServer, EndsConnectionsOnHeadsItWillNotRead) {
    struct Case {
        std::string name;
        std::string request;
    };
    // A length beside a transfer coding leaves two opinions on where the body ends, whichever
    // comes first, and gzip without a final chunked gives no end at all. In the oversized head the
    // X-Big value alone fills 64 KiB, so its name and the other lines push it over.
    const std::vector<Case> cases = {
        {"length then chunked", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"chunked then length", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"},
        {"another coding beside a length",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc"},
        {"a coding that does not end in chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\nabc"},
        {"head over 64 KiB", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(64 * 1024, 'x') + "\r\n\r\n"},
        {"not HTTP", "\x16\x03\x01\x02\x01\xfc\x03\x03 garbage\r\n\r\n"},
    };
    auto probe = std::make_shared<Probe>();
    TestHttpServer server(echo(probe));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(server.port());
        // The result is not checked because the server may close before it has taken all the
        // bytes. What matters is that the connection ends with nothing sent back, not even an
        // error status.
        client.send(c.request);
        EXPECT_TRUE(client.read_until_closed());
        EXPECT_EQ(client.received, "");
    }
    EXPECT_EQ(probe->calls.load(), 0);
    // An HTTP/2 header block over the cap ends the whole connection.
    auto h2 = H2Client::connect(server.port());
    // The fields hold 40 and 30 KiB, so each fits under 64 KiB by itself and just their sum of 70
    // KiB goes over. The cap must therefore count the header block as a whole.
    h2->request("GET", "/", {{"x-big", std::string(40 * 1024, 'x')}, {"x-more", std::string(30 * 1024, 'y')}});
    EXPECT_TRUE(h2->pump_until([&] { return h2->ended(); }));
    EXPECT_EQ(probe->calls.load(), 0);
    // So does one of many small fields: each counts 32 bytes besides its
    // name and value, though HPACK sends a repeated one in a single byte.
    std::vector<std::pair<std::string, std::string>> many(2100, {"x-f", "1"});
    auto small = H2Client::connect(server.port());
    // Each field counts 3 + 1 + 32 = 36 bytes, and 2100 of them make 75,600, above the 65,536 of
    // 64 KiB. Without the added 32 they would come to 8,400 and pass.
    small->request("GET", "/", many);
    EXPECT_TRUE(small->pump_until([&] { return small->ended(); }));
    EXPECT_EQ(probe->calls.load(), 0);
}

TEST(HttpServer, HeadMustBeWholeWithinTheHeaderTimeout) {
    rt::ManualClock clock;
    auto probe = std::make_shared<Probe>();
    // The server takes its time from the manual clock, so the timeouts below elapse only when the
    // test advances it.
    TestHttpServer server(echo(probe), {.limits = {.clock = &clock}});
    // A trickle does not move the bound: 14 s in, the head still counts...
    {
        RawClient client(server.port());
        ASSERT_TRUE(client.send("GET /slow HTTP/1.1\r\n"));
        // The server must have started its wait before the clock moves. If the clock were advanced
        // first, the deadline would be counted from the later time and the 14 seconds would prove
        // nothing.
        ASSERT_TRUE(test::wait_until([&] { return clock.sleepers() == 1; }, "head wait"));
        clock.advance(14s);
        ASSERT_TRUE(client.send("Host: h\r\n\r\n"));
        auto answer = client.next_answer();
        ASSERT_TRUE(answer);
        EXPECT_EQ(body_of(*answer), "GET /slow authority=h body=");
        // ... and an idle kept-alive connection ends 15 s after its answer.
        ASSERT_TRUE(test::wait_until([&] { return clock.sleepers() == 1; }, "next head wait"));
        // The wait for the next head has a fresh bound of its own. No further byte is sent, so the
        // connection has to close without an answer.
        clock.advance(15s);
        EXPECT_TRUE(client.read_until_closed());
        EXPECT_EQ(client.received, "");
    }
    // A head trickled byte by byte is dropped 15 s after the connection.
    {
        RawClient client(server.port());
        ASSERT_TRUE(client.send("G"));
        ASSERT_TRUE(test::wait_until([&] { return clock.sleepers() == 1; }, "first byte wait"));
        const std::string rest = "ET /trickle HTTP/1.1\r\nX-Slow: 1";
        // The loop stops at the first blank, so it sends "ET " and moves the clock by 3 seconds,
        // one before each byte.
        for (char byte : rest) {
            clock.advance(1s);
            ASSERT_TRUE(client.send(std::string(1, byte)));
            if (byte == ' ') break;
        }
        // A real pause gives the server time to read the last byte before the clock jumps. The
        // total is then 3 + 14 = 17 seconds, past the bound of 15. Had the last byte restarted the
        // bound, it would run until 18 and the connection would still be open.
        std::this_thread::sleep_for(20ms);
        clock.advance(14s);
        EXPECT_TRUE(client.read_until_closed());
        EXPECT_EQ(client.received, "");
    }
    // Just the first connection ever completed a head, so the handler ran once.
    EXPECT_EQ(probe->calls.load(), 1);
}

TEST(HttpServer, ClientLeavingMidStreamCancelsTheHandler) {
    enum class Leave { Http1Close, Http2Close, Http2Reset, Http2Goaway };
    for (const Leave leave : {Leave::Http1Close, Leave::Http2Close, Leave::Http2Reset, Leave::Http2Goaway}) {
        SCOPED_TRACE(static_cast<int>(leave));
        auto probe = std::make_shared<Probe>();
        // TLS is used for one of the four ways of leaving, the HTTP/2 close, so that the loss of
        // an encrypted connection is covered as well.
        TestHttpServer server(two_events(probe), {.tls = leave == Leave::Http2Close});
        if (leave == Leave::Http1Close) {
            RawClient client(server.port());
            ASSERT_TRUE(client.send(kRequest));
            // Seeing the first event means the handler has started its answer and has nothing more
            // to send until the gate opens. The gate stays shut in this test, so only a
            // cancellation can end the handler.
            ASSERT_TRUE(client.read_until([](const std::string& r) { return r.ends_with("data: one\n\n\r\n"); }));
            client.close();
        } else {
            auto client = H2Client::connect(server.port(), /*tls=*/leave == Leave::Http2Close);
            const auto id = client->request("GET", "/x");
            ASSERT_TRUE(client->pump_until([&] { return client->reply(id).chunks.size() == 1; }));
            if (leave == Leave::Http2Reset) client->reset(id);
            if (leave == Leave::Http2Goaway) client->goaway();
            // Sends out the reset or GOAWAY requested just above, so that it reaches the server
            // before the test waits for the cancellation.
            client->send_pending();
            // This resets the pointer and so destroys the client with its connection, unlike
            // client->reset(id) above, which resets one stream. The pointer is null from here on,
            // hence the check before the last pump.
            if (leave == Leave::Http2Close) client.reset();
            ASSERT_TRUE(test::wait_until([&] { return probe->cancelled.load() == 1; }, "handler cancelled"));
            if (client) client->pump_until([&] { return client->ended(); }, 100ms);
        }
        ASSERT_TRUE(test::wait_until([&] { return probe->cancelled.load() == 1; }, "handler cancelled"));
        // Resetting a stream ends that stream's handler but not the connection, so this case does
        // not wait for the server to count an ended one.
        ASSERT_TRUE(test::wait_until([&] { return server.ended() == 1 || leave == Leave::Http2Reset; }, "ended"));
    }
}

// The same exchanges over each protocol and transport give the handler the
// same request and the client the same answer.
TEST(HttpServer, Http2AnswersLikeHttp11) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "TCP");
        auto probe = std::make_shared<Probe>();
        TestHttpServer server(echo(probe), {.tls = tls});
        // The names mix capitals here and are in lower case in the HTTP/2 request below, as HTTP/2
        // demands. The handler has to see the same list from both, with the repeated x-trace kept
        // twice and in order.
        Request request{.method = "POST",
                        .address = Address{.scheme = tls ? Scheme::Https : Scheme::Http, .host = "127.0.0.1",
                                           .port = server.port()},
                        .target = "/engine/8000/v1/chat?stream=1",
                        .headers = {{"X-Trace", "a"}, {"x-trace", "b"}, {"Authorization", "Bearer t"}},
                        .body = "{\"k\":1}"};
        Options options;
        if (tls) options.tls = *tls::pinned_client_config(test::test_pki().root_pin(), std::nullopt);
        // The HTTP/1.1 exchange is complete before the HTTP/2 one begins, which fixes the order in
        // the probe: seen[0] is HTTP/1.1 and seen[1] is HTTP/2.
        auto http1 = test::run(send(request, options));
        ASSERT_TRUE(http1) << http1.error().to_string();

        auto client = H2Client::connect(server.port(), tls);
        const auto id = client->request("POST", request.target,
                                        {{"x-trace", "a"}, {"x-trace", "b"}, {"authorization", "Bearer t"}},
                                        request.body);
        ASSERT_TRUE(client->pump_until([&] { return client->reply(id).closed; }));
        const auto& http2 = client->reply(id);

        const auto seen = probe->requests();
        ASSERT_EQ(seen.size(), 2u);
        const std::string expected =
            "POST /engine/8000/v1/chat?stream=1 authority=127.0.0.1 x-trace=a x-trace=b authorization=Bearer t "
            "body={\"k\":1}";
        // The HTTP/1.1 client adds the server's port to Host because it is not the scheme's
        // default, while the HTTP/2 test client sends the bare address. That is the one difference
        // between the two descriptions. The doubled braces are fmt's escape for single ones.
        EXPECT_EQ(seen[0], fmt::format("POST /engine/8000/v1/chat?stream=1 authority=127.0.0.1:{} x-trace=a "
                                       "x-trace=b authorization=Bearer t body={{\"k\":1}}",
                                       server.port()));
        EXPECT_EQ(seen[1], expected);
        EXPECT_EQ(http1->status, 201);
        EXPECT_EQ(http2.status, 201);
        EXPECT_EQ(http1->body, seen[0]);
        EXPECT_EQ(http2.body, seen[1]);
        ASSERT_TRUE(http1->header("x-echo"));
        ASSERT_TRUE(http2.header("x-echo"));
        EXPECT_EQ(*http2.header("x-echo"), *http1->header("x-echo"));
        EXPECT_EQ(http2.error, 0u);
    }
}

TEST(HttpServer, RefusesStreamsBeyondTheConcurrencyLimit) {
    auto probe = std::make_shared<Probe>();
    Handler handler = [probe](ServerRequest&, ResponseWriter& writer) -> asio::awaitable<void> {
        ++probe->calls;
        // Each handler waits here before answering, so the first 100 streams stay open together
        // and no finished one makes room for the last.
        auto gate = probe->wait_gate();
        co_await std::move(gate);
        auto sending = writer.send({.status = 200, .body = "ok"});
        co_await std::move(sending);
    };
    TestHttpServer server(handler);
    auto client = H2Client::connect(server.port());
    std::vector<std::int32_t> ids;
    // All in the first flight, before the client has read the server's
    // SETTINGS (which would make it hold the 101st back itself).
    for (int i = 0; i < 101; ++i) ids.push_back(client->request("GET", fmt::format("/{}", i)));
    client->send_pending();
    // The last stream is closed while the others still wait at the gate, so the refusal comes at
    // once and is not put off until a place is free.
    ASSERT_TRUE(client->pump_until([&] { return client->reply(ids.back()).closed; }));
    EXPECT_EQ(client->reply(ids.back()).error, 7u /* REFUSED_STREAM */);
    EXPECT_EQ(client->max_concurrent_streams(), 100u);
    ASSERT_TRUE(test::wait_until([&] { return probe->calls.load() == 100; }, "100 handlers"));
    probe->open_gate();
    ASSERT_TRUE(client->pump_until([&] {
        // The range stops one short of the end because the last id is the refused stream, which
        // has no answer to check.
        return std::all_of(ids.begin(), ids.end() - 1, [&](auto id) { return client->reply(id).closed; });
    }));
    for (auto it = ids.begin(); it != ids.end() - 1; ++it) {
        EXPECT_EQ(client->reply(*it).status, 200);
        EXPECT_EQ(client->reply(*it).body, "ok");
    }
    EXPECT_EQ(probe->calls.load(), 100);
}

// HTTP/2 frames by hand, for a client that breaks the limit it has acked
// (a library client holds the extra stream back itself).
std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    std::string out;
    // A frame starts with 9 bytes: a 24-bit length, type, flags and a 32-bit stream number, high
    // byte first. The casts to char keep the low 8 bits of each shifted value, so a payload of 6
    // bytes gives the length bytes 0, 0, 6. The length does not include the 9 bytes themselves.
    const std::size_t n = payload.size();
    out += {static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n), static_cast<char>(type),
            static_cast<char>(flags)};
    out += {static_cast<char>(stream >> 24), static_cast<char>(stream >> 16), static_cast<char>(stream >> 8),
            static_cast<char>(stream)};
    return out + std::string(payload);
}

struct H2Frame {
    std::uint8_t type;
    std::uint8_t flags;
    std::uint32_t stream;
    std::string payload;
};

// Takes the whole frames off the front of `bytes`.
std::vector<H2Frame> take_frames(std::string& bytes) {
    std::vector<H2Frame> out;
    // Reading through uint8_t matters where char is signed: a byte of 0x80 or more would otherwise
    // become negative and spoil the values assembled below.
    auto at = [&bytes](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    while (bytes.size() >= 9) {
        const std::size_t n = (std::size_t{at(0)} << 16) | (std::size_t{at(1)} << 8) | at(2);
        // A frame that has not fully arrived stays in `bytes`, so the next call can pick it up
        // once more data has been appended.
        if (bytes.size() < 9 + n) break;
        // The top bit of the stream number is reserved in HTTP/2 and is masked off, so it cannot
        // alter the number.
        const std::uint32_t stream =
            ((std::uint32_t{at(5)} << 24) | (std::uint32_t{at(6)} << 16) | (std::uint32_t{at(7)} << 8) | at(8)) &
            0x7fffffffu;
        out.push_back({at(3), at(4), stream, bytes.substr(9, n)});
        bytes.erase(0, 9 + n);
    }
    return out;
}

TEST(HttpServer, RefusesAStreamBeyondTheAckedLimitAlone) {
    auto probe = std::make_shared<Probe>();
    Handler handler = [probe](ServerRequest&, ResponseWriter& writer) -> asio::awaitable<void> {
        ++probe->calls;
        auto gate = probe->wait_gate();
        co_await std::move(gate);
        auto sending = writer.send({.status = 200, .body = "ok"});
        co_await std::move(sending);
    };
    TestHttpServer server(handler);
    RawClient client(server.port());
    constexpr std::uint8_t kData = 0, kHeaders = 1, kRst = 3, kSettings = 4, kGoaway = 7;
    // Flag bits depend on the frame type: 1 means the end of the stream on DATA and HEADERS but an
    // acknowledgement on SETTINGS. The tests below therefore check the type along with the flag.
    constexpr std::uint8_t kEndStream = 1, kEndHeaders = 4, kAck = 1;
    // HTTP/2 requires a client to open with this fixed 24-byte preface followed by a SETTINGS
    // frame, which may be empty as it is here.
    ASSERT_TRUE(client.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24) + h2_frame(kSettings, 0, 0, "")));
    // The server's SETTINGS, acked.
    std::optional<std::uint32_t> advertised;
    std::vector<H2Frame> frames;
    // The predicate takes its frames out of client.received, the same string that read_until
    // appends to, so each frame is handled once. `advertised` keeps the result between calls.
    ASSERT_TRUE(client.read_until([&](const std::string&) {
        for (auto& f : take_frames(client.received)) {
            // An acknowledgement carries no settings and is passed over. Otherwise the payload is
            // a row of 6-byte entries, a 2-byte identifier and a 4-byte value, and identifier 3 is
            // the limit on concurrent streams.
            if (f.type == kSettings && !(f.flags & kAck))
                for (std::size_t i = 0; i + 6 <= f.payload.size(); i += 6)
                    if (f.payload[i] == 0 && f.payload[i + 1] == 3)
                        advertised = (std::uint32_t{static_cast<std::uint8_t>(f.payload[i + 2])} << 24) |
                                     (std::uint32_t{static_cast<std::uint8_t>(f.payload[i + 3])} << 16) |
                                     (std::uint32_t{static_cast<std::uint8_t>(f.payload[i + 4])} << 8) |
                                     static_cast<std::uint8_t>(f.payload[i + 5]);
            frames.push_back(std::move(f));
        }
        return advertised.has_value();
    }));
    EXPECT_EQ(advertised, 100u);
    // GET / on authority h, all from the static table: no HPACK state.
    const std::string block = "\x82\x86\x84\x01\x01h";
    // The acknowledgement goes first, so the server has the client's agreement to the limit before
    // it reads any request. Client streams have odd numbers, so i from 0 to 99 gives 1 to 199, and
    // 201 is the next one free.
    std::string requests = h2_frame(kSettings, kAck, 0, "");
    for (std::uint32_t i = 0; i < 100; ++i) requests += h2_frame(kHeaders, kEndHeaders | kEndStream, 1 + 2 * i, block);
    ASSERT_TRUE(client.send(requests));
    // With 100 handlers running, the limit is fully used and the acknowledgement sent before their
    // requests has been read. Only then does one more stream test the limit and nothing else.
    ASSERT_TRUE(test::wait_until([&] { return probe->calls.load() == 100; }, "100 handlers"));
    ASSERT_TRUE(client.send(h2_frame(kHeaders, kEndHeaders | kEndStream, 201, block)));
    // Once the 101st is refused the gate opens and the 100 end.
    std::map<std::uint32_t, std::string> bodies;
    std::set<std::uint32_t> ended;
    std::optional<std::uint32_t> refused;
    bool goaway = false;
    EXPECT_TRUE(client.read_until([&](const std::string&) {
        for (auto& f : take_frames(client.received)) {
            // The gate opens only after the refusal is seen. If it opened earlier, a finished
            // stream could free a place and 201 would be accepted. The error code is 4 bytes with
            // the high byte first, so a small code such as 7 stands in the last one.
            if (f.type == kRst && f.stream == 201 && f.payload.size() == 4) {
                refused = static_cast<std::uint8_t>(f.payload[3]);
                probe->open_gate();
            }
            // A GOAWAY would mean the server gave up the connection because of the extra stream.
            // It ends the reading at once, so the test fails on its check below instead of waiting
            // out the bound.
            if (f.type == kGoaway) goaway = true;
            if (f.type == kData) bodies[f.stream] += f.payload;
            // The end of a stream may be marked on its last DATA frame or on HEADERS, so both are
            // looked at. Stream 201 is reset and never enters the set, which leaves exactly the
            // 100 accepted ones.
            if ((f.type == kData || f.type == kHeaders) && (f.flags & kEndStream)) ended.insert(f.stream);
        }
        return goaway || ended.size() == 100;
    }));
    EXPECT_EQ(refused, 7u /* REFUSED_STREAM */);
    EXPECT_FALSE(goaway);
    EXPECT_EQ(ended.size(), 100u);
    // Each accepted stream must still get its own complete body, which shows that the refusal
    // touched none of them.
    for (std::uint32_t i = 0; i < 100; ++i) EXPECT_EQ(bodies[1 + 2 * i], "ok") << i;
    EXPECT_EQ(probe->calls.load(), 100);
}

TEST(HttpServer, ClosesHttp2ConnectionsIdleWithoutStreams) {
    rt::ManualClock clock;
    auto probe = std::make_shared<Probe>();
    TestHttpServer server(two_events(probe), {.limits = {.clock = &clock}});
    auto client = H2Client::connect(server.port());
    const auto id = client->request("GET", "/sse");
    ASSERT_TRUE(client->pump_until([&] { return client->reply(id).chunks.size() == 1; }));
    // An open stream keeps the connection, however long it is quiet.
    ASSERT_TRUE(test::wait_until([&] { return clock.sleepers() == 0; }, "no idle wait while a stream is open"));
    // 20 seconds exceed the idle bound of 15, so a timer still running despite the open stream
    // would close the connection here. The pump then watches for 50 ms of real time to see that
    // this does not happen.
    clock.advance(20s);
    EXPECT_FALSE(client->pump_until([&] { return client->ended(); }, 50ms));
    probe->open_gate();
    ASSERT_TRUE(client->pump_until([&] { return client->reply(id).closed; }));
    EXPECT_EQ(client->reply(id).error, 0u);
    // Without one, it ends 15 s later with a GOAWAY.
    ASSERT_TRUE(test::wait_until([&] { return clock.sleepers() == 1; }, "idle wait"));
    // The wait has to be registered before this step, as the sleeper check above ensures. 14
    // seconds must leave the connection open and one more must end it, which places the bound at
    // 15 counted from the end of the last stream.
    clock.advance(14s);
    EXPECT_FALSE(client->pump_until([&] { return client->ended(); }, 50ms));
    clock.advance(1s);
    ASSERT_TRUE(client->pump_until([&] { return client->ended(); }));
    // Code 0 is NO_ERROR, so the client is told of an orderly end and not of a fault.
    EXPECT_EQ(client->goaway_code(), 0u);
    ASSERT_TRUE(test::wait_until([&] { return server.ended() == 1; }, "connection ended"));
}

}  // namespace
}  // namespace corvane::http
