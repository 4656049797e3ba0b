// Settings and helpers that exist once per worker process and are shared by
// every session and module. Each cached value is computed on first use and
// never again, even when the environment changes afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace corvane {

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

// "<pid>:<start ticks>" naming this process, so a later process can tell
// whether recorded workloads were started by the same worker process. Falls
// back to the epoch nanoseconds at first use when /proc cannot be read.
// Blocking: the first call reads /proc.
const std::string& process_start_token();
// The token from given inputs; exposed for tests of the parsing and fallback.
std::string make_process_start_token(long pid, std::optional<std::string_view> stat_text, std::uint64_t fallback_nanos);

// The out-of-memory test of the failure classifier, compiled once.
const re2::RE2& oom_regex();
inline constexpr std::string_view kOomPattern = R"((?i)\b(?:oom|out of (?:gpu )?memory)\b)";

// The key text built into this executable (embedded_key.cpp), untrimmed.
std::string_view embedded_update_public_key();
// The embedded release-signature public key, trimmed; none when blank.
std::optional<std::string> update_signing_public_key();
std::optional<std::string> signing_key_from_text(std::string_view embedded);

// "models--" and the repository id with every "/" replaced by "--".
std::string hf_repo_folder_name(std::string_view repo_id);
// "hub/<folder>/snapshots/<revision>/<file>".
std::string hub_snapshot_path(std::string_view repo_id, std::string_view revision, std::string_view file);

// 64-bit FNV-1a as 16 lower-case hex digits.
std::string fnv1a64_hex(std::string_view data);
// <base>/image-use/<fnv1a64 of the reference>.
std::filesystem::path image_use_marker_path(const std::filesystem::path& base, std::string_view image_ref);
// Records that an image was used; failures are ignored on purpose, as the
// marker only informs later clean-up.
// Blocking: file I/O.
void image_use_mark(const std::filesystem::path& base, std::string_view image_ref);

}  // namespace corvane
