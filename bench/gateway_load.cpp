// Bench-only driver of the data gateway benchmark (bench/gateway-proxy.sh):
//   corvane-gateway-load pki DIR
//       writes DIR/identity (a worker identity, the gateway's leaf and data
//       token), DIR/server.pem + server.key (the same leaf for nginx),
//       DIR/ca.pem (the worker CA), DIR/client.pem + client.key (a peer
//       certificate of that CA) and DIR/token
//   corvane-gateway-load gateway DIR PORT THREADS [registry]
//       runs the data gateway of DIR/identity on 127.0.0.1:PORT with engine
//       routes to 127.0.0.1, THREADS runtime threads; prints "port N".
//       "registry" switches the LAN image registry on (it reads the
//       containerd that CRVN_CONTAINERD_SOCKET names)
//   corvane-gateway-load registry-grant DIR SECONDS
//       a registry grant for the client certificate's node, valid SECONDS
//   corvane-gateway-load get DIR URL CONNS SECONDS [THREADS]
//   corvane-gateway-load sse DIR URL CONNS SECONDS [THREADS]
//       CONNS kept-alive connections (https: with the client certificate and
//       the data token) repeat the request until SECONDS have passed; prints
//       requests, errors, req/s, p50 and p99 in microseconds (sse: of the
//       whole stream, and of its first bytes)
//   corvane-gateway-load upload DIR URL CONNS MIB
//       CONNS parallel POSTs of MIB MiB each; prints the statuses and seconds
// Every network wait is bounded (10 s; 120 s for uploads), so a stuck proxy ends a run with errors.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/digest.h"
#include "fixtures/test_pki.h"
#include "fixtures/worker_identity.h"
#include "gateway/data_gateway_settings.h"
#include "gateway/listeners.h"
#include "gateway/registry_v2.h"
#include "gateway/transfer_grant.h"
#include "identity/identity.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace fs = std::filesystem;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kWait = std::chrono::seconds(10);
constexpr auto kUploadWait = std::chrono::seconds(120);

// Returns the bytes exactly as stored, with a trailing newline if there is one. A file that can't
// be opened gives an empty string.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is closed at the end of its statement, so the content is on its way to the
// file before the permissions are replaced with owner read and write.
void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// Lays out one directory that the other modes read back: run_gateway takes identity, setup_tls
// takes the client pair and token, and registry_grant signs with token.
int make_pki(const fs::path& dir) {
    using namespace corvane;
    const auto& pki = test::test_pki();
    const auto& worker = test::test_worker_identity();
    const fs::path identity = dir / "identity";
    fs::create_directories(identity);
    // The leaf comes first and its issuer after it, the order in which TLS servers load a
    // certificate chain.
    const std::string chain = pki.leaf.cert_pem + pki.intermediate.cert_pem;
    write_text(identity / "key.pem", worker.key_pem);
    write_text(identity / "cert.pem", worker.cert_pem);
    write_text(identity / "ca.pem", worker.ca_pem);
    write_text(identity / "identity.json", encode_identity_meta(worker.meta));
    write_text(identity / "data_gateway_key.pem", pki.leaf.key_pem);
    write_text(identity / "data_gateway_cert.pem", chain);
    write_text(identity / "data_token", "bench-data-token\n");
    write_text(dir / "server.pem", chain);
    write_text(dir / "server.key", pki.leaf.key_pem);
    write_text(dir / "ca.pem", worker.ca_pem);
    const auto peer = test::issue_peer_leaf({"crvn://worker/bench-peer?x=1"}, pki.root);
    write_text(dir / "client.pem", peer.cert_pem);
    write_text(dir / "client.key", peer.key_pem);
    // Written without a newline, unlike data_token above, because read_text doesn't trim and the
    // value goes straight into the Authorization header and the HMAC key.
    write_text(dir / "token", "bench-data-token");
    return 0;
}

