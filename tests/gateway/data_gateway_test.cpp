// The data gateway served in process: a temp identity directory, port 0, a
// manual clock for every bound, loopback clients (raw TLS, HTTP/2, curl) and
// a loopback engine.
#include "gateway/listeners.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "fixtures/gateway_support.h"
#include "fixtures/h2_client.h"
#include "fixtures/http_server.h"
#include "fixtures/log_capture.h"
#include "fixtures/runtime.h"
#include "fixtures/subprocess.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_pki.h"
#include "fixtures/tls_client.h"
#include "fixtures/wait.h"
#include "fixtures/worker_identity.h"
#include "gateway/body_budget.h"
#include "gateway/data_gateway_settings.h"
#include "gateway/gateway_error.h"
#include "gateway/listener_slots.h"
#include "gateway/stream_state.h"
#include "http/server.h"
#include "modules/bandwidth/inference_pressure.h"
#include "rt/blocking.h"
#include "rt/clock.h"
#include "rt/task.h"
#include "tls/tls_keys.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The fixture writes this token to data_token and bearer() sends it by default, so plain requests
// pass the token check. The HTTP/2 and curl tests spell the same value out in their headers and
// must change with it.
constexpr const char* kToken = "tok-1";




// A second worker identity under the unrelated CA, for a CA change.
const WorkerIdentity& other_worker_identity() {
    // Built on the first call and kept for the process, so repeated saves write the same key and
    // certificate. The reload test saves this identity twice and relies on that. If the lambda
    // throws, the static stays uninitialised and the next call tries again.
    static const WorkerIdentity identity = [] {
        auto key = tls::generate_key_and_csr();
        if (!key) throw std::runtime_error(key.error().to_string());
        WorkerIdentity id;
        id.meta.worker_id = "wrk-2";
        id.meta.org_id = "org-1";
        id.meta.role = "worker";
        // The pin is taken from the same root that signs the certificate below and is stored as
        // the CA, so the three agree. Changing the root in one place only would make the identity
        // contradict itself.
        id.meta.spki_pin = *tls::spki_pin_from_pem(test::test_pki().other_root.cert_pem);
        id.key_pem = key->key_pem;
        id.cert_pem = test::issue_from_csr(key->csr_pem, test::test_pki().other_root);
        id.ca_pem = test::test_pki().other_root.cert_pem;
        return id;
    }();
    return identity;
}

// The leaf comes first and its issuer after it, the order in which a TLS server presents its
// chain. The reload tests compare the served certificate with the leaf alone.
std::string server_chain() {
    const auto& pki = test::test_pki();
    return pki.leaf.cert_pem + pki.intermediate.cert_pem;
}

// A status of 0 means that no whole answer head arrived; the hostile-bytes test uses it to show
// that the connection ended without an answer. For chunked answers `complete` tells a finished
// body from one cut off.
struct Response {
    int status = 0;
    std::string head;
    std::string body;  // chunked encoding removed
    bool complete = false;
};

// Parses one HTTP/1.1 answer; chunked bodies are decoded.
Response parse_response(std::string raw) {
    Response r;
    // Interim answers (100 Continue) come before the answer.
    while (raw.starts_with("HTTP/1.1 1") && raw.find("\r\n\r\n") != std::string::npos)
        raw.erase(0, raw.find("\r\n\r\n") + 4);
    // The three-digit status follows the nine characters of "HTTP/1.1 ", so at least 12 bytes and
    // a blank line are needed. Anything shorter, an empty string included, returns the default
    // Response instead of reaching std::stoi.
    const auto end = raw.find("\r\n\r\n");
    if (raw.size() < 12 || end == std::string::npos) return r;
    r.status = std::stoi(raw.substr(9, 3));
    // Two bytes past `end` keep the line break of the last header but not the blank line. The
    // lowered copy below serves the search only; `head` keeps the case as received, and the tests
    // search it in lower case.
    r.head = raw.substr(0, end + 2);
    std::string rest = raw.substr(end + 4);
    std::string lower = r.head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Without chunked coding all bytes after the head are the body, and `complete` is set without
    // comparing a content-length. A test that must notice a short body of this kind compares the
    // body itself, as the large-answer test does.
    if (lower.find("transfer-encoding: chunked") == std::string::npos) {
        r.body = rest;
        r.complete = true;
        return r;
    }
    // Takes one chunk per round. For "5\r\nhello\r\n" the size line ends at 1 and the size is 5,
    // so 1 + 2 + 5 + 2 = 10 bytes must be there; five are copied from offset 3 and ten erased.
    // Input that stops early returns what was decoded so far with `complete` still false.
    for (;;) {
        const auto line = rest.find("\r\n");
        if (line == std::string::npos) return r;
        // Chunk sizes are hexadecimal: "100000" is 1048576. A line that does not start with a
        // number makes std::stoul throw, which fails the running test.
        const std::size_t size = std::stoul(rest.substr(0, line), nullptr, 16);
        if (size == 0) {
            r.complete = true;
            return r;
        }
        if (rest.size() < line + 2 + size + 2) return r;
        r.body += rest.substr(line + 2, size);
        rest.erase(0, line + 2 + size + 2);
    }
}

// Like test::wait_until, for conditions that cost a connection each try.
template <class Condition>
bool poll_until(Condition&& condition, std::string_view what) {
    // The pause sits inside the condition, so a failed try costs 20 ms before the next one begins.
    // Without it a condition that does a TLS handshake could open connections as fast as the loop
    // turns and use up the fixture's slots.
    return test::wait_until(
        [&] {
            if (condition()) return true;
            std::this_thread::sleep_for(20ms);
            return false;
        },
        what);
}


// A gate the engine waits at until the test opens it (or the bound passes).
struct Gate {
    // Once open, a gate stays open, so a release() that comes before wait() is not lost and later
    // waits return at once. The 30 s bound lets the engine's thread go on when a test fails before
    // it opens the gate.
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, 30s, [&] { return open; });
    }
};

// 9 MiB and a bit, in a pattern that shows a cut or a shifted piece.
std::string big_body() {
    std::string body;
    body.reserve(9 * 1024 * 1024 + 7);
    // Each round appends its counter as eight hex digits, so the text at any offset tells where it
    // belongs. The goal is 9437191 bytes: 1179649 rounds give 9437192, and the final substr drops
    // the one too many.
    for (std::size_t i = 0; body.size() < 9 * 1024 * 1024 + 7; ++i) body += fmt::format("{:08x}", i);
    return body.substr(0, 9 * 1024 * 1024 + 7);
}

// One accepted connection as the gateway's on_connection callback found it. The socket values stay
// -1 if they cannot be read, which matches none of the values the tests expect.
struct Seen {
    int priority = -1;
    int tos = -1;
    std::optional<std::string> peer;
};

// Runs a gateway and an engine for one test: the constructor writes credentials, start() spawns
// the gateway, listening() learns its port, and stop() ends it. The gateway's settings point at
// clock, limits and slots, so the task must end before these members go. The gate is declared
// before the engine whose handler waits on it, so it is destroyed after it. The bound port and
// stream counts come from free functions that take no fixture, so run one gateway at a time.
struct GatewayFixture {
    test::TempDir tmp;
    fs::path dir = tmp.path() / "identity";
    rt::ManualClock clock;
    http::ServerLimits limits;
    gateway::ListenerSlots slots;
    std::unique_ptr<rt::Runtime> runtime = test::make_runtime(3);
    std::optional<rt::JoinHandle<void>> task;
    std::uint16_t port = 0;
    std::mutex mutex;
    std::vector<Seen> seen;
    Gate sse_gate;
    std::atomic<bool> sse_second_sent{false};
    std::unique_ptr<test::HttpServer> engine;
    std::string address = "127.0.0.1";
    std::uint16_t bind_port = 0;

