// The `docker` command module: the controller's direct hands on the node's
// containers (launch, start, restart, stop, remove, inspect, logs, wait for
// exit), live log streams, a loopback health probe and a guarded HTTP
// forwarder. Under the process engine runtime the container commands map onto
// process workloads instead.
//
// Every command, payload decoding included, races its time limit on the
// session clock; a limit that passes first drops the work where it stands
// (sockets closed, nothing sent late) and fails "{} exceeded worker timeout of
// {}ms". Work already done on the host is not undone.
//
// Log streams are tasks of their own, not children of the command task (the
// session aborts those at its end): each ends when its log ends, when it is
// stopped, or at the first tick or chunk after the session's outbound queue
// closed.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/value.hpp>

#include "framework/module.h"
#include "modules/docker_api/probe.h"
#include "rt/guarded.h"
#include "rt/task.h"

namespace corvane::docker {

inline constexpr std::string_view kModuleName = "docker";
inline constexpr std::string_view kCmdLaunch = "cmd:docker_launch";
inline constexpr std::string_view kCmdStart = "cmd:docker_start";
inline constexpr std::string_view kCmdRestart = "cmd:docker_restart";
inline constexpr std::string_view kCmdStop = "cmd:docker_stop";
inline constexpr std::string_view kCmdRemove = "cmd:docker_remove";
inline constexpr std::string_view kCmdInspect = "cmd:docker_inspect";
inline constexpr std::string_view kCmdLogs = "cmd:docker_logs";
inline constexpr std::string_view kCmdWaitExit = "cmd:docker_wait_exit";
inline constexpr std::string_view kCmdLogStreamStart = "cmd:log_stream_start";
inline constexpr std::string_view kCmdLogStreamStop = "cmd:log_stream_stop";
inline constexpr std::string_view kCmdHealthCheck = "cmd:health_check";
inline constexpr std::string_view kCmdHttpForward = "cmd:http_forward";
inline constexpr std::array<std::string_view, 12> kCommands{
    kCmdLaunch, kCmdStart,    kCmdRestart,        kCmdStop,          kCmdRemove,      kCmdInspect,
    kCmdLogs,   kCmdWaitExit, kCmdLogStreamStart, kCmdLogStreamStop, kCmdHealthCheck, kCmdHttpForward};

inline constexpr std::string_view kLogChunkType = "worker:log_chunk";
inline constexpr std::string_view kProcessEngineCommandVariable = "CRVN_PROCESS_ENGINE_COMMAND";
inline constexpr std::size_t kLogsReadCap = 2 * 1024 * 1024;
inline constexpr std::string_view kLogsTruncatedLine = "\n[Corvane: log output truncated at 2 MiB]\n";
inline constexpr std::size_t kMaxLogStreams = 32;
inline constexpr rt::Clock::duration kLogFlushInterval = std::chrono::milliseconds(500);
inline constexpr std::size_t kLogChunkThreshold = 65536;
inline constexpr rt::Clock::duration kWaitExitPoll = std::chrono::seconds(2);
inline constexpr rt::Clock::duration kProcessWaitPoll = std::chrono::milliseconds(250);
inline constexpr rt::Clock::duration kHealthProbePeriod = std::chrono::seconds(5);
inline constexpr std::chrono::milliseconds kHealthRequestTimeout = std::chrono::seconds(5);
inline constexpr std::chrono::milliseconds kForwardTimeout = std::chrono::seconds(300);
inline constexpr std::size_t kForwardBodyCap = 8 * 1024 * 1024;
inline constexpr unsigned kForwardMaxRedirects = 5;

// The time limit of a command, none for a name outside the table.
std::optional<std::chrono::milliseconds> docker_command_limit(std::string_view command);

// Admits or refuses a forward target (the request URL and every redirect
// target); the refusal text.
std::expected<void, std::string> http_forward_target_check(
    std::string_view url, const std::vector<docker_api::HttpForwardAllowEntry>& allowed);

// The body of POST /containers/create for a launch payload (see the .cpp).
struct LaunchPayload {
    std::string image;
    std::string name;
    std::optional<std::vector<std::int64_t>> gpu_ids;
    std::optional<std::map<std::string, std::int64_t>> ports;
    std::optional<std::map<std::string, std::string>> env;
    std::optional<std::string> command;
    std::optional<std::string> network_mode;
};
std::expected<LaunchPayload, ModuleError> decode_launch_payload(const boost::json::value& payload);
std::string launch_create_body(const LaunchPayload& launch, std::string_view bind_address,
                               const std::optional<std::string>& network);

// Stream id -> the running stream task. Each task carries its own id, so an
// ending task removes the entry only while the entry is still its own.
struct LogStreamEntry {
    rt::JoinHandle<void> task;
    std::uint64_t task_id = 0;
};
using LogStreamTable = rt::Guarded<std::unordered_map<std::string, LogStreamEntry>>;

class DockerModule final : public CommandModule {
public:
    explicit DockerModule(docker_api::DockerModuleData data);

    std::string_view name() const override { return kModuleName; }
    std::span<const std::string_view> commands() const override { return kCommands; }
    boost::asio::awaitable<ModuleResult> handle(std::string command, boost::json::value payload,
                                                std::shared_ptr<const ModuleContext> context) const override;
    std::vector<rt::JoinHandle<void>> background_tasks(std::shared_ptr<const ModuleContext> context) const override;
    ModuleCapability capability(const ModuleContext& context) const override;

    const std::shared_ptr<LogStreamTable>& log_streams() const { return streams_; }

    struct State {
        std::string detail;
        std::vector<docker_api::HttpForwardAllowEntry> allowed;
        docker_api::SharedDockerClient client;
        std::shared_ptr<LogStreamTable> streams;
        bool process_runtime = false;
    };

private:
    std::shared_ptr<const State> state_;
    std::shared_ptr<LogStreamTable> streams_;
};

std::shared_ptr<const CommandModule> make_docker_module(docker_api::DockerModuleData data);

}  // namespace corvane::docker
