// The node manifest: records, JSON form, and the store that reads, locks,
// writes and patches the manifest file.
//
// Parsing follows the controller's decoder exactly (unknown top-level keys,
// duplicates and missing required keys are refused with its texts; unknown
// keys inside nested records are skipped). Writing always produces all 19 keys
// in their fixed order, absent optional values as null.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/io_error.h"
#include "fs/fd.h"
#include "json/error.h"
#include "worker_state.h"

namespace corvane::json {
class Document;
}

namespace corvane::manifest {

struct CacheDisk {
    std::string host_path;
    std::optional<std::string> label;
    std::optional<std::string> container_path;
    std::optional<double> budget_gb;
    bool read_only = false;
    friend bool operator==(const CacheDisk&, const CacheDisk&) = default;
};

struct PathOrigin {
    std::string host_path;
    friend bool operator==(const PathOrigin&, const PathOrigin&) = default;
};

struct NfsOrigin {
    std::string host;
    std::string export_path;
    std::optional<std::string> subpath;
    std::optional<std::uint16_t> nfs_port;
    std::optional<std::uint16_t> mount_port;
    std::optional<std::uint32_t> uid;
    std::optional<std::uint32_t> gid;
    friend bool operator==(const NfsOrigin&, const NfsOrigin&) = default;
};

using SharedOrigin = std::variant<PathOrigin, NfsOrigin>;

struct PeerServe {
    bool enabled = true;
    std::uint32_t aggregate_mibps = 0;
    std::uint32_t max_sessions = 4;
    friend bool operator==(const PeerServe&, const PeerServe&) = default;
};

struct EvictionPolicy {
    bool allow_unmanaged = false;
    std::optional<double> free_space_floor_gb;
    friend bool operator==(const EvictionPolicy&, const EvictionPolicy&) = default;
};

// A text such as "all", or a list of GPU indexes.
using Gpus = std::variant<std::string, std::vector<std::uint32_t>>;

struct Manifest {
    std::uint32_t schema_version = 1;
    std::string image;
    std::string container_name = "corvane";
    std::string mode = "worker";
    std::string cluster = "default";
    std::string network_mode = "host";
    Gpus gpus = std::string("all");
    std::string restart_policy = "unless-stopped";
    std::string data_root;
    std::vector<CacheDisk> cache_disks;
    std::optional<SharedOrigin> shared_origin;
    bool shared_origin_inventory = true;
    std::map<std::string, std::uint16_t> ports;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> secrets_ref;
    std::optional<std::string> led_binary;
    PeerServe peer_serve;
    EvictionPolicy eviction;
    bool external_rental = false;
    friend bool operator==(const Manifest&, const Manifest&) = default;
};

// JSON text: errors carry " at line L column C".
std::expected<Manifest, json::Error> parse_manifest_text(std::string_view text);
// A document already parsed from JSON text, for a caller that looks at the
// text's keys itself: the same rules and errors as parse_manifest_text.
std::expected<Manifest, json::Error> parse_manifest_document(const json::Document& document);
// An already parsed value: the same rules, errors without position.
std::expected<Manifest, json::Error> parse_manifest_value(const boost::json::value& value);

boost::json::object manifest_to_json(const Manifest& manifest);
boost::json::object cache_disk_to_json(const CacheDisk& disk);
// The file's content: pretty JSON, no trailing newline.
std::string manifest_to_text(const Manifest& manifest);

// The 14-key summary shown in status replies (secret values left out).
boost::json::object manifest_summary_json(const Manifest& manifest);

// --- the store -----------------------------------------------------------

// CRVN_MANIFEST_PATH when set and not empty, else /etc/corvane/manifest.json.
std::filesystem::path manifest_path();
std::filesystem::path manifest_lock_path(const std::filesystem::path& manifest);

// Writers within the process queue on one mutex, then on the lock file, which
// also excludes other processes. Dropping the guard releases the mutex first,
// then closes the lock file.
class ManifestLockGuard {
public:
    ManifestLockGuard(std::unique_lock<std::mutex> lock, fs::UniqueFd file)
        : file_(std::move(file)), lock_(std::move(lock)) {}

private:
    // Declared first so it is destroyed last.
    fs::UniqueFd file_;
    std::unique_lock<std::mutex> lock_;
};

// Blocking: waits for the lock without a time-out.
std::expected<ManifestLockGuard, IoError> lock_manifest_file(const std::filesystem::path& manifest);
// Blocking: file I/O.
std::expected<Manifest, IoError> manifest_from_json(const std::filesystem::path& manifest);
std::expected<Manifest, std::string> manifest_load_or_message(const std::filesystem::path& manifest);
std::expected<void, IoError> write_manifest_file(const Manifest& manifest, const std::filesystem::path& path);

// A two-level JSON merge patch; on any failure `manifest` is left unchanged.
std::expected<void, std::string> manifest_apply_patch(Manifest& manifest, const boost::json::value& patch);

// The app-container checks every stored manifest must pass: yields the
// trimmed container name, or the first failing message.
std::expected<std::string, std::string> manifest_validate_app_container(const Manifest& manifest);

// The worker state beside the manifest at manifest_path().
std::expected<WorkerLocalState, IoError> load_worker_state_default();

}  // namespace corvane::manifest