    // Pass false for `start_now` to change credential files, `address` or `bind_port` before the
    // first attempt; start() reads the two members when it is called. `max_connections` is the
    // number of permits in `slots`.
    explicit GatewayFixture(std::size_t max_connections = 64, bool start_now = true) : slots(max_connections) {
        fs::create_directories(dir);
        test::save_worker_identity(dir, test::test_worker_identity());
        test::write_text(dir / "data_gateway_key.pem", test::test_pki().leaf.key_pem);
        test::write_text(dir / "data_gateway_cert.pem", server_chain());
        test::write_text(dir / "data_token", std::string(kToken) + "\n");
        // The HTTP server's limits and the gateway's settings share this clock, so a test moves
        // all their bounds together and no real time has to pass.
        limits.clock = &clock;
        // The engine's behaviour is chosen by the start of the target: /sse waits at the gate
        // between two events, /big sends a large body, /hang sends no answer, and the rest is
        // echoed. This engine's answers carry "connection: close"; the test of kept connections
        // therefore brings an engine of its own.
        engine = std::make_unique<test::HttpServer>([this](const test::HttpServerRequest& r, test::HttpConnection& c) {
            if (r.target.starts_with("/sse")) {
                // This answer has neither a length nor chunked coding, so the close of the
                // connection marks its end. The gateway must pass on the first event without
                // waiting for that end.
                c.send("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nconnection: close\r\n\r\n");
                c.send("data: 1\n\n");
                sse_gate.wait();
                c.send("data: 2\n\n");
                // Set only after the gate has opened and the second event was sent. A test that
                // reads false here while it already holds the first event has shown that the
                // gateway did not collect the whole answer first.
                sse_second_sent = true;
                return;
            }
            if (r.target.starts_with("/big")) {
                // Beyond the client's default response cap, with a length
                // or streamed in chunks.
                const std::string body = big_body();
                if (r.target == "/big-length") {
                    c.send(test::http_reply(200, body, {{"connection", "close"}}));
                    return;
                }
                c.send("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\nconnection: close\r\n\r\n");
                constexpr std::size_t kPiece = 1024 * 1024;
                // The 9437191 bytes leave as nine chunks of 100000 hex and a tenth of 7 bytes. The
                // loop gives up at the first failed send, so a gateway that drops the connection
                // does not keep the handler busy.
                for (std::size_t at = 0; at < body.size(); at += kPiece) {
                    const auto piece = std::string_view(body).substr(at, kPiece);
                    if (!c.send(fmt::format("{:x}\r\n", piece.size())) || !c.send(piece) || !c.send("\r\n")) return;
                }
                c.send("0\r\n\r\n");
                return;
            }
            if (r.target.starts_with("/hang")) {
                c.hold();
                return;
            }
            // Echoes method, target and body with a space between them, so a request without a
            // body gives text that ends in a space, such as "engine:GET /v1/models ". The
            // connection header names x-drop, which makes x-drop a hop-by-hop header the gateway
            // has to remove.
            c.send(test::http_reply(200, "engine:" + r.method + " " + r.target + " " + r.body,
                                    {{"x-engine", "1"}, {"connection", "close, x-drop"}, {"x-drop", "1"}}));
        });
        if (start_now) start();
    }

    ~GatewayFixture() {
        // stop() comes first because it drives the ending on the runtime. The engine is a member
        // and goes after this body, once no gateway code runs that could still call it.
        stop();
        // A connection accepted last can still be running on the runtime's
        // threads, and it records itself in `seen`: the threads end first.
        runtime.reset();
    }

    void start() {
        gateway::ListenerSettings settings{.address = address, .port = bind_port, .clock = &clock};
        settings.identity_dir = dir;
        settings.limits = &limits;
        // Kept engine connections end by their use alone, not by time.
        settings.engine_idle_timeout = std::chrono::hours(1);
        settings.slots = &slots;
        // Port 1 stands for an engine without a route and gives the routing table its 404 case.
        // Every other port maps to loopback, where the fixture's engine and the engines made by
        // single tests listen.
        settings.engine_host = [](std::uint16_t p) -> std::optional<std::string> {
            if (p == 1) return std::nullopt;  // no route
            return "127.0.0.1";
        };
        // Called on one of the runtime's threads, so `seen` is changed under the mutex and
        // connections() returns a copy. The options are read back from the descriptor, so the
        // tests compare what the socket really carries. `len` is set again before the second call
        // because getsockopt overwrites it.
        settings.on_connection = [this](int fd, const std::optional<std::string>& peer) {
            Seen s;
            socklen_t len = sizeof s.priority;
            ::getsockopt(fd, SOL_SOCKET, SO_PRIORITY, &s.priority, &len);
            len = sizeof s.tos;
            ::getsockopt(fd, IPPROTO_IP, IP_TOS, &s.tos, &len);
            s.peer = peer;
            std::lock_guard lock(mutex);
            seen.push_back(std::move(s));
        };
        task.emplace(rt::spawn(runtime->executor(), gateway::data_gateway_task(std::move(settings))));
    }

    bool listening() {
        // A bound port of 0 means that no gateway listens, which is also what the start-failure
        // tests check. Wrap the call in ASSERT_TRUE: on false `port` keeps its old value and
        // requests would go nowhere.
        if (!test::wait_until([] { return gateway::data_gateway_bound_port().load() != 0; }, "gateway bound"))
            return false;
        port = gateway::data_gateway_bound_port().load();
        return true;
    }

    void stop() {
        // A second call does nothing, so a test may stop the gateway early, for instance to read a
        // finished log, and the destructor can still call stop().
        if (!task) return;
        task->abort();
        // After the abort the task is waited for, since it uses the clock, limits and slots by
        // pointer. Only when it has ended is the handle dropped and the fixture free to go.
        auto ending = task->finished();
        runtime->block_on(std::move(ending));
        task.reset();
        // A reload pass cut short leaves its identity read running.
        (void)test::wait_until([] { return rt::blocking_pool_idle(); }, "blocking jobs done");
    }

    std::vector<Seen> connections() {
        std::lock_guard lock(mutex);
        return seen;
    }

    // Advances the clock once a sleeper has begun, so a bound that starts
    // with the connection is surely counted.
    void advance(std::chrono::seconds by, std::size_t sleepers = 1) {
        (void)test::wait_until([&] { return clock.sleepers() >= sleepers; }, "sleepers");
        // The clock moves even if the wait for sleepers ran out; the check that follows in the
        // test then fails. Count every sleep that must already be running: with a connection open
        // that is the watcher's and the connection's, so 2.
        clock.advance(by);
    }

    std::string engine_path(const std::string& rest) const { return fmt::format("/engine/{}{}", engine->port(), rest); }
};

// Builds an HTTP/1.1 request. A POST has a content-length even when its body is empty
// ("content-length: 0"), while a GET without a body has none. Leave `close` true for requests sent
// through roundtrip(), which reads until the server closes.
std::string request_text(const std::string& method, const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body = {},
                         bool close = true) {
    std::string out = fmt::format("{} {} HTTP/1.1\r\nhost: gw\r\n", method, target);
    for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
    if (!body.empty() || method == "POST") out += fmt::format("content-length: {}\r\n", body.size());
    if (close) out += "connection: close\r\n";
    return out + "\r\n" + body;
}

// One request on a connection of its own. The answer is parsed only after the connection has
// closed, so `raw` should ask for "connection: close". A failed handshake is recorded as a test
// failure but does not stop the caller.
Response roundtrip(std::uint16_t port, const std::string& raw, test::TlsClientOptions options = {}) {
    test::TlsClient client(port, std::move(options));
    EXPECT_TRUE(client.handshake_ok()) << client.error();
    client.send(raw);
    client.wait_closed();
    return parse_response(client.received());
}

std::vector<std::pair<std::string, std::string>> bearer(const std::string& token = kToken) {
    return {{"authorization", "Bearer " + token}};
}

