// The two listeners that outlive sessions: the data gateway and the
// model-transfer listener. Each binds its port, publishes the port it listens
// on, and runs until it is aborted. What they serve arrives with the gateway
// subsystem; until then an accepted connection is closed at once, so peers
// see a refusal to talk rather than a port nobody listens on, and a handover
// replacement can still prove that its gateway port is bound.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "rt/clock.h"

namespace corvane::gateway {

inline constexpr std::string_view kDataGatewayFailed = "data gateway failed — restarting in 5s";
inline constexpr std::string_view kModelTransferBindFailed = "model transfer listener bind failed — retrying in 5s";
inline constexpr auto kListenerRetry = std::chrono::seconds(5);

struct ListenerSettings {
    std::string address = "0.0.0.0";
    // None: the port from the environment (data_gateway_listen_port,
    // model_transfer_port_from_env). 0 asks the system for a free port.
    std::optional<std::uint16_t> port;
    rt::Clock* clock = &rt::system_clock();
};

// Publishes the bound port in data_gateway_bound_port (0 again when it stops
// listening); after a failure it starts again 5 s later. Switched off
// (data_gateway_enabled false) it binds and publishes nothing and ends at once.
boost::asio::awaitable<void> data_gateway_task(ListenerSettings settings = {});

// The port the model-transfer listener listens on now, 0 while it does not.
std::atomic<std::uint16_t>& model_transfer_bound_port();

// Retries a failed bind every 5 s; aborting it closes the port at once, so a
// handover replacement can bind it.
boost::asio::awaitable<void> model_transfer_listener_task(ListenerSettings settings = {});

}  // namespace corvane::gateway
