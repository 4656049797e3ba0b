/*
 * Answers LAN discovery datagrams under a configuration that arrives as a command. The command
 * handler and the background loop share no state directly: the handler publishes a numbered
 * configuration on one watch channel, and the loop reports on a second channel which number it has
 * applied and how that went. Each round of the loop opens a fresh socket, binds it and serves
 * until a new configuration comes, the senders are gone or a receive fails. The loop has to be
 * started through background_tasks before a command can be confirmed; without it the handler runs
 * into its deadline.
 */
#include "modules/discovery_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>
#include <fmt/format.h>

#include "base/io_error.h"
#include "base/text.h"
#include "build_info.h"
#include "framework/join_errors.h"
#include "framework/ws_message.h"
#include "fs/fd.h"
#include "identity/discovery.h"
#include "json/decode.h"
#include "log.h"
#include "rt/blocking.h"
#include "rt/select.h"

namespace corvane::discovery_relay {

namespace asio = boost::asio;
using asio::ip::udp;
using json::Presence;

namespace {

// Hands the error code back as part of the result instead of throwing, so socket errors stay
// ordinary values in the relay's coroutines.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Compared with std::string::size, so it counts bytes: a name of two-byte UTF-8 characters reaches
// the limit at 32 of them.
constexpr std::size_t kClusterMaxBytes = 64;

// Codes of the system category are errno values and take their wording from IoError; a code of
// another category has a number that is no errno, so its own message is used.
std::string describe(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return IoError::from_errno(ec.value()).text();
    return ec.message();
}

// Gives an array of strings the same one-argument reader shape as the scalar readers passed to
// json::into.
std::expected<std::vector<std::string>, json::Error> read_strings(json::Input in) {
    return json::read_array(in, json::read_string);
}

// How serving a bound socket ended.
enum class ServeEnd { Reconfigured, OwnerGone, ReceiveFailed };

// Borrows everything from the frame of discovery_relay_loop, and is valid for one round only,
// since config and socket end with the round. The build info lives outside the rounds.
struct Relay {
    const LanDiscoveryConfig& config;
    udp::socket& socket;
    // Filled on the first answer that can produce it; hashing the executable
    // is file I/O, so it happens on the blocking pool.
    std::optional<boost::json::object>& build_info_json;
};

// A failed job yields nullopt, which leaves the cache in answer empty: that announce goes out
// without build info and the next one tries again.
asio::awaitable<std::optional<boost::json::object>> fetch_build_info() {
    auto job = [] { return build_info(); };
    auto outcome = co_await rt::blocking(std::move(job), io_error_from_join);
    if (!outcome) co_return std::nullopt;
    co_return outcome->to_json();
}

// Sends one announce, or nothing. A query that does not qualify gets no error reply; the coroutine
// just ends.
asio::awaitable<void> answer(Relay& relay, std::string_view datagram, const udp::endpoint& source) {
    const auto query = relay_query_parse(datagram);
    if (!query || query->v != kDiscoveryVersion || query->kind != kQueryKind || query->cluster != relay.config.cluster)
        co_return;
    std::string host = relay.config.host;
    if (relay.config.host_detected) {
        if (auto local = local_address_toward(source.address())) host = std::move(*local);
    }
    // Must follow the choice of host, because a directed query may name the very address about to
    // be announced. It comes before the build info, so a query meant for another host costs no
    // hashing.
    if (query->directed_to && !directed_to_matches(*query->directed_to, relay.config.directed_authorities, host))
        co_return;
    if (!relay.build_info_json) relay.build_info_json = co_await fetch_build_info();
    // The clock value is raised to at least 0 before the cast: -1 would otherwise turn into
    // 18446744073709551615 as an unsigned timestamp.
    const LanAnnounce announce{
        .cluster = relay.config.cluster,
        .host = std::move(host),
        .mtls_port = relay.config.mtls_port,
        .spki_pin = relay.config.spki_pin,
        .enrollment_mode = relay.config.enrollment_mode,
        .enrollment_expires_at = relay.config.enrollment_expires_at,
        .manager_version = build_id(),
        .manager_build_info = relay.build_info_json,
        .ts = static_cast<std::uint64_t>(std::max<std::int64_t>(unix_time_millis(), 0)),
    };
    // asio::buffer only refers to these bytes, so they stay in a local of this frame until the
    // send has completed.
    const std::string bytes = relay_announce_encode(announce);
    // The result is dropped on purpose of the tuple form: a failed send costs this one answer and
    // does not end the relay.
    co_await relay.socket.async_send_to(asio::buffer(bytes), source, kTuple);
}

// Wraps the receive as an awaitable that rt::race can take. Buffer and source are written through
// references, so the caller's frame must hold them until the race is over.
asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> receive_one(udp::socket& socket,
                                                                                std::vector<char>& buffer,
                                                                                udp::endpoint& source) {
    co_return co_await socket.async_receive_from(asio::buffer(buffer), source, kTuple);
}

// Changes are looked for only in the race between receiving and desired.changed(), so an answer
// already begun is finished under the old configuration. receive_error is set only when the result
// is ReceiveFailed.
asio::awaitable<ServeEnd> serve(Relay& relay, rt::WatchReceiver<DesiredRelay>& desired,
                                std::optional<std::string>& receive_error) {
    // One buffer serves all rounds. A datagram longer than it is cut to its size by the socket.
    std::vector<char> buffer(kDatagramLimit);
    for (;;) {
        udp::endpoint source;
        auto outcome = co_await rt::race(receive_one(relay.socket, buffer, source), desired.changed());
        // Index 1 means the configuration side won: true stands for a new value, false for a
        // channel whose senders are gone.
        if (outcome.index() == 1) co_return std::get<1>(outcome) ? ServeEnd::Reconfigured : ServeEnd::OwnerGone;
        const auto [ec, size] = std::get<0>(outcome);
        if (ec) {
            receive_error = describe(ec);
            co_return ServeEnd::ReceiveFailed;
        }
        // Awaited before the next receive, because the view points into the shared buffer. Queries
        // are therefore answered one at a time, and two answers cannot fetch the build info at
        // once.
        co_await answer(relay, std::string_view(buffer.data(), size), source);
    }
}

// Holds the outer ends of both channels: it sends configurations and reads statuses, while the
// loop holds the opposite ends.
class DiscoveryRelayModule final : public CommandModule {
public:
    // Creates both channels and delegates, so that the private constructor can split each pair
    // into its sender and receiver members.
    explicit DiscoveryRelayModule(RelayNetwork network)
        : DiscoveryRelayModule(std::move(network), rt::make_watch(DesiredRelay{}), rt::make_watch(RelayStatus{})) {}

