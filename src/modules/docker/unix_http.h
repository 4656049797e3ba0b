// HTTP/1.1 over a Unix stream socket: the one unit that instantiates Beast for
// local daemons (Docker's Engine API). Callers see plain values only, so the
// cost of compiling Beast's coroutine operations is paid once.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace corvane::docker {

struct UnixHttpRequest {
    std::string method = "GET";
    // Origin form: path and query, e.g. "/v1.45/containers/json?all=1".
    std::string target;
    // Sent as the Host header; local daemons ignore it, HTTP/1.1 requires it.
    std::string host = "localhost";
};

struct UnixHttpResponse {
    unsigned status = 0;
    // Header names in lower case, in the order received.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that (lower-case) name, or null.
    const std::string* header(std::string_view lower_name) const;
};

// One request on a fresh connection. Every step (connect, write, read) is
// bounded by `timeout` in total, and the whole response (head and body) by
// `max_bytes`. The error text names what failed: "connect {path}: ...",
// "request timed out after {n} s", "response exceeds {n} bytes", or the
// transport's description of a malformed response.
boost::asio::awaitable<std::expected<UnixHttpResponse, std::string>> unix_http_request(
    std::filesystem::path socket_path, UnixHttpRequest request, std::chrono::milliseconds timeout,
    std::size_t max_bytes);

}  // namespace corvane::docker
