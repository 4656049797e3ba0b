/*
 * Runs an engine as a Docker container and reports it launched only once its health endpoint
 * answers. A launch builds the JSON configuration, creates the container, registers its GPUs,
 * starts it, finds its address and then polls until it is ready, has exited or has run out of
 * time. Failures after a successful start go through one path that gathers logs before stopping
 * and removing the container. Separately, a census lists the command lines of running managed
 * containers.
 */
#include "modules/engines/docker_engine_runtime.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "config.h"
#include "http/client.h"
#include "http/url.h"
#include "json/write.h"
#include "modules/engines/container_registry.h"
#include "modules/engines/managed_containers.h"
#include "modules/engines/startup_reconciliation.h"

namespace corvane::engines {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLoopback = "127.0.0.1";
// An engine's health answer is only looked at for its status.
constexpr std::size_t kHealthResponseLimit = 1024 * 1024;

boost::json::array string_array(const std::vector<std::string>& words) {
    return boost::json::array(words.begin(), words.end());
}

// GPU ids 0 and 2 give "0,2"; an empty list gives an empty string.
std::string joined_ids(const std::vector<std::int64_t>& ids) { return fmt::format("{}", fmt::join(ids, ",")); }

std::string joined_words(const std::vector<std::string>& words) { return fmt::format("{}", fmt::join(words, " ")); }

// A conflict is recognised by its wording alone, so an error phrased differently is reported as an
// ordinary start failure.
bool is_port_conflict(const docker_api::DockerError& error) {
    return error.text.find("address already in use") != std::string::npos ||
           error.text.find("port is already allocated") != std::string::npos;
}

}  // namespace

std::string engine_bind_address() {
    // Passing data() drops the view's length, so the constant must be null-terminated, as a view
    // of a string literal is. Without a setting, loopback keeps the published port off the host's
    // other interfaces.
    if (auto value = main_env_nonempty(kEngineBindIpVariable.data())) return *value;
    return std::string(kLoopback);
}

std::optional<std::string> engine_network_name() { return main_env_nonempty(kEngineNetworkVariable.data()); }

// Builds the create body from its arguments alone, reading no environment, so the caller decides
// the bind address and network. The engine listens on the same port number inside the container
// and on the host: port 8000 gives the key "8000/tcp" and the host port "8000".
std::string engine_container_config(const EngineLaunchRequest& request, std::string_view bind_address,
                                    const std::optional<std::string>& network) {
    const std::string port_key = fmt::format("{}/tcp", request.port);
    const std::string port_text = std::to_string(request.port);
    boost::json::object config;
    config["Image"] = request.image;
    config["Env"] = string_array(request.env);
    // An empty list is left out instead of being sent as an override, and the entrypoint below
    // follows the same rule.
    if (!request.args.empty()) config["Cmd"] = string_array(request.args);
    if (!request.entrypoint.empty()) config["Entrypoint"] = string_array(request.entrypoint);
    config["Labels"] = boost::json::object{{kEngineLabelEngine, request.engine},
                                           {kEngineLabelImage, request.engine_image},
                                           {kEngineLabelGpuIds, joined_ids(request.gpu_ids)},
                                           {kEngineLabelPort, port_text}};
    config["ExposedPorts"] = boost::json::object{{port_key, boost::json::object{}}};
    // "NONE" switches off a health check built into the image; readiness is decided by the HTTP
    // polling in await_ready instead.
    config["Healthcheck"] = boost::json::object{{"Test", boost::json::array{"NONE"}}};

    boost::json::object host;
    host["Binds"] = boost::json::array{boost::json::string(request.bind)};
    // Without a configured network the key is absent and Docker attaches the container to its
    // default one.
    if (network) host["NetworkMode"] = *network;
    host["PortBindings"] = boost::json::object{
        {port_key, boost::json::array{boost::json::object{{"HostIp", bind_address}, {"HostPort", port_text}}}}};
    // Docker takes device ids as strings and refuses a request that sets both a count and ids,
    // hence the zero Count. Ids 0 and 2 become ["0","2"]. The nested Capabilities list is Docker's
    // form for alternatives, each a set of required capabilities. With no ids the whole request is
    // omitted.
    if (!request.gpu_ids.empty()) {
        boost::json::array ids;
        for (const std::int64_t id : request.gpu_ids) ids.emplace_back(std::to_string(id));
        host["DeviceRequests"] =
            boost::json::array{boost::json::object{{"Driver", ""},
                                                   {"Count", 0},
                                                   {"DeviceIDs", std::move(ids)},
                                                   {"Capabilities", boost::json::array{boost::json::array{"gpu"}}},
                                                   {"Options", boost::json::object{}}}};
    }
    // Rotation bounds a container's logs at about 30 MB: three files of 10 MB each.
    host["LogConfig"] = boost::json::object{{"Type", "json-file"},
                                            {"Config", boost::json::object{{"max-size", "10m"}, {"max-file", "3"}}}};
    host["IpcMode"] = "host";
    config["HostConfig"] = std::move(host);
    return json::to_compact(config);
}

