// The Beast adapter for HTTP over Unix sockets: everything that instantiates
// Beast operations for local daemons stays in this unit.
#include "modules/docker/unix_http.h"

// GCC 12 reports Asio's coroutine-frame allocator as mismatched once it
// inlines a frame's destruction; the frame is allocated and freed by the same
// awaitable_frame_base operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

namespace corvane::docker {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using local = asio::local::stream_protocol;
using Stream = beast::basic_stream<local, asio::any_io_executor, beast::unlimited_rate_policy>;

namespace {

// Each operation yields its error code as the first tuple element, so transport failures are
// handled as values and not thrown.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeaderLimit = 1024 * 1024;

// The unsigned char parameter matters: std::tolower is undefined for negative values, which a
// plain char above 127 may be.
std::string lower(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Sorts Beast's error codes into a time-out, an oversized response, or a failure named after its
// step.
std::string failure(std::string_view step, const beast::error_code& ec, std::chrono::milliseconds timeout,
                    std::size_t max_bytes) {
    // The duration is shown in fractional seconds, so 1500 ms reads "1.5 s".
    if (ec == beast::error::timeout)
        return fmt::format("request timed out after {} s", std::chrono::duration<double>(timeout).count());
    if (ec == http::error::body_limit || ec == http::error::header_limit || ec == http::error::buffer_overflow)
        return fmt::format("response exceeds {} bytes", max_bytes);
    return fmt::format("{}: {}", step, ec.message());
}

}  // namespace

// The comparison is exact, so a name with capitals finds nothing. The pointer refers into headers
// and is good only while that vector is left alone.
const std::string* UnixHttpResponse::header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers)
        if (name == lower_name) return &value;
    return nullptr;
}

asio::awaitable<std::expected<UnixHttpResponse, std::string>> unix_http_request(std::filesystem::path socket_path,
                                                                                UnixHttpRequest request,
                                                                                std::chrono::milliseconds timeout,
                                                                                std::size_t max_bytes) {
    const auto executor = co_await asio::this_coro::executor;
    Stream stream(executor);
    // The expiry is set once and not renewed, so connecting, writing and reading share one budget.
    // Setting it again before a later step would lengthen the total.
    stream.expires_after(timeout);

    const local::endpoint endpoint(socket_path.string());
    auto [connect_ec] = co_await stream.async_connect(endpoint, use_tuple);
    if (connect_ec)
        co_return std::unexpected(failure(fmt::format("connect {}", socket_path.string()), connect_ec, timeout, max_bytes));

    http::request<http::empty_body> message{http::string_to_verb(request.method), request.target, 11};
    // string_to_verb gives unknown for a method Beast has no constant for. Such a method is then
    // set as text, so it still goes out as the caller wrote it.
    if (message.method() == http::verb::unknown) message.method_string(request.method);
    message.set(http::field::host, request.host);
    message.set(http::field::user_agent, "corvane-worker");
    auto [write_ec, written] = co_await http::async_write(stream, message, use_tuple);
    (void)written;
    if (write_ec) co_return std::unexpected(failure("send request", write_ec, timeout, max_bytes));

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // The smaller limit wins: with max_bytes at 4096 the head may take 4096 bytes, and with a
    // larger value at most 1 MiB. The result therefore fits the 32-bit parameter.
    parser.header_limit(static_cast<std::uint32_t>(std::min(kHeaderLimit, max_bytes)));
    // Without this call Beast's own default body limit would apply instead of the caller's.
    parser.body_limit(max_bytes);
    auto [read_ec, read] = co_await http::async_read(stream, buffer, parser, use_tuple);
    (void)read;
    if (read_ec) co_return std::unexpected(failure("read response", read_ec, timeout, max_bytes));

    // The whole response has been read by now, so an error from the shutdown changes nothing and
    // is dropped.
    beast::error_code ignored;
    stream.socket().shutdown(local::socket::shutdown_both, ignored);

    auto response = parser.release();
    UnixHttpResponse out;
    out.status = response.result_int();
    // The names are lowered here because header() compares exactly. A repeated field keeps one
    // entry for each occurrence.
    for (const auto& field : response) out.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
    out.body = std::move(response.body());
    co_return out;
}

}  // namespace corvane::docker
