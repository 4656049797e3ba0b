// The discovery relay module: a worker on the controller's host answers LAN
// discovery queries on the controller's behalf, for a controller that LAN
// broadcasts cannot reach. The controller configures it with
// "cmd:lan_discovery_config"; the relay loop, a background task of the
// session, listens on the discovery port and answers each acceptable query
// with an announce.
//
// The module object is built afresh for every session, so each session starts
// with the relay off and generations counting from 1.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/json/value.hpp>

#include "config.h"
#include "framework/module.h"
#include "rt/watch.h"

namespace corvane::discovery_relay {

inline constexpr std::string_view kModuleName = "discovery_relay";
inline constexpr std::string_view kCmdConfig = "cmd:lan_discovery_config";
inline constexpr std::array<std::string_view, 1> kCommands{kCmdConfig};
inline constexpr std::string_view kCapabilityDetail = "host-network UDP responder controlled by the controller";
inline constexpr std::string_view kTarget = "corvane_worker::discovery_relay";

inline constexpr std::string_view kActivationTimedOut = "discovery relay activation timed out";
inline constexpr std::string_view kLoopStopped = "discovery relay loop stopped";
inline constexpr std::string_view kBindFailed = "LAN discovery relay bind failed";
inline constexpr std::string_view kRelayActive = "LAN discovery relay active";
inline constexpr auto kActivationWait = std::chrono::seconds(2);

// The relay's configuration as the controller sends it; defaults are the
// state before the first command.
struct LanDiscoveryConfig {
    bool enabled = false;
    std::string cluster = "default";
    std::string host;
    bool host_detected = false;
    std::uint16_t mtls_port = 8443;
    std::string spki_pin;
    std::string enrollment_mode = "disabled";
    std::optional<std::string> enrollment_expires_at;
    std::vector<std::string> directed_authorities;
    std::uint16_t discovery_port = kDefaultDiscoveryPort;
};

// The JSON reader's message on failure.
std::expected<LanDiscoveryConfig, std::string> decode_lan_discovery_config(const boost::json::value& payload);

// The first rule the configuration breaks, as its fixed text.
std::optional<std::string_view> validate_lan_discovery_config(const LanDiscoveryConfig& config);

struct DesiredRelay {
    LanDiscoveryConfig config;
    std::uint64_t generation = 0;
};

struct RelayStatus {
    std::optional<std::string> error;
    std::uint64_t generation = 0;  // of the configuration last applied
    bool active = false;
};

// Whether a query that names `directed_to` is for this controller: the name,
// trimmed and compared ignoring ASCII case, is one of the trimmed authorities
// or the host being announced.
bool directed_to_matches(std::string_view directed_to, const std::vector<std::string>& authorities,
                         std::string_view announced_host);

// The address of this host's interface that routes toward `querier`, or none
// (IPv6 querier, no route, unspecified local address). Nothing is sent.
std::optional<std::string> local_address_toward(const boost::asio::ip::address& querier);

// Where the relay socket is bound; the real relay listens on every interface,
// tests on loopback only.
struct RelayNetwork {
    std::string bind_address = "0.0.0.0";
};

// Answers queries as `desired` says until every sender of `desired` is gone.
// The only sender of `status`.
boost::asio::awaitable<void> discovery_relay_loop(rt::WatchReceiver<DesiredRelay> desired,
                                                  rt::WatchSender<RelayStatus> status, RelayNetwork network);

std::shared_ptr<const CommandModule> make_discovery_relay_module(RelayNetwork network = {});

}  // namespace corvane::discovery_relay
