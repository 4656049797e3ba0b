#include "dns.h"

// GCC 12 reports Asio's coroutine-frame allocator as mismatched once it
// inlines a frame's destruction; the frame is allocated and freed by the same
// awaitable_frame_base operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <variant>

#include <boost/asio/error.hpp>
#include <boost/system/system_category.hpp>

#include "rt/blocking.h"
#include "rt/select.h"

namespace corvane::dns {

namespace asio = boost::asio;

namespace {

// The same classes Asio's own resolver reports, so callers see the texts and
// categories they always saw.
boost::system::error_code lookup_error(int code, int saved_errno) {
    switch (code) {
        case EAI_AGAIN: return asio::error::host_not_found_try_again;
        case EAI_FAIL: return asio::error::no_recovery;
        case EAI_MEMORY: return asio::error::no_memory;
        case EAI_FAMILY: return asio::error::address_family_not_supported;
        case EAI_NONAME:
#if defined(EAI_ADDRFAMILY)
        case EAI_ADDRFAMILY:
#endif
#if defined(EAI_NODATA) && EAI_NODATA != EAI_NONAME
        case EAI_NODATA:
#endif
            return asio::error::host_not_found;
        case EAI_SYSTEM: return {saved_errno, boost::system::system_category()};
        default: return asio::error::no_recovery;
    }
}

}  // namespace

LookupResult system_lookup(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // One entry per address rather than one per socket type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int code = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    const int saved_errno = errno;
    if (code != 0) return std::unexpected(lookup_error(code, saved_errno));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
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
    return out;
}

asio::awaitable<LookupResult> resolve_before(std::string host, rt::Clock::time_point deadline, rt::Clock& clock,
                                             Lookup lookup) {
    if (!lookup) lookup = system_lookup;
    // The job owns its copies: once abandoned it may end after this frame.
    auto job = [host = std::move(host), lookup = std::move(lookup)] { return lookup(host); };
    auto looked_up = rt::spawn_blocking(std::move(job));
    auto deadline_passed = clock.sleep_until(deadline);
    auto first_of = rt::race(std::move(looked_up), std::move(deadline_passed));
    auto outcome = co_await std::move(first_of);
    if (outcome.index() == 1) co_return std::unexpected(make_error_code(asio::error::timed_out));
    auto& joined = std::get<0>(outcome);
    // Only a throwing lookup gets here without an answer.
    if (!joined) co_return std::unexpected(make_error_code(asio::error::no_recovery));
    co_return std::move(*joined);
}

}  // namespace corvane::dns