// The clock is held by pointer and not owned, so it must outlive the runtime.
DockerEngineRuntime::DockerEngineRuntime(docker_api::SharedDockerClient client, rt::Clock& clock)
    : client_(std::move(client)), clock_(&clock) {}

// The coroutine uses members across its suspensions, so the runtime must stay alive until the
// launch completes. An error result can come from creation, from the start or from the readiness
// wait.
asio::awaitable<EngineLaunchResult> DockerEngineRuntime::launch(EngineLaunchRequest request,
                                                                std::shared_ptr<const ModuleContext> context) {
    // Drops this coroutine's reference before the first suspension, so a long readiness wait does
    // not keep the module context alive.
    context.reset();
    const std::string bind_address = engine_bind_address();
    const std::optional<std::string> network = engine_network_name();

    std::string name = request.name;
    std::string config = engine_container_config(request, bind_address, network);
    auto creating = client_->create_container(std::move(name), std::move(config));
    auto created = co_await std::move(creating);
    if (!created)
        co_return std::unexpected(EngineLaunchError::failed(fmt::format("create_container: {}", created.error().text)));
    const std::string id = created->id;

    // Registration comes before the start, so the GPUs already count as the worker's when the
    // engine begins to use them. The key is the container id, not the requested name, and a later
    // end stamp has to use the same key.
    if (!request.gpu_ids.empty()) container_registry_register(id, request.gpu_ids, false);

    std::string start_id = id;
    auto starting = client_->start_container(std::move(start_id));
    auto started = co_await std::move(starting);
    if (!started) {
        // The container exists although it did not start, so it is removed here. The outcome of
        // the removal is ignored, which leaves the start error as the one reported.
        std::string remove_id = id;
        auto removing = client_->remove_container(std::move(remove_id), true);
        auto removed = co_await std::move(removing);
        (void)removed;
        if (is_port_conflict(started.error())) co_return std::unexpected(EngineLaunchError::port_conflict());
        co_return std::unexpected(EngineLaunchError::failed(fmt::format("start_container: {}", started.error().text)));
    }

    // Read once more here, as an operator may have changed it meanwhile.
    std::string address_id = id;
    auto addressing = engine_upstream_address(*client_, std::move(address_id));
    auto address = co_await std::move(addressing);
    // A failed address lookup does not fail the launch; the health polling then tries loopback and
    // settles whether the engine is reachable there.
    std::string host = address ? std::move(*address) : std::string(kLoopback);

    // The request is moved away only here, after its last use in this function.
    auto waiting = await_ready(std::move(request), id, std::move(host));
    co_return co_await std::move(waiting);
}

// Each round inspects the container first and probes its health endpoint second, so a dead engine
// is reported at once instead of at the deadline. The host that answered is returned with the
// container id.
asio::awaitable<EngineLaunchResult> DockerEngineRuntime::await_ready(EngineLaunchRequest request, std::string id,
                                                                     std::string host) {
    const std::string url = fmt::format("http://{}:{}{}", host, request.port, request.health_path);
    auto location = http::parse_url(url);
    if (!location) {
        // The container is already running at this point, so even an unusable URL has to go
        // through the cleanup path.
        auto failing = fail_started(id, fmt::format("http client: {}", location.error().message));
        co_return std::unexpected(co_await std::move(failing));
    }
    const auto deadline = rt::deadline_after(clock_->now(), request.ready_timeout);
    // Used for the message only: 1500 ms reads as 1 s there, while the deadline keeps the full
    // duration.
    const auto timeout_seconds = std::chrono::duration_cast<std::chrono::seconds>(request.ready_timeout).count();
    for (;;) {
        std::string inspect_id = id;
        auto inspecting = client_->inspect_container(std::move(inspect_id));
        auto inspected = co_await std::move(inspecting);
        // A failed inspection says nothing about the engine: it counts as running.
        if (inspected) {
            // An out-of-memory kill takes precedence over the exit code: with the flag set and
            // code 137, the message is "engine OOM-killed", not "engine exited (code 137)".
            const docker_api::ContainerState state = inspected->state.value_or(docker_api::ContainerState{});
            if (!state.running) {
                std::string message = state.oom_killed ? std::string("engine OOM-killed")
                                                       : fmt::format("engine exited (code {})", state.exit_code);
                auto failing = fail_started(id, std::move(message));
                co_return std::unexpected(co_await std::move(failing));
            }
        }

        http::Request probe{.method = "GET", .address = location->address, .target = location->target};
        http::Options options{.deadline = kEngineHealthRequestTimeout, .max_response_bytes = kHealthResponseLimit};
        auto probing = http::send(std::move(probe), std::move(options));
        auto answer = co_await std::move(probing);
        // A failed request or another status, such as 503 while a model loads, is not an error;
        // the loop goes on until the deadline.
        if (answer && answer->status >= 200 && answer->status <= 299)
            co_return EngineLaunchOutcome{.workload_id = id, .host = host};

        // Checked after the probe, so even a zero timeout allows one attempt. An attempt begun
        // just before the deadline may finish after it and still succeed.
        if (clock_->now() >= deadline) {
            auto failing =
                fail_started(id, fmt::format("engine health check on {} timed out after {}s", url, timeout_seconds));
            co_return std::unexpected(co_await std::move(failing));
        }
        auto sleeping = clock_->sleep_for(kEngineReadyPollInterval);
        co_await std::move(sleeping);
    }
}

