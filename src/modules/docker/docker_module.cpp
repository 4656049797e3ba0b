/*
 * Turns named commands with JSON payloads into Docker calls, log stream tasks, health probes and
 * HTTP forwards. A command enters through the module's handler, which races its time limit against
 * a dispatcher; the dispatcher decodes the payload into a struct and passes that to the function
 * doing the work. Settings travel as one shared read-only state object, so a command under way no
 * longer depends on the module object. The table of log streams is the part that changes: start,
 * stop and release edit it under its lock, and task ids tell a replaced stream from its successor.
 */
#include "modules/docker/docker_module.h"

#include <atomic>

#include <boost/asio/this_coro.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "json/decode.h"
#include "modules/docker/docker_commands.h"
#include "modules/docker/docker_watchers.h"
#include "modules/engines/container_registry.h"
#include "modules/engines/docker_engine_runtime.h"
#include "rt/select.h"

namespace corvane::docker {

namespace asio = boost::asio;
namespace bj = boost::json;
using json::into;
using json::into_optional;
using json::Presence;
using json::read_string;

namespace {

// These three readers bind an element reader to an array or map reader, which gives into_optional
// a single callable that takes just the input.
std::expected<std::vector<std::int64_t>, json::Error> read_i64s(json::Input in) {
    return json::read_array(in, json::read_i64);
}
std::expected<std::map<std::string, std::int64_t>, json::Error> read_ports(json::Input in) {
    return json::read_map(in, json::read_i64);
}
// Also reads the headers of an HTTP forward, so a change here alters that payload as well as the
// launch environment.
std::expected<std::map<std::string, std::string>, json::Error> read_env(json::Input in) {
    return json::read_map(in, read_string);
}

}  // namespace

// The handler takes nullopt as "no limit" and awaits the work without a race, so a command missing
// from this table runs unbounded.
std::optional<std::chrono::milliseconds> docker_command_limit(std::string_view command) {
    using std::chrono::seconds;
    if (command == kCmdLaunch) return seconds(120);
    if (command == kCmdStart || command == kCmdRestart || command == kCmdStop) return seconds(60);
    if (command == kCmdRemove) return seconds(30);
    // For a log stream start the 15 seconds cover spawning the stream task; the stream itself runs
    // on after the command has answered.
    if (command == kCmdInspect || command == kCmdLogs || command == kCmdLogStreamStart || command == kCmdLogStreamStop)
        return seconds(15);
    // Both payloads carry a timeoutMs of their own, and this limit caps the command whatever that
    // field asks for: with a timeoutMs of 900000 the command still ends after 610 seconds at the
    // latest.
    if (command == kCmdWaitExit || command == kCmdHealthCheck) return seconds(610);
    if (command == kCmdHttpForward) return seconds(300);
    return std::nullopt;
}

// Fields are written straight into the struct while the record is read, and decoded_payload turns
// the struct and the possible error into one result. An optional field that is absent stays an
// empty optional; launch_create_body then leaves Env, Cmd or the GPU request out of the body.
std::expected<LaunchPayload, ModuleError> decode_launch_payload(const bj::value& payload) {
    LaunchPayload p;
    auto error = json::read_record(payload, {.name = "LaunchPayload", .positional = true},
                                   {{"image", Presence::required, into(p.image, read_string)},
                                    {"name", Presence::required, into(p.name, read_string)},
                                    {"gpuIds", Presence::optional, into_optional(p.gpu_ids, read_i64s)},
                                    {"ports", Presence::optional, into_optional(p.ports, read_ports)},
                                    {"env", Presence::optional, into_optional(p.env, read_env)},
                                    {"command", Presence::optional, into_optional(p.command, read_string)},
                                    {"networkMode", Presence::optional, into_optional(p.network_mode, read_string)}});
    return decoded_payload(std::move(error), std::move(p));
}

// Shared by start, restart and inspect, which need nothing beyond the container id.
std::expected<ContainerRefPayload, ModuleError> decode_container_ref(const bj::value& payload) {
    ContainerRefPayload p;
    auto error = json::read_record(payload, {.name = "ContainerRefPayload", .positional = true},
                                   {{"containerId", Presence::required, into(p.container_id, read_string)}});
    return decoded_payload(std::move(error), std::move(p));
}

// Stop and remove have the same fields, so they share this decoder; the caller passes the record
// name that goes with its command.
std::expected<ForcePayload, ModuleError> decode_force_payload(const bj::value& payload, std::string_view type) {
    ForcePayload p;
    std::optional<bool> force;
    auto error = json::read_record(payload, {.name = type, .positional = true},
                                   {{"containerId", Presence::required, into(p.container_id, read_string)},
                                    {"force", Presence::optional, into_optional(force, json::read_bool)}});
    // An absent force counts as false, so forcing has to be asked for explicitly.
    p.force = force.value_or(false);
    return decoded_payload(std::move(error), std::move(p));
}

// The tail is a signed number and is not range-checked here, so zero and negative values reach
// container_logs_read as they were sent.
std::expected<LogsPayload, ModuleError> decode_logs_payload(const bj::value& payload) {
    LogsPayload p;
    auto error = json::read_record(payload, {.name = "LogsPayload", .positional = true},
                                   {{"containerId", Presence::required, into(p.container_id, read_string)},
                                    {"tail", Presence::required, into(p.tail, json::read_i64)}});
    return decoded_payload(std::move(error), std::move(p));
}

std::expected<WaitExitPayload, ModuleError> decode_wait_exit_payload(const bj::value& payload) {
    WaitExitPayload p;
    auto error = json::read_record(payload, {.name = "WaitExitPayload", .positional = true},
                                   {{"containerId", Presence::required, into(p.container_id, read_string)},
                                    {"timeoutMs", Presence::required, into(p.timeout_ms, json::read_u64)}});
    return decoded_payload(std::move(error), std::move(p));
}

// The streamId is chosen by the sender and becomes the key in the stream table; sending one that
// is already there replaces that stream.
std::expected<LogStreamStartPayload, ModuleError> decode_log_stream_start(const bj::value& payload) {
    LogStreamStartPayload p;
    auto error = json::read_record(payload, {.name = "LogStreamStartPayload", .positional = true},
                                   {{"containerId", Presence::required, into(p.container_id, read_string)},
                                    {"streamId", Presence::required, into(p.stream_id, read_string)},
                                    {"tail", Presence::required, into(p.tail, json::read_i64)}});
    return decoded_payload(std::move(error), std::move(p));
}

// The record has a single field, so the bare id is returned in place of a payload struct.
std::expected<std::string, ModuleError> decode_log_stream_stop(const bj::value& payload) {
    std::string id;
    auto error = json::read_record(payload, {.name = "LogStreamStopPayload", .positional = true},
                                   {{"streamId", Presence::required, into(id, read_string)}});
    return decoded_payload(std::move(error), std::move(id));
}

// The payload has a port and a path but no host, so the sender does not choose which machine is
// probed. The port is read as a 16-bit number; 70000 does not fit.
std::expected<HealthCheckPayload, ModuleError> decode_health_check(const bj::value& payload) {
    HealthCheckPayload p;
    auto error = json::read_record(payload, {.name = "HealthCheckPayload", .positional = true},
                                   {{"port", Presence::required, into(p.port, json::read_u16)},
                                    {"path", Presence::required, into(p.path, read_string)},
                                    {"timeoutMs", Presence::required, into(p.timeout_ms, json::read_u64)}});
    return decoded_payload(std::move(error), std::move(p));
}

// The URL is taken as plain text here; the list of allowed hosts comes into play later, when the
// dispatcher passes it to http_forward.
std::expected<HttpForwardPayload, ModuleError> decode_http_forward(const bj::value& payload) {
    HttpForwardPayload p;
    std::optional<std::map<std::string, std::string>> headers;
    std::optional<std::string> body;
    auto error = json::read_record(payload, {.name = "HttpForwardPayload", .positional = true},
                                   {{"url", Presence::required, into(p.url, read_string)},
                                    {"method", Presence::required, into(p.method, read_string)},
                                    {"headers", Presence::optional, into_optional(headers, read_env)},
                                    {"body", Presence::optional, into_optional(body, read_string)}});
    // Missing headers and a missing body become empty ones, so http_forward cannot tell an absent
    // body from an empty one.
    p.headers = headers.value_or(std::map<std::string, std::string>{});
    p.body = body.value_or(std::string{});
    return decoded_payload(std::move(error), std::move(p));
}

// Builds the JSON for creating a container. The launch name is not part of it, since Docker takes
// the name as a query parameter. Of the payload's networkMode only the exact value "host" has an
// effect here; with another value, or none, the network argument decides.
std::string launch_create_body(const LaunchPayload& launch, std::string_view bind_address,
                               const std::optional<std::string>& network) {
    const bool host_network = launch.network_mode && *launch.network_mode == "host";
    bj::object body;
    body["Image"] = launch.image;
    if (launch.env) {
        bj::array env;
        // Docker wants the environment as a list of strings: the pair MODE and fast becomes
        // "MODE=fast".
        for (const auto& [key, value] : *launch.env) env.emplace_back(key + "=" + value);
        body["Env"] = std::move(env);
    }
    // Without a command, Cmd is left out and the image's own default applies.
    if (launch.command && !launch.command->empty()) {
        bj::array cmd;
        // Docker takes Cmd as separate arguments, so "serve --port 8000" becomes ["serve",
        // "--port", "8000"].
        for (auto& word : text::split_whitespace(*launch.command)) cmd.emplace_back(std::move(word));
        body["Cmd"] = std::move(cmd);
    }
    bj::object host_config;
    if (!host_network) {
        // With host networking the container uses the host's ports directly and there is nothing
        // to publish. Otherwise both objects are written, empty when the launch has no ports.
        bj::object exposed;
        bj::object bindings;
        if (launch.ports)
            for (const auto& [key, port] : *launch.ports) {
                exposed[key] = bj::object{};
                bj::array binding;
                binding.push_back(bj::object{{"HostIp", bind_address}, {"HostPort", std::to_string(port)}});
                bindings[key] = std::move(binding);
            }
        body["ExposedPorts"] = std::move(exposed);
        host_config["PortBindings"] = std::move(bindings);
    }
    // The GPUs go with the container whatever its networking: the launch
    // registers them as in use, and a container without its device request
    // would hold them in the registry while running without them.
    if (launch.gpu_ids && !launch.gpu_ids->empty()) {
        bj::array ids;
        // Device ids are strings in Docker's API, so GPUs 0 and 2 become ["0", "2"]. The registry
        // sync parses the same strings back into numbers when it adopts a running container.
        for (const std::int64_t id : *launch.gpu_ids) ids.emplace_back(std::to_string(id));
        bj::array request;
        // Count stays 0 because Docker refuses a request that sets both a count and device ids.
        // Capabilities is a list of lists: the outer one holds alternatives, an inner one what is
        // needed together.
        request.push_back(bj::object{{"Driver", ""},
                                     {"Count", 0},
                                     {"DeviceIDs", std::move(ids)},
                                     {"Capabilities", bj::array{bj::array{"gpu"}}},
                                     {"Options", bj::object{}}});
        host_config["DeviceRequests"] = std::move(request);
    }
    // Host mode wins over the network argument. With neither, NetworkMode is left out and Docker
    // attaches the container to its default network.
    if (host_network)
        host_config["NetworkMode"] = "host";
    else if (network)
        host_config["NetworkMode"] = *network;
    body["HostConfig"] = std::move(host_config);
    return bj::serialize(body);
}

// ---------------------------------------------------------------------------
// The module.

namespace {

// Shared by the whole process and incremented before use, so the first task gets 1 and the default
// 0 of a LogStreamEntry matches no task started here.
std::atomic<std::uint64_t> g_stream_task_ids{0};

// Picks the work by command name. The arguments are taken by value because the coroutine suspends
// and must own what it still reads afterwards; the shared state and context stay alive with it.
asio::awaitable<ModuleResult> run_command(std::string command, bj::value payload,
                                          std::shared_ptr<const DockerModule::State> state,
                                          std::shared_ptr<const ModuleContext> context) {
    // Under the process runtime the prefix test diverts the container commands. Names such as
    // cmd:log_stream_start or cmd:health_check lack the prefix and go on to the branches below.
    if (state->process_runtime && command.starts_with("cmd:docker_")) {
        auto mapped = process_mapping(std::move(command), std::move(payload), std::move(context));
        co_return co_await std::move(mapped);
    }
    // A reference into the shared state, valid across the awaits below because this coroutine
    // holds its own pointer to that state.
    const docker_api::SharedDockerClient& client = state->client;
    if (command == kCmdLaunch) {
        auto p = decode_launch_payload(payload);
        // Container commands report a malformed payload before a missing client, so the sender
        // learns of a bad request even while Docker is absent.
        if (!p) co_return std::unexpected(std::move(p.error()));
        if (!client) co_return std::unexpected(ModuleError::capability_unavailable(std::string(kModuleName)));
        auto running = container_launch(client, std::move(*p));
        co_return co_await std::move(running);
    }
    if (command == kCmdStart || command == kCmdRestart || command == kCmdInspect) {
        auto p = decode_container_ref(payload);
        if (!p) co_return std::unexpected(std::move(p.error()));
        if (!client) co_return std::unexpected(ModuleError::capability_unavailable(std::string(kModuleName)));
        if (command == kCmdInspect) {
            auto running = container_inspect(client, std::move(p->container_id));
            co_return co_await std::move(running);
        }
        // Start and restart take the same path; the last argument tells them apart.
        auto running = container_start_or_restart(client, std::move(p->container_id), command == kCmdRestart);
        co_return co_await std::move(running);
    }
    if (command == kCmdStop || command == kCmdRemove) {
        auto p = decode_force_payload(payload, command == kCmdStop ? "StopPayload" : "RemovePayload");
        if (!p) co_return std::unexpected(std::move(p.error()));
        if (!client) co_return std::unexpected(ModuleError::capability_unavailable(std::string(kModuleName)));
        if (command == kCmdStop) {
            auto running = container_stop(client, std::move(*p));
            co_return co_await std::move(running);
        }
        auto running = container_remove(client, std::move(*p));
        co_return co_await std::move(running);
    }
    if (command == kCmdLogs) {
        auto p = decode_logs_payload(payload);
        if (!p) co_return std::unexpected(std::move(p.error()));
        if (!client) co_return std::unexpected(ModuleError::capability_unavailable(std::string(kModuleName)));
        auto running = container_logs_read(client, std::move(*p));
        co_return co_await std::move(running);
    }
    if (command == kCmdWaitExit) {
        auto p = decode_wait_exit_payload(payload);
        if (!p) co_return std::unexpected(std::move(p.error()));
        if (!client) co_return std::unexpected(ModuleError::capability_unavailable(std::string(kModuleName)));
        auto running = container_wait_exit(client, std::move(*p), *context->clock);
        co_return co_await std::move(running);
    }
    if (command == kCmdLogStreamStart) {
        // Here the client is tested first, so without Docker the answer is "unavailable" whatever
        // the payload holds.
        if (!client) co_return std::unexpected(ModuleError::capability_unavailable(std::string(kModuleName)));
        auto p = decode_log_stream_start(payload);
        if (!p) co_return std::unexpected(std::move(p.error()));
        // Nothing is awaited: the stream is spawned as its own task and the command answers at
        // once.
        co_return log_stream_start(client, std::move(*p), state->streams, std::move(context));
    }
    if (command == kCmdLogStreamStop) {
        auto p = decode_log_stream_stop(payload);
        if (!p) co_return std::unexpected(std::move(p.error()));
        // Stopping needs just the table, so it works without a Docker client too.
        co_return log_stream_stop(*p, *state->streams);
    }
    if (command == kCmdHealthCheck) {
        auto p = decode_health_check(payload);
        if (!p) co_return std::unexpected(std::move(p.error()));
        auto running = health_check(std::move(*p), *context->clock);
        co_return co_await std::move(running);
    }
    if (command == kCmdHttpForward) {
        auto p = decode_http_forward(payload);
        if (!p) co_return std::unexpected(std::move(p.error()));
        auto running = http_forward(std::move(*p), state->allowed);
        co_return co_await std::move(running);
    }
    // Reached when no branch matched the name; the handler sets no time limit for such a command.
    co_return std::unexpected(
        ModuleError::capability_unavailable(fmt::format("{} owns no command {}", kModuleName, command)));
}

}  // namespace

// Spawns the stream task and stores its handle under the stream id. The table stays locked from
// the size check to the insertion, so parallel starts cannot pass the cap together, and a release
// by the new task cannot look for its entry before it is stored.
ModuleResult log_stream_start(docker_api::SharedDockerClient client, LogStreamStartPayload payload,
                              std::shared_ptr<LogStreamTable> streams, std::shared_ptr<const ModuleContext> context) {
    auto table = streams->lock();
    if (!table) return std::unexpected(ModuleError::failed("log-stream lock poisoned"));
    // The size is tested before the id is looked up, so with 32 entries a start is refused even
    // when its id is already in the table.
    if ((*table)->size() >= kMaxLogStreams) return std::unexpected(ModuleError::failed("too many log streams"));
    const std::uint64_t task_id = ++g_stream_task_ids;
    // The executor and the stream id are copied out first, because the context and the payload are
    // moved into the task below.
    auto executor = context->executor;
    std::string stream_id = payload.stream_id;
    auto task = rt::spawn(executor,
                          log_stream_task(std::move(client), std::move(payload), streams, std::move(context), task_id));
    // A task left outside the table could be stopped by nobody, would run
    // outside the cap and, at its end, remove the newer entry: it is aborted.
    if (auto it = (*table)->find(stream_id); it != (*table)->end()) {
        // The old task may still call log_stream_release on its way out. If it was task 4 and the
        // entry now holds task 5, the ids differ and the new entry stays.
        it->second.task.abort();
        it->second = LogStreamEntry{std::move(task), task_id};
    } else {
        (*table)->emplace(std::move(stream_id), LogStreamEntry{std::move(task), task_id});
    }
    // Says that the task was spawned, not that any log output has been read.
    return bj::value(bj::object{{"started", true}});
}

// An unknown id is an ordinary answer and not an error: a second stop of the same stream returns
// stopped false.
ModuleResult log_stream_stop(const std::string& stream_id, LogStreamTable& streams) {
    std::optional<LogStreamEntry> entry;
    {
        auto table = streams.lock();
        if (!table) return bj::value(bj::object{{"stopped", false}});
        auto it = (*table)->find(stream_id);
        if (it != (*table)->end()) {
            // The entry is moved out so that the abort below happens after the lock is given up;
            // what the abort sets off then never runs with the table locked by this function.
            entry.emplace(std::move(it->second));
            (*table)->erase(it);
        }
    }
    if (!entry) return bj::value(bj::object{{"stopped", false}});
    entry->task.abort();
    return bj::value(bj::object{{"stopped", true}});
}

// Lets a stream task take its own entry out of the table when it ends. The caller passes the id it
// was started with, which must match the entry.
void log_stream_release(LogStreamTable& streams, const std::string& stream_id, std::uint64_t task_id) {
    std::optional<LogStreamEntry> own;
    {
        auto table = streams.lock();
        if (!table) return;
        auto it = (*table)->find(stream_id);
        // A missing entry means the stream was stopped already, a different task id that it was
        // replaced; in both cases there is nothing left to remove.
        if (it == (*table)->end() || it->second.task_id != task_id) return;
        own.emplace(std::move(it->second));
        (*table)->erase(it);
    }
    // This is the running task's own handle: dropping it must not abort it.
    own->task.detach();
}

// The state is filled while still mutable and then published as pointer to const. It shares the
// stream table with the module, so streams seen through log_streams() are the ones the commands
// work on.
DockerModule::DockerModule(docker_api::DockerModuleData data) : streams_(std::make_shared<LogStreamTable>()) {
    auto state = std::make_shared<State>();
    state->detail = std::move(data.availability);
    state->allowed = std::move(data.http_forward_allowed_hosts);
    state->client = std::move(data.client);
    state->streams = streams_;
    state->process_runtime = data.process_runtime;
    state_ = std::move(state);
}

// Runs one command under its limit. A removal that takes longer than 30 seconds fails with
// "cmd:docker_remove exceeded worker timeout of 30000ms".
asio::awaitable<ModuleResult> DockerModule::handle(std::string command, bj::value payload,
                                                   std::shared_ptr<const ModuleContext> context) const {
    const std::optional<std::chrono::milliseconds> limit = docker_command_limit(command);
    // Taken before the context is moved away on the next line; the context, now held by the work,
    // keeps the clock alive.
    rt::Clock& clock = *context->clock;
    // The command name is copied because the timeout message needs it later. An awaitable starts
    // when it is awaited, so decoding begins inside the race and counts against the limit.
    auto work = run_command(command, std::move(payload), state_, std::move(context));
    if (!limit) co_return co_await std::move(work);
    auto racing = rt::race(std::move(work), clock.sleep_for(*limit));
    auto raced = co_await std::move(racing);
    // Index 0 is the work and index 1 the sleep, in the order they were passed to the race.
    if (raced.index() == 0) co_return std::move(std::get<0>(raced));
    co_return std::unexpected(
        ModuleError::failed(fmt::format("{} exceeded worker timeout of {}ms", command, limit->count())));
}

// The availability watcher runs with or without a client: with one it keeps the registry current,
// without one it waits for Docker to appear. The event watcher dereferences its client and is
// therefore spawned only when there is one.
std::vector<rt::JoinHandle<void>> DockerModule::background_tasks(std::shared_ptr<const ModuleContext> context) const {
    std::vector<rt::JoinHandle<void>> tasks;
    tasks.push_back(rt::spawn(context->executor, docker_availability_watcher(state_->client, context)));
    if (state_->client) tasks.push_back(rt::spawn(context->executor, docker_events_watcher(state_->client, context)));
    return tasks;
}

// The process runtime counts as available without a Docker client, since the container commands
// then go to process workloads. The detail text is passed on in either case.
ModuleCapability DockerModule::capability(const ModuleContext&) const {
    return {kModuleName, state_->client != nullptr || state_->process_runtime, state_->detail};
}

std::shared_ptr<const CommandModule> make_docker_module(docker_api::DockerModuleData data) {
    return std::make_shared<const DockerModule>(std::move(data));
}

}  // namespace corvane::docker
