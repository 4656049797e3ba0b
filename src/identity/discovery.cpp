/*
 * Finds controllers on the local network by UDP and encodes and parses the JSON datagrams for both
 * the asking and the answering side. The three lan_discover functions differ in their targets and
 * in what they do with a datagram; each opens a socket, then hands a query maker and a datagram
 * callback to run_query_cycles, which owns the timing. The callback parses announcements with
 * lan_announce_parse and ends the search by returning true. A socket that cannot be opened looks
 * the same to callers as a search that found nothing. choose_discovered_controller then picks from
 * a list such as lan_discover_all returns.
 */
#include "identity/discovery.h"

#include <algorithm>
#include <expected>
#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "http/resolve.h"
#include "identity/controller_address.h"
#include "json/decode.h"
#include "json/parse.h"
#include "json/write.h"
#include "rt/select.h"

namespace corvane {

namespace asio = boost::asio;
using asio::ip::udp;
using json::Presence;

namespace {

// Makes an awaited operation return its error code as a value instead of throwing, so a failed
// send or wait does not end the search with an exception.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// An unknown mode is an error, not a default, so lan_announce_parse drops the whole announcement
// that carries it.
std::expected<EnrollmentMode, json::Error> read_enrollment_mode(json::Input in) {
    auto text = json::read_string(in);
    if (!text) return std::unexpected(text.error());
    if (auto mode = parse_enrollment_mode(*text)) return *mode;
    return std::unexpected(json::invalid_value(in, "an enrollment mode"));
}

// A clock set before 1970 gives a negative time. Cast directly, -1 would become
// 18446744073709551615; here it becomes 0.
std::uint64_t non_negative(std::int64_t unix_millis) {
    return unix_millis < 0 ? 0 : static_cast<std::uint64_t>(unix_millis);
}

struct Target {
    udp::endpoint endpoint;
    std::string directed_to;  // empty for broadcast targets
};

// One local socket, ready for a search; nothing when it cannot be opened,
// configured or bound.
std::optional<udp::socket> open_search_socket(const asio::any_io_executor& executor, const std::string& bind_address,
                                              bool broadcast) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address_v4(bind_address, ec);
    if (ec) return std::nullopt;
    udp::socket socket(executor);
    socket.open(udp::v4(), ec);
    if (ec) return std::nullopt;
    // The system refuses sends to a broadcast address unless the socket has this option.
    if (broadcast) {
        socket.set_option(asio::socket_base::broadcast(true), ec);
        if (ec) return std::nullopt;
    }
    // Port 0 lets the system choose a free port, so several searches can run side by side; answers
    // come back to the chosen port.
    socket.bind(udp::endpoint(address, 0), ec);
    if (ec) return std::nullopt;
    // Datagrams are taken by a plain receive once the socket is readable,
    // which must never block an async thread.
    socket.non_blocking(true, ec);
    if (ec) return std::nullopt;
    return socket;
}

// Entries that are not IPv4 addresses are skipped without an error. If none remain, the search
// sends nothing but still listens until its deadline.
std::vector<Target> broadcast_targets(const DiscoveryNetwork& network, std::uint16_t port) {
    std::vector<Target> out;
    for (const auto& text : network.broadcast_targets) {
        boost::system::error_code ec;
        const auto address = asio::ip::make_address_v4(text, ec);
        if (!ec) out.push_back({udp::endpoint(address, port), {}});
    }
    return out;
}

// What a search does with a datagram: true ends the search.
using OnDatagram = std::function<bool(std::string_view bytes, const udp::endpoint& source)>;
// The query for one target in this cycle.
using QueryFor = std::function<std::string(const Target& target)>;

// Waits until a datagram can be read, without taking it: when the wait loses
// its race against the clock, the datagram is still queued for the next one.
asio::awaitable<boost::system::error_code> wait_readable(udp::socket& socket) {
    auto [ec] = co_await socket.async_wait(udp::socket::wait_read, kTuple);
    co_return ec;
}

// The query cycle shared by every search: send to every target, then wait for
// datagrams until the next round of queries is due, kDiscoveryReceiveWait
// later (or the deadline, when nearer). The queries go out before the
// deadline is first looked at, so even a search without time left asks once.
//
// Datagrams never bring the next round forward: if every datagram, junk
// included, started a new round, any sender could make the search broadcast
// as fast as it sprays. So each target gets at most one query a second.
asio::awaitable<void> run_query_cycles(udp::socket& socket, const std::vector<Target>& targets,
                                       const QueryFor& query_for, rt::Clock& clock, rt::Clock::time_point deadline,
                                       const OnDatagram& on_datagram) {
    std::vector<char> buffer(kDatagramLimit);
    std::optional<rt::Clock::time_point> next_round;
    for (;;) {
        // Read once per pass, so the round check and the deadline check agree on the time. If the
        // wait were 1 s and the timeout 2.5 s, queries would go out at about 0, 1 and 2 s, and the
        // last wait would end at 2.5 s.
        const auto now = clock.now();
        if (!next_round || now >= *next_round) {
            for (const auto& target : targets) {
                const std::string query = query_for(target);
                // The result is ignored on purpose of the cycle: one unreachable target must not
                // keep the others from being asked, and it is tried again next round. `query`
                // lives until the send completes, as the buffer only refers to it.
                co_await socket.async_send_to(asio::buffer(query), target.endpoint, kTuple);
            }
            next_round = rt::deadline_after(now, kDiscoveryReceiveWait);
        }
        if (now >= deadline) co_return;
        const auto wait_end = std::min(deadline, *next_round);
        auto readable = wait_readable(socket);
        auto due = clock.sleep_until(wait_end);
        auto first_of = rt::race(std::move(readable), std::move(due));
        auto outcome = co_await std::move(first_of);
        // Index 1 means the clock won. The next pass then either sends a new round or, at the
        // deadline, returns.
        if (outcome.index() == 1) continue;
        boost::system::error_code ec = std::get<0>(outcome);
        udp::endpoint source;
        std::size_t size = 0;
        if (!ec) size = socket.receive_from(asio::buffer(buffer.data(), buffer.size()), source, 0, ec);
        // A socket can be reported readable and still have nothing to take. That is no failure, so
        // the loop waits again at once within the same round.
        if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
        if (ec) {
            // A socket that keeps failing at once would otherwise spin until
            // the deadline.
            co_await clock.sleep_until(wait_end);
            continue;
        }
        // The view points into `buffer`, which the next receive overwrites, so a callback must
        // copy whatever it keeps.
        if (on_datagram(std::string_view(buffer.data(), size), source)) co_return;
    }
}

// The IPv4 addresses `host` resolves to, or none once `limit` has passed.
// The limit runs in real time, not on the search's clock: the lookup lies
// outside the search's timing, and a test clock whose sleeps end at once
// would give up every lookup before it could answer.
asio::awaitable<std::vector<udp::endpoint>> resolve_v4(const std::string& host, std::uint16_t port,
                                                       rt::Clock::duration limit, const DiscoveryNetwork& network) {
    rt::Clock& clock = rt::system_clock();
    const auto deadline = rt::deadline_after(clock.now(), limit);
    auto lookup = http::resolve_host(host, deadline, clock, network.lookup);
    auto resolved = co_await std::move(lookup);
    std::vector<udp::endpoint> out;
    // A failed or late lookup yields an empty list, the same as a host without IPv4 addresses, so
    // the caller simply gets no targets from it.
    if (!resolved) co_return out;
    // The search socket is opened for IPv4 only, so IPv6 results could not be used as targets.
    for (const auto& address : *resolved)
        if (address.is_v4()) out.emplace_back(address, port);
    co_return out;
}

}  // namespace