// Cleans up after a container that started but cannot be used, and builds the error to return. The
// logs must be read before the removal, which discards them. Failures of the three Docker calls
// are ignored, so the caller gets the original reason.
asio::awaitable<EngineLaunchError> DockerEngineRuntime::fail_started(std::string id, std::string message) {
    std::string tail;
    // Once the tail is full, the length passed to substr is 0 and later bytes are dropped; the
    // inner min keeps the unsigned subtraction from wrapping. The callback reports success even
    // then, so reading continues. It refers to the local tail, which lives in this coroutine's
    // frame until the read has been awaited.
    auto collect = [&tail](docker_api::LogStream, std::string_view bytes) -> std::expected<void, std::string> {
        // Every stream in order, as the engine wrote it; a runaway log is cut.
        tail.append(bytes.substr(0, kEngineLogTailLimit - std::min(tail.size(), kEngineLogTailLimit)));
        return {};
    };
    std::string logs_id = id;
    auto reading =
        client_->container_logs(std::move(logs_id), docker_api::LogOptions{.tail = "200"}, std::move(collect));
    auto read = co_await std::move(reading);
    (void)read;  // whatever arrived before a failure still helps the operator

    std::string stop_id = id;
    auto stopping = client_->stop_container(std::move(stop_id));
    auto stopped = co_await std::move(stopping);
    (void)stopped;
    std::string remove_id = id;
    auto removing = client_->remove_container(std::move(remove_id), true);
    auto removed = co_await std::move(removing);
    (void)removed;

    // The size cap can split a multi-byte character, so the bytes are decoded leniently. The
    // trimmed view points into this string, which must therefore stay alive until the message is
    // formatted.
    const std::string decoded = text::utf8_lossy(tail);
    const std::string_view trimmed = text::trim(decoded);
    // With no log text the plain failure is returned; otherwise the error kind changes to
    // engine_failed and the log follows the message under its heading.
    if (trimmed.empty()) co_return EngineLaunchError::failed(std::move(message));
    co_return EngineLaunchError::engine_failed(fmt::format("{}{}{}", message, kEngineLogsHeading, trimmed));
}

// Gives one command line for each managed container listed. Apart from containers that vanish
// meanwhile, any that cannot be described makes the whole census fail, so a caller does not
// mistake a partial list for a complete one.
asio::awaitable<std::expected<std::vector<std::string>, std::string>> docker_workload_census(
    docker_api::SharedDockerClient client) {
    auto listing = client->list_containers(false);
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(fmt::format("cannot list running containers: {}", listed.error().text));
    std::vector<std::string> census;
    for (const docker_api::ContainerSummary& c : *listed) {
        // The same rule as the listing and the events: a recipe engine named
        // after its recipe is known by its labels alone.
        if (!is_managed_container(c)) continue;
        // Without an id the container cannot be inspected, and skipping it would hide a running
        // workload.
        if (c.id.empty()) co_return std::unexpected(std::string("a running managed container has no id"));
        std::string id = c.id;
        auto inspecting = client->inspect_container(std::move(id));
        auto inspected = co_await std::move(inspecting);
        if (!inspected) {
            // Gone between the listing and now.
            if (inspected.error().status == 404) continue;
            co_return std::unexpected(
                fmt::format("cannot inspect running container {}: {}", c.id, inspected.error().text));
        }
        // A missing config is an error because an empty line would pass for a container with no
        // command.
        if (!inspected->config) co_return std::unexpected(fmt::format("running container {} has no config", c.id));
        std::string line = joined_words(inspected->config->entrypoint);
        // Entrypoint ["python","-m"] and command ["serve"] give "python -m serve". Words are
        // joined without quoting, so argument boundaries cannot be recovered from the line.
        if (!inspected->config->cmd.empty()) line += " " + joined_words(inspected->config->cmd);
        census.push_back(std::move(line));
    }
    co_return census;
}

}  // namespace corvane::engines