int run_gateway(const fs::path& dir, int port, int threads, bool registry) {
    using namespace corvane;
    // The controller's "cmd:registry_config" in the daemon.
    if (registry) gateway::lan_registry_set_enabled(true);
    auto runtime = rt::Runtime::build(static_cast<std::size_t>(threads));
    if (!runtime) return 2;
    gateway::ListenerSettings settings{.address = "127.0.0.1", .port = static_cast<std::uint16_t>(port)};
    settings.identity_dir = dir / "identity";
    // Answers the loopback address whatever port is asked for, so engine routes lead to stubs on
    // this machine.
    settings.engine_host = [](std::uint16_t) -> std::optional<std::string> { return "127.0.0.1"; };
    auto task = rt::spawn((*runtime)->executor(), gateway::data_gateway_task(std::move(settings)));
    while (gateway::data_gateway_bound_port().load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The wait above ends once a nonzero port is published, so with PORT 0 this prints the port
    // actually bound, and a script that reads the line can connect at once.
    std::printf("port %u\n", gateway::data_gateway_bound_port().load());
    std::fflush(stdout);
    // Parks the main thread for good; returning would destroy the task and the runtime that serve
    // the gateway.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// A "registry" grant for the client certificate's node, signed with the data
// token as the controller signs it, valid for `seconds`.
int registry_grant(const fs::path& dir, int seconds) {
    using namespace corvane;
    // The URL alphabet contains no dot, so the dot that joins payload and signature below can't be
    // mistaken for part of either.
    auto b64 = [](std::string_view bytes) {
        return base64::encode(bytes, base64::Alphabet::Url, base64::Padding::Unpadded);
    };
    // Doubled braces are fmt's escape for literal ones. The expiry is in Unix milliseconds: 60
    // seconds adds 60000 to the current time.
    const std::string payload = b64(fmt::format(
        R"({{"sourceNodeId":"{}","destNodeId":"bench-peer","kind":"registry","expiresAt":{}}})",
        test::test_worker_identity().meta.worker_id, gateway::now_unix_ms() + std::uint64_t(seconds) * 1000));
    // The signature covers the encoded payload text rather than the JSON, so a checker can verify
    // it before decoding. Both must use the same characters.
    const auto mac = hmac_sha256(read_text(dir / "token"), payload);
    std::printf("%s.%s\n", payload.c_str(),
                b64(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size())).c_str());
    return 0;
}

struct Target {
    bool tls = false;
    std::string host;
    std::string port;
    std::string path;
};

Target parse_target(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) throw std::runtime_error("bad URL " + url);
    Target t;
    t.tls = parsed->scheme() == "https";
    t.host = parsed->host();
    t.port = parsed->has_port() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
    t.path = std::string(parsed->encoded_target());
    return t;
}

// State shared by the connection coroutines. The target, token, TLS context and end time are set
// before the threads start and then just read; errors is atomic; the vectors and the status map
// are changed under mutex. The totals are read without it once run_threads has joined the threads.
struct Run {
    Target target;
    std::string token;
    ssl::context tls{ssl::context::tls_client};
    // Set by run_load alone; uploads run to completion and don't look at it.
    Clock::time_point end;
    std::mutex mutex;
    std::vector<std::uint32_t> whole_us;
    std::vector<std::uint32_t> first_us;
    std::atomic<std::uint64_t> errors{0};
    // Counts uploads by HTTP status, with 0 for one that got no complete response.
    std::map<unsigned, unsigned> statuses;
};

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Reaches the TCP stream under either stream type, where the timeouts and the socket live, so that
// the templates below can share one body for plain and TLS connections.
beast::tcp_stream& lowest(beast::tcp_stream& s) { return s; }
beast::tcp_stream& lowest(TlsStream& s) { return s.next_layer(); }

