// The commands of the docker module behind its dispatch (docker_module.h):
// payload types, the container commands, log streams, the process mapping,
// the health check and the HTTP forward.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "modules/docker/docker_module.h"

namespace corvane::docker {

struct ContainerRefPayload {
    std::string container_id;
};
// StopPayload and RemovePayload.
struct ForcePayload {
    std::string container_id;
    // For a stop it picks an immediate kill over the stop with 30 seconds of grace; for a removal
    // it is handed to the engine as its force flag.
    bool force = false;
};
struct LogsPayload {
    std::string container_id;
    // container_logs_read accepts 1 to 10000, so the default of 0 is refused rather than read as
    // no limit.
    std::int64_t tail = 0;
};
struct WaitExitPayload {
    std::string container_id;
    // Counted from the start of container_wait_exit; 0 still allows one look at the container.
    std::uint64_t timeout_ms = 0;
};
struct LogStreamStartPayload {
    std::string container_id;
    // Key of the stream's entry in LogStreamTable, repeated in each chunk so the receiver can tell
    // streams apart.
    std::string stream_id;
    // How many lines of earlier output to ask for before the stream follows new output.
    std::int64_t tail = 0;
};
struct HealthCheckPayload {
    std::uint16_t port = 0;
    std::string path;
    std::uint64_t timeout_ms = 0;
};
struct HttpForwardPayload {
    std::string url;
    std::string method;
    std::map<std::string, std::string> headers;
    std::string body;
};

std::expected<ContainerRefPayload, ModuleError> decode_container_ref(const boost::json::value& payload);
std::expected<ForcePayload, ModuleError> decode_force_payload(const boost::json::value& payload, std::string_view type);
std::expected<LogsPayload, ModuleError> decode_logs_payload(const boost::json::value& payload);
std::expected<WaitExitPayload, ModuleError> decode_wait_exit_payload(const boost::json::value& payload);
std::expected<LogStreamStartPayload, ModuleError> decode_log_stream_start(const boost::json::value& payload);
std::expected<std::string, ModuleError> decode_log_stream_stop(const boost::json::value& payload);
std::expected<HealthCheckPayload, ModuleError> decode_health_check(const boost::json::value& payload);
std::expected<HttpForwardPayload, ModuleError> decode_http_forward(const boost::json::value& payload);

// Replies with the id of the started container. If the start fails, the container just created is
// removed again.
boost::asio::awaitable<ModuleResult> container_launch(docker_api::SharedDockerClient client, LaunchPayload launch);
// One function for both commands: restart picks the engine's restart call, and either way a
// success replies null.
boost::asio::awaitable<ModuleResult> container_start_or_restart(docker_api::SharedDockerClient client, std::string id,
                                                                bool restart);
boost::asio::awaitable<ModuleResult> container_stop(docker_api::SharedDockerClient client, ForcePayload payload);
// Also succeeds when the container does not exist or is already being removed, so the command can
// be repeated.
boost::asio::awaitable<ModuleResult> container_remove(docker_api::SharedDockerClient client, ForcePayload payload);
boost::asio::awaitable<ModuleResult> container_inspect(docker_api::SharedDockerClient client, std::string id);
// Output beyond the cap is not an error: the reply holds the first part, followed by a line that
// marks the cut.
boost::asio::awaitable<ModuleResult> container_logs_read(docker_api::SharedDockerClient client, LogsPayload payload);
// The coroutine keeps just a reference to the clock, which must therefore outlive it, suspensions
// included.
boost::asio::awaitable<ModuleResult> container_wait_exit(docker_api::SharedDockerClient client, WaitExitPayload payload,
                                                         rt::Clock& clock);

// A plain function, not a coroutine: its result is there on return and does not wait for the log
// to end.
ModuleResult log_stream_start(docker_api::SharedDockerClient client, LogStreamStartPayload payload,
                              std::shared_ptr<LogStreamTable> streams, std::shared_ptr<const ModuleContext> context);
ModuleResult log_stream_stop(const std::string& stream_id, LogStreamTable& streams);
// Removes the entry of `stream_id` when it still holds task `task_id`.
void log_stream_release(LogStreamTable& streams, const std::string& stream_id, std::uint64_t task_id);
// Takes its arguments by value so that its frame owns them for as long as the stream runs. task_id
// has to be the one stored in the table entry, or the release at the end leaves the entry in
// place.
boost::asio::awaitable<void> log_stream_task(docker_api::SharedDockerClient client, LogStreamStartPayload payload,
                                             std::shared_ptr<LogStreamTable> streams,
                                             std::shared_ptr<const ModuleContext> context, std::uint64_t task_id);

boost::asio::awaitable<ModuleResult> process_mapping(std::string command, boost::json::value payload,
                                                     std::shared_ptr<const ModuleContext> context);

// As with container_wait_exit, the clock is held by reference and must live until the coroutine
// has finished.
boost::asio::awaitable<ModuleResult> health_check(HealthCheckPayload payload, rt::Clock& clock);
boost::asio::awaitable<ModuleResult> http_forward(HttpForwardPayload payload,
                                                  std::vector<docker_api::HttpForwardAllowEntry> allowed);

}  // namespace corvane::docker
