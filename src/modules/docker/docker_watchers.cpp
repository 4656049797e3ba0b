/*
 * Keeps the worker's view of its containers in step with Docker through two long-running tasks.
 * One works on a timer: with a client it refreshes the digest and syncs the registry, without one
 * it tries to reach Docker and asks for a reconnect once a ping succeeds. The other follows
 * Docker's event stream, updates the engine tables line by line, queues outbound events and asks
 * for digest refreshes that run beside the stream. The timer also makes up for changes the stream
 * missed while it was down.
 */
#include "modules/docker/docker_watchers.h"

#include <array>
#include <cstdint>
#include <set>
#include <unordered_set>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/system/error_code.hpp>

#include "config.h"
#include "framework/module.h"
#include "framework/outbound.h"
#include "log.h"
#include "modules/engines/container_registry.h"
#include "modules/engines/docker_engine_runtime.h"
#include "modules/engines/engine_tables.h"
#include "modules/engines/managed_containers.h"
#include "rt/interval.h"
#include "rt/notify.h"
#include "rt/select.h"

namespace corvane::docker {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "corvane_worker::modules::docker";
constexpr std::string_view kContainerEventType = "worker:container_event";
constexpr std::array<std::string_view, 4> kEndActions = {"stop", "die", "destroy", "oom"};
// The end actions plus start and create: the changes after which the recorded digest is out of
// date.
constexpr std::array<std::string_view, 6> kDigestActions = {"start", "stop", "die", "destroy", "oom", "create"};

// Matches the whole action, so a Docker action with a suffix, such as "health_status: healthy", is
// not in either list.
bool listed(std::span<const std::string_view> list, std::string_view action) {
    return std::ranges::find(list, action) != list.end();
}

// Create and destroy have no outbound name: for managed containers they lead to a digest refresh
// but send no event.
std::optional<std::string_view> event_name(std::string_view action) {
    if (action == "start") return "started";
    if (action == "stop") return "stopped";
    if (action == "die") return "died";
    if (action == "oom") return "oom";
    return std::nullopt;
}

// Null covers both a missing key and a value that is not a string. The pointer leads into the
// parsed object, so callers copy the text before that object goes away.
const boost::json::string* text_member(const boost::json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v ? v->if_string() : nullptr;
}

}  // namespace

// A failed listing records nothing and leaves the previous digest in place. The result tells the
// event watcher whether the refreshes it owes are covered.
asio::awaitable<bool> container_digest_refresh(docker_api::DockerEngineClient& client) {
    auto listing = engines::docker_list_managed_containers(client);
    auto pairs = co_await std::move(listing);
    if (!pairs) co_return false;
    engines::container_digest_record(std::move(*pairs));
    co_return true;
}

// Compares the registry with what Docker runs now, in two steps: under the lock it marks vanished
// entries as ended and collects unknown managed containers; after the lock is released it inspects
// and registers those.
asio::awaitable<void> container_registry_sync(docker_api::DockerEngineClient& client, rt::Clock& clock) {
    auto listing = client.list_containers(false);
    auto running = co_await std::move(listing);
    // Without a listing nothing may change, or a passing Docker error would mark the running
    // containers as ended.
    if (!running) co_return;
    // Whatever runs keeps its entry, managed name or not: a launch may name its
    // container freely, and its GPUs stay in use while it runs. Only adoption
    // of containers this process did not start is limited to managed ones.
    std::set<std::string> running_ids;
    std::set<std::string> managed_ids;
    for (const docker_api::ContainerSummary& c : *running) {
        if (c.id.empty()) continue;
        running_ids.insert(c.id);
        if (engines::is_managed_container(c)) managed_ids.insert(c.id);
    }
    std::vector<std::string> candidates;
    if (auto registry = engines::container_registry_lock()) {
        const auto now = clock.now();
        // Process workloads are skipped because Docker does not list them. An end time already set
        // is kept, so it shows when the end was first noticed and not the latest sync.
        for (auto& [name, entry] : **registry)
            if (!entry.process_workload && !running_ids.contains(name) && !entry.end_time) entry.end_time = now;
        for (const std::string& id : managed_ids)
            if (!(*registry)->contains(id)) candidates.push_back(id);
    }
    // The registry lock ended with the block above, so it is not held across these awaits.
    for (std::string& id : candidates) {
        std::string inspect_id = id;
        auto inspecting = client.inspect_container(std::move(inspect_id));
        auto inspected = co_await std::move(inspecting);
        // The container stays out of the registry and so becomes a candidate again at the next
        // sync, if it is still running.
        if (!inspected) continue;
        std::vector<std::int64_t> gpus;
        // Reads back the device ids a launch wrote: "2" becomes GPU 2. An id that is not a decimal
        // number is passed over, and the container is registered without it.
        for (const docker_api::DeviceRequest& request : inspected->device_requests)
            for (const std::string& device : request.device_ids)
                if (auto index = parse_decimal<std::uint32_t>(device)) gpus.push_back(*index);
        engines::container_registry_register(std::move(id), gpus, false);
    }
}