TEST(DataGateway, RoutesAndRefusals) {
    GatewayFixture f;
    ASSERT_TRUE(f.listening());
    test::write_text(f.dir / "metrics_scrape_token", "scrape-1");
    // The scrape token was written after the gateway had started, so the watcher is woken to read
    // it. The manual clock stands still in this test, so the timed pass would not come by itself.
    gateway::gateway_identity_reload().notify_one();
    // The reload pass that takes the scrape token runs before the table.
    ASSERT_TRUE(poll_until(
        [&] {
            return roundtrip(f.port, request_text("GET", f.engine_path("/metrics"), bearer("scrape-1"))).status == 200;
        },
        "scrape token live"));

    const std::string not_found = test::gateway_error_body("no such engine route", "not_found");
    const std::string unauthorized = test::gateway_error_body("missing or invalid data token", "unauthorized");
    struct Case {
        const char* name;
        std::string method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        std::string body;  // empty: the engine's answer is checked by prefix
    };
    // Paths outside /engine/ give 404 with or without a token, so a caller without one learns
    // nothing but "not found". Engine paths need the data token and otherwise give 401; the scrape
    // token opens GET /metrics and neither POST there nor another path. With a good token, a port
    // that is missing its slash, is no number, exceeds 65535 or has no route gives 404 again.
    const std::vector<Case> cases = {
        {"files without token", "GET", "/files/models/x", {}, 404, not_found},
        {"files with token", "GET", "/files/models/x", bearer(), 404, not_found},
        {"registry without token", "GET", "/v2/", {}, 404, not_found},
        {"no token", "GET", f.engine_path("/v1/models"), {}, 401, unauthorized},
        {"wrong token", "GET", f.engine_path("/v1/models"), bearer("tok-2"), 401, unauthorized},
        {"basic scheme", "GET", f.engine_path("/v1/models"), {{"authorization", std::string("Basic ") + kToken}}, 401,
         unauthorized},
        {"non-visible byte", "GET", f.engine_path("/v1/models"),
         {{"authorization", std::string("Bearer ") + kToken + "\x80"}}, 401, unauthorized},
        {"scheme any case, token trimmed", "GET", f.engine_path("/v1/models"),
         {{"authorization", std::string("BEARER  ") + kToken + " "}}, 200, ""},
        {"scrape token on metrics", "GET", f.engine_path("/metrics"), bearer("scrape-1"), 200, ""},
        {"scrape token POST metrics", "POST", f.engine_path("/metrics"), bearer("scrape-1"), 401, unauthorized},
        {"scrape token elsewhere", "GET", f.engine_path("/v1/models"), bearer("scrape-1"), 401, unauthorized},
        {"no slash after port", "GET", fmt::format("/engine/{}", f.engine->port()), bearer(), 404, not_found},
        {"port not a number", "GET", "/engine/abc/x", bearer(), 404, not_found},
        {"port too large", "GET", "/engine/70000/x", bearer(), 404, not_found},
        {"no route", "GET", "/engine/1/x", bearer(), 404, not_found},
        {"absolute form", "GET", fmt::format("http://gw{}", f.engine_path("/v1/models")), bearer(), 404, not_found},
        {"not an engine path", "GET", "/health", bearer(), 404, not_found},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = roundtrip(f.port, request_text(c.method, c.target, c.headers));
        EXPECT_EQ(r.status, c.status) << r.head;
        // A refusal must match the gateway's JSON body exactly. In the accepted cases the
        // "engine:" prefix proves that the request reached the engine and was not answered by the
        // gateway itself.
        if (!c.body.empty()) {
            EXPECT_EQ(r.body, c.body);
            EXPECT_NE(r.head.find("content-type: application/json"), std::string::npos) << r.head;
        } else {
            EXPECT_TRUE(r.body.starts_with("engine:")) << r.body;
        }
    }
}

TEST(DataGateway, ForwardsPathQueryBodyAndEndToEndHeadersOnly) {
    GatewayFixture f;
    ASSERT_TRUE(f.listening());
    auto headers = bearer();
    // The connection header names "X-Trace" while the header itself is sent as "x-trace", so the
    // gateway must match the names without regard to case. The two x-kept headers check that
    // repeated headers survive as separate values in their order.
    headers.insert(headers.end(), {{"connection", "keep-alive, X-Trace"},
                                   {"x-trace", "1"},
                                   {"accept-encoding", "gzip"},
                                   {"expect", "100-continue"},
                                   {"te", "trailers"},
                                   {"x-kept", "a"},
                                   {"x-kept", "b"}});
    std::string raw = fmt::format("POST {} HTTP/1.1\r\nhost: gw\r\n", f.engine_path("/v1/models?limit=2"));
    for (const auto& [n, v] : headers) raw += n + ": " + v + "\r\n";
    raw += "content-length: 5\r\n\r\nhello";
    test::TlsClient client(f.port);
    ASSERT_TRUE(client.handshake_ok()) << client.error();
    client.send(raw);
    // The request does not ask for a close, so the client reads up to the zero chunk that ends the
    // body instead of waiting for the connection to end. An interim 100 answer to the expect
    // header, if one comes, is skipped by parse_response().
    const auto first = parse_response(client.read_until("\r\n0\r\n\r\n"));
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "engine:POST /v1/models?limit=2 hello");
    // The engine's answer loses its hop-by-hop headers and its length.
    EXPECT_NE(first.head.find("x-engine: 1"), std::string::npos) << first.head;
    EXPECT_EQ(first.head.find("x-drop"), std::string::npos) << first.head;
    EXPECT_NE(first.head.find("transfer-encoding: chunked"), std::string::npos) << first.head;

    const auto requests = f.engine->requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& seen = requests.front();
    EXPECT_EQ(seen.target, "/v1/models?limit=2");
    EXPECT_EQ(seen.body, "hello");
    // The token belongs to the gateway and must not reach the engine. The hop-by-hop headers,
    // x-trace among them because the connection header listed it, stop here too, as do
    // accept-encoding and expect.
    for (const char* dropped : {"connection", "keep-alive", "x-trace", "authorization", "accept-encoding", "expect",
                                "te"})
        EXPECT_FALSE(seen.header(dropped).has_value()) << dropped;
    // The client sent "gw" as its host; the engine must see its own address and port instead.
    EXPECT_EQ(seen.header("host"), fmt::format("127.0.0.1:{}", f.engine->port()));
    std::vector<std::string> kept;
    for (const auto& [n, v] : seen.headers)
        if (n == "x-kept") kept.push_back(v);
    EXPECT_EQ(kept, (std::vector<std::string>{"a", "b"}));
}

