// What the controller link needs of the data gateway before the gateway
// itself exists: whether it is enabled, its key file, the port it will use and
// the port it listens on now, and the wake-ups that make the gateway and the
// model-transfer listener re-read the credentials a registration delivers.
//
// The bound port and the notifications are process-wide because the gateway
// task, the model-transfer listener and the connection loop outlive sessions.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "rt/notify.h"

namespace corvane::gateway {

inline constexpr std::string_view kDataGatewayKeyFile = "data_gateway_key.pem";
inline constexpr std::string_view kDataGatewayCertFile = "data_gateway_cert.pem";
inline constexpr std::string_view kDataTokenFile = "data_token";
inline constexpr std::string_view kMetricsScrapeTokenFile = "metrics_scrape_token";
inline constexpr std::uint16_t kDefaultDataGatewayPort = 8300;

// False only when CRVN_DATA_GATEWAY is valid UTF-8 and equals "off" in any
// ASCII case (no trimming); absent or any other value leaves it enabled.
bool data_gateway_enabled();

// The key PEM in `identity_dir` with white space trimmed; none when the file
// is missing, unreadable, not UTF-8 or blank.
// Blocking: file I/O.
std::optional<std::string> read_data_gateway_key(const std::filesystem::path& identity_dir);
// The same in identity_dir(). Blocking: file I/O.
std::optional<std::string> read_data_gateway_key();

// The gateway's credentials as the four files hold them.
struct DataGatewayIdentity {
    // As read (untrimmed); UTF-8 and not blank.
    std::string key_pem;
    std::string cert_pem;
    // Trimmed, not empty.
    std::string data_token;
    // Trimmed; none when the file is missing, unreadable or blank.
    std::optional<std::string> metrics_scrape_token;
};

// None when the key, the certificate or the data token is missing,
// unreadable or blank (the key and certificate must be UTF-8).
// Blocking: file I/O.
std::optional<DataGatewayIdentity> data_gateway_identity_load(const std::filesystem::path& identity_dir);

// CRVN_DATA_PORT as a decimal 16-bit number; 8300 when absent, unparsable or 0.
std::uint16_t data_gateway_port();

// The port the gateway will listen on: the handover environment's gateway port
// when this process is a handover replacement, else data_gateway_port().
std::uint16_t data_gateway_listen_port();

// The port the gateway listens on now, 0 while it does not listen. Read with
// acquire ordering; change it only through data_gateway_bound_port_publish.
std::atomic<std::uint16_t>& data_gateway_bound_port();
// Woken (every waiter, nothing stored) on every change of the bound port, so
// waiters use wait_until on the port's value and cannot miss a change.
rt::Notify& data_gateway_bound_port_notify();
// Stores with release ordering, then wakes the bound-port waiters.
void data_gateway_bound_port_publish(std::uint16_t port);

// Notified (notify_one: one wake-up is stored while nobody waits) after the
// registration acknowledgement wrote the gateway's credential files; the
// gateway's identity watcher re-reads them.
rt::Notify& gateway_identity_reload();
// The same for the model-transfer listener's token file.
rt::Notify& model_transfer_token_reload();

// A listener's connection limit from its variable's value: a decimal number
// (optional leading "+") from 1 to `ceiling`; anything else gives `fallback`
// with one warning, an absent value gives it silently.
std::size_t listener_connection_limit(std::string_view variable, std::optional<std::string_view> value,
                                      std::size_t fallback, std::size_t ceiling);

// CRVN_MODEL_TRANSFER_MAX_CONNS (64, 1..1024), read once per process.
std::size_t model_transfer_max_connections();
// CRVN_DATA_GATEWAY_MAX_CONNS (256, 1..4096), read once per process.
std::size_t data_gateway_max_connections();

// CRVN_MODEL_TRANSFER_PORT as 1..65535 (leading "+" allowed), else 8301. Read
// on every call.
std::uint16_t model_transfer_port_from_env();

}  // namespace corvane::gateway
