// The process workload state file: the live engine processes of one worker
// process, stamped with that worker's identity, so that the next worker can
// end what this one left behind (after a crash or a restart).
//
// File: "process-workloads.json" in the runtime directory, written compactly
// with the keys in the order below; saves go to "process-workloads.tmp-{pid}"
// first and are renamed over it. Readers ignore unknown keys, accept the array
// form of each object, and accept the absence of the token, of "gpu_ids" and
// of "leader_start_ticks" (files of earlier workers lack the last one).
//
// Trust: the file steers signals sent as root, so a reap reads it only when it
// is a regular file reached without following a link, owned by root or the
// effective user, and not writable by group or others.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/error.h"
#include "modules/engines/process_supervision.h"
#include "process_identity.h"

namespace corvane::engines {

inline constexpr std::string_view kProcessStateFileName = "process-workloads.json";
inline constexpr std::string_view kProcessHost = "127.0.0.1";
inline constexpr rt::Clock::duration kReapKillDelay = std::chrono::milliseconds(500);

struct PersistedProcess {
    std::string workload_id;
    std::int32_t pgid = 0;
    std::string host{kProcessHost};
    std::uint16_t port = 0;
    std::string engine;
    std::string engine_image;
    std::vector<std::uint32_t> gpu_ids;
    // The group leader's start time in clock ticks, so a reaper can tell the
    // engine's group from one that reuses its id.
    std::optional<std::uint64_t> leader_start_ticks;
    friend bool operator==(const PersistedProcess&, const PersistedProcess&) = default;
};

struct PersistedProcessState {
    std::uint32_t supervisor_pid = 0;
    std::optional<std::string> supervisor_instance_token;
    std::vector<PersistedProcess> workloads;
    friend bool operator==(const PersistedProcessState&, const PersistedProcessState&) = default;
};

std::string encode_process_state(const PersistedProcessState& state);
std::expected<PersistedProcessState, json::Error> decode_process_state(std::string_view text);

// "process-workloads.json" in the runtime directory.
std::filesystem::path process_state_file_path(const std::filesystem::path& runtime_dir);
// The staged sibling of a save by worker `pid`: the extension replaced by
// "tmp-{pid}".
std::filesystem::path process_state_staged_path(const std::filesystem::path& state_file, std::uint32_t pid);

// "{pid}:{start ticks}" of this worker process (process_start_token of
// process_identity.h), computed once.
// Blocking: the first call reads /proc.
const std::string& supervisor_instance_token_current();

// Writes the workloads of the table that mirror into `state_file`, under the
// save lock. Failures: "create process state directory: {}", "serialize
// process state: {}", "write process state: {}", "commit process state: {}".
boost::asio::awaitable<std::expected<void, ProcessRuntimeError>> process_state_save(std::filesystem::path state_file);

// Ends the process groups a previous worker listed in `state_file`, then takes
// the file over with this worker's identity and no workloads. A missing file
// or this worker's own file: nothing happens. A listed group is signalled only
// when it still has a member and is provably the engine's (see the .cpp).
// Failures: "read process state: {}", "parse process state: {}",
// "serialize cleared process state: {}", "clear process state: {}".
boost::asio::awaitable<std::expected<void, ProcessRuntimeError>> process_workloads_reap(
    std::filesystem::path state_file, ProcessSupervision supervision = {});

// Whether the group `pgid` may be signalled as the engine group the file
// recorded: some process under `proc_root` has that process group, and the
// process whose pid is `pgid` is absent (members outlived the leader; Linux
// hands out no pid still in use as a group id) or started at
// `leader_start_ticks`; without recorded ticks, it must have started no later
// than `file_mtime`.
// Blocking: reads /proc.
bool reap_group_is_recorded_engine_blocking(std::int32_t pgid, std::optional<std::uint64_t> leader_start_ticks,
                                            std::chrono::system_clock::time_point file_mtime,
                                            const std::filesystem::path& proc_root);

}  // namespace corvane::engines
