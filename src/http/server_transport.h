// What the server's protocol units share: the connection's byte transport,
// bounded writes, and the rules for header names and values. Internal to
// src/http/server*.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "http/server.h"

namespace corvane::http::detail {

using error_code = boost::system::error_code;
using WriteBuffers = std::array<boost::asio::const_buffer, 3>;

// One connection's bytes, plain or TLS. One read and one write may be
// pending at once, both from the connection's strand.
struct SendWatch;

class ServerTransport {
public:
    ServerTransport();
    virtual ~ServerTransport();
    virtual boost::asio::awaitable<std::tuple<error_code, std::size_t>> read_some(boost::asio::mutable_buffer into) = 0;
    // Writes all of `data`.
    virtual boost::asio::awaitable<std::tuple<error_code, std::size_t>> write(WriteBuffers data) = 0;
    virtual boost::asio::ip::tcp::socket& socket() = 0;
    // Ends the connection at once: pending operations fail. No TLS
    // close_notify is sent; the peer sees the TCP end.
    void close();

private:
    friend boost::asio::awaitable<error_code> write_within(ServerTransport&, WriteBuffers, const ServerLimits&);
    // The send bound's timer, made by the first write.
    std::shared_ptr<SendWatch> send_watch_;
};

// Writes `data` within `limits.send_timeout`; on expiry the transport is
// closed and timed_out returned. Writes of one transport must not overlap.
boost::asio::awaitable<error_code> write_within(ServerTransport& transport, WriteBuffers data,
                                                const ServerLimits& limits);

rt::Clock& clock_of(const ServerLimits& limits);

// The two protocol engines. `received` holds the bytes already read from
// the connection (all of the HTTP/2 preface, or the start of an HTTP/1.1
// request); `head_deadline` is when the first HTTP/1.1 head must be whole.
boost::asio::awaitable<void> serve_http1(std::unique_ptr<ServerTransport> transport, std::string received,
                                         std::chrono::steady_clock::time_point head_deadline,
                                         const ServerLimits& limits, const Handler& handler);
boost::asio::awaitable<void> serve_http2(std::unique_ptr<ServerTransport> transport, std::string received,
                                         const ServerLimits& limits, const Handler& handler);

// RFC 9110 token, for header names.
bool is_header_name(std::string_view name);
// No CR, LF, NUL or other control byte but HT.
bool is_header_value(std::string_view value);
// Headers the adapter writes itself, or that HTTP/2 forbids.
bool is_framing_header(std::string_view lower_name);
// Lower-case names of the handler's headers, without framing ones; false
// when a name or value could not be sent as it is. When the adapter is to
// send `declared_length`, a handler's "content-length" of exactly that value
// keeps its place among the headers (the first such one only) and
// `length_in_place` says so, so the adapter does not add its own; any other
// length a handler passes is left out.
bool answer_headers(const std::vector<Header>& given, std::vector<Header>& out,
                    std::optional<std::uint64_t> declared_length = std::nullopt, bool* length_in_place = nullptr);

}  // namespace corvane::http::detail