// Resolves, connects and, for TLS, shakes hands on a freshly built stream. It returns false at the
// first failure and leaves the counting of errors to the caller.
template <class Stream>
asio::awaitable<bool> open(Run& run, Stream& stream) {
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto [rec, endpoints] = co_await resolver.async_resolve(run.target.host, run.target.port, kTuple);
    if (rec) co_return false;
    // One deadline spans both the connect and the handshake, as it isn't renewed between them.
    lowest(stream).expires_after(kWait);
    auto [cec, ep] = co_await lowest(stream).async_connect(endpoints, kTuple);
    if (cec) co_return false;
    lowest(stream).socket().set_option(tcp::no_delay(true));
    // Must be if constexpr: a plain tcp_stream has no async_handshake, so an ordinary if wouldn't
    // compile for it.
    if constexpr (std::is_same_v<Stream, TlsStream>) {
        auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
        if (hec) co_return false;
    }
    co_return true;
}

// The 11 is Beast's notation for HTTP/1.1. The bearer token is sent over plain HTTP as well as
// TLS, so both kinds of run carry the same headers.
http::request<http::empty_body> request_for(const Run& run, http::verb verb) {
    http::request<http::empty_body> request{verb, run.target.path, 11};
    request.set(http::field::host, run.target.host + ":" + run.target.port);
    request.set(http::field::authorization, "Bearer " + run.token);
    request.keep_alive(true);
    return request;
}

// One kept-alive connection repeating its request until the run ends; a
// failed connection is opened again.
template <class Stream>
asio::awaitable<void> repeat(Run& run, bool sse) {
    auto executor = co_await asio::this_coro::executor;
    // Times are gathered locally and merged once at the end, which keeps the connections from
    // contending for the mutex while they are being measured.
    std::vector<std::uint32_t> whole, first;
    std::vector<char> sink(64 * 1024);
    while (Clock::now() < run.end) {
        // An optional lets the two stream types be built in place with different arguments, and
        // gives each attempt a new stream, since a TLS stream can't be used again after its
        // connection ends.
        std::optional<Stream> stream;
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            stream.emplace(executor, run.tls);
        } else {
            stream.emplace(executor);
        }
        // A failed attempt counts as one error and is retried right away while time remains.
        if (!co_await open(run, *stream)) {
            ++run.errors;
            continue;
        }
        beast::flat_buffer buffer;
        bool alive = true;
        // The end time is checked between requests, so one already under way is finished and
        // counted even if it runs past the end.
        while (alive && Clock::now() < run.end) {
            const auto start = Clock::now();
            auto request = request_for(run, http::verb::get);
            // This deadline holds for the write, the header and the whole body, as nothing below
            // renews it. A stream that lasts longer than 10 seconds therefore counts as an error.
            lowest(*stream).expires_after(kWait);
            auto [wec, w] = co_await http::async_write(*stream, request, kTuple);
            http::response_parser<http::buffer_body> parser;
            parser.body_limit(boost::none);
            auto [hec, h] = co_await http::async_read_header(*stream, buffer, parser, kTuple);
            // A failed write is noticed here, together with the header read that follows it, and
            // adds a single error for the request.
            if (wec || hec) {
                ++run.errors;
                break;
            }
            std::optional<Clock::time_point> first_bytes;
            bool failed = false;
            while (!parser.is_done()) {
                parser.get().body().data = sink.data();
                parser.get().body().size = sink.size();
                // async_read_some returns when part of the body has arrived. async_read would wait
                // to fill the 64 KiB sink or finish the body, and the first-byte time would be far
                // too late.
                auto [bec, b] = co_await http::async_read_some(*stream, buffer, parser, kTuple);
                if (bec && bec != http::error::need_buffer) {
                    failed = true;
                    break;
                }
                // size shrinks when body bytes are stored. A read that consumed nothing but chunk
                // framing leaves it unchanged and doesn't count as first bytes.
                if (!first_bytes && parser.get().body().size != sink.size()) first_bytes = Clock::now();
            }
            const auto done = Clock::now();
            // A status other than 200 drops the connection too, and its time isn't recorded, so
            // the percentiles describe successful requests alone.
            if (failed || parser.get().result_int() != 200) {
                ++run.errors;
                break;
            }
            whole.push_back(static_cast<std::uint32_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(done - start).count()));
            if (sse && first_bytes) {
                first.push_back(static_cast<std::uint32_t>(
                    std::chrono::duration_cast<std::chrono::microseconds>(*first_bytes - start).count()));
            }
            // If the server asks to close, the inner loop ends and a new connection is opened
            // without an error being counted.
            alive = parser.get().keep_alive();
        }
    }
    // No co_await may follow this line: the lock would be held across a suspension and might be
    // released on another thread.
    std::lock_guard lock(run.mutex);
    run.whole_us.insert(run.whole_us.end(), whole.begin(), whole.end());
    run.first_us.insert(run.first_us.end(), first.begin(), first.end());
}

