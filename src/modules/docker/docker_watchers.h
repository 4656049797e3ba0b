// The two Docker tasks of a controller session, started by the docker
// module's background tasks, and the listing and registry sync they share.
//
// Managed container: see managed_containers.h. App container: a name
// beginning "crvn-app-".
//
// Availability watcher, every 60 s on the session clock (first tick at once,
// missed ticks caught up):
//   with a client: the first tick syncs the container registry; later ticks
//   refresh the container digest, then sync;
//   without one: connect with the local defaults and ping, the ping raced
//   against 2 s; on an answer log kDockerRecovered, notify the session's
//   reconnect signal and end.
//
// Events watcher: GET /events filtered to containers, one JSON object per line
// (split across pieces; lines that do not decode are skipped). A managed
// engine's stop, die, destroy or oom drops its routes and engine record and
// stamps its registry entry; its start, stop, die, destroy, oom and create
// refresh the digest; start/stop/die/oom of managed and app containers send
// "worker:container_event". When the stream ends (or cannot be opened) it logs
// kEventsStreamEnded, sleeps 5 s and subscribes again, until aborted.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "modules/docker_api/client.h"
#include "modules/engines/container_digest.h"
#include "modules/engines/managed_containers.h"
#include "rt/clock.h"

namespace corvane {
struct ModuleContext;
}

namespace corvane::docker {

inline constexpr std::string_view kAppContainerPrefix = "crvn-app-";
inline constexpr std::string_view kDockerRecovered = "docker recovered — reconnecting to refresh worker capabilities";
inline constexpr std::string_view kEventsStreamEnded = "docker events stream ended — resubscribing in 5s";
inline constexpr rt::Clock::duration kAvailabilityPeriod = std::chrono::seconds(60);
inline constexpr rt::Clock::duration kRecoveryPingWait = std::chrono::seconds(2);
inline constexpr rt::Clock::duration kEventsResubscribeDelay = std::chrono::seconds(5);
// A longer line without a line feed is dropped: dockerd's events are small.
inline constexpr std::size_t kEventLineLimit = 1024 * 1024;

// Lists and records the digest; a failed listing leaves it as it was.
// Whether it was recorded.
boost::asio::awaitable<bool> container_digest_refresh(docker_api::DockerEngineClient& client);

// Stamps Docker entries whose container no longer runs, and registers running
// managed containers the registry lacks with the DeviceIDs of their device
// requests. A failed listing changes nothing; a failed inspection skips that
// container.
boost::asio::awaitable<void> container_registry_sync(docker_api::DockerEngineClient& client, rt::Clock& clock);

struct ContainerEvent {
    std::string id;      // Actor.ID, empty when absent
    std::string name;    // Actor.Attributes.name without one leading "/"
    std::string action;  // Action
    bool engine_labelled = false;
    friend bool operator==(const ContainerEvent&, const ContainerEvent&) = default;
};

// One line of the stream; none when it is not a JSON object with a text
// "Action".
std::optional<ContainerEvent> decode_container_event(std::string_view line);

// Cuts a byte stream into lines at line feeds, across pieces.
class EventLineSplitter {
public:
    template <class F>
    void feed(std::string_view piece, F&& on_line) {
        while (!piece.empty()) {
            const auto eol = piece.find('\n');
            const std::string_view part = piece.substr(0, eol);
            if (!overflowed_) {
                if (pending_.size() + part.size() > kEventLineLimit) {
                    overflowed_ = true;
                    pending_.clear();
                } else {
                    pending_.append(part);
                }
            }
            if (eol == std::string_view::npos) return;
            if (!overflowed_) on_line(std::string_view(pending_));
            pending_.clear();
            overflowed_ = false;
            piece.remove_prefix(eol + 1);
        }
    }

private:
    std::string pending_;
    bool overflowed_ = false;
};

// Applies one event's table, registry and event steps; returns whether the
// digest is to be refreshed.
bool docker_event_apply(const ContainerEvent& event, const ModuleContext& context);

boost::asio::awaitable<void> docker_availability_watcher(docker_api::SharedDockerClient client,
                                                         std::shared_ptr<const ModuleContext> context);
boost::asio::awaitable<void> docker_events_watcher(docker_api::SharedDockerClient client,
                                                   std::shared_ptr<const ModuleContext> context);

}  // namespace corvane::docker