    std::string_view name() const override { return kModuleName; }
    std::span<const std::string_view> commands() const override { return kCommands; }

    // Replies once the loop has dealt with the configuration. A failed bind is still a successful
    // reply, with active false and the reason in error; module errors are for bad payloads, the
    // deadline and an ended loop.
    asio::awaitable<ModuleResult> handle(std::string command, boost::json::value payload,
                                         std::shared_ptr<const ModuleContext> context) const override {
        if (command != kCmdConfig)
            co_return std::unexpected(ModuleError::bad_payload(fmt::format("unsupported command: {}", command)));
        auto config = decode_lan_discovery_config(payload);
        if (!config) co_return std::unexpected(ModuleError::bad_payload(std::move(config.error())));
        if (auto broken = validate_lan_discovery_config(*config))
            co_return std::unexpected(ModuleError::bad_payload(std::string(*broken)));

        // Numbers start at 1 while a fresh RelayStatus carries 0, so the initial status cannot
        // pass for an answer to the first command.
        const std::uint64_t generation = next_generation_.fetch_add(1);
        rt::WatchReceiver<RelayStatus> status = status_;
        desired_.send(DesiredRelay{*config, generation});

        rt::Clock& clock = *context->clock;
        // Fixed once outside the loop, so wakeups by statuses of older generations do not prolong
        // the wait.
        const auto deadline = rt::deadline_after(clock.now(), kActivationWait);
        for (;;) {
            const RelayStatus now = status.get();
            // Not an equality test, because the loop reads just the latest configuration. If
            // commands 4 and 5 come close together it may apply 5 alone; command 4 then sees 5 >=
            // 4 and replies instead of timing out.
            if (now.generation >= generation) {
                boost::json::object reply;
                reply["enabled"] = config->enabled;
                reply["discoveryPort"] = config->discovery_port;
                reply["active"] = now.active;
                reply["error"] = boost::json::value_from(now.error);
                co_return boost::json::value(std::move(reply));
            }
            // Index 1 is the deadline. A false from changed() means the status sender is gone,
            // that is, the loop has ended. Otherwise the status is read again above.
            auto woken = co_await rt::race(status.changed(), clock.sleep_until(deadline));
            if (woken.index() == 1) co_return std::unexpected(ModuleError::failed(std::string(kActivationTimedOut)));
            if (!std::get<0>(woken)) co_return std::unexpected(ModuleError::failed(std::string(kLoopStopped)));
        }
    }

