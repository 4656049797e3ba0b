#include "http/resolve.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <variant>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>

#include "rt/blocking.h"
#include "rt/select.h"

namespace corvane::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The translation Asio's resolver applies, so callers see the same codes
// (and texts) as from async_resolve.
boost::system::error_code addrinfo_error(int rc, int saved_errno) {
    switch (rc) {
        case EAI_AGAIN: return asio::error::host_not_found_try_again;
        case EAI_BADFLAGS: return asio::error::invalid_argument;
        case EAI_FAIL: return asio::error::no_recovery;
        case EAI_FAMILY: return asio::error::address_family_not_supported;
        case EAI_MEMORY: return asio::error::no_memory;
        case EAI_NONAME:
#if defined(EAI_ADDRFAMILY)
        case EAI_ADDRFAMILY:
#endif
#if defined(EAI_NODATA) && (EAI_NODATA != EAI_NONAME)
        case EAI_NODATA:
#endif
            return asio::error::host_not_found;
        case EAI_SERVICE: return asio::error::service_not_found;
        case EAI_SOCKTYPE: return asio::error::socket_type_not_supported;
        default: return {saved_errno, asio::error::get_system_category()};
    }
}

}  // namespace

ResolveResult resolve_host_blocking(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
    const std::string service = std::to_string(port);
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    const int saved_errno = errno;
    if (rc != 0) return std::unexpected(addrinfo_error(rc, saved_errno));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
    Endpoints out;
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof(sockaddr_in6)) continue;
        tcp::endpoint endpoint;
        std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
        endpoint.resize(ai->ai_addrlen);
        out.push_back(endpoint);
    }
    if (out.empty()) return std::unexpected(boost::system::error_code(asio::error::host_not_found));
    return out;
}

asio::awaitable<ResolveResult> resolve_host(std::string host, std::uint16_t port, rt::Clock::time_point deadline) {
    return resolve_host_with(&resolve_host_blocking, rt::system_clock(), std::move(host), port, deadline);
}

asio::awaitable<ResolveResult> resolve_host_with(HostLookup lookup, rt::Clock& clock, std::string host,
                                                 std::uint16_t port, rt::Clock::time_point deadline) {
    boost::system::error_code literal_ec;
    const auto literal = asio::ip::make_address(host, literal_ec);
    if (!literal_ec) co_return Endpoints{tcp::endpoint(literal, port)};

    // The job owns copies of everything: it may outlive this frame.
    auto job = [lookup = std::move(lookup), host, port] { return lookup(host, port); };
    auto lookup_done = rt::spawn_blocking(std::move(job));
    auto deadline_passed = clock.sleep_until(deadline);
    auto winner = co_await rt::race_biased(std::move(lookup_done), std::move(deadline_passed));
    if (winner.index() == 1) co_return std::unexpected(boost::system::error_code(asio::error::timed_out));
    auto& joined = std::get<0>(winner);
    if (!joined) {
        const boost::system::error_code failed = joined.error().is_cancelled()
                                                     ? boost::system::error_code(asio::error::operation_aborted)
                                                     : boost::system::error_code(asio::error::no_recovery);
        co_return std::unexpected(failed);
    }
    co_return std::move(*joined);
}

}  // namespace corvane::http
