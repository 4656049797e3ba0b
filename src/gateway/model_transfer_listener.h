// The model-transfer listener: the plain-HTTP port peers fetch model files
// from, each request authorised by a transfer grant signed with this node's
// model-transfer token.
//
// Its life: wait quietly until "model_transfer_token" holds a token (polled
// every 250 ms), load the worker identity (a failure is shown and retried
// after 3 s), bind the port (a failure is shown and retried after 5 s), then
// serve for good: every accepted connection passes the listener's own
// connection cap, gets peer socket priority and is served by the peer file
// server. Once ready it never leaves that state; a watcher keeps the token
// and the node's own id current, every 30 s and at once on
// model_transfer_token_reload(). Its state is one process-wide record that
// the status command reads.
//
// Aborting the task (a handover yield) closes the port and stops the
// watcher; connections already admitted run to their end with their
// permits. A new task sets the record anew; the counters carry over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "gateway/listeners.h"
#include "rt/guarded.h"

namespace corvane::gateway {

class ListenerSlots;

inline constexpr std::string_view kStateWaitingForCredentials = "waiting_for_credentials";
inline constexpr std::string_view kStateStarting = "starting";
inline constexpr std::string_view kStateReady = "ready";
inline constexpr std::string_view kStateBindFailed = "bind_failed";

inline constexpr std::string_view kModelTransferIdentityUnavailable = "model transfer identity unavailable";
inline constexpr std::string_view kModelTransferListening = "model transfer listener listening on http://0.0.0.0";
inline constexpr std::string_view kModelTransferTokenRotated = "model transfer token rotated";
inline constexpr std::string_view kModelTransferIdentityReloaded = "model transfer source identity reloaded";
inline constexpr std::string_view kModelTransferPriorityFailed = "could not apply model-transfer socket priority";

inline constexpr auto kTokenPoll = std::chrono::milliseconds(250);
inline constexpr auto kIdentityRetry = std::chrono::seconds(3);
inline constexpr auto kBindRetry = std::chrono::seconds(5);
inline constexpr auto kTokenWatchInterval = std::chrono::seconds(30);
inline constexpr auto kPeerHeaderTimeout = std::chrono::seconds(15);

struct ModelTransferListenerState {
    std::string state{kStateWaitingForCredentials};
    // The last failure: "worker identity unavailable: {}" or "bind {}:{}: {}".
    std::optional<std::string> detail{};
    std::uint16_t configured_port = 0;
    // Only while ready.
    std::optional<std::uint16_t> bound_port{};
    std::size_t max_connections = 0;
    friend bool operator==(const ModelTransferListenerState&, const ModelTransferListenerState&) = default;
};

// Created on first use: waiting, the configured port and cap from the
// environment.
rt::RwGuarded<ModelTransferListenerState>& model_transfer_listener_state();

// Replaces state, detail and both ports together; a poisoned lock skips it.
void set_model_transfer_state(std::string_view state, std::uint16_t configured_port,
                              std::optional<std::uint16_t> bound_port, std::optional<std::string> detail);

// The listener's own connection cap (model_transfer_max_connections), with
// its counters, for the life of the process.
ListenerSlots& model_transfer_slots();

// "model_transfer_token" in `dir`, trimmed; none when it is missing,
// unreadable, not UTF-8 or blank. Blocking.
std::optional<std::string> read_model_transfer_token(const std::filesystem::path& dir);

// Modification time (seconds, nanoseconds since the epoch) and size of the
// token file; none when its metadata cannot be read or it was modified
// before the epoch. Blocking.
using TokenFingerprint = std::tuple<std::int64_t, std::int64_t, std::uint64_t>;
std::optional<TokenFingerprint> model_transfer_token_fingerprint(const std::filesystem::path& dir);

// Never returns. The settings are seams for tests: the defaults listen on
// 0.0.0.0 and the configured port with the identity directory, the
// process-wide cap and the system clock. A port of 0 asks the system for one
// and shows it as the bound port.
boost::asio::awaitable<void> run_model_transfer_listener(ListenerSettings settings = {});

}  // namespace corvane::gateway
