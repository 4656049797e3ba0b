// The two listeners that outlive sessions: the data gateway and the
// model-transfer listener. Each binds its port, publishes the port it listens
// on, and runs until it is aborted.
//
// The data gateway: once its credentials are on disk it serves HTTPS with a
// client-certificate request (HTTP/1.1, or HTTP/2 by its preface) and hands
// every request to the router; a watcher replaces the certificate, the
// worker CA, the tokens and the source identity in place, every 30 s and at
// once on gateway_identity_reload(). A start that fails is logged and tried
// again 5 s later; once it listens it serves for the life of the process.
//
// The model-transfer listener is run_model_transfer_listener
// (model_transfer_listener.h); it takes the same settings.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "rt/clock.h"

namespace corvane::http {
struct ServerLimits;
}

namespace corvane::bandwidth {
struct InferencePressureState;
}

namespace corvane::gateway {

class ListenerSlots;

inline constexpr std::string_view kDataGatewayListening = "data gateway listening on https://0.0.0.0";
inline constexpr std::string_view kNoDataGatewayIdentity = "no data-gateway identity on disk";
inline constexpr auto kCredentialPoll = std::chrono::seconds(3);
inline constexpr auto kReloadInterval = std::chrono::seconds(30);
inline constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
inline constexpr std::string_view kDataGatewayFailed = "data gateway failed — restarting in 5s";
inline constexpr std::string_view kModelTransferBindFailed = "model transfer listener bind failed — retrying in 5s";
inline constexpr auto kListenerRetry = std::chrono::seconds(5);

struct ListenerSettings {
    std::string address = "0.0.0.0";
    // None: the port from the environment (data_gateway_listen_port,
    // model_transfer_port_from_env). 0 asks the system for a free port.
    std::optional<std::uint16_t> port;
    rt::Clock* clock = &rt::system_clock();
    // None: identity_dir().
    std::optional<std::filesystem::path> identity_dir{};
    // The HTTP limits of each connection (their clock is `clock` when they
    // name none); the defaults when null.
    const http::ServerLimits* limits = nullptr;
    // The connection cap; the process-wide one (data_gateway_max_connections)
    // when null.
    ListenerSlots* slots = nullptr;
    // The inference pressure the model-transfer listener and the data
    // gateway's registry blob streams pace by; the process-wide one when null.
    bandwidth::InferencePressureState* pressure = nullptr;
    // The upstream host of an engine port; the engine route table when empty.
    std::function<std::optional<std::string>(std::uint16_t)> engine_host{};
    // How long a kept engine connection may stay idle; the pool's default
    // (a few seconds) when none.
    std::optional<std::chrono::milliseconds> engine_idle_timeout{};
    // Sees each connection after its handshake and socket priority, before
    // any HTTP: the socket and the peer node identity. For tests.
    std::function<void(int native_socket, const std::optional<std::string>& peer_node_id)> on_connection{};
};

// The data gateway's process-wide connection cap.
ListenerSlots& data_gateway_slots();

// Publishes the bound port in data_gateway_bound_port (0 again when it stops
// listening); after a failure it starts again 5 s later. Switched off
// (data_gateway_enabled false) it binds and publishes nothing and ends at once.
boost::asio::awaitable<void> data_gateway_task(ListenerSettings settings = {});

// The port the model-transfer listener listens on now, 0 while it does not
// (aborting the listener closes the port at once, so a handover replacement
// can bind it).
std::atomic<std::uint16_t>& model_transfer_bound_port();


}  // namespace corvane::gateway