// The inverse of parse_enrollment_mode for the three named modes. A value outside the enumeration
// reads as "disabled", the mode that offers no enrollment.
std::string_view enrollment_mode_text(EnrollmentMode mode) {
    switch (mode) {
        case EnrollmentMode::Disabled: return "disabled";
        case EnrollmentMode::Approval: return "approval";
        case EnrollmentMode::Automatic: return "automatic";
    }
    return "disabled";
}

// Matches exactly, case included: "Automatic" gives nothing.
std::optional<EnrollmentMode> parse_enrollment_mode(std::string_view text) {
    if (text == "disabled") return EnrollmentMode::Disabled;
    if (text == "approval") return EnrollmentMode::Approval;
    if (text == "automatic") return EnrollmentMode::Automatic;
    return std::nullopt;
}

// `directed_to` is left out altogether for a broadcast query rather than sent empty, so the
// receiver can tell the two kinds apart. relay_query_parse reads these fields back, except "ts".
std::string lan_query_encode(std::string_view cluster, std::optional<std::string_view> directed_to,
                             std::int64_t unix_millis) {
    boost::json::object o;
    o["v"] = kDiscoveryVersion;
    o["kind"] = kQueryKind;
    o["cluster"] = cluster;
    if (directed_to) o["directed_to"] = *directed_to;
    o["ts"] = non_negative(unix_millis);
    return json::to_compact(o);
}

