/*
 * Performs one HTTP GET of /health over a non-blocking socket and yields either the status code or
 * a text naming the step that failed. The address is parsed first, then connect, send and receive
 * run in turn, and each goes through wait_for with its own deadline when the kernel would block. A
 * failed step returns at once with no status, and the descriptor's owner closes the socket on
 * every path. Any well-formed code from 100 up is returned, 503 as much as 200, so judging health
 * is left to the caller.
 */
#include "modules/appcontainer/health_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "base/io_error.h"
#include "base/text.h"
#include "fs/fd.h"

namespace corvane::appcontainer {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr milliseconds kConnectTimeout{2000};
constexpr milliseconds kIoTimeout{3000};
// A status line is far shorter; a peer that sends more without a line
// break is not speaking HTTP.
constexpr std::size_t kStatusLineMax = 8 * 1024;

std::string os_text(int code) { return IoError::from_errno(code).text(); }
std::string timed_out_text() { return IoError::from_errno(ETIMEDOUT).text(); }

// Waits for `events` until `deadline`: 0 when ready, else the errno.
int wait_for(int fd, short events, steady_clock::time_point deadline) {
    for (;;) {
        // Worked out afresh on each turn, so a signal that interrupts poll does not restart the
        // bound. The cast drops fractions: 0.4 ms left counts as 0 and ends in ETIMEDOUT. A
        // negative value must not reach poll, which would take it as a wait without end.
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0) return ETIMEDOUT;
        pollfd p{.fd = fd, .events = events, .revents = 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        // An error or hang-up on the socket also counts as ready; the caller learns of it from its
        // next getsockopt, send or recv.
        if (n > 0) return 0;
        if (n == 0) return ETIMEDOUT;
        if (errno != EINTR) return errno;
    }
}

// Takes the three digits after the first space: "HTTP/1.1 200 OK" leaves "200 OK" and yields 200.
// The reason phrase may be missing.
std::optional<int> parse_status_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with("HTTP/")) return std::nullopt;
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view rest = line.substr(space + 1);
    // The size is tested first, so that rest[3] and the three characters parsed below exist. "200"
    // and "200 OK" pass, "2000" does not.
    if (rest.size() < 3 || (rest.size() > 3 && rest[3] != ' ')) return std::nullopt;
    int code = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + 3, code);
    // "2x0" stops the parser early and fails on `end`; "-12" and "099" parse in full but fall
    // below 100.
    if (ec != std::errc() || end != rest.data() + 3 || code < 100) return std::nullopt;
    return code;
}

}  // namespace

HealthProbe probe_health(const std::string& host, std::uint16_t port) {
    const std::string target = fmt::format("{}:{}", host, port);
    sockaddr_storage address{};
    socklen_t address_len = 0;
    // Only numeric addresses are accepted, IPv4 tried before IPv6. No name is looked up, so
    // "localhost" ends as a bad address and no resolver can delay the probe.
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&address); ::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        address_len = sizeof(sockaddr_in);
    } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
               ::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        address_len = sizeof(sockaddr_in6);
    } else {
        return {std::nullopt, fmt::format("bad address {}: invalid IP address syntax", target)};
    }

    // Non-blocking from the start, since a blocking connect would wait for the system's own
    // timeout instead of kConnectTimeout.
    fs::UniqueFd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return {std::nullopt, fmt::format("connect {}: {}", target, os_text(errno))};
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), address_len) != 0) {
        if (errno != EINPROGRESS) return {std::nullopt, fmt::format("connect {}: {}", target, os_text(errno))};
        if (const int waited = wait_for(fd.get(), POLLOUT, steady_clock::now() + kConnectTimeout); waited != 0)
            return {std::nullopt, fmt::format("connect {}: {}", target, os_text(waited))};
        // A socket turns writable when the connect fails as well as when it succeeds; SO_ERROR
        // tells the two apart, for instance with ECONNREFUSED.
        int error = 0;
        socklen_t error_len = sizeof error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &error_len) != 0) error = errno;
        if (error != 0) return {std::nullopt, fmt::format("connect {}: {}", target, os_text(error))};
    }

    const std::string request =
        fmt::format("GET {} HTTP/1.0\r\nHost: {}\r\nConnection: close\r\n\r\n", "/health", target);
    // Set once before the loop, so partial sends share one bound instead of each getting a new
    // one.
    const auto write_deadline = steady_clock::now() + kIoTimeout;
    for (std::size_t sent = 0; sent < request.size();) {
        // Without MSG_NOSIGNAL, a peer that has already closed would raise SIGPIPE, which by
        // default ends the process; with it the send fails with EPIPE.
        const ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (const int waited = wait_for(fd.get(), POLLOUT, write_deadline); waited != 0)
                return {std::nullopt, fmt::format("write: {}", os_text(waited))};
            continue;
        }
        return {std::nullopt, fmt::format("write: {}", os_text(n < 0 ? errno : EPIPE))};
    }

    // The whole status line within one bound, so a peer trickling bytes
    // cannot stretch it.
    const auto read_deadline = steady_clock::now() + kIoTimeout;
    std::string head;
    // The size is checked before each read of up to 1024 bytes, so `head` can end slightly above
    // the limit, at 9215 bytes at most.
    while (head.find('\n') == std::string::npos && head.size() < kStatusLineMax) {
        char buf[1024];
        const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n > 0) {
            head.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (const int waited = wait_for(fd.get(), POLLIN, read_deadline); waited != 0) {
                // Bytes without a line break by the deadline are reported as an unparsable status
                // line; only a peer that sent nothing gives a read timeout.
                if (waited == ETIMEDOUT && !head.empty()) break;
                return {std::nullopt, fmt::format("read: {}", waited == ETIMEDOUT ? timed_out_text() : os_text(waited))};
            }
            continue;
        }
        return {std::nullopt, fmt::format("read: {}", os_text(errno))};
    }
    const auto line_end = head.find('\n');
    if (line_end == std::string::npos) return {std::nullopt, "could not parse HTTP status line"};
    const auto status = parse_status_line(std::string_view(head).substr(0, line_end));
    if (!status) return {std::nullopt, "could not parse HTTP status line"};
    return {status, fmt::format("HTTP {} on {}/health", *status, target)};
}

}  // namespace corvane::appcontainer
