// What the worker tells the controller about itself when a session registers:
// identity, host, build, container runtime, data services and their ports,
// labels and handover state. Gathered anew for every session, so a changed
// environment or a finished handover shows up at the next registration.
//
// On the way the data gateway gets its private key: "data_gateway_key.pem" in
// the identity directory is created when missing, and every session sends a
// new certificate request for it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/worker_error.h"
#include "build_info.h"
#include "config.h"
#include "identity/identity.h"

namespace corvane::gpu {
class GpuBackend;
}

namespace corvane {

// Texts the controller stores are cut to this many UTF-16 code units.
inline constexpr std::size_t kRegistrationTextUnits = 253;
inline constexpr std::size_t kMaxRegistrationLabels = 32;
// A label key of this many UTF-16 code units or more is skipped.
inline constexpr std::size_t kLabelKeyUnitsLimit = 64;

// The host description, in the order "serverInfo" carries it.
struct HostFacts {
    std::string hostname;
    std::string os;
    std::string arch;
    std::string cpu_model;
    std::uint32_t cpu_cores_physical = 0;
    std::uint32_t cpu_cores_logical = 1;
    double ram_total_gb = 0.0;
    double ram_used_gb = 0.0;
    double ram_free_gb = 0.0;
    std::optional<std::string> gpu_vendor;
    std::optional<std::string> gpu_driver;
};

struct RegistrationFacts {
    std::string node_id;
    std::string installation_id;
    std::string hostname;
    std::string display_name;
    std::string version;
    BuildInfo build_info;
    bool docker = false;
    std::optional<std::string> engine_runtime;
    std::optional<std::string> fat_image_digest;
    std::optional<std::string> engine_image_digest;
    std::uint32_t gpu_count = 0;
    // Never false: present exactly when a certificate request was produced.
    std::optional<bool> data_gateway;
    std::optional<std::uint16_t> data_gateway_port;
    std::uint16_t model_transfer_port = 0;
    // Never false: present exactly when the containerd image store is usable.
    std::optional<bool> containerd_image_store;
    HostFacts server_info;
    std::map<std::string, std::string> labels;
    std::optional<std::string> controller_host;
    std::optional<std::uint16_t> controller_port;
    std::optional<std::string> data_host;
    std::optional<std::string> data_gateway_csr;
    std::optional<std::string> handover_generation;
    std::optional<std::uint16_t> handover_previous_gateway_port;
    std::optional<std::int64_t> handover_started_at_ms;
    std::optional<std::string> handover_abort_generation;
    std::optional<std::uint16_t> handover_replacement_gateway_port;
};

// What the session knows when it registers.
struct RegistrationInputs {
    const WorkerIdentity& identity;
    const DaemonConfig& config;
    std::shared_ptr<const gpu::GpuBackend> gpu;
    std::string controller_url;
    // Docker answered the session's probe.
    bool docker_answered = false;
    // Container-engine detection found the containerd image store usable.
    bool containerd_image_store = false;
};

// Where the gathering looks, so tests can point it at temporary files.
struct RegistrationSources {
    std::filesystem::path proc_root = "/proc";
    std::filesystem::path identity_dir;  // empty: identity_dir()
    std::filesystem::path runtime_dir;   // empty: runtime_dir()
    pid_t self_pid = 0;                  // 0: this process
    // None: the process-wide handover-finished flag.
    std::optional<bool> handover_finished;
};

// The value of `name` exactly as set; none when absent, not UTF-8 or blank.
std::optional<std::string> env_nonblank(const char* name);
// `text` trimmed at both ends; none when absent or empty after trimming.
std::optional<std::string> non_empty_trimmed(std::optional<std::string_view> text);

// The longest prefix of `text` (valid UTF-8) that fits in `max_units` UTF-16
// code units and ends on a whole character.
std::string_view cut_utf16_units(std::string_view text, std::size_t max_units);

// The architecture the worker is built for ("x86_64", "aarch64", ...).
std::string_view build_arch();

// The labels reported: ascending key order, keys that are empty or too long
// skipped, at most 32, values cut to 253 UTF-16 code units.
std::map<std::string, std::string> registration_labels(const std::map<std::string, std::string>& configured);

// Never fails: unreadable sources fall back ("unknown" host name, "Linux").
// Blocking: file I/O.
HostFacts host_facts(std::optional<std::string> gpu_vendor, std::optional<std::string> gpu_driver,
                     const std::filesystem::path& proc_root = "/proc");

// A certificate request for the data gateway's key, creating the key first
// when the file holds none. Logs its own failures and then gives none; none
// also when the gateway is disabled.
// Blocking: key generation and file I/O.
std::optional<std::string> data_gateway_csr(const std::filesystem::path& identity_dir);

// Fails only when the installation id or the build information cannot be
// obtained. Asks the GPU backend, reads /proc and files, generates keys.
std::expected<RegistrationFacts, WorkerError> gather_registration_facts_blocking(
    const RegistrationInputs& inputs, const RegistrationSources& sources = {});

// The same on the blocking pool, for the session's task. The inputs are copied
// into the job, so the caller's objects need not outlive a cancelled wait.
boost::asio::awaitable<std::expected<RegistrationFacts, WorkerError>> gather_registration_facts(
    WorkerIdentity identity, DaemonConfig config, std::shared_ptr<const gpu::GpuBackend> gpu,
    std::string controller_url, bool docker_answered, bool containerd_image_store);

}  // namespace corvane