// Works in two steps: read_record checks that the fields are there and have the right types, then
// the values are compared with what this search accepts. Failure of either gives nothing, without
// a reason, because unrelated datagrams are expected on the port.
std::optional<DiscoveredController> lan_announce_parse(std::string_view datagram, std::string_view cluster) {
    auto doc = json::parse_document(datagram);
    if (!doc) return std::nullopt;
    std::uint32_t v = 0;
    std::string kind;
    std::string announced_cluster;
    DiscoveredController c;
    // A true result means an error, so this branch is the failure path.
    if (json::read_record(json::Input(*doc), {.name = "Announce"},
                          {{"v", Presence::required, json::into(v, json::read_u32)},
                           {"kind", Presence::required, json::into(kind, json::read_string)},
                           {"cluster", Presence::required, json::into(announced_cluster, json::read_string)},
                           {"host", Presence::required, json::into(c.host, json::read_string)},
                           {"mtls_port", Presence::required, json::into(c.mtls_port, json::read_u16)},
                           {"spki_pin", Presence::required, json::into(c.spki_pin, json::read_string)},
                           {"enrollment_mode", Presence::required, json::into(c.enrollment_mode, read_enrollment_mode)},
                           {"enrollment_expires_at", Presence::optional,
                            json::into_optional(c.enrollment_expires_at, json::read_string)}}))
        return std::nullopt;
    // The type checks let some unusable values through: a port of 70000 already fails read_u16,
    // but 0 passes it and is caught here, as are an empty host and an empty pin.
    if (v != kDiscoveryVersion || kind != kAnnounceKind || announced_cluster != cluster || c.host.empty() ||
        c.mtls_port == 0 || c.spki_pin.empty())
        return std::nullopt;
    return c;
}

// Checks the shape only. Unlike lan_announce_parse it does not compare version, kind or cluster,
// so the caller must do that before answering.
std::optional<LanQuery> relay_query_parse(std::string_view datagram) {
    auto doc = json::parse_document(datagram);
    if (!doc) return std::nullopt;
    LanQuery q;
    if (json::read_record(json::Input(*doc), {.name = "Query"},
                          {{"v", Presence::required, json::into(q.v, json::read_u32)},
                           {"kind", Presence::required, json::into(q.kind, json::read_string)},
                           {"cluster", Presence::required, json::into(q.cluster, json::read_string)},
                           {"directed_to", Presence::optional, json::into_optional(q.directed_to, json::read_string)}}))
        return std::nullopt;
    return q;
}

// Version and kind come from the constants lan_announce_parse compares against, not from the
// caller. The key names are the wire format, including the two in camel case, and must keep their
// spelling; lan_announce_parse does not read those two or "ts".
std::string relay_announce_encode(const LanAnnounce& a) {
    boost::json::object o;
    o["v"] = kDiscoveryVersion;
    o["kind"] = kAnnounceKind;
    o["cluster"] = a.cluster;
    o["host"] = a.host;
    o["mtls_port"] = a.mtls_port;
    o["spki_pin"] = a.spki_pin;
    o["enrollment_mode"] = a.enrollment_mode;
    o["enrollment_expires_at"] = boost::json::value_from(a.enrollment_expires_at);
    o["managerVersion"] = a.manager_version;
    o["managerBuildInfo"] = boost::json::value_from(a.manager_build_info);
    o["ts"] = a.ts;
    return json::to_compact(o);
}

// Ends at the first announcement that lan_announce_parse accepts for this cluster. The parameters
// are values because the coroutine and its callbacks use them across suspensions; `network.clock`
// must not be null.
asio::awaitable<std::optional<DiscoveredController>> lan_discover_first(std::string cluster, std::uint16_t port,
                                                                        rt::Clock::duration timeout,
                                                                        DiscoveryNetwork network) {
    auto socket = open_search_socket(co_await asio::this_coro::executor, network.bind_address, true);
    if (!socket) co_return std::nullopt;
    rt::Clock& clock = *network.clock;
    const auto deadline = rt::deadline_after(clock.now(), timeout);
    // Encoded once, so each round repeats the timestamp of the search's start.
    const std::string query = lan_query_encode(cluster, std::nullopt, clock.unix_millis());
    std::optional<DiscoveredController> found;
    const auto targets = broadcast_targets(network, port);
    const QueryFor query_for = [&](const Target&) { return query; };
    const OnDatagram on_datagram = [&](std::string_view bytes, const udp::endpoint&) {
        // A rejected datagram leaves `found` empty and the search goes on, so at the deadline the
        // result is empty too.
        found = lan_announce_parse(bytes, cluster);
        return found.has_value();
    };
    co_await run_query_cycles(*socket, targets, query_for, clock, deadline, on_datagram);
    co_return found;
}