// Sends one POST on its own connection and records its outcome once, as a status and, unless that
// is 200, an error.
template <class Stream>
asio::awaitable<void> upload(Run& run, std::uint64_t bytes) {
    auto executor = co_await asio::this_coro::executor;
    std::optional<Stream> stream;
    if constexpr (std::is_same_v<Stream, TlsStream>) {
        stream.emplace(executor, run.tls);
    } else {
        stream.emplace(executor);
    }
    // Stays 0 if the connection, the sending or the reading of the response fails.
    unsigned status = 0;
    if (co_await open(run, *stream)) {
        auto request = request_for(run, http::verb::post);
        request.set(http::field::content_type, "application/octet-stream");
        // Announces a body that the empty_body request doesn't hold. The serializer sends the
        // header alone, and the loop below must then write exactly this many bytes or the server
        // keeps waiting.
        request.content_length(bytes);
        http::request_serializer<http::empty_body> serializer{request};
        lowest(*stream).expires_after(kWait);
        auto [wec, w] = co_await http::async_write_header(*stream, serializer, kTuple);
        const std::string chunk(1 << 20, 'x');
        bool sent = !wec;
        // Sends the same 1 MiB block repeatedly: 3 MiB takes three writes. The deadline is renewed
        // for each block, so it limits a stall and not the whole upload. A failed write stops the
        // loop, and the response isn't read.
        for (std::uint64_t left = bytes; sent && left > 0;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
            // The gateway may hold a body back while its body budget is spent.
            lowest(*stream).expires_after(kUploadWait);
            auto [bec, b] = co_await asio::async_write(*stream, asio::buffer(chunk.data(), n), kTuple);
            sent = !bec;
            left -= n;
        }
        if (sent) {
            beast::flat_buffer buffer;
            http::response<http::string_body> response;
            lowest(*stream).expires_after(kUploadWait);
            auto [rec, r] = co_await http::async_read(*stream, buffer, response, kTuple);
            if (!rec) status = response.result_int();
        }
    }
    if (status != 200) ++run.errors;
    std::lock_guard lock(run.mutex);
    ++run.statuses[status];
}

// Picks the value at position p times the count, rounded down and capped at the last: of 5 values,
// 0.50 takes index 2 and 0.99 index 4. An empty vector gives 0. nth_element reorders the values,
// which does no harm to later calls on the same vector.
std::uint32_t percentile(std::vector<std::uint32_t>& values, double p) {
    if (values.empty()) return 0;
    const std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
    return values[at];
}

// Uses the calling thread as one of the workers and returns when the context has no work left,
// that is, when the spawned coroutines have ended.
void run_threads(asio::io_context& context, int threads) {
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&context] { context.run(); });
    context.run();
    for (auto& t : pool) t.join();
}

// Needs the files that the pki mode writes. The client certificate and key are loaded even for an
// http URL, and a missing one throws.
void setup_tls(Run& run, const fs::path& dir) {
    run.token = read_text(dir / "token");
    run.tls.set_verify_mode(ssl::verify_none);
    run.tls.use_certificate_chain_file((dir / "client.pem").string());
    run.tls.use_private_key_file((dir / "client.key").string(), ssl::context::pem);
}

// Turns the run-time TLS flag into a compile-time stream type. The callers pass a lambda template
// whose stream type can't be deduced from its arguments, hence the explicit operator() call.
template <class Spawn>
void spawn_all(Run& run, asio::io_context& context, int conns, Spawn spawn) {
    for (int i = 0; i < conns; ++i) {
        if (run.target.tls) {
            spawn.template operator()<TlsStream>(context);
        } else {
            spawn.template operator()<beast::tcp_stream>(context);
        }
    }
}

