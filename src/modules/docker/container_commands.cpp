// The container commands on the local Docker Engine, and the log streams.
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "framework/outbound.h"
#include "modules/docker/docker_commands.h"
#include "modules/engines/container_registry.h"
#include "modules/engines/docker_engine_runtime.h"
#include "rt/select.h"

namespace corvane::docker {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// Puts the name of the failed step in front of the engine's text, as in "start_container: ...", so
// that a command made of several calls shows which one failed.
ModuleError docker_failure(std::string_view operation, const docker_api::DockerError& error) {
    return ModuleError::failed(fmt::format("{}: {}", operation, error.text));
}

// Engine calls the client has no method for (restart with t=, kill): the same
// path-segment check, so no input can reach another endpoint.
// DELETE /containers/{id} with the query in the order v, force, link.
asio::awaitable<std::expected<void, docker_api::DockerError>> container_delete(docker_api::SharedDockerClient client,
                                                                               std::string id, bool force) {
    if (!docker_api::is_container_path_segment(id))
        co_return std::unexpected(docker_api::DockerError{fmt::format("invalid container identifier {:?}", id)});
    // v=false keeps the container's anonymous volumes, and link=false removes the container itself
    // rather than a link to it. With force the engine kills a running container first.
    docker_api::DockerRequest request{
        .method = "DELETE",
        .path = fmt::format("/containers/{}", id),
        .query = {{"v", "false"}, {"force", force ? "true" : "false"}, {"link", "false"}}};
    auto sending = client->docker_api_request(std::move(request));
    auto answer = co_await std::move(sending);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return std::expected<void, docker_api::DockerError>{};
}

// Only the id is checked; action goes into the path as given, so callers must pass a fixed word
// such as "restart" or "kill". The body of a successful answer is dropped.
asio::awaitable<std::expected<void, docker_api::DockerError>> container_post(
    docker_api::SharedDockerClient client, std::string id, std::string action,
    std::vector<std::pair<std::string, std::string>> query) {
    if (!docker_api::is_container_path_segment(id))
        co_return std::unexpected(docker_api::DockerError{fmt::format("invalid container identifier {:?}", id)});
    docker_api::DockerRequest request{
        .method = "POST", .path = fmt::format("/containers/{}/{}", id, action), .query = std::move(query)};
    auto sending = client->docker_api_request(std::move(request));
    auto answer = co_await std::move(sending);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return std::expected<void, docker_api::DockerError>{};
}

bj::value null_reply() { return nullptr; }

}  // namespace

// Creates, registers GPUs, starts, and replies with the new container's id. Nothing needs undoing
// if the creation fails; a failed start is followed by a removal.
asio::awaitable<ModuleResult> container_launch(docker_api::SharedDockerClient client, LaunchPayload launch) {
    const std::string body = launch_create_body(launch, engines::engine_bind_address(), engines::engine_network_name());
    auto creating = client->create_container_named(launch.name, body);
    auto created = co_await std::move(creating);
    if (!created) co_return std::unexpected(docker_failure("create_container", created.error()));
    // Done between creation and start: the id exists only after the first, and the GPUs are on
    // record before the container runs. A launch without GPU ids registers nothing.
    if (launch.gpu_ids && !launch.gpu_ids->empty())
        engines::container_registry_register(created->id, *launch.gpu_ids, false);
    auto starting = client->start_container(created->id);
    auto started = co_await std::move(starting);
    if (!started) {
        // A container left behind would keep its name, and the next launch under that name would
        // be refused by the engine. The outcome of the removal is ignored, so the caller learns of
        // the start failure that caused it.
        auto removing = container_delete(client, created->id, true);
        (void)co_await std::move(removing);
        co_return std::unexpected(docker_failure("start_container", started.error()));
    }
    co_return bj::value(created->id);
}