TEST(DataGateway, EngineDownAndBodyOverTheCap) {
    GatewayFixture f;
    ASSERT_TRUE(f.listening());
    // A port nobody listens on: bind one and close it.
    std::uint16_t dead = 0;
    {
        // The system picks a port for this server, and the end of the scope closes it again. A
        // connection attempt to that port is then refused at once, so the 502 needs no timeout.
        test::HttpServer gone([](const test::HttpServerRequest&, test::HttpConnection&) {});
        dead = gone.port();
    }
    const auto down = roundtrip(f.port, request_text("GET", fmt::format("/engine/{}/v1/models", dead), bearer()));
    EXPECT_EQ(down.status, 502);
    // Only the start of the message is compared, because the cause after the colon comes from the
    // failed connect. The zero stream count below shows that a request that never reached an
    // engine gives its count back.
    EXPECT_TRUE(down.body.starts_with(R"({"error":{"message":"engine unreachable: )")) << down.body;
    EXPECT_EQ(gateway::gateway_active_streams(), 0u);

    // 64 MiB + 1 declared: refused at once, and the HTTP/1.1 connection ends
    // rather than reading the body.
    test::TlsClient client(f.port);
    ASSERT_TRUE(client.handshake_ok());
    // Declares 67108865 bytes and sends none of them, so the 413 can only rest on the header. The
    // close that follows matters as well: on a connection kept open, the server would have to take
    // the next 67108865 bytes as this body.
    std::string head = fmt::format("POST {} HTTP/1.1\r\nhost: gw\r\nauthorization: Bearer {}\r\ncontent-length: {}\r\n\r\n",
                                   f.engine_path("/v1/completions"), kToken, 67108864 + 1);
    client.send(head);
    EXPECT_TRUE(client.wait_closed());
    const auto r = parse_response(client.received());
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, test::gateway_error_body("request body exceeds the 67108864-byte cap", "payload_too_large"));
    EXPECT_TRUE(f.engine->requests().empty());

    // The same in chunks: read up to the cap, then refused and closed.
    test::TlsClient chunked(f.port);
    ASSERT_TRUE(chunked.handshake_ok());
    chunked.send(fmt::format("POST {} HTTP/1.1\r\nhost: gw\r\nauthorization: Bearer {}\r\n"
                             "transfer-encoding: chunked\r\n\r\n",
                             f.engine_path("/v1/completions"), kToken));
    // One chunk of 100000 hex, that is 1048576 bytes. Sixty-four of them make 67108864, exactly
    // the cap, and must all be accepted; the single byte sent after the loop is the first one over
    // it.
    const std::string mebibyte = "100000\r\n" + std::string(1024 * 1024, 'b') + "\r\n";
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(chunked.send(mebibyte)) << i;
    chunked.send("1\r\nb\r\n0\r\n\r\n");
    EXPECT_TRUE(chunked.wait_closed());
    const auto refused = parse_response(chunked.received());
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.body, test::gateway_error_body("request body exceeds the 67108864-byte cap", "payload_too_large"));
    // No request has reached the engine although 64 MiB arrived before the refusal, so a body over
    // the cap is not passed on in part.
    EXPECT_TRUE(f.engine->requests().empty());
}

TEST(DataGateway, EngineAnswersBeyondEightMebibytesArriveWhole) {
    GatewayFixture f;
    ASSERT_TRUE(f.listening());
    const std::string expected = big_body();
    for (const char* path : {"/big-length", "/big-chunked"}) {
        SCOPED_TRACE(path);
        const auto r = roundtrip(f.port, request_text("GET", f.engine_path(path), bearer()));
        EXPECT_EQ(r.status, 200) << r.head;
        EXPECT_TRUE(r.complete);
        EXPECT_EQ(r.body.size(), expected.size());
        // EXPECT_TRUE with == is used because EXPECT_EQ would print both 9 MiB strings on a
        // mismatch. The size check above already tells a cut body from a changed one.
        EXPECT_TRUE(r.body == expected);
    }
}

// A body without a length reserves the whole body cap while it is read;
// held for the answer, 16 such streams would spend the process's 1 GiB of
// body budget and every later body would wait behind them.
TEST(DataGateway, LongAnswersHoldNoBodyBudget) {
    GatewayFixture f;
    ASSERT_TRUE(f.listening());
    const std::uint64_t budget = gateway::body_budget().available();
    // With a budget of 1 GiB and a cap of 64 MiB this gives 16 streams, few enough for the
    // fixture's 64 connection permits with one left for the later request. Computed this way, the
    // count follows a change of either limit.
    const std::size_t streams = static_cast<std::size_t>(budget / gateway::kForwardedBodyLimit);
    ASSERT_GE(streams, 1u);
    std::vector<std::unique_ptr<test::TlsClient>> held;
    for (std::size_t i = 0; i < streams; ++i) {
        auto client = std::make_unique<test::TlsClient>(f.port);
        ASSERT_TRUE(client->handshake_ok());
        client->send(fmt::format("POST {} HTTP/1.1\r\nhost: gw\r\nauthorization: Bearer {}\r\n"
                                 "transfer-encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                                 f.engine_path("/hang"), kToken));
        // The clients are kept so that their connections, and with them the streams at the engine,
        // stay open through the checks below. Letting one go would end its stream and hide a
        // reservation that is held too long.
        held.push_back(std::move(client));
    }
    // A request counts at the engine once its small body has been forwarded, so from here on each
    // reservation should have been returned while the answer is still pending. The later POST must
    // then find budget, and the full amount must be available again.
    ASSERT_TRUE(test::wait_until([&] { return f.engine->requests().size() == streams; }, "streams at the engine"));
    const auto r = roundtrip(f.port, request_text("POST", f.engine_path("/v1/completions"), bearer(), "later"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "engine:POST /v1/completions later");
    EXPECT_EQ(gateway::body_budget().available(), budget);
}

// Server-sent events reach the client one by one: the engine holds its
// second event until the client has the first.
TEST(DataGateway, StreamsEventsAsTheyComeAndDrainLetsThemFinish) {
    GatewayFixture f;
    ASSERT_TRUE(f.listening());
    test::TlsClient client(f.port);
    ASSERT_TRUE(client.handshake_ok());
    client.send(request_text("GET", f.engine_path("/sse"), bearer()));
    const std::string first = client.read_until("data: 1\n\n");
    EXPECT_NE(first.find("data: 1\n\n"), std::string::npos);
    EXPECT_FALSE(f.sse_second_sent.load());
    EXPECT_EQ(gateway::gateway_active_streams(), 1u);
    EXPECT_EQ(bandwidth::inference_pressure_state().in_flight_engine_requests.load(), 1u);

    // Draining refuses new requests with 503 but leaves the running stream alone. It is switched
    // through free functions, not on the fixture, so gateway_drain_end() below is needed before
    // requests are served again.
    gateway::gateway_drain_begin();
    const auto refused = roundtrip(f.port, request_text("GET", f.engine_path("/v1/models"), bearer()));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, test::gateway_error_body("gateway generation is draining", "gateway_draining"));

    std::atomic<bool> idle{false};
    // The coroutine reaches `idle` through the lambda's captures, which live in the `waiter`
    // object and not in the coroutine. Since it is spawned detached, both locals have to stay
    // alive until `idle` has been seen as true.
    auto waiter = [&]() -> boost::asio::awaitable<void> {
        auto waiting = gateway::gateway_idle_notify().wait_until([] { return gateway::gateway_active_streams() == 0; });
        co_await std::move(waiting);
        idle = true;
    };
    rt::spawn(f.runtime->executor(), waiter()).detach();
    // Only now can the engine send its second event. The stream was accepted before the drain
    // began, so the client must still get both events and a proper end of the body.
    f.sse_gate.release();
    EXPECT_TRUE(client.wait_closed());
    const auto r = parse_response(client.received());
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.body, "data: 1\n\ndata: 2\n\n");
    EXPECT_TRUE(test::wait_until([&] { return idle.load(); }, "idle after the drained stream"));
    EXPECT_EQ(bandwidth::inference_pressure_state().in_flight_engine_requests.load(), 0u);
    gateway::gateway_drain_end();
    EXPECT_EQ(roundtrip(f.port, request_text("GET", f.engine_path("/v1/models"), bearer())).status, 200);
}

TEST(DataGateway, ClientLeavingMidStreamEndsItsCounts) {
    GatewayFixture f;
    ASSERT_TRUE(f.listening());
    {
        // The engine sends nothing on /hang, so the stream can end only because the client goes
        // away when this scope closes. Both counts must then fall to zero, or a drain would wait
        // for a stream that no longer has a reader.
        test::TlsClient client(f.port);
        ASSERT_TRUE(client.handshake_ok());
        client.send(request_text("GET", f.engine_path("/hang"), bearer()));
        ASSERT_TRUE(test::wait_until([] { return gateway::gateway_active_streams() == 1; }, "stream started"));
        EXPECT_EQ(bandwidth::inference_pressure_state().in_flight_engine_requests.load(), 1u);
    }
    EXPECT_TRUE(test::wait_until([] { return gateway::gateway_active_streams() == 0; }, "stream ended"));
    EXPECT_EQ(bandwidth::inference_pressure_state().in_flight_engine_requests.load(), 0u);
}

// The proxy keeps engine connections between requests; one whose answer
// was cut, and every kept one at a drain and at the stop, is closed.
TEST(DataGateway, EngineConnectionsAreKeptBetweenRequestsAndEndWithTheirUse) {
    GatewayFixture f;
    ASSERT_TRUE(f.listening());
    // The gate and the flag are declared before the engine, whose handler uses them by reference,
    // so they outlive it. Keep that order.
    Gate gate;
    std::atomic<bool> cut_seen{false};
    test::HttpServer engine([&](const test::HttpServerRequest& r, test::HttpConnection& c) {
        if (r.target.starts_with("/sse")) {
            // Chunked coding marks the end of the answer within the connection, so the connection
            // could serve another request. "data: 1\n\n" is nine bytes long, hence the chunk size
            // 9.
            c.send("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n");
            c.send("9\r\ndata: 1\n\n\r\n");
            if (r.target == "/sse-cut") {
                // Events until the proxy lets the connection go.
                for (int i = 0; i < 3000 && c.send("9\r\ndata: x\n\n\r\n"); ++i) std::this_thread::sleep_for(10ms);
                cut_seen = true;
                return;
            }
            gate.wait();
            c.send("9\r\ndata: 2\n\n\r\n0\r\n\r\n");
            return;
        }
        c.send(test::http_reply(200, "engine:" + r.body));
    });
    engine.keep_alive(true);
    const auto path = [&](const std::string& rest) { return fmt::format("/engine/{}{}", engine.port(), rest); };
    // Each call uses a new client connection, since roundtrip() asks for a close. That five calls
    // leave one accepted engine connection shows that the gateway keeps it apart from the client
    // connection that first needed it.
    const auto ask = [&](int i) {
        const auto r = roundtrip(f.port, request_text("POST", path("/v1/x"), bearer(), fmt::format("n{}", i)));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, fmt::format("engine:n{}", i));
    };
    for (int i = 0; i < 5; ++i) ask(i);
    EXPECT_EQ(engine.connections_accepted(), 1u);
    EXPECT_EQ(engine.requests().size(), 5u);

    {
        test::TlsClient client(f.port);
        ASSERT_TRUE(client.handshake_ok());
        // The client leaves while events are still coming. The answer's end has not been read, so
        // the engine connection cannot be given to another request and must be closed.
        client.send(request_text("GET", path("/sse-cut"), bearer(), {}, false));
        EXPECT_NE(client.read_until("data: 1").find("data: 1"), std::string::npos);
    }
    EXPECT_TRUE(test::wait_until([&] { return cut_seen.load(); }, "cut stream's engine connection closed"));
    EXPECT_TRUE(test::wait_until([&] { return engine.open_connections() == 0; }, "no engine connection left"));
    ask(5);
    // The first connection served the five requests and the cut stream and is gone, so this
    // request opened the second. A count of 1 would mean that a connection in the middle of an
    // answer was used again.
    EXPECT_EQ(engine.connections_accepted(), 2u);

    // A stream that ends while the gateway drains does not keep its
    // connection.
    test::TlsClient streaming(f.port);
    ASSERT_TRUE(streaming.handshake_ok());
    streaming.send(request_text("GET", path("/sse"), bearer()));
    (void)streaming.read_until("data: 1");
    // The drain begins after the first event and before the engine may send the last one, so the
    // answer ends whole while draining. Its connection would otherwise be fit to keep, which makes
    // the drain the reason for the close.
    gateway::gateway_drain_begin();
    gate.release();
    EXPECT_TRUE(streaming.wait_closed());
    EXPECT_EQ(parse_response(streaming.received()).body, "data: 1\n\ndata: 2\n\n");
    EXPECT_TRUE(test::wait_until([&] { return engine.open_connections() == 0; }, "drained stream's connection closed"));
    gateway::gateway_drain_end();

    // The stop closes kept connections even while a client connection of
    // the attempt is still open.
    test::TlsClient staying(f.port);
    ASSERT_TRUE(staying.handshake_ok());
    // The client connection stays open on purpose: `close` is false and `staying` lives to the end
    // of the test. The engine connection must therefore end through stop() and not because its
    // client went away.
    staying.send(request_text("POST", path("/v1/x"), bearer(), "n6", false));
    EXPECT_NE(staying.read_until("engine:n6").find("engine:n6"), std::string::npos);
    EXPECT_EQ(engine.open_connections(), 1u);
    f.stop();
    EXPECT_TRUE(test::wait_until([&] { return engine.open_connections() == 0; }, "kept connection closed at the stop"));
}