int run_load(const fs::path& dir, const std::string& url, int conns, int seconds, int threads, bool sse) {
    Run run;
    run.target = parse_target(url);
    setup_tls(run, dir);
    // Declared after run so that it is destroyed first, because coroutine frames it may still hold
    // refer to run.
    asio::io_context context(threads);
    const auto start = Clock::now();
    run.end = start + std::chrono::seconds(seconds);
    spawn_all(run, context, conns,
              [&]<class Stream>(asio::io_context& c) { asio::co_spawn(c, repeat<Stream>(run, sse), asio::detached); });
    run_threads(context, threads);
    // Measured after the last request ends, so the rate stays honest about overrun: a 10 second
    // run whose last stream ends half a second late is divided by 10.5.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const std::size_t requests = run.whole_us.size();
    std::printf("requests %zu errors %llu rps %.0f p50_us %u p99_us %u", requests,
                static_cast<unsigned long long>(run.errors.load()), requests / elapsed, percentile(run.whole_us, 0.50),
                percentile(run.whole_us, 0.99));
    if (sse)
        std::printf(" first_p50_us %u first_p99_us %u", percentile(run.first_us, 0.50), percentile(run.first_us, 0.99));
    std::printf("\n");
    return 0;
}

int run_upload(const fs::path& dir, const std::string& url, int conns, int mib) {
    Run run;
    run.target = parse_target(url);
    setup_tls(run, dir);
    asio::io_context context(4);
    const auto start = Clock::now();
    // Widened before the shift, since 2048 MiB would already overflow an int. 64 MiB becomes
    // 67108864 bytes.
    const std::uint64_t bytes = static_cast<std::uint64_t>(mib) << 20;
    spawn_all(run, context, conns, [&]<class Stream>(asio::io_context& c) {
        asio::co_spawn(c, upload<Stream>(run, bytes), asio::detached);
    });
    run_threads(context, 4);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("uploads %d errors %llu seconds %.1f statuses", conns,
                static_cast<unsigned long long>(run.errors.load()), elapsed);
    // Prints pairs in ascending status order; " 0:2 200:14" means two uploads without a response
    // and fourteen accepted.
    for (const auto& [status, count] : run.statuses) std::printf(" %u:%u", status, count);
    std::printf("\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The program name is left out but the mode word is counted, so "get DIR URL CONNS SECONDS"
    // has size 5 and the optional thread count makes it 6.
    const std::vector<std::string> args(argv + 1, argv + argc);
    auto usage = [] {
        std::fprintf(stderr,
                     "usage: corvane-gateway-load pki DIR | gateway DIR PORT THREADS [registry] | registry-grant DIR "
                     "SECONDS | get|sse DIR URL CONNS SECONDS [THREADS] | upload DIR URL CONNS MIB\n");
        return 2;
    };
    if (args.empty()) return usage();
    const std::string& mode = args[0];
    if (mode == "pki" && args.size() == 2) return make_pki(args[1]);
    // A fifth argument must be the word "registry", so the size alone can serve as the flag in the
    // call. std::stoi throws on a number that doesn't parse, here and in the modes below.
    if (mode == "gateway" && (args.size() == 4 || (args.size() == 5 && args[4] == "registry")))
        return run_gateway(args[1], std::stoi(args[2]), std::stoi(args[3]), args.size() == 5);
    if (mode == "registry-grant" && args.size() == 3) return registry_grant(args[1], std::stoi(args[2]));
    if ((mode == "get" || mode == "sse") && (args.size() == 5 || args.size() == 6)) {
        const int threads = args.size() == 6 ? std::stoi(args[5]) : 4;
        return run_load(args[1], args[2], std::stoi(args[3]), std::stoi(args[4]), threads, mode == "sse");
    }
    if (mode == "upload" && args.size() == 5)
        return run_upload(args[1], args[2], std::stoi(args[3]), std::stoi(args[4]));
    return usage();
}
