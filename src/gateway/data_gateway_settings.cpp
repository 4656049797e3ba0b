/*
 * Reads the gateway's settings from environment variables and identity files, and holds the
 * process-wide bound port and reload signals. A file that is unreadable, blank or not UTF-8 counts
 * as absent, and an unusable number gives way to a default. Connection limits are fixed at their
 * first use, while ports and files are read anew on each call.
 */
#include "gateway/data_gateway_settings.h"

#include "base/text.h"
#include "config.h"
#include "fs/file_io.h"
#include "handover/env.h"
#include "identity/identity.h"
#include "log.h"

namespace corvane::gateway {

// On unless the variable says "off" in any letter case; unset, empty, "0" or "false" all leave it
// on.
bool data_gateway_enabled() {
    const auto value = env_utf8("CRVN_DATA_GATEWAY");
    return !(value && text::iequals_ascii(*value, "off"));
}

std::optional<std::string> read_data_gateway_key(const std::filesystem::path& identity_dir) {
    auto content = fs::read_file(identity_dir / kDataGatewayKeyFile);
    if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
    const auto trimmed = text::trim(*content);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> read_data_gateway_key() { return read_data_gateway_key(identity_dir()); }

namespace {

// Trims only to detect a blank file and returns the text untouched, unlike read_token, which
// strips the surrounding whitespace.
std::optional<std::string> read_pem(const std::filesystem::path& path) {
    auto content = fs::read_file(path);
    if (!content || !text::is_valid_utf8(*content) || text::trim(*content).empty()) return std::nullopt;
    return std::move(*content);
}

std::optional<std::string> read_token(const std::filesystem::path& path) {
    auto content = fs::read_file(path);
    if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
    const auto trimmed = text::trim(*content);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

// Key, certificate and data token are all required, and the first one missing ends the load. The
// metrics scrape token is optional: without it the load succeeds and that member stays empty.
std::optional<DataGatewayIdentity> data_gateway_identity_load(const std::filesystem::path& identity_dir) {
    auto key = read_pem(identity_dir / kDataGatewayKeyFile);
    if (!key) return std::nullopt;
    auto cert = read_pem(identity_dir / kDataGatewayCertFile);
    if (!cert) return std::nullopt;
    auto token = read_token(identity_dir / kDataTokenFile);
    if (!token) return std::nullopt;
    return DataGatewayIdentity{.key_pem = std::move(*key),
                               .cert_pem = std::move(*cert),
                               .data_token = std::move(*token),
                               .metrics_scrape_token = read_token(identity_dir / kMetricsScrapeTokenFile)};
}

std::uint16_t data_gateway_port() {
    const auto port = env_u16_or("CRVN_DATA_PORT", kDefaultDataGatewayPort);
    // Zero counts as unset, since binding to port 0 would let the system pick an arbitrary port.
    return port == 0 ? kDefaultDataGatewayPort : port;
}

std::uint16_t data_gateway_listen_port() {
    // A port passed by a handover wins over the configured one and is used as it comes.
    if (const auto env = handover::handover_env_read()) return env->gateway_port;
    return data_gateway_port();
}

// Holds 0 until a port has been published.
std::atomic<std::uint16_t>& data_gateway_bound_port() {
    static std::atomic<std::uint16_t> port{0};
    return port;
}

rt::Notify& data_gateway_bound_port_notify() {
    static rt::Notify notify;
    return notify;
}

void data_gateway_bound_port_publish(std::uint16_t port) {
    // Stored before the wake-up, so a woken waiter finds the new port. The release order pairs
    // with readers that load with acquire.
    data_gateway_bound_port().store(port, std::memory_order_release);
    data_gateway_bound_port_notify().notify_waiters();
}

rt::Notify& gateway_identity_reload() {
    static rt::Notify notify;
    return notify;
}

rt::Notify& model_transfer_token_reload() {
    static rt::Notify notify;
    return notify;
}

namespace {

std::size_t limit_from_env(const char* variable, std::size_t fallback, std::size_t ceiling) {
    const auto value = env_utf8(variable);
    return listener_connection_limit(variable, value ? std::optional<std::string_view>(*value) : std::nullopt, fallback,
                                     ceiling);
}

}  // namespace

std::size_t listener_connection_limit(std::string_view variable, std::optional<std::string_view> value,
                                      std::size_t fallback, std::size_t ceiling) {
    if (!value) return fallback;
    // Out-of-range values are not clamped: with a default of 256 and a ceiling of 4096, 4096 is
    // accepted, but 0 and 4097 both give 256.
    if (const auto parsed = parse_decimal<std::size_t>(*value); parsed && *parsed >= 1 && *parsed <= ceiling)
        return *parsed;
    // The rejected value itself is not logged: it may be anything.
    CRVN_WARN("corvane_worker::gateway::serve", "invalid listener connection limit; using default",
              {"variable", variable}, {"default", fallback}, {"ceiling", ceiling});
    return fallback;
}

std::size_t model_transfer_max_connections() {
    // The static is set once, on the first call. Later changes to the variable have no effect, and
    // a bad value is logged once, not on each call.
    static const std::size_t limit = limit_from_env("CRVN_MODEL_TRANSFER_MAX_CONNS", 64, 1024);
    return limit;
}

std::size_t data_gateway_max_connections() {
    static const std::size_t limit = limit_from_env("CRVN_DATA_GATEWAY_MAX_CONNS", 256, 4096);
    return limit;
}

std::uint16_t model_transfer_port_from_env() {
    // Also used for a zero or unparsable value, without the warning that the connection limits
    // give.
    constexpr std::uint16_t fallback = 8301;
    const auto value = env_utf8("CRVN_MODEL_TRANSFER_PORT");
    if (!value) return fallback;
    const auto parsed = parse_decimal<std::uint16_t>(*value);
    if (!parsed || *parsed == 0) return fallback;
    return *parsed;
}

}  // namespace corvane::gateway
