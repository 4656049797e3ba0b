#include "http/resolve.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <variant>

#include <boost/asio/error.hpp>

#include "rt/blocking.h"
#include "rt/select.h"

namespace corvane::http {

namespace asio = boost::asio;

namespace {

// The translation Asio's resolver applies, so callers see the same codes
// (and texts) as from async_resolve. A code without a class of its own is
// no_recovery rather than a stale errno, which may be 0 and read as success.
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
        case EAI_SYSTEM:
            if (saved_errno != 0) return {saved_errno, asio::error::get_system_category()};
            return asio::error::no_recovery;
        default: return asio::error::no_recovery;
    }
}

}  // namespace

LookupResult resolve_host_blocking(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // One entry per address rather than one per socket type.
    hints.ai_socktype = SOCK_STREAM;
    // No AI_ADDRCONFIG: glibc counts no loopback address as configured, so
    // on a host with one family configured it would hide the other family's
    // answers, loopback ones included. A connect tries each address in turn.
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    const int saved_errno = errno;
    if (rc != 0) return std::unexpected(addrinfo_error(rc, saved_errno));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
    Addresses out;
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            out.emplace_back(asio::ip::address_v4(ntohl(v4->sin_addr.s_addr)));
        } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &v6->sin6_addr, bytes.size());
            out.emplace_back(asio::ip::address_v6(bytes, v6->sin6_scope_id));
        }
    }
    if (out.empty()) return std::unexpected(boost::system::error_code(asio::error::host_not_found));
    return out;
}

asio::awaitable<LookupResult> resolve_host(std::string host, rt::Clock::time_point deadline, rt::Clock& clock,
                                           HostLookup lookup) {
    boost::system::error_code literal_ec;
    const auto literal = asio::ip::make_address(host, literal_ec);
    if (!literal_ec) co_return Addresses{literal};

    if (!lookup) lookup = resolve_host_blocking;
    // The job owns its copies: once abandoned it may end after this frame.
    auto job = [lookup = std::move(lookup), host = std::move(host)] { return lookup(host); };
    auto lookup_done = rt::spawn_blocking(std::move(job));
    auto deadline_passed = clock.sleep_until(deadline);
    // An answer ready together with the deadline still counts.
    auto winner = co_await rt::race_biased(std::move(lookup_done), std::move(deadline_passed));
    if (winner.index() == 1) co_return std::unexpected(boost::system::error_code(asio::error::timed_out));
    auto& joined = std::get<0>(winner);
    if (!joined) {
        // Cancelled with its caller, or a lookup that threw.
        const boost::system::error_code failed = joined.error().is_cancelled()
                                                     ? boost::system::error_code(asio::error::operation_aborted)
                                                     : boost::system::error_code(asio::error::no_recovery);
        co_return std::unexpected(failed);
    }
    co_return std::move(*joined);
}

}  // namespace corvane::http
