// Worker configuration from the environment.
//
// The worker has no configuration file of its own besides the node manifest;
// every setting is an environment variable with a default. Values that are not
// valid UTF-8 count as absent everywhere, and nothing is trimmed unless said.
#pragma once

#include <charconv>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/worker_error.h"

namespace corvane {

// Process environment lookup: the value when set and valid UTF-8.
std::optional<std::string> env_utf8(const char* name);

// The value when present, valid UTF-8 and not empty.
std::optional<std::string> main_env_nonempty(const char* name);

// Decimal digits with an optional leading "+", nothing else (no blanks, no
// "-"), within the type's range.
template <class T>
std::optional<T> parse_decimal(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
    T value{};
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
    if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
    return value;
}

// A decimal 16-bit number; absent, empty or unparsable values give `fallback`.
// 0 is accepted.
std::uint16_t env_u16_or(const char* name, std::uint16_t fallback);

// A JSON object whose member values are all strings; anything else gives no
// labels. A repeated key keeps its last value.
std::map<std::string, std::string> parse_node_labels(std::string_view json_text);

// CRVN_RUNTIME_DIR when set and not empty, else "/run/corvane". Read on every
// call; creates nothing.
std::filesystem::path runtime_dir();

// "process" when CRVN_ENGINE_RUNTIME equals "process" in any ASCII case (no
// trimming), else "docker". Read on every call.
std::string_view engine_runtime_kind();

// Where the node id is kept when NODE_ID is absent: under HOME, else /tmp.
std::filesystem::path node_id_file_path();

inline constexpr std::uint16_t kDefaultDiscoveryPort = 48700;
inline constexpr std::uint16_t kDefaultHealthPort = 8001;

// The daemon's configuration, read once at start.
struct DaemonConfig {
    std::vector<std::string> controller_urls;
    std::map<std::string, std::string> labels;
    std::string cluster;
    std::string display_name;
    std::string health_bind;
    std::string node_id;
    std::optional<std::filesystem::path> self_enroll_file;
    std::uint16_t discovery_port = kDefaultDiscoveryPort;
    std::uint16_t health_port = kDefaultHealthPort;
    bool discovery_enabled = true;
};

// Reads the start-up variables in their fixed order. `node_id_fallback` is
// asked for the node id only when NODE_ID is absent. The only failure is an
// invalid controller address. Blocks only through `node_id_fallback`.
std::expected<DaemonConfig, WorkerError> read_daemon_config(const std::function<std::string()>& node_id_fallback);

}  // namespace corvane