asio::awaitable<ModuleResult> container_start_or_restart(docker_api::SharedDockerClient client, std::string id,
                                                         bool restart) {
    if (restart) {
        // t is the number of seconds the engine waits for the container to stop before killing it,
        // the same 30 as in container_stop.
        auto restarting = container_post(client, std::move(id), "restart", {{"t", "30"}});
        auto done = co_await std::move(restarting);
        if (!done) co_return std::unexpected(docker_failure("restart_container", done.error()));
        co_return null_reply();
    }
    auto starting = client->start_container(std::move(id));
    auto done = co_await std::move(starting);
    if (!done) co_return std::unexpected(docker_failure("start_container", done.error()));
    co_return null_reply();
}

asio::awaitable<ModuleResult> container_stop(docker_api::SharedDockerClient client, ForcePayload payload) {
    if (payload.force) {
        // With no signal in the query the engine sends its default, SIGKILL, so a forced stop
        // gives the container no grace period.
        auto killing = container_post(client, std::move(payload.container_id), "kill", {});
        auto done = co_await std::move(killing);
        if (!done) co_return std::unexpected(docker_failure("kill_container", done.error()));
        co_return null_reply();
    }
    auto stopping = client->stop_container(std::move(payload.container_id), std::chrono::seconds(30));
    auto done = co_await std::move(stopping);
    if (!done) co_return std::unexpected(docker_failure("stop_container", done.error()));
    co_return null_reply();
}

// Treats the removal as done when the container is already gone or on its way out, so a repeated
// command succeeds.
asio::awaitable<ModuleResult> container_remove(docker_api::SharedDockerClient client, ForcePayload payload) {
    auto removing = container_delete(client, std::move(payload.container_id), payload.force);
    auto done = co_await std::move(removing);
    if (done) co_return null_reply();
    const docker_api::DockerError& e = done.error();
    if (e.status == 404) co_return null_reply();
    // The status alone does not decide: 409 also comes back for a running container removed
    // without force, and that must stay a failure. Only the message tells the two apart.
    if (e.status == 409 && e.message.find("already in progress") != std::string::npos) co_return null_reply();
    co_return std::unexpected(docker_failure("remove_container", e));
}

asio::awaitable<ModuleResult> container_inspect(docker_api::SharedDockerClient client, std::string id) {
    auto inspecting = client->inspect_container(std::move(id));
    auto inspected = co_await std::move(inspecting);
    if (!inspected) co_return std::unexpected(docker_failure("inspect_container", inspected.error()));
    // An answer without a state is reported with the default values of ContainerState instead of
    // failing.
    const docker_api::ContainerState state = inspected->state.value_or(docker_api::ContainerState{});
    bj::object out;
    out["running"] = state.running;
    out["exitCode"] = state.exit_code;
    out["oomKilled"] = state.oom_killed;
    out["status"] = state.status;
    // The key is left out when the engine gives no health status, so a reader can tell that from
    // an actual value.
    if (inspected->state && state.health_status) out["healthStatus"] = *state.health_status;
    co_return bj::value(bj::object{{"state", std::move(out)}});
}

