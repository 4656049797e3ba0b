// LAN discovery: the query and announce datagrams, and the searches that find
// a controller of the worker's cluster on the local network. What a search
// finds is handed to enrollment and to the connection loop.
//
// One datagram carries one compact JSON object over UDP/IPv4. Readers take at
// most kDatagramLimit bytes; whatever cannot be read or is refused is dropped
// without a reason, since the sender only repeats its query anyway.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "http/resolve.h"
#include "rt/clock.h"

namespace corvane {

// A controller's policy for enrollment without a token.
enum class EnrollmentMode : std::uint8_t { Disabled, Approval, Automatic };

// "disabled", "approval", "automatic".
std::string_view enrollment_mode_text(EnrollmentMode mode);
// Exact spelling only.
std::optional<EnrollmentMode> parse_enrollment_mode(std::string_view text);

// An accepted announce.
struct DiscoveredController {
    std::string host;
    std::string spki_pin;
    std::optional<std::string> enrollment_expires_at{};
    std::uint16_t mtls_port = 0;
    EnrollmentMode enrollment_mode = EnrollmentMode::Disabled;

    friend bool operator==(const DiscoveredController&, const DiscoveredController&) = default;
};

inline constexpr std::uint32_t kDiscoveryVersion = 2;
inline constexpr std::string_view kQueryKind = "corvane.query";
inline constexpr std::string_view kAnnounceKind = "corvane.announce";
inline constexpr std::size_t kDatagramLimit = 4096;

// A query as the relay reads it; its acceptance is the relay's judgement.
struct LanQuery {
    std::uint32_t v = 0;
    std::string kind;
    std::string cluster;
    std::optional<std::string> directed_to;
};

// What a relay announces; every member is written, in this order.
struct LanAnnounce {
    std::string cluster;
    std::string host;
    std::uint16_t mtls_port = 0;
    std::string spki_pin;
    std::string enrollment_mode;
    std::optional<std::string> enrollment_expires_at{};  // written as null when absent
    std::string manager_version;
    std::optional<boost::json::object> manager_build_info{};  // written as null when absent
    std::uint64_t ts = 0;
};

// {"v":2,"kind":"corvane.query","cluster":..,["directed_to":..,]"ts":..};
// `unix_millis` before the epoch is written as 0.
std::string lan_query_encode(std::string_view cluster, std::optional<std::string_view> directed_to,
                             std::int64_t unix_millis);

// The controller an announce describes when it is readable and for `cluster`:
// v 2, kind "corvane.announce", non-empty host and pin, a non-zero port and a
// known enrollment mode. Unknown members are skipped; a repeated member or
// anything after the object refuses it.
std::optional<DiscoveredController> lan_announce_parse(std::string_view datagram, std::string_view cluster);

// The query when it is readable (v, kind and cluster present; directed_to null
// counts as absent); nothing else is checked.
std::optional<LanQuery> relay_query_parse(std::string_view datagram);

std::string relay_announce_encode(const LanAnnounce& announce);

// Where a search's socket lives and whom it asks. The defaults are the real
// network; tests bind to loopback and name a loopback announcer instead of the
// broadcast address, drive the deadline with a manual clock, and replace the
// name lookup of the directed search.
struct DiscoveryNetwork {
    rt::Clock* clock = &rt::system_clock();
    std::string bind_address = "0.0.0.0";
    std::vector<std::string> broadcast_targets{"255.255.255.255", "127.0.0.1"};
    // The system resolver when empty.
    http::HostLookup lookup{};
};

// A search asks every target once this often; datagrams arriving in between
// are read but never bring the next round of queries forward.
inline constexpr auto kDiscoveryReceiveWait = std::chrono::seconds(1);

// Broadcast search: the first acceptable announce, or nothing at the deadline.
boost::asio::awaitable<std::optional<DiscoveredController>> lan_discover_first(std::string cluster, std::uint16_t port,
                                                                               rt::Clock::duration timeout,
                                                                               DiscoveryNetwork network = {});

// Broadcast search that lasts the whole timeout: every acceptable announce in
// order of first arrival, one per CA pin, a later announce of a pin replacing a
// "disabled" one in place when it accepts enrollment.
boost::asio::awaitable<std::vector<DiscoveredController>> lan_discover_all(std::string cluster, std::uint16_t port,
                                                                           rt::Clock::duration timeout,
                                                                           DiscoveryNetwork network = {});

// Directed search: asks only the IPv4 addresses the hosts of `addresses`
// resolve to (on `port`, not the addresses' own ports) and accepts an answer
// only from one of them. Nothing is sent when no address resolves. The names
// are looked up one after another before the search's deadline is set; each
// lookup is given up after `timeout` of real time (a name server that never
// answers costs `timeout` per name), and a name given up on is skipped like
// one that does not resolve.
boost::asio::awaitable<std::optional<DiscoveredController>> lan_discover_controller(std::string cluster,
                                                                                    std::vector<std::string> addresses,
                                                                                    std::uint16_t port,
                                                                                    rt::Clock::duration timeout,
                                                                                    DiscoveryNetwork network = {});

struct ChosenController {
    DiscoveredController controller;
    friend bool operator==(const ChosenController&, const ChosenController&) = default;
};
struct AmbiguousControllers {
    std::size_t count = 0;
    friend bool operator==(const AmbiguousControllers&, const AmbiguousControllers&) = default;
};
struct NoController {
    friend bool operator==(const NoController&, const NoController&) = default;
};
using ControllerChoice = std::variant<ChosenController, AmbiguousControllers, NoController>;

// The first controller that accepts enrollment, unless it enrolls
// automatically while others (disabled ones included) answered too: joining
// one of several controllers without an administrator's say is refused.
ControllerChoice choose_discovered_controller(const std::vector<DiscoveredController>& controllers);

}  // namespace corvane