TEST(DataGateway, Http2AfterTheHandshakeAnswersTheSame) {
    GatewayFixture f;
    ASSERT_TRUE(f.listening());
    const auto& peer = test::test_worker_identity();
    // The three requests below share this one connection. The first two must finish while the
    // event stream is still waiting at the gate, which shows that an open stream does not hold up
    // the others.
    auto client = test::H2Client::connect_with_certificate(f.port, peer.cert_pem, peer.key_pem);
    const auto models = client->request("GET", f.engine_path("/v1/models"), {{"authorization", "Bearer tok-1"}});
    const auto refused = client->request("GET", f.engine_path("/v1/models"));
    const auto sse = client->request("GET", f.engine_path("/sse"), {{"authorization", "Bearer tok-1"}});
    ASSERT_TRUE(client->pump_until([&] {
        return client->reply(models).closed && client->reply(refused).closed &&
               client->reply(sse).body.find("data: 1\n\n") != std::string::npos;
    }));
    EXPECT_EQ(client->reply(models).status, 200);
    EXPECT_EQ(client->reply(models).body, fmt::format("engine:GET /v1/models "));
    EXPECT_EQ(client->reply(refused).status, 401);
    EXPECT_EQ(client->reply(refused).body, test::gateway_error_body("missing or invalid data token", "unauthorized"));
    EXPECT_FALSE(f.sse_second_sent.load());
    f.sse_gate.release();
    ASSERT_TRUE(client->pump_until([&] { return client->reply(sse).closed; }));
    EXPECT_EQ(client->reply(sse).body, "data: 1\n\ndata: 2\n\n");
    // Error code 0 means that the stream ended normally and was not reset, which the body alone
    // would not show.
    EXPECT_EQ(client->reply(sse).error, 0u);
    EXPECT_EQ(client->max_concurrent_streams(), 100u);
    // Without an open stream the connection keeps its permit for 15 s only.
    EXPECT_EQ(f.slots.active(), 1u);
    ASSERT_TRUE(test::wait_until([&] { return f.clock.sleepers() == 2; }, "the watcher's and the idle sleep"));
    // Both sleeps must have begun before the clock moves, because a sleep that starts afterwards
    // would count its 15 s from the later time. The client then sees a GOAWAY and the end of the
    // connection, and the slot returns.
    f.clock.advance(15s);
    ASSERT_TRUE(client->pump_until([&] { return client->goaway_code().has_value() && client->ended(); }));
    EXPECT_TRUE(test::wait_until([&] { return f.slots.active() == 0; }, "permit back"));
}