asio::awaitable<ModuleResult> container_logs_read(docker_api::SharedDockerClient client, LogsPayload payload) {
    if (payload.tail < 1 || payload.tail > 10000)
        co_return std::unexpected(ModuleError::bad_payload("tail must be between 1 and 10000"));
    // 0 for both since and until sets no time bound, which leaves tail as the only limit on what
    // the engine sends.
    docker_api::LogOptions options{
        .follow = false, .tail = std::to_string(payload.tail), .since_until = std::pair{"0", "0"}};
    // The read stops at the cap instead of taking the client's whole-body
    // bound; the sink's refusal then ends the exchange.
    auto buffer = std::make_shared<std::string>();
    // Shared with the sink, which is moved into the client call; buffer and flag have to be
    // readable here after the sink is gone.
    auto truncated = std::make_shared<bool>(false);
    // The stream argument is ignored, so stdout and stderr end up in one text in the order they
    // arrive.
    docker_api::LogSink sink = [buffer, truncated](docker_api::LogStream,
                                                   std::string_view bytes) -> std::expected<void, std::string> {
        // Cannot wrap below zero, because no append takes the buffer past the cap. With 10 bytes
        // of room and a chunk of 25, 10 are kept and the read is refused; a chunk of exactly 10
        // fits and does not count as truncated.
        const std::size_t room = kLogsReadCap - buffer->size();
        if (bytes.size() > room) {
            buffer->append(bytes.substr(0, room));
            *truncated = true;
            return std::unexpected(std::string("log read cap reached"));
        }
        buffer->append(bytes);
        return {};
    };
    auto reading = client->container_logs(std::move(payload.container_id), std::move(options), std::move(sink));
    auto read = co_await std::move(reading);
    // The sink's refusal also comes back as a failed read. The flag separates it from a real
    // engine error, and a capped read goes on to reply with what was collected.
    if (!read && !*truncated) co_return std::unexpected(docker_failure("logs", read.error()));
    // Converted once over the whole text, so a character split between two chunks survives; only
    // one cut by the cap can be replaced.
    std::string text = text::utf8_lossy(*buffer);
    if (*truncated) text += kLogsTruncatedLine;
    co_return bj::value(std::move(text));
}

// Polls the container's state rather than holding a wait request open. A failed inspect ends the
// command at once, even with time left.
asio::awaitable<ModuleResult> container_wait_exit(docker_api::SharedDockerClient client, WaitExitPayload payload,
                                                  rt::Clock& clock) {
    // The cap of 9223372036854 ms is the most that still fits a signed 64-bit count of
    // nanoseconds; a larger timeout would overflow when converted.
    const auto deadline =
        rt::deadline_after(clock.now(), std::chrono::milliseconds(static_cast<std::int64_t>(
                                            std::min<std::uint64_t>(payload.timeout_ms, INT64_MAX / 1'000'000))));
    for (;;) {
        auto inspecting = client->inspect_container(payload.container_id);
        auto inspected = co_await std::move(inspecting);
        if (!inspected) co_return std::unexpected(docker_failure("inspect_container", inspected.error()));
        const docker_api::ContainerState state = inspected->state.value_or(docker_api::ContainerState{});
        if (!state.running) co_return bj::value(bj::object{{"exitCode", state.exit_code}});
        // Checked after the inspect, so a timeout of 0 still looks once, and an exit during the
        // last sleep is reported as an exit. The command can outlast its timeout by about one
        // poll.
        if (clock.now() >= deadline)
            co_return std::unexpected(ModuleError::failed(
                fmt::format("container {} did not exit within {}ms", payload.container_id, payload.timeout_ms)));
        auto sleeping = clock.sleep_for(kWaitExitPoll);
        co_await std::move(sleeping);
    }
}

// ---------------------------------------------------------------------------
// Log streams.

namespace {

// Output gathered since the last chunk. Reader and ticker both append to or empty it through
// flush, and both can set closed.
struct StreamBatch {
    std::string buffer;
    rt::Clock::time_point last_flush{};
    // Advances with each flush whether or not the event could be queued, so a chunk that was not
    // queued shows up as a gap in the numbers.
    std::uint64_t seq = 0;
    // The queue was found closed: the stream ends without a last chunk.
    bool closed = false;
};

// Held by shared_ptr in the reader, its sink and the ticker, so it lasts as long as the last of
// them.
struct StreamCore {
    std::shared_ptr<const ModuleContext> context;
    std::string stream_id;
    StreamBatch batch;

