// The Beast adapter of the controller HTTPS client: everything that
// instantiates Beast operations stays in this unit.
#include "identity/controller_http.h"

// GCC 12 reports Asio's coroutine-frame allocator as mismatched once it
// inlines a frame's destruction; the frame is allocated and freed by the same
// awaitable_frame_base operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cerrno>
#include <charconv>
#include <limits>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <fmt/format.h>

#include "rt/clock.h"

namespace corvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

enum class Stage { Request, Body };

WorkerError too_large() { return WorkerError::io(IoError::other(std::string(kResponseTooLarge))); }

WorkerError transport_error(Stage stage, bool tls_stage, const beast::error_code& ec, const std::string& url,
                            const std::optional<std::string>& pin_reason) {
    std::string text = stage == Stage::Request ? fmt::format("error sending request for url ({})", url)
                                               : fmt::format("error decoding response body for url ({})", url);
    text += ": " + ec.message();
    if (pin_reason) text += ": " + *pin_reason;

    if (ec == beast::error::timeout || ec == asio::error::timed_out)
        return WorkerError::io(IoError::from_errno(ETIMEDOUT, text));
    if (ec == http::error::body_limit || ec == http::error::header_limit || ec == http::error::buffer_overflow)
        return too_large();
    if (tls_stage || pin_reason || ec.category() == asio::error::get_ssl_category() ||
        ec.category() == asio::ssl::error::get_stream_category())
        return WorkerError::tls(std::move(text));
    if (ec.category() == asio::error::get_system_category()) return WorkerError::io(IoError::from_errno(ec.value(), text));
    if (ec == asio::error::eof) return WorkerError::io(IoError::other(std::move(text)));
    return WorkerError::websocket(std::move(text));
}

std::size_t saturating_add(std::size_t a, std::size_t b) {
    return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

// The status line without its reason and the blank line make 17 bytes; each
// header adds its name, its value, ": " and CRLF.
std::size_t head_estimate(const http::response_header<>& head) {
    std::size_t n = 17;
    std::size_t reason = head.reason().size();
    if (reason == 0) {
        const auto known = http::int_to_status(head.result_int());
        if (known != http::status::unknown) reason = http::obsolete_reason(known).size();
    }
    n = saturating_add(n, reason);
    for (const auto& field : head)
        n = saturating_add(n, saturating_add(field.name_string().size(), saturating_add(field.value().size(), 4)));
    return n;
}

}  // namespace

std::expected<ControllerAddress, WorkerError> parse_controller_address(std::string_view text) {
    std::string_view rest = text;
    for (std::string_view scheme : {"wss://", "https://", "ws://", "http://"}) {
        if (rest.starts_with(scheme)) {
            rest.remove_prefix(scheme.size());
            break;
        }
    }
    rest = rest.substr(0, rest.find('/'));
    ControllerAddress address;
    const auto colon = rest.find(':');
    std::string_view host = rest.substr(0, colon);
    if (colon != std::string_view::npos) {
        const std::string_view port = rest.substr(colon + 1);
        std::uint16_t value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (port.empty() || ec != std::errc() || end != port.data() + port.size())
            return std::unexpected(WorkerError::config(fmt::format("bad port in {}", text)));
        address.port = value;
    } else {
        address.port = kDefaultControllerPort;
    }
    if (host.empty()) return std::unexpected(WorkerError::config(fmt::format("no host in {}", text)));
    address.host = std::string(host);
    return address;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < s.size()) {
        const unsigned char c = byte(i);
        std::size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        // The maximal valid prefix of a broken sequence becomes one U+FFFD.
        std::size_t j = 1;
        for (; j <= need && i + j < s.size(); ++j) {
            const unsigned char b = byte(i + j);
            const unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
            if (b < l || b > h) break;
        }
        if (j == need + 1) {
            out.append(s.substr(i, need + 1));
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += j;
    }
    return out;
}

asio::awaitable<std::expected<HttpsReply, WorkerError>> controller_post_json(tls::SharedClientConfig config,
                                                                              std::string host, std::uint16_t port,
                                                                              std::string path, std::string body,
                                                                              HttpsTimeouts timeouts) {
    const auto executor = co_await asio::this_coro::executor;
    const std::string url = fmt::format("https://{}:{}{}", host, port, path);
    const auto start = std::chrono::steady_clock::now();
    const auto overall = start + timeouts.request;
    const auto connect_deadline = std::min(overall, start + timeouts.connect);

    auto lookup = dns::resolve_before(host, connect_deadline, rt::system_clock(), timeouts.lookup);
    auto resolved = co_await std::move(lookup);
    if (!resolved) {
        const beast::error_code resolve_ec =
            resolved.error() == asio::error::timed_out ? beast::error::timeout : resolved.error();
        co_return std::unexpected(transport_error(Stage::Request, false, resolve_ec, url, std::nullopt));
    }
    std::vector<tcp::endpoint> endpoints;
    for (const auto& address : *resolved) endpoints.emplace_back(address, port);

    beast::ssl_stream<beast::tcp_stream> stream(executor, config->context());
    auto& tcp_layer = beast::get_lowest_layer(stream);
    tcp_layer.expires_at(connect_deadline);
    auto [connect_ec, endpoint] = co_await tcp_layer.async_connect(endpoints, use_tuple);
    (void)endpoint;
    if (connect_ec) co_return std::unexpected(transport_error(Stage::Request, false, connect_ec, url, std::nullopt));

    tcp_layer.expires_at(overall);
    tls::set_server_name(stream.native_handle(), host);
    auto [hs_ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (hs_ec)
        co_return std::unexpected(
            transport_error(Stage::Request, true, hs_ec, url, tls::pin_failure(stream.native_handle())));

    http::request<http::string_body> request{http::verb::post, path, 11};
    request.set(http::field::host, fmt::format("{}:{}", host, port));
    request.set(http::field::content_type, "application/json");
    request.body() = std::move(body);
    request.prepare_payload();
    auto [write_ec, written] = co_await http::async_write(stream, request, use_tuple);
    (void)written;
    if (write_ec) co_return std::unexpected(transport_error(Stage::Request, false, write_ec, url, std::nullopt));

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kResponseCap));
    parser.body_limit(kResponseCap);
    auto [head_ec, head_bytes] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    (void)head_bytes;
    if (head_ec) co_return std::unexpected(transport_error(Stage::Request, false, head_ec, url, std::nullopt));

    const std::size_t estimate = head_estimate(parser.get().base());
    if (estimate > kResponseCap) co_return std::unexpected(too_large());
    const std::size_t remaining = kResponseCap - estimate;
    // An announced size beyond the budget fails before any body is read.
    if (auto announced = parser.content_length(); announced && *announced > remaining)
        co_return std::unexpected(too_large());
    parser.body_limit(remaining);
    if (!parser.is_done()) {
        auto [body_ec, body_bytes] = co_await http::async_read(stream, buffer, parser, use_tuple);
        (void)body_bytes;
        if (body_ec) co_return std::unexpected(transport_error(Stage::Body, false, body_ec, url, std::nullopt));
    }
    if (parser.get().body().size() > remaining) co_return std::unexpected(too_large());

    beast::error_code ignored;
    tcp_layer.socket().shutdown(tcp::socket::shutdown_both, ignored);
    const auto status = static_cast<std::uint16_t>(parser.get().result_int());
    co_return HttpsReply{status, utf8_lossy(parser.get().body())};
}

}  // namespace corvane