// Socket priority by peer identity; the identity from the SAN URIs of a
// certificate the worker CA issued.
TEST(DataGateway, PeerIdentityAndSocketPriority) {
    GatewayFixture f;
    ASSERT_TRUE(f.listening());
    const auto& pki = test::test_pki();
    struct Case {
        const char* name;
        std::vector<std::string> uris;
        bool duplicate = false;
        std::optional<std::string> peer;
    };
    // A node is accepted from a worker URI with a query and a name that has no slash after
    // decoding. Two different nodes make the identity unclear and give none, while a second URI
    // without a query is ignored. Certificates without an accepted identity still complete the
    // handshake here.
    const Case cases[] = {
        {"worker URI", {"crvn://worker/node-7?x=1"}, false, "node-7"},
        {"decoded slash", {"crvn://worker/a%2Fb?x=1"}, false, std::nullopt},
        {"no query", {"crvn://worker/node-7"}, false, std::nullopt},
        {"two nodes", {"crvn://worker/a?x", "crvn://worker/b?x"}, false, std::nullopt},
        {"later URI without query", {"crvn://worker/a?x", "crvn://worker/b"}, false, "a"},
        {"no SAN", {}, false, std::nullopt},
    };
    std::size_t expected_connections = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto leaf = test::issue_peer_leaf(c.uris, pki.root, c.duplicate);
        test::TlsClient client(f.port, {.cert_pem = leaf.cert_pem, .key_pem = leaf.key_pem});
        ASSERT_TRUE(client.handshake_ok()) << client.error();
        ++expected_connections;
        // The callback runs on the gateway's threads and may come after the client's handshake has
        // returned. Waiting for the exact count makes sure that back() is this case's connection
        // and not the one before it.
        ASSERT_TRUE(test::wait_until([&] { return f.connections().size() == expected_connections; }, "connection"));
        const Seen seen = f.connections().back();
        EXPECT_EQ(seen.peer, c.peer);
        // A recognised peer gets priority 1 and type of service 0x20; a connection without a peer
        // identity gets 6 and 0x88. The anonymous client further down is held to the second pair.
        EXPECT_EQ(seen.priority, c.peer ? 1 : 6);
        EXPECT_EQ(seen.tos, c.peer ? 0x20 : 0x88);
    }
    // Without a certificate the handshake completes.
    test::TlsClient anonymous(f.port, {.alpn = {"h2", "http/1.1"}});
    ASSERT_TRUE(anonymous.handshake_ok()) << anonymous.error();
    // The client lists h2 first and the server still chooses http/1.1, so the server's choice does
    // not follow the client's order.
    EXPECT_EQ(anonymous.alpn(), "http/1.1");
    ASSERT_TRUE(test::wait_until([&] { return f.connections().size() == expected_connections + 1; }, "anonymous"));
    EXPECT_EQ(f.connections().back().priority, 6);
    EXPECT_EQ(f.connections().back().tos, 0x88);
    // A client that offers no http/1.1 gets no ALPN answer and is still served.
    test::TlsClient h2_only(f.port, {.alpn = {"h2"}});
    ASSERT_TRUE(h2_only.handshake_ok()) << h2_only.error();
    EXPECT_EQ(h2_only.alpn(), "");
    // A certificate of another CA fails the handshake.
    const auto stranger = test::issue_peer_leaf({"crvn://worker/x?y"}, pki.other_root);
    test::TlsClient refused(f.port, {.cert_pem = stranger.cert_pem, .key_pem = stranger.key_pem});
    // In TLS 1.3 a client can finish its side of the handshake before the server has judged its
    // certificate. So either the handshake fails, or the connection closes without a byte in
    // answer to the request.
    EXPECT_TRUE(!refused.handshake_ok() || (refused.send(request_text("GET", "/files/x", {})) &&
                                            refused.wait_closed() && refused.received().empty()));
}

