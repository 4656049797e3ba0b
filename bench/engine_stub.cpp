// Bench-only stand-in for an inference engine behind a proxy, HTTP/1.1 on
// loopback with keep-alive:
//   GET  /v1/models             a small JSON answer with a Content-Length
//   GET  /v1/stream?events=N    text/event-stream, N events (default 64), each
//                               written as its own chunk as soon as the last went out
//   POST /v1/upload             reads and discards the body, answers JSON with its size
// usage: corvane-engine-stub [PORT] [THREADS]; prints "port N" once listening and
// serves until it is killed.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// With as_tuple an awaited operation returns its error code as the first tuple element instead of
// throwing, so a client that disconnects is handled by an ordinary check and co_return.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

const std::string kModels = R"({"object":"list","data":[{"id":"bench-model","object":"model","owned_by":"bench",)"
                            R"("max_model_len":32768,"root":"/models/bench-model","parent":null}]})";
// The blank line at the end closes a server-sent event. The string has static lifetime because
// asio::buffer(kEvent) merely points at it while a write is suspended.
const std::string kEvent =
    R"(data: {"id":"cmpl-bench","object":"text_completion","choices":[{"index":0,"text":" token"}]})"
    "\n\n";

// Reads the digits after "events=" and stops at the first other character: "events=12&x=1" gives
// 12 and "events=250000" is cut to 100000. A missing, non-numeric or overflowing value leaves the
// default of 64, since from_chars then doesn't touch its output.
unsigned events_of(std::string_view target) {
    unsigned events = 64;
    const auto at = target.find("events=");
    if (at != std::string_view::npos) {
        const auto digits = target.substr(at + 7);
        std::from_chars(digits.data(), digits.data() + digits.size(), events);
    }
    return std::min(events, 100000u);
}

// Owns the socket for the life of the connection and handles one request per pass of the loop. A
// read or write error ends the coroutine, which destroys the socket and so closes it.
asio::awaitable<void> serve(tcp::socket socket) {
    boost::system::error_code ec;
    // Nagle's algorithm would hold small event chunks back until earlier ones are acknowledged. A
    // failure to set the option is ignored.
    socket.set_option(tcp::no_delay(true), ec);
    // Kept outside the loop because a read can pull in bytes of the next request, which the next
    // pass must still find here.
    beast::flat_buffer buffer;
    std::vector<char> sink(256 * 1024);
    for (;;) {
        // A Beast parser handles a single message, so a new one is needed per request. Its default
        // body limit is lifted for large uploads.
        http::request_parser<http::buffer_body> parser;
        parser.body_limit(boost::none);
        parser.header_limit(64 * 1024);
        auto [head_ec, head_bytes] = co_await http::async_read_header(socket, buffer, parser, kTuple);
        if (head_ec) co_return;
        std::uint64_t body_bytes = 0;
        while (!parser.is_done()) {
            parser.get().body().data = sink.data();
            parser.get().body().size = sink.size();
            auto [body_ec, read] = co_await http::async_read(socket, buffer, parser, kTuple);
            // need_buffer means that the sink is full, not that the read failed; the next pass
            // offers the same memory again and overwrites it.
            if (body_ec && body_ec != http::error::need_buffer) co_return;
            // After a read, size holds the space left over: 262144 offered and 200000 left means
            // 62144 bytes arrived.
            body_bytes += sink.size() - parser.get().body().size;
        }
        const auto& request = parser.get();
        const bool keep_alive = request.keep_alive();
        const std::string_view target(request.target().data(), request.target().size());
        if (target.starts_with("/v1/stream")) {
            http::response<http::empty_body> head{http::status::ok, request.version()};
            head.set(http::field::content_type, "text/event-stream");
            head.set(http::field::cache_control, "no-cache");
            head.chunked(true);
            head.keep_alive(keep_alive);
            // The serializer sends just the header and refers to head, which must outlive it. The
            // chunks are then framed by hand with make_chunk.
            http::response_serializer<http::empty_body> serializer{head};
            auto [write_ec, written] = co_await http::async_write_header(socket, serializer, kTuple);
            if (write_ec) co_return;
            const unsigned events = events_of(target);
            for (unsigned i = 0; i < events; ++i) {
                auto [chunk_ec, n] = co_await asio::async_write(socket, http::make_chunk(asio::buffer(kEvent)), kTuple);
                if (chunk_ec) co_return;
            }
            // The zero-length chunk ends the body; without it a client on a kept-alive connection
            // would go on waiting for events.
            auto [last_ec, n] = co_await asio::async_write(socket, http::make_chunk_last(), kTuple);
            if (last_ec) co_return;
        } else {
            // Other paths than the two tested for, unknown ones included, get the model list with
            // status 200.
            http::response<http::string_body> answer{http::status::ok, request.version()};
            answer.set(http::field::content_type, "application/json");
            answer.body() =
                target.starts_with("/v1/upload") ? "{\"received\":" + std::to_string(body_bytes) + "}" : kModels;
            answer.keep_alive(keep_alive);
            // Derives Content-Length from the body, so it has to come after the body is set.
            answer.prepare_payload();
            auto [write_ec, written] = co_await http::async_write(socket, answer, kTuple);
            if (write_ec) co_return;
        }
        if (!keep_alive) {
            socket.shutdown(tcp::socket::shutdown_send, ec);
            co_return;
        }
    }
}

// Holds the acceptor by reference; main owns it and stays in context.run() while this loop is
// pending. A failed accept is skipped so that one bad connection doesn't stop the server.
asio::awaitable<void> accept(tcp::acceptor& acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(kTuple);
        if (ec) continue;
        asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int port = argc > 1 ? std::atoi(argv[1]) : 0;
    // At least one thread: "0" or text that isn't a number becomes 1.
    const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
    asio::io_context context(threads);
    tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    acceptor.listen(asio::socket_base::max_listen_connections);
    std::printf("port %u\n", acceptor.local_endpoint().port());
    // Standard output to a pipe is block-buffered, and a script waiting for the port would
    // otherwise see nothing while the server runs.
    std::fflush(stdout);
    asio::co_spawn(context, accept(acceptor), asio::detached);
    std::vector<std::thread> pool;
    // Starts at 1 because the main thread also runs the context.
    for (int i = 1; i < threads; ++i) pool.emplace_back([&context] { context.run(); });
    context.run();
    for (auto& t : pool) t.join();
}