    // The relay loop is the status's only writer, so that a loop that has
    // ended is told apart from one that is slow; a second call starts nothing.
    std::vector<rt::JoinHandle<void>> background_tasks(std::shared_ptr<const ModuleContext> context) const override {
        // The swap with an empty optional takes the sender and empties the member under one lock,
        // so of two concurrent callers just one gets it.
        std::optional<rt::WatchSender<RelayStatus>> writer;
        {
            std::lock_guard lock(writer_mutex_);
            writer.swap(status_writer_);
        }
        std::vector<rt::JoinHandle<void>> tasks;
        if (!writer) return tasks;
        // The loop gets its own copies of the reader and the network, and no pointer to the
        // module. Holding the module would keep the configuration sender alive, and the loop would
        // not end with it.
        tasks.push_back(
            rt::spawn(context->executor, discovery_relay_loop(desired_reader_, std::move(*writer), network_)));
        return tasks;
    }

    ModuleCapability capability(const ModuleContext&) const override {
        return {.name = kModuleName, .available = true, .detail = std::string(kCapabilityDetail)};
    }

private:
    DiscoveryRelayModule(RelayNetwork network,
                         std::pair<rt::WatchSender<DesiredRelay>, rt::WatchReceiver<DesiredRelay>> desired,
                         std::pair<rt::WatchSender<RelayStatus>, rt::WatchReceiver<RelayStatus>> status)
        : network_(std::move(network)),
          desired_(std::move(desired.first)),
          desired_reader_(std::move(desired.second)),
          status_(std::move(status.second)),
          status_writer_(std::move(status.first)) {}