// Collects until the timeout has passed, since its callback always returns false. A controller
// counts once per pin, however many rounds it answers, and keeps the place of its first
// announcement.
asio::awaitable<std::vector<DiscoveredController>> lan_discover_all(std::string cluster, std::uint16_t port,
                                                                    rt::Clock::duration timeout,
                                                                    DiscoveryNetwork network) {
    std::vector<DiscoveredController> found;
    auto socket = open_search_socket(co_await asio::this_coro::executor, network.bind_address, true);
    if (!socket) co_return found;
    rt::Clock& clock = *network.clock;
    const auto deadline = rt::deadline_after(clock.now(), timeout);
    const std::string query = lan_query_encode(cluster, std::nullopt, clock.unix_millis());
    const auto targets = broadcast_targets(network, port);
    const QueryFor query_for = [&](const Target&) { return query; };
    const OnDatagram on_datagram = [&](std::string_view bytes, const udp::endpoint&) {
        auto controller = lan_announce_parse(bytes, cluster);
        if (!controller) return false;
        auto same_pin = std::find_if(found.begin(), found.end(),
                                     [&](const DiscoveredController& c) { return c.spki_pin == controller->spki_pin; });
        // For a known pin, only a change from disabled to an open mode replaces the entry. If one
        // pin announces disabled, then approval, then disabled again, the approval entry stays.
        if (same_pin == found.end())
            found.push_back(std::move(*controller));
        else if (same_pin->enrollment_mode == EnrollmentMode::Disabled &&
                 controller->enrollment_mode != EnrollmentMode::Disabled)
            *same_pin = std::move(*controller);
        return false;
    };
    co_await run_query_cycles(*socket, targets, query_for, clock, deadline, on_datagram);
    co_return found;
}

// Asks named controllers directly instead of broadcasting. The names are looked up one after
// another before the search clock starts, each with the full `timeout`: three addresses and a
// timeout of 2 s can take up to 6 s of lookups before the 2 s search begins.
asio::awaitable<std::optional<DiscoveredController>> lan_discover_controller(std::string cluster,
                                                                             std::vector<std::string> addresses,
                                                                             std::uint16_t port,
                                                                             rt::Clock::duration timeout,
                                                                             DiscoveryNetwork network) {
    std::vector<Target> targets;
    for (const auto& text : addresses) {
        auto address = parse_controller_address(text);
        if (!address) continue;
        // Uses the discovery `port` argument; a port written in the address itself is parsed but
        // not used here.
        const auto resolved = co_await resolve_v4(address->host, port, timeout, network);
        for (const auto& endpoint : resolved) {
            // Two names may resolve to the same endpoint. It is asked once per round, with the
            // name that came first in `directed_to`.
            const bool known =
                std::any_of(targets.begin(), targets.end(), [&](const Target& t) { return t.endpoint == endpoint; });
            if (!known) targets.push_back({endpoint, address->host});
        }
    }
    if (targets.empty()) co_return std::nullopt;

    auto socket = open_search_socket(co_await asio::this_coro::executor, network.bind_address, false);
    if (!socket) co_return std::nullopt;
    rt::Clock& clock = *network.clock;
    const auto deadline = rt::deadline_after(clock.now(), timeout);
    std::optional<DiscoveredController> found;
    // Encoded anew for each target and round, since the name differs by target and the timestamp
    // should be current.
    const QueryFor query_for = [&](const Target& target) {
        return lan_query_encode(cluster, target.directed_to, clock.unix_millis());
    };
    const OnDatagram on_datagram = [&](std::string_view bytes, const udp::endpoint& source) {
        // Address and port must both match a target, so an announcement sent from another port of
        // the same host is passed over.
        const bool from_target =
            std::any_of(targets.begin(), targets.end(), [&](const Target& t) { return t.endpoint == source; });
        if (!from_target) return false;
        found = lan_announce_parse(bytes, cluster);
        return found.has_value();
    };
    co_await run_query_cycles(*socket, targets, query_for, clock, deadline, on_datagram);
    co_return found;
}

// Takes the first controller whose mode is not disabled, so the order of the list matters. The
// choice is ambiguous when that one is automatic and the list holds two or more, disabled ones
// included: {disabled, automatic} gives AmbiguousControllers with 2, while {approval, automatic}
// chooses the first. An empty list, or one with only disabled entries, gives NoController.
ControllerChoice choose_discovered_controller(const std::vector<DiscoveredController>& controllers) {
    auto open = std::find_if(controllers.begin(), controllers.end(), [](const DiscoveredController& c) {
        return c.enrollment_mode != EnrollmentMode::Disabled;
    });
    if (open == controllers.end()) return NoController{};
    if (controllers.size() >= 2 && open->enrollment_mode == EnrollmentMode::Automatic)
        return AmbiguousControllers{controllers.size()};
    return ChosenController{*open};
}

}  // namespace corvane