TEST(DataGateway, HostileBytesEndTheConnection) {
    GatewayFixture f;
    ASSERT_TRUE(f.listening());
    {
        test::TlsClient garbage_first(f.port, {.before_handshake = "GET / HTTP/1.1\r\n\r\n"});
        EXPECT_FALSE(garbage_first.handshake_ok());
    }
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The two requests here ask for /files paths, which a well-formed request gets a 404 for. A
    // status in the answer would thus show that the request was parsed and routed. The large
    // header is 70 KiB, above the 64 KiB limit.
    const Case cases[] = {
        {"garbage after the handshake", std::string("\x16\x03\x01\xff\xff garbage\r\n\r\n", 18)},
        {"header over 64 KiB",
         "GET /files/x HTTP/1.1\r\nhost: gw\r\nx-big: " + std::string(70 * 1024, 'a') + "\r\n\r\n"},
        {"length beside a transfer coding",
         "POST /files/x HTTP/1.1\r\nhost: gw\r\ncontent-length: 3\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TlsClient client(f.port);
        ASSERT_TRUE(client.handshake_ok());
        client.send(c.bytes);
        EXPECT_TRUE(client.wait_closed());
        // Status 0 means that no answer head came back. The connection is expected to end without
        // even an error answer.
        EXPECT_EQ(parse_response(client.received()).status, 0) << client.received();
    }
}

TEST(DataGateway, SilentAndTricklingClientsAreDropped) {
    GatewayFixture f;
    ASSERT_TRUE(f.listening());
    // TCP only, nothing sent: dropped at the 10 s handshake bound.
    const int silent = test::tcp_connect(f.port);
    f.advance(10s, 2);  // the watcher's sleep and the handshake's
    char byte = 0;
    timeval bound{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    // recv returns 0 when the gateway closed the connection. If it never does, the socket's 30 s
    // receive timeout makes recv return -1, and the check fails instead of blocking the test run.
    EXPECT_EQ(::recv(silent, &byte, 1, 0), 0);
    ::close(silent);

    // A head that trickles is dropped 15 s after the wait for it began;
    // the wait starts when the answer before it is out.
    test::TlsClient trickle(f.port);
    ASSERT_TRUE(trickle.handshake_ok());
    // Sent without "connection: close", so the connection stays open after the 404 and begins to
    // wait for a second head.
    trickle.send("GET /files/x HTTP/1.1\r\nhost: gw\r\n\r\n");
    ASSERT_EQ(parse_response(trickle.read_until("not_found\"}}")).status, 404);
    // The watcher's sleep and the next head's.
    ASSERT_TRUE(test::wait_until([&] { return f.clock.sleepers() == 2; }, "waiting for the next head"));
    trickle.send("GET /files/x HTTP/1.1\r\n");
    f.clock.advance(10s);
    // More bytes arrive 10 s into the wait. If they restarted the bound, the connection would live
    // on past 15 s; it must still be open now and closed after 5 s more.
    trickle.send("x-a: 1\r\n");
    EXPECT_FALSE(trickle.wait_closed(100ms));
    f.clock.advance(5s);
    // The count is taken after the clock has passed the bound and compared again after the close,
    // so an error answer sent in between would show. The client is dropped without one.
    const std::size_t answered = trickle.received().size();
    EXPECT_TRUE(trickle.wait_closed());
    EXPECT_EQ(trickle.received().size(), answered);
}

TEST(DataGateway, ConnectionsOverTheCapAreClosedBeforeTls) {
    test::LogCapture logs;
    GatewayFixture f(2);
    ASSERT_TRUE(f.listening());
    // These two clients hold both permits for the whole loop, so each of the eight connections
    // that follow finds the listener full.
    test::TlsClient a(f.port), b(f.port);
    ASSERT_TRUE(a.handshake_ok() && b.handshake_ok());
    for (int i = 0; i < 8; ++i) {
        const int fd = test::tcp_connect(f.port);
        char byte = 0;
        timeval bound{.tv_sec = 30, .tv_usec = 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        // The raw connection sends nothing and must read the end of the stream at once, with no
        // TLS bytes before it. The clock is not moved here, so the handshake bound cannot be what
        // closes it.
        EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << i;
        ::close(fd);
    }
    EXPECT_EQ(f.slots.rejected(), 8u);
    EXPECT_EQ(f.slots.active(), 2u);
    // Stopping first makes sure that no further line is written while the log is read.
    f.stop();
    const std::string text = logs.take();
    std::vector<std::string> counts;
    for (std::size_t at = text.find("listener saturated; connection rejected"); at != std::string::npos;
         at = text.find("listener saturated; connection rejected", at + 1)) {
        const auto field = text.find("rejected_connections=", at);
        // The name "rejected_connections=" is 21 characters long, so the value starts at field +
        // 21 and runs to the next space or line end.
        counts.push_back(text.substr(field + 21, text.find_first_of(" \n", field + 21) - field - 21));
        EXPECT_NE(text.find("listener=data_gateway", at), std::string::npos);
    }
    // Eight refusals give four log lines, at the counts 1, 2, 4 and 8. A flood of refused
    // connections therefore adds ever fewer lines, while the running total in each line still
    // tells how many there were.
    EXPECT_EQ(counts, (std::vector<std::string>{"1", "2", "4", "8"})) << text;
}

TEST(DataGateway, StartFailuresAreLoggedAndRetried) {
    const auto& pki = test::test_pki();
    // Changes only the labels of the PEM block and leaves its content alone. The replaced texts
    // are 17 and 15 characters long, the lengths of "BEGIN PRIVATE KEY" and "END PRIVATE KEY".
    auto relabel = [](std::string pem) {
        pem.replace(pem.find("BEGIN PRIVATE KEY"), 17, "BEGIN EC PRIVATE KEY");
        pem.replace(pem.find("END PRIVATE KEY"), 15, "END EC PRIVATE KEY");
        return pem;
    };
    struct Case {
        const char* name;
        std::string cert;
        std::string key;
        std::string error;
    };
    // Each pair fails at a different step: no certificate in the file, a key under a label that is
    // not accepted, and a certificate and key that match each other's form but not each other.
    const Case cases[] = {
        {"no certificate block", pki.leaf.key_pem, pki.leaf.key_pem, "no server cert in PEM"},
        {"EC PRIVATE KEY only", server_chain(), relabel(pki.leaf.key_pem), "server key not PKCS#8"},
        {"key of another certificate", pki.mismatched.cert_pem, pki.mismatched.key_pem,
         "server key does not match the server certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture logs;
        {
            // Created without starting, so the bad pair is in place before the first attempt. The
            // inner scope ends the gateway before the log is taken, and the log capture, declared
            // outside, covers the whole life of the fixture.
            GatewayFixture f(4, false);
            test::write_text(f.dir / "data_gateway_cert.pem", c.cert);
            test::write_text(f.dir / "data_gateway_key.pem", c.key);
            f.start();
            // The back-off's sleep has begun once the failure is logged.
            ASSERT_TRUE(test::wait_until([&] { return f.clock.sleepers() == 1; }, "back-off"));
            EXPECT_EQ(gateway::data_gateway_bound_port().load(), 0);
            // The next attempt after 5 s, which succeeds once the pair is good.
            test::write_text(f.dir / "data_gateway_cert.pem", server_chain());
            test::write_text(f.dir / "data_gateway_key.pem", pki.leaf.key_pem);
            // Ends the back-off. The next attempt must read the files again, since the good pair
            // was written after the first one failed.
            f.clock.advance(5s);
            ASSERT_TRUE(f.listening());
        }
        const std::string text = logs.take();
        EXPECT_NE(text.find("data gateway failed — restarting in 5s"), std::string::npos) << text;
        EXPECT_NE(text.find(c.error), std::string::npos) << text;
        EXPECT_NE(text.find("data gateway listening on https://0.0.0.0"), std::string::npos) << text;
    }
}

// However binding fails, the attempt fails with "bind {address}:{port}: {error}".
TEST(DataGateway, BindFailuresNameTheAddressAndPort) {
    // Holds a loopback port for the whole test. Binding with port 0 lets the system choose a free
    // one, and getsockname then tells which; the gateway's own attempt on that port must fail.
    const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    socklen_t length = sizeof at;
    ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&at), &length), 0);
    const std::uint16_t port = ntohs(at.sin_port);
    struct Case {
        const char* name;
        std::string address;
        std::string error;
    };
    // The expected text stops after the colon because the rest comes from the system or the
    // address parser. In the second case the last part, 300, exceeds 255, so it is no valid IPv4
    // address, and the message must still have the same form.
    const Case cases[] = {
        {"port taken", "127.0.0.1", fmt::format("bind 127.0.0.1:{}: ", port)},
        {"address that does not parse", "127.0.0.300", fmt::format("bind 127.0.0.300:{}: ", port)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture logs;
        {
            GatewayFixture f(4, false);
            f.address = c.address;
            f.bind_port = port;
            f.start();
            // One sleeper means that the attempt has failed and its back-off runs. Nothing listens
            // at this point, so the watcher and connections add no sleeps of their own.
            ASSERT_TRUE(test::wait_until([&] { return f.clock.sleepers() == 1; }, "back-off"));
            EXPECT_EQ(gateway::data_gateway_bound_port().load(), 0);
        }
        const std::string text = logs.take();
        EXPECT_NE(text.find("data gateway failed — restarting in 5s"), std::string::npos) << text;
        EXPECT_NE(text.find(c.error), std::string::npos) << text;
    }
    ::close(taken);
}

TEST(DataGateway, WaitsForCredentialsWithoutLogging) {
    test::LogCapture logs;
    {
        GatewayFixture f(4, false);
        // A token file with only white space counts as no token yet. The gateway must keep polling
        // and neither start with an empty token nor report a failure.
        test::write_text(f.dir / "data_token", " \n\t");
        f.start();
        ASSERT_TRUE(test::wait_until([&] { return f.clock.sleepers() == 1; }, "polling"));
        f.clock.advance(3s);
        ASSERT_TRUE(test::wait_until([&] { return f.clock.sleepers() == 1; }, "polling again"));
        EXPECT_EQ(gateway::data_gateway_bound_port().load(), 0);
        test::write_text(f.dir / "data_token", kToken);
        // Each advance ends the poll's sleep in progress, if it has begun.
        ASSERT_TRUE(poll_until(
            [&] {
                // The poll may be between two sleeps when the token is written, so a single
                // advance could come too early. Advancing on every try while a sleep is running
                // brings the poll round until it has read the token and the port is bound.
                if (f.clock.sleepers() > 0) f.clock.advance(3s);
                return gateway::data_gateway_bound_port().load() != 0;
            },
            "listening"));
    }
    const std::string text = logs.take();
    EXPECT_EQ(text.find("data gateway failed"), std::string::npos) << text;
}

std::string served_der(std::uint16_t port) {
    // Each call makes a new handshake, since a connection keeps the certificate it began with. A
    // failed handshake gives an empty string, which equals no real certificate, so the polls
    // simply try again.
    test::TlsClient client(port);
    return client.handshake_ok() ? client.server_certificate_der() : std::string();
}

// The watcher replaces leaf, tokens, CA and source identity in place: new
// handshakes and requests see them, a kept-alive connection goes on.
TEST(DataGateway, ReloadsCredentialsInPlace) {
    test::LogCapture logs;
    GatewayFixture f;
    ASSERT_TRUE(f.listening());
    const auto& pki = test::test_pki();
    const std::string original = test::certificate_der(pki.leaf.cert_pem);
    EXPECT_EQ(served_der(f.port), original);

    // Opened before the first reload and left open, with `close` false, to be used again after the
    // leaf and the tokens have changed several times.
    test::TlsClient kept(f.port);
    ASSERT_TRUE(kept.handshake_ok());
    kept.send(request_text("GET", f.engine_path("/a"), bearer(), {}, false));
    ASSERT_NE(kept.read_until("\r\n0\r\n\r\n").find("engine:GET /a"), std::string::npos);

    // Wakes the watcher once and then polls for the effect. The clock stands still in this test,
    // so a timed pass cannot slip in between two file writes; call this only after all files of a
    // step are written.
    auto reload_and_wait = [&](auto done, const char* what) {
        gateway::gateway_identity_reload().notify_one();
        return poll_until(done, what);
    };
    // Each step changes the token too, so the test knows its pass has run.
    auto token_live = [&](const std::string& token) {
        return roundtrip(f.port, request_text("GET", f.engine_path("/b"), bearer(token))).status == 200;
    };
    const std::string other = test::certificate_der(pki.other_leaf.cert_pem);

    // A certificate written before its key: refused, the old leaf stays.
    test::rewrite_text(f.dir / "data_gateway_cert.pem", pki.other_leaf.cert_pem);
    test::rewrite_text(f.dir / "data_token", "tok-2");
    ASSERT_TRUE(reload_and_wait([&] { return token_live("tok-2"); }, "pass with the early certificate"));
    // The token change shows that the pass has run, so the unchanged leaf means the new
    // certificate was refused for not matching the key still on disk. One bad credential must not
    // hold back the others read in the same pass.
    EXPECT_EQ(served_der(f.port), original);
    // The new token replaces the old one; the two are not accepted side by side.
    EXPECT_FALSE(token_live(kToken));
    // The key follows: the pair goes live.
    test::rewrite_text(f.dir / "data_gateway_key.pem", pki.other_leaf.key_pem);
    test::rewrite_text(f.dir / "data_token", "tok-3");
    ASSERT_TRUE(reload_and_wait([&] { return token_live("tok-3") && served_der(f.port) == other; }, "new leaf"));
    // Replacing only the key does not change the served leaf.
    test::rewrite_text(f.dir / "data_gateway_key.pem", pki.leaf.key_pem);
    test::rewrite_text(f.dir / "data_token", "tok-4");
    ASSERT_TRUE(reload_and_wait([&] { return token_live("tok-4"); }, "key-only pass"));
    // On disk the old key now stands beside the new certificate. That pair does not match, so the
    // leaf in force has to stay.
    EXPECT_EQ(served_der(f.port), other);
    // The certificate that matches it does.
    test::rewrite_text(f.dir / "data_gateway_cert.pem", server_chain());
    // No token change is needed for this step, because the served leaf itself shows that the pass
    // has run.
    ASSERT_TRUE(reload_and_wait([&] { return served_der(f.port) == original; }, "leaf back"));

    // The kept-alive connection still answers, with the live token.
    kept.send(request_text("GET", f.engine_path("/c"), bearer("tok-4")));
    EXPECT_TRUE(kept.wait_closed());
    EXPECT_NE(kept.received().find("engine:GET /c"), std::string::npos);

    // A new worker CA: peers of the old one are refused, the new one's pass.
    test::save_worker_identity(f.dir, other_worker_identity());
    const auto old_peer = test::issue_peer_leaf({"crvn://worker/p?x"}, pki.root);
    const auto new_peer = test::issue_peer_leaf({"crvn://worker/q?x"}, pki.other_root);
    // A request for /files/x gets a 404 without any token, so the result depends only on whether
    // the gateway accepts the client's certificate. A refused peer yields false whether its
    // handshake fails or its connection closes without an answer.
    auto peer_served = [&](const test::CertAndKey& leaf) {
        test::TlsClient client(f.port, {.cert_pem = leaf.cert_pem, .key_pem = leaf.key_pem});
        if (!client.handshake_ok()) return false;
        client.send(request_text("GET", "/files/x", {}));
        client.wait_closed();
        return parse_response(client.received()).status == 404;
    };
    ASSERT_TRUE(reload_and_wait([&] { return peer_served(new_peer); }, "new CA"));
    EXPECT_FALSE(peer_served(old_peer));

    // A worker identity that does not load, then a worker CA without a
    // certificate: each is logged and the verifier in force stays. Passes
    // run one after another, so the token of the next pass shows that the
    // one before it has ended.
    test::rewrite_text(f.dir / "identity.json", "{");
    test::rewrite_text(f.dir / "data_token", "tok-5");
    ASSERT_TRUE(reload_and_wait([&] { return token_live("tok-5"); }, "pass with a broken identity"));
    // Restores a readable identity before the CA file is spoiled. Otherwise the pass would fail at
    // the broken identity.json again and the failure of the CA would go untested.
    test::save_worker_identity(f.dir, other_worker_identity());
    test::rewrite_text(f.dir / "ca.pem", "no certificate here\n");
    test::rewrite_text(f.dir / "data_token", "tok-6");
    ASSERT_TRUE(reload_and_wait([&] { return token_live("tok-6"); }, "pass with a CA without certificates"));
    test::rewrite_text(f.dir / "data_token", "tok-7");
    ASSERT_TRUE(reload_and_wait([&] { return token_live("tok-7"); }, "the pass after"));
    // Both checks together show that the failed reloads neither opened the gateway to peers of the
    // old CA nor shut out those of the current one.
    EXPECT_TRUE(peer_served(new_peer));
    EXPECT_FALSE(peer_served(old_peer));
    f.stop();

    const std::string text = logs.take();
    for (const char* line : {"data gateway: leaf reload failed", "data gateway: server leaf reloaded",
                             "data gateway: data token rotated", "data gateway: worker client CA reloaded",
                             "data gateway: source node identity reloaded",
                             "data gateway: worker identity reload failed",
                             "data gateway: worker client CA reload failed"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // Neither tokens nor what clients sent reach the log.
    EXPECT_EQ(text.find("tok-"), std::string::npos);
}

// Without a wake-up, the pass every 30 s takes a new leaf to new handshakes.
TEST(DataGateway, TimedReloadPassReachesNewHandshakes) {
    GatewayFixture f;
    ASSERT_TRUE(f.listening());
    const auto& pki = test::test_pki();
    EXPECT_EQ(served_der(f.port), test::certificate_der(pki.leaf.cert_pem));
    // Both files are replaced and the watcher is not notified, so only the timed pass can bring
    // the new leaf. The clock stands still until both are written, so the pass cannot read half of
    // the pair.
    test::rewrite_text(f.dir / "data_gateway_cert.pem", pki.other_leaf.cert_pem);
    test::rewrite_text(f.dir / "data_gateway_key.pem", pki.other_leaf.key_pem);
    // The watcher's sleep is the only one with no connection open.
    ASSERT_TRUE(test::wait_until([&] { return f.clock.sleepers() == 1; }, "watcher asleep"));
    f.clock.advance(30s);
    const std::string other = test::certificate_der(pki.other_leaf.cert_pem);
    EXPECT_TRUE(poll_until([&] { return served_der(f.port) == other; }, "new leaf after 30 s"));
}

TEST(DataGateway, EmptyScrapeTokenIsNoneUntilItIsFilled) {
    test::LogCapture logs;
    GatewayFixture f(8, false);
    test::write_text(f.dir / "metrics_scrape_token", "  \n");
    f.start();
    ASSERT_TRUE(f.listening());
    // An empty bearer value must not match an empty scrape token. If a blank file were taken as a
    // token with no characters, this request would pass and /metrics would be open.
    EXPECT_EQ(roundtrip(f.port, request_text("GET", f.engine_path("/metrics"), bearer(""))).status, 401);
    test::rewrite_text(f.dir / "metrics_scrape_token", "scrape-2\n");
    gateway::gateway_identity_reload().notify_one();
    ASSERT_TRUE(poll_until(
        [&] {
            return roundtrip(f.port, request_text("GET", f.engine_path("/metrics"), bearer("scrape-2"))).status == 200;
        },
        "scrape token"));
    f.stop();
    EXPECT_NE(logs.take().find("data gateway: metrics-scrape token updated"), std::string::npos);
}

// curl, a stock client, with a client certificate over TLS.
TEST(DataGateway, CurlWithClientCertificate) {
    GatewayFixture f;
    ASSERT_TRUE(f.listening());
    const auto& id = test::test_worker_identity();
    test::write_text(f.tmp.path() / "c.pem", id.cert_pem);
    test::write_text(f.tmp.path() / "k.pem", id.key_pem);
    // -k turns off curl's check of the server certificate, which the test's own CA issued. The
    // client certificate is still presented, and the gateway checks it against the worker CA.
    const auto r = test::run_process({"/usr/bin/curl", "-sS", "-k", "--cert", (f.tmp.path() / "c.pem").string(), "--key",
                                      (f.tmp.path() / "k.pem").string(), "-H", "authorization: Bearer tok-1",
                                      fmt::format("https://127.0.0.1:{}{}", f.port, f.engine_path("/v1/models"))});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The space at the end belongs to the engine's echo: it stands before the body, which is empty
    // for a GET.
    EXPECT_EQ(r.out, "engine:GET /v1/models ");
}

}  // namespace
}  // namespace corvane