// Reads one line of the event stream.
// {"Action":"die","Actor":{"ID":"ab12","Attributes":{"name":"web"}}} gives action die, id ab12 and
// name web. Only bad JSON or a missing Action yields nothing; without an Actor the name stays
// empty and docker_event_apply ignores the event.
std::optional<ContainerEvent> decode_container_event(std::string_view line) {
    boost::system::error_code ec;
    const boost::json::value parsed = boost::json::parse(line, ec);
    if (ec || !parsed.is_object()) return std::nullopt;
    const boost::json::object& event = parsed.get_object();
    const auto* action = text_member(event, "Action");
    if (!action) return std::nullopt;
    ContainerEvent out;
    out.action = std::string(*action);
    if (const auto* actor_value = event.if_contains("Actor"); actor_value && actor_value->is_object()) {
        const boost::json::object& actor = actor_value->get_object();
        if (const auto* id = text_member(actor, "ID")) out.id = std::string(*id);
        if (const auto* attributes = actor.if_contains("Attributes"); attributes && attributes->is_object()) {
            if (const auto* name = text_member(attributes->get_object(), "name")) {
                std::string_view n = *name;
                // Names are compared by prefix later, so "/web" and "web" must come out the same.
                if (n.starts_with('/')) n.remove_prefix(1);
                out.name = std::string(n);
            }
            // The presence of the label is what counts; its value is not read.
            out.engine_labelled = attributes->get_object().contains(engines::kEngineLabelEngine);
        }
    }
    return out;
}

// Applies one event and returns whether the digest needs a refresh. When a managed container dies,
// its routes and engine entry go, its registry entry is marked ended, "died" is queued and the
// result is true. For an app container that is not managed, "died" is queued and the result is
// false.
bool docker_event_apply(const ContainerEvent& event, const ModuleContext& context) {
    if (event.name.empty()) return false;
    const bool managed = engines::is_managed_engine_name(event.name) || event.engine_labelled;
    const bool app = event.name.starts_with(kAppContainerPrefix);
    if (!managed && !app) return false;
    // Done before the event is queued, so the local tables already reflect the end when the
    // message goes out.
    if (managed && listed(kEndActions, event.action)) {
        engines::engine_routes_forget_workload(event.id);
        engines::engine_registry_forget(event.id);
        engines::container_registry_mark_ended(event.id, *context.clock);
    }
    const bool refresh = managed && listed(kDigestActions, event.action);
    if (const auto name = event_name(event.action)) {
        boost::json::object payload{
            {"nodeId", context.worker_id}, {"event", *name}, {"containerId", event.id}, {"containerName", event.name}};
        try_queue_event(context.outbound, WsMessage::event(std::string(kContainerEventType), std::move(payload)));
    }
    return refresh;
}

// Loops for as long as it is given a client. Without one it ends after the first successful ping,
// because the reconnect it asks for takes over from there.
asio::awaitable<void> docker_availability_watcher(docker_api::SharedDockerClient client,
                                                  std::shared_ptr<const ModuleContext> context) {
    rt::Clock& clock = *context->clock;
    rt::Interval every(kAvailabilityPeriod, rt::MissedTicks::Burst, clock);
    bool first = true;
    for (;;) {
        auto ticking = every.tick();
        co_await std::move(ticking);
        if (client) {
            // The first tick only syncs the registry; digest refreshes begin with the second.
            if (!first) {
                auto refreshing = container_digest_refresh(*client);
                co_await std::move(refreshing);
            }
            first = false;
            auto syncing = container_registry_sync(*client, clock);
            co_await std::move(syncing);
            continue;
        }
        auto connecting = docker_api::docker_client_connect();
        auto connected = co_await std::move(connecting);
        if (!connected) continue;
        auto pinging = (*connected)->ping();
        auto waiting = clock.sleep_for(kRecoveryPingWait);
        auto racing = rt::race(std::move(pinging), std::move(waiting));
        auto raced = co_await std::move(racing);
        // The index is tested first, since reading the ping result is valid only when the ping won
        // the race.
        if (raced.index() != 0 || !std::get<0>(raced)) continue;
        CRVN_INFO(kLogTarget, kDockerRecovered);
        if (context->reconnect) context->reconnect->notify_one();
        co_return;
    }
}