    RelayNetwork network_;
    // Dropping the module drops the only sender, which ends the relay loop.
    mutable rt::WatchSender<DesiredRelay> desired_;
    rt::WatchReceiver<DesiredRelay> desired_reader_;
    rt::WatchReceiver<RelayStatus> status_;
    mutable std::mutex writer_mutex_;
    // Held here until background_tasks moves it into the loop. From then on the loop's end drops
    // the sender, which wakes waiting commands.
    mutable std::optional<rt::WatchSender<RelayStatus>> status_writer_;
    mutable std::atomic<std::uint64_t> next_generation_{1};
};

}  // namespace

// Checks shape and types only; a port of 0 fits a u16 and passes here, to be refused by
// validate_lan_discovery_config. Only enrollmentExpiresAt may be missing.
std::expected<LanDiscoveryConfig, std::string> decode_lan_discovery_config(const boost::json::value& payload) {
    LanDiscoveryConfig c;
    if (auto e = json::read_record(
            json::Input(payload), {.name = "LanDiscoveryConfig"},
            {{"enabled", Presence::required, json::into(c.enabled, json::read_bool)},
             {"cluster", Presence::required, json::into(c.cluster, json::read_string)},
             {"host", Presence::required, json::into(c.host, json::read_string)},
             {"hostDetected", Presence::required, json::into(c.host_detected, json::read_bool)},
             {"mtlsPort", Presence::required, json::into(c.mtls_port, json::read_u16)},
             {"spkiPin", Presence::required, json::into(c.spki_pin, json::read_string)},
             {"enrollmentMode", Presence::required, json::into(c.enrollment_mode, json::read_string)},
             {"enrollmentExpiresAt", Presence::optional,
              json::into_optional(c.enrollment_expires_at, json::read_string)},
             {"directedAuthorities", Presence::required, json::into(c.directed_authorities, read_strings)},
             {"discoveryPort", Presence::required, json::into(c.discovery_port, json::read_u16)}}))
        return std::unexpected(e->to_string());
    return c;
}

// Cluster, ports and enrollment mode are checked even for a disabled relay; host and pin only for
// an enabled one, so a relay can be turned off without them. The returned views point to string
// literals and do not dangle.
std::optional<std::string_view> validate_lan_discovery_config(const LanDiscoveryConfig& c) {
    if (text::trim(c.cluster).empty() || c.cluster.size() > kClusterMaxBytes)
        return "cluster must contain 1..64 characters";
    if (c.mtls_port == 0 || c.discovery_port == 0) return "ports must be non-zero";
    if (c.enabled && (text::trim(c.host).empty() || text::trim(c.spki_pin).empty()))
        return "enabled discovery requires host and spkiPin";
    if (!parse_enrollment_mode(c.enrollment_mode)) return "invalid enrollmentMode";
    if (c.enabled && c.enrollment_mode == "disabled") return "discovery cannot be enabled in token-only mode";
    return std::nullopt;
}

bool directed_to_matches(std::string_view directed_to, const std::vector<std::string>& authorities,
                         std::string_view announced_host) {
    const std::string wanted = text::to_lower_ascii(text::trim(directed_to));
    // Authorities are compared as whole strings: "a.lan" does not match "a.lan:8443".
    for (const auto& authority : authorities)
        if (text::iequals_ascii(text::trim(authority), wanted)) return true;
    return text::iequals_ascii(announced_host, wanted);
}

// Lets the kernel do the routing: a datagram socket is connected to the querier, then asked which
// local address it was given. The descriptor is closed by UniqueFd on each return path.
std::optional<std::string> local_address_toward(const asio::ip::address& querier) {
    if (!querier.is_v4()) return std::nullopt;
    fs::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return std::nullopt;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 lets the kernel pick a free port, and the wildcard address leaves the source address
    // open for connect to settle.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(querier.to_v4().to_uint());
    // Connecting a datagram socket only picks the route; nothing is sent.
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::nullopt;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::nullopt;
    const asio::ip::address_v4 address(ntohl(local.sin_addr.s_addr));
    if (address.is_unspecified()) return std::nullopt;
    return address.to_string();
}

// Each round applies one configuration and reports a status with its generation, whatever the
// outcome, since a waiting command depends on that report. The socket closes at the end of the
// round, which frees the port before the next bind.
asio::awaitable<void> discovery_relay_loop(rt::WatchReceiver<DesiredRelay> desired, rt::WatchSender<RelayStatus> status,
                                           RelayNetwork network) {
    const auto executor = co_await asio::this_coro::executor;
    // Declared outside the rounds, so build info once fetched survives a reconfiguration.
    std::optional<boost::json::object> build_info_json;
    for (;;) {
        // Marks the version about to be applied as seen, so only a later
        // configuration wakes the waits below.
        if (desired.has_changed()) co_await desired.changed();
        // A copy, so the configuration being served stays the same while a newer one is published.
        const DesiredRelay current = desired.get();
        const LanDiscoveryConfig& config = current.config;
        const std::uint64_t generation = current.generation;

        // Outlives the wait at the end of this round: after a receive failure
        // the port stays held until the next configuration.
        udp::socket socket(executor);
        if (!config.enabled) {
            status.send(RelayStatus{std::nullopt, generation, false});
        } else {
            boost::system::error_code ec;
            // Each step runs only if the ones before it succeeded, so ec keeps the first failure
            // for the single report below.
            const auto address = asio::ip::make_address_v4(network.bind_address, ec);
            if (!ec) socket.open(udp::v4(), ec);
            if (!ec) socket.bind(udp::endpoint(address, config.discovery_port), ec);
            if (ec) {
                const std::string error = describe(ec);
                CRVN_WARN(kTarget, kBindFailed, {"port", config.discovery_port}, {"error", error});
                status.send(RelayStatus{error, generation, false});
            } else {
                // Reported before serving, because serve does not return while the relay works and
                // the command would hit its deadline.
                status.send(RelayStatus{std::nullopt, generation, true});
                CRVN_INFO(kTarget, kRelayActive, {"port", config.discovery_port}, {"cluster", config.cluster},
                          {"host", config.host}, {"host_detected", config.host_detected});
                Relay relay{config, socket, build_info_json};
                std::optional<std::string> receive_error;
                const ServeEnd end = co_await serve(relay, desired, receive_error);
                if (end == ServeEnd::OwnerGone) co_return;
                // Skips the wait at the end of the round: serve has already consumed the change,
                // and waiting again would hold the new configuration back until yet another one
                // arrives.
                if (end == ServeEnd::Reconfigured) continue;
                // Same generation as the earlier active status, now with the receive error and
                // active false.
                status.send(RelayStatus{receive_error, generation, false});
            }
        }
        // Reached when disabled, after a failed bind or after a failed receive; none of these is
        // retried without a new configuration.
        if (!co_await desired.changed()) co_return;
    }
}

// The module is handed out as const, which is why the state changed by handle and background_tasks
// is mutable.
std::shared_ptr<const CommandModule> make_discovery_relay_module(RelayNetwork network) {
    return std::make_shared<const DiscoveryRelayModule>(std::move(network));
}

}  // namespace corvane::discovery_relay
