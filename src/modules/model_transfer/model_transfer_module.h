// The `model_transfer` command module: the state of this node's plain-HTTP
// model-transfer listener, and a probe of another node's listener before the
// controller plans a LAN transfer between the two.
//
// The probe is a small raw client, not the HTTP adapter: it sends one GET of
// the probe path and reads no more than the answer's head (at most 4096
// bytes), all under one deadline counted from the command's start. Every
// network outcome is a reply whose code says what happened; only a payload
// that does not decode fails the command.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "framework/module.h"
#include "http/resolve.h"

namespace corvane::model_transfer {

inline constexpr std::string_view kModuleName = "model_transfer";
inline constexpr std::string_view kCmdStatus = "cmd:model_transfer_status";
inline constexpr std::string_view kCmdProbe = "cmd:probe_model_transfer";
inline constexpr std::array<std::string_view, 2> kCommands{kCmdStatus, kCmdProbe};
inline constexpr std::string_view kCapabilityDetail = "plain-LAN listener status and peer reachability diagnostics";
inline constexpr std::string_view kProbePath = "/__crvn_model_transfer_probe__";
inline constexpr std::uint64_t kProbeTimeoutMinMs = 100;
inline constexpr std::uint64_t kProbeTimeoutMaxMs = 10000;
inline constexpr std::size_t kProbeHeaderCap = 4096;

struct ProbeRequest {
    std::string host;
    std::uint16_t port = 0;
    std::uint64_t timeout_ms = 0;
};

struct ProbeReply {
    std::string code;
    std::string detail;
    std::uint64_t latency_ms = 0;
    std::optional<std::uint16_t> http_status{};
};

boost::json::value probe_reply_to_json(const ProbeReply& reply);

// The status of an answer's head: the second field of its first line; none
// when there is no such number (or the line is not UTF-8).
std::optional<std::uint16_t> probe_status_of(std::string_view head);

// The host as probed: trimmed, one pair of brackets taken off; none when it
// is not a bare address or name.
std::optional<std::string> probe_host(std::string_view host);

// "[host]:port" when the host holds ':', else "host:port".
std::string probe_authority(std::string_view host, std::uint16_t port);

// The reply to "cmd:model_transfer_status": the listener's record and live
// counters.
boost::json::value model_transfer_status_reply();

// `lookup` resolves names (the system's resolver when empty); the clock is
// the context's.
boost::asio::awaitable<ProbeReply> probe_model_transfer(ProbeRequest request, rt::Clock& clock,
                                                        http::HostLookup lookup = {});

std::shared_ptr<const CommandModule> make_model_transfer_module(http::HostLookup lookup = {});

}  // namespace corvane::model_transfer