// Follows the event stream and subscribes again whenever it ends; the loop has no exit of its own,
// so the task runs until it is aborted.
asio::awaitable<void> docker_events_watcher(docker_api::SharedDockerClient client,
                                            std::shared_ptr<const ModuleContext> context) {
    rt::Clock& clock = *context->clock;
    for (;;) {
        // New for each connection, so half a line left by a broken stream is never joined to the
        // start of the next one.
        EventLineSplitter splitter;
        // Refreshes asked for and those a recorded refresh covered: a refresh
        // cut short by the stream's end (the client turns the cancellation
        // into a failed listing) or failed leaves them apart, and the last
        // refresh below makes up for it.
        std::uint64_t refreshes_asked = 0;
        // The chunk callback and the refresher share these plain counters and must not run at the
        // same moment.
        std::uint64_t refreshes_done = 0;
        rt::Notify refresh;
        // Table, registry and event steps happen as each line arrives; digest
        // refreshes (a listing each) run beside the stream and coalesce, so a
        // burst of events never waits on Docker round trips.
        std::function<std::expected<void, std::string>(std::string_view)> on_chunk =
            [&](std::string_view piece) -> std::expected<void, std::string> {
            splitter.feed(piece, [&](std::string_view line) {
                auto event = decode_container_event(line);
                if (event && docker_event_apply(*event, *context)) {
                    ++refreshes_asked;
                    refresh.notify_one();
                }
            });
            return {};
        };
        std::function<asio::awaitable<std::expected<void, std::string>>(const http::Response&)> on_head =
            [](const http::Response&) -> asio::awaitable<std::expected<void, std::string>> {
            co_return std::expected<void, std::string>{};
        };
        docker_api::DockerRequest request{
            .method = "GET", .path = "/events", .query = {{"filters", R"({"type":["container"]})"}}};
        auto streaming = client->docker_api_stream(std::move(request), true, std::move(on_head), std::move(on_chunk));
        // The coroutine reads its captures through this lambda object, so the lambda needs a name
        // and must outlive the race; a temporary would leave the captures dangling.
        auto refresher = [&]() -> asio::awaitable<void> {
            for (;;) {
                auto waiting = refresh.notified();
                co_await std::move(waiting);
                // Read before the listing starts, since a later event may not be in it. If one
                // refresh is asked for and three more arrive during the listing, done becomes 1
                // while asked is 4, and the next round covers the rest.
                const std::uint64_t covered = refreshes_asked;
                auto refreshing = container_digest_refresh(*client);
                if (co_await std::move(refreshing)) refreshes_done = covered;
            }
        };
        auto refreshing = refresher();
        // The refresher never returns, so the race ends with the stream, which also cancels a
        // refresh under way.
        auto racing = rt::race(std::move(streaming), std::move(refreshing));
        auto ended = co_await std::move(racing);
        if (ended.index() == 0 && !std::get<0>(ended))
            CRVN_WARN(kLogTarget, kEventsStreamEnded, {"error", std::get<0>(ended).error().text});
        else
            CRVN_WARN(kLogTarget, kEventsStreamEnded);
        // One listing covers any gap: with 5 asked and 3 done a single refresh is enough. Should
        // it fail too, the availability watcher's next refresh makes up for it.
        if (refreshes_done != refreshes_asked) {
            auto last = container_digest_refresh(*client);
            co_await std::move(last);
        }
        // Waits after a clean end as well as after an error, so an unreachable Docker is not asked
        // again in a tight loop.
        auto sleeping = clock.sleep_for(kEventsResubscribeDelay);
        co_await std::move(sleeping);
    }
}

}  // namespace corvane::docker