    // Sends the batch even when it is empty, which lets the final chunk carry just eof and perhaps
    // an error. The payload is built before the buffer is cleared, and the time is reset so that
    // the next interval counts from here.
    void flush(bool eof, const std::optional<std::string>& error) {
        bj::object payload;
        payload["nodeId"] = context->worker_id;
        payload["streamId"] = stream_id;
        payload["seq"] = batch.seq;
        payload["data"] = text::utf8_lossy(batch.buffer);
        if (eof) payload["eof"] = true;
        if (error) payload["error"] = *error;
        batch.buffer.clear();
        ++batch.seq;
        batch.last_flush = context->clock->now();
        (void)try_queue_event(context->outbound, WsMessage::event(std::string(kLogChunkType), std::move(payload)));
    }
};

// Follows the container's output until the log ends, the engine fails or the sink refuses because
// the session is over.
asio::awaitable<std::expected<void, docker_api::DockerError>> stream_reader(docker_api::SharedDockerClient client,
                                                                            std::string container_id, std::int64_t tail,
                                                                            std::shared_ptr<StreamCore> core) {
    docker_api::LogOptions options{.follow = true, .tail = std::to_string(tail), .since_until = std::pair{"0", "0"}};
    docker_api::LogSink sink = [core](docker_api::LogStream,
                                      std::string_view bytes) -> std::expected<void, std::string> {
        StreamBatch& batch = core->batch;
        batch.buffer.append(bytes);
        const auto now = core->context->clock->now();
        // Frequent output is sent in batches: small pieces wait for the interval, while a burst
        // goes out as soon as the size threshold is reached.
        if (now - batch.last_flush >= kLogFlushInterval || batch.buffer.size() >= kLogChunkThreshold) {
            core->flush(false, std::nullopt);
            // Looked at only after a flush. Refusing the bytes is the way to end a request that
            // would otherwise follow the log on.
            if (core->context->outbound.is_closed()) {
                batch.closed = true;
                return std::unexpected(std::string("session ended"));
            }
        }
        return {};
    };
    auto reading = client->container_logs(std::move(container_id), std::move(options), std::move(sink));
    co_return co_await std::move(reading);
}

// Covers what the sink cannot: the sink runs only when bytes arrive, so a last line printed just
// after a flush would sit in the batch until the container writes again.
asio::awaitable<void> stream_ticker(std::shared_ptr<StreamCore> core) {
    rt::Clock& clock = *core->context->clock;
    for (;;) {
        // An empty batch waits a full interval from now. Counting from last_flush would give a
        // quiet stream a deadline already past, and the loop would spin. With data waiting, the
        // interval runs from the last flush.
        const auto deadline = core->batch.buffer.empty()
                                  ? rt::deadline_after(clock.now(), kLogFlushInterval)
                                  : rt::deadline_after(core->batch.last_flush, kLogFlushInterval);
        auto sleeping = clock.sleep_until(deadline);
        co_await std::move(sleeping);
        if (!core->batch.buffer.empty()) core->flush(false, std::nullopt);
        // Checked on empty rounds too, so the stream of a silent container also ends with its
        // session.
        if (core->context->outbound.is_closed()) {
            core->batch.closed = true;
            co_return;
        }
    }
}

}  // namespace

// Runs reader and ticker against each other and then releases the table entry, whichever of the
// two finished.
asio::awaitable<void> log_stream_task(docker_api::SharedDockerClient client, LogStreamStartPayload payload,
                                      std::shared_ptr<LogStreamTable> streams,
                                      std::shared_ptr<const ModuleContext> context, std::uint64_t task_id) {
    auto core = std::make_shared<StreamCore>();
    core->context = context;
    core->stream_id = payload.stream_id;
    core->batch.last_flush = context->clock->now();
    // Reader and ticker run on this task's strand, so the batch needs no lock.
    auto racing =
        rt::race(stream_reader(std::move(client), payload.container_id, payload.tail, core), stream_ticker(core));
    auto raced = co_await std::move(racing);
    // The ticker returns only after setting closed, so a last chunk is due just when the reader
    // ended by itself. It carries the bytes still in the batch, with the error text if the read
    // failed.
    if (!core->batch.closed && raced.index() == 0) {
        const auto& read = std::get<0>(raced);
        if (read)
            core->flush(true, std::nullopt);
        else
            core->flush(true, read.error().text);
    }
    // The task id keeps a finished task from removing the entry of a newer one started under the
    // same stream id.
    log_stream_release(*streams, payload.stream_id, task_id);
}

}  // namespace corvane::docker
