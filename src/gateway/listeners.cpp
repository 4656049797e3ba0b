/*
 * Runs the data gateway's TLS listener for the life of the process. data_gateway_task waits for
 * credentials, then runs one serve attempt after another; an attempt loads the identity, builds
 * the TLS context and engine pool, binds, publishes the port and accepts. Each admitted connection
 * gets its own task, which does the handshake, works out the peer and serves requests through the
 * router. All of them share one ServeState, into which a watcher puts changed tokens, certificates
 * and CA, so rotation needs no new bind.
 */
#include "gateway/listeners.h"

#include <sys/stat.h>

#include <array>
#include <expected>
#include <functional>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "gateway/context.h"
#include "gateway/data_gateway_settings.h"
#include "gateway/listener_slots.h"
#include "gateway/peer_identity.h"
#include "gateway/router.h"
#include "http/accept_loop.h"
#include "http/server.h"
#include "identity/identity.h"
#include "log.h"
#include "modules/manifest.h"
#include "rt/blocking.h"
#include "rt/select.h"
#include "rt/task.h"
#include "tls/tls_server.h"

namespace corvane::gateway {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view kTarget = "corvane_worker::gateway";

// Resets the published port when the listener stops, whether it failed or
// was aborted, and only after closing the socket, so whoever reads 0 finds
// nothing listening there any more.
struct PortPublication {
    tcp::acceptor& acceptor;
    std::function<void(std::uint16_t)> publish;
    ~PortPublication() {
        // The overload with an error code is used because an exception leaving a destructor would
        // end the process.
        boost::system::error_code ignored;
        acceptor.close(ignored);
        publish(0);
    }
};

// Every step of binding fails with the one text "bind {address}:{port}: {error}".
std::expected<tcp::acceptor, std::string> bind_listener(const asio::any_io_executor& executor,
                                                        const std::string& address, std::uint16_t port) {
    auto failed = [&](const boost::system::error_code& ec) {
        return std::unexpected(fmt::format("bind {}:{}: {}", address, port, ec.message()));
    };
    boost::system::error_code ec;
    // Only a numeric address is accepted here, since make_address resolves no host names; its
    // family then decides between IPv4 and IPv6.
    auto ip = asio::ip::make_address(address, ec);
    if (ec) return failed(ec);
    tcp::acceptor acceptor(executor);
    const tcp::endpoint endpoint(ip, port);
    if (acceptor.open(endpoint.protocol(), ec); ec) return failed(ec);
    // Must come before bind to have effect. It lets a restarted gateway take the port while
    // connections of the previous listener are still in TIME_WAIT.
    if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return failed(ec);
    if (acceptor.bind(endpoint, ec); ec) return failed(ec);
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return failed(ec);
    return acceptor;
}

}  // namespace

// Lives for the whole process, unlike ServeState, so connections left over from an earlier serve
// attempt still count against the cap of the next one. The limit is fixed at the first call.
ListenerSlots& data_gateway_slots() {
    static ListenerSlots slots(data_gateway_max_connections());
    return slots;
}

namespace {

using FileFingerprint = std::optional<std::tuple<std::int64_t, std::int64_t, std::int64_t>>;
using Fingerprints = std::array<FileFingerprint, 4>;

// Modification time and size; none ("absent") when it cannot be read.
FileFingerprint fingerprint(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // Nanoseconds are included so that two writes of equal size within the same second still
    // differ.
    return std::tuple<std::int64_t, std::int64_t, std::int64_t>(st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size);
}

Fingerprints fingerprints(const std::filesystem::path& dir) {
    return {fingerprint(dir / kDataGatewayKeyFile), fingerprint(dir / kDataGatewayCertFile),
            fingerprint(dir / kDataTokenFile), fingerprint(dir / kMetricsScrapeTokenFile)};
}

// What one serve attempt shares with its watcher and its connections.
struct ServeState {
    ServeState(rt::Clock& wall, bandwidth::InferencePressureState* pressure) : context(wall, pressure) {}

    std::filesystem::path dir;
    // Borrowed from the settings; it must outlive every connection and the watcher, which sleep on
    // it.
    rt::Clock* clock = nullptr;
    http::ServerLimits limits;
    ListenerSlots* slots = nullptr;
    GatewayContext context;
    std::shared_ptr<tls::ReloadingResolver> resolver;
    std::shared_ptr<tls::ReloadingClientVerifier> verifier;
    // Built once per attempt from the resolver and verifier above. Reloads go through those two
    // objects and leave this context in place.
    std::unique_ptr<tls::ServerContext> tls;
    // The watcher's alone.
    std::string live_cert;
    // Moves forward only after the verifier accepted the new CA, so a failed replacement is tried
    // again on the next pass.
    std::string live_ca;
    // Empty until the first pass and after a failed leaf reload; while empty, the next pass
    // compares contents whatever the fingerprints say.
    std::optional<Fingerprints> remembered;
    std::function<void(int, const std::optional<std::string>&)> on_connection;
};

// Moves the file reads off the event loop. A failed blocking task and incomplete credentials both
// come back as none, so callers treat them alike.
asio::awaitable<std::optional<DataGatewayIdentity>> load_gateway_identity(std::filesystem::path dir) {
    auto load = [dir] { return data_gateway_identity_load(dir); };
    auto loading = rt::spawn_blocking(std::move(load));
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::nullopt;
    co_return std::move(*loaded);
}

asio::awaitable<std::expected<WorkerIdentity, std::string>> load_worker_identity(std::filesystem::path dir) {
    auto load = [dir]() -> std::expected<WorkerIdentity, std::string> {
        auto identity = identity_load(dir);
        if (!identity) return std::unexpected(identity.error().to_string());
        return std::move(*identity);
    };
    auto loading = rt::spawn_blocking(std::move(load));
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(loaded.error().message);
    co_return std::move(*loaded);
}

asio::awaitable<Fingerprints> read_fingerprints(std::filesystem::path dir) {
    auto read = [dir] { return fingerprints(dir); };
    auto reading = rt::spawn_blocking(std::move(read));
    auto read_back = co_await std::move(reading);
    // A failed read counts as four absent files. That at worst causes an extra comparison of
    // contents, because the next good read differs again.
    if (!read_back) co_return Fingerprints{};
    co_return *read_back;
}

// One pass of the reload watcher.
asio::awaitable<void> reload_pass(ServeState& state) {
    // Fingerprints are taken before the files are read. A write landing in between is then
    // remembered under its old fingerprint and noticed on the next pass; in the opposite order the
    // new fingerprint could be stored beside old contents and the change missed.
    auto printing = read_fingerprints(state.dir);
    const Fingerprints prints = co_await std::move(printing);
    auto loading = load_gateway_identity(state.dir);
    auto identity = co_await std::move(loading);
    // With a file missing or blank the live credentials stay in use, and the CA and node id checks
    // below wait for a later pass too.
    if (!identity) co_return;
    if (!state.remembered || *state.remembered != prints) {
        state.remembered = prints;
        const auto live_token = state.context.data_token.get();
        if (!live_token || *live_token != identity->data_token) {
            state.context.data_token.set(identity->data_token);
            CRVN_INFO(kTarget, "data gateway: data token rotated");
        }
        const auto live_scrape = state.context.metrics_scrape_token.get();
        // Same means equal tokens or none on both sides, so deleting the scrape token file clears
        // the live token.
        const bool scrape_same =
            live_scrape ? identity->metrics_scrape_token == *live_scrape : !identity->metrics_scrape_token.has_value();
        if (!scrape_same) {
            state.context.metrics_scrape_token.set(identity->metrics_scrape_token);
            CRVN_INFO(kTarget, "data gateway: metrics-scrape token updated");
        }
        if (identity->cert_pem != state.live_cert) {
            auto leaf = tls::gateway_leaf_from_pem(identity->cert_pem, identity->key_pem);
            if (leaf) {
                state.resolver->publish(std::move(*leaf));
                state.live_cert = identity->cert_pem;
                CRVN_INFO(kTarget, "data gateway: server leaf reloaded");
            } else {
                // The previous leaf keeps being served, since neither the resolver nor live_cert
                // has been touched.
                CRVN_ERROR(kTarget, "data gateway: leaf reload failed", {"error", leaf.error()});
                // A certificate caught before its key was written: the next
                // pass builds the pair again even when no file changed since.
                state.remembered.reset();
            }
        }
    }
    // The four fingerprints do not cover the worker identity, so it is loaded on every pass and
    // compared by content.
    auto reading = load_worker_identity(state.dir);
    auto worker = co_await std::move(reading);
    if (!worker) {
        CRVN_ERROR(kTarget, "data gateway: worker identity reload failed", {"error", worker.error()});
        co_return;
    }
    if (worker->ca_pem != state.live_ca) {
        auto verifier = tls::worker_ca_verifier_from_pem(worker->ca_pem);
        std::expected<void, std::string> replaced;
        if (verifier) {
            // Replacing can fail just as parsing can; both errors end up in replaced, so one
            // branch below handles them and live_ca keeps its old value.
            replaced = state.verifier->replace(std::move(*verifier));
        } else {
            replaced = std::unexpected(verifier.error());
        }
        if (replaced) {
            state.live_ca = worker->ca_pem;
            CRVN_INFO(kTarget, "data gateway: worker client CA reloaded");
        } else {
            CRVN_ERROR(kTarget, "data gateway: worker client CA reload failed", {"error", replaced.error()});
        }
    }
    const auto live_id = state.context.source_node_id.get();
    if (!live_id || *live_id != worker->meta.worker_id) {
        state.context.source_node_id.set(worker->meta.worker_id);
        CRVN_INFO(kTarget, "data gateway: source node identity reloaded");
    }
}

asio::awaitable<void> reload_watcher(std::shared_ptr<ServeState> state) {
    for (;;) {
        // A notification or the interval ends the wait, and both lead to the same full pass. The
        // timer picks up files changed without a notification, and a notification sent during a
        // pass is stored and starts the next one at once.
        auto woken = gateway_identity_reload().notified();
        auto timeout = state->clock->sleep_for(kReloadInterval);
        auto raced = rt::race_biased(std::move(woken), std::move(timeout));
        co_await std::move(raced);
        auto passing = reload_pass(*state);
        co_await std::move(passing);
    }
}

// The shared pointers are taken by value so that the coroutine frame keeps the state and the peer
// alive until the response is finished, whatever happens to the handler that started it.
asio::awaitable<void> route(std::shared_ptr<ServeState> state, std::shared_ptr<const std::optional<std::string>> peer,
                            http::ServerRequest& request, http::ResponseWriter& writer) {
    auto routing = gateway_route_request(request, writer, *peer, state->context);
    co_await std::move(routing);
}

// Serves one admitted client from handshake to close. The permit is a parameter only so that it
// lives as long as this coroutine: every way out, including a failed handshake, gives the slot
// back.
asio::awaitable<void> connection(std::shared_ptr<ServeState> state, tcp::socket socket, ListenerPermit permit) {
    (void)permit;
    http::ServerStream::TlsStream stream(std::move(socket), state->tls->context());
    auto shaking = stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    auto expiry = state->clock->sleep_for(kHandshakeTimeout);
    // Without a time limit, a client that connects and stays silent would hold its permit
    // indefinitely.
    auto raced = rt::race_biased(std::move(shaking), std::move(expiry));
    auto shaken = co_await std::move(raced);
    if (shaken.index() == 1) {
        CRVN_DEBUG(kTarget, "data-gateway TLS handshake timed out");
        co_return;
    }
    if (const auto [ec] = std::get<0>(shaken); ec) {
        std::string error = ec.message();
        // The TLS error alone can be vague, so the reason the client certificate was refused is
        // appended when there is one.
        if (auto reason = tls::client_check_failure(stream.native_handle())) error += ": " + *reason;
        CRVN_DEBUG(kTarget, "data-gateway TLS handshake failed", {"error", error});
        co_return;
    }
    // Stays empty when the client presented no certificate or none with a node identity. Such a
    // client is still served; the router receives the empty peer and so can tell the two apart.
    std::optional<std::string> peer;
    if (auto der = tls::presented_certificate_der(stream.native_handle())) peer = peer_node_identity_from_der(*der);
    // Has to wait for the handshake, because only the certificate shows whether this is a peer. A
    // failure costs just the traffic marking, so the connection goes on.
    if (auto applied = apply_socket_priority(stream.next_layer().native_handle(), peer.has_value()); !applied)
        CRVN_DEBUG(kTarget, "could not apply data-gateway socket priority", {"error", applied.error()});
    // Must run before the next lines move the peer and the stream away.
    if (state->on_connection) state->on_connection(stream.next_layer().native_handle(), peer);
    auto shared_peer = std::make_shared<const std::optional<std::string>>(std::move(peer));
    http::Handler handler = [state, shared_peer](http::ServerRequest& request, http::ResponseWriter& writer) {
        return route(state, shared_peer, request, writer);
    };
    auto serving = http::serve_connection(http::ServerStream(std::move(stream)), state->limits, std::move(handler));
    co_await std::move(serving);
}

// Returns only when the start fails, with the reason.
asio::awaitable<std::string> serve_attempt(const ListenerSettings& settings, const std::filesystem::path& dir,
                                           std::uint16_t port) {
    // Read again although the caller has just seen a complete set, as the files may have changed
    // since. All credentials are checked before binding, so no port opens that could not complete
    // a handshake.
    auto loading = load_gateway_identity(dir);
    auto identity = co_await std::move(loading);
    if (!identity) co_return std::string(kNoDataGatewayIdentity);
    auto leaf = tls::gateway_leaf_from_pem(identity->cert_pem, identity->key_pem);
    if (!leaf) co_return leaf.error();
    auto reading = load_worker_identity(dir);
    auto worker = co_await std::move(reading);
    if (!worker) co_return fmt::format("load worker identity: {}", worker.error());
    auto ca = tls::worker_ca_verifier_from_pem(worker->ca_pem);
    if (!ca) co_return ca.error();

    auto state = std::make_shared<ServeState>(*settings.clock, settings.pressure);
    state->dir = dir;
    state->clock = settings.clock;
    state->limits = settings.limits ? *settings.limits : http::ServerLimits{};
    if (!state->limits.clock) state->limits.clock = settings.clock;
    state->slots = settings.slots ? settings.slots : &data_gateway_slots();
    state->resolver = std::make_shared<tls::ReloadingResolver>(std::move(*leaf));
    state->verifier = std::make_shared<tls::ReloadingClientVerifier>(std::move(*ca));
    auto tls_context = tls::ServerContext::create(state->resolver, state->verifier);
    if (!tls_context) co_return tls_context.error();
    state->tls = std::move(*tls_context);
    state->context.manifest_path = manifest::manifest_path();
    state->context.data_token.set(identity->data_token);
    state->context.metrics_scrape_token.set(identity->metrics_scrape_token);
    state->context.source_node_id.set(worker->meta.worker_id);
    state->context.engine_host = settings.engine_host;
    // Kept engine connections end with the attempt, and none is kept while
    // the gateway drains.
    GatewayStreamState* const streams = state->context.streams;
    http::ConnectionPoolOptions pool_options{.keeping = [streams] {
        auto guard = streams->streams.lock();
        // A guard that cannot be obtained counts as draining, and the connection is not kept.
        return guard && !(**guard).draining;
    }};
    if (settings.engine_idle_timeout) pool_options.idle_timeout = *settings.engine_idle_timeout;
    // As many kept as clients the gateway admits, so a steady load at the cap
    // never turns into a connect and a close per request.
    if (settings.slots) pool_options.max_idle_per_origin = std::max<std::size_t>(1, settings.slots->max_connections());
    state->context.upstream.pool = http::ConnectionPool::create(std::move(pool_options));
    // Closes the pool on every exit, including an early return or an abort. Dropping the attempt's
    // own reference would not be enough, since connections still running share the state that
    // holds the pool.
    struct PoolClose {
        http::ConnectionPool& pool;
        ~PoolClose() { pool.close(); }
    } pool_close{*state->context.upstream.pool};
    state->on_connection = settings.on_connection;
    // Recorded so that the watcher's first pass does not reload what was just installed.
    // remembered stays empty, so that pass still compares contents and catches files changed since
    // the load above.
    state->live_cert = identity->cert_pem;
    state->live_ca = worker->ca_pem;

    const auto executor = co_await asio::this_coro::executor;
    auto acceptor = bind_listener(executor, settings.address, port);
    if (!acceptor) co_return acceptor.error();
    // Declared after the acceptor and thus destroyed before it, which keeps its reference valid
    // while it closes the socket and publishes 0.
    PortPublication published{*acceptor, data_gateway_bound_port_publish};
    boost::system::error_code ec;
    // The port is read back from the socket because a requested port of 0 lets the system choose
    // one.
    const auto local = acceptor->local_endpoint(ec);
    if (ec) co_return fmt::format("inspect bound data gateway address: {}", ec.message());
    published.publish(local.port());
    auto watcher = rt::spawn(executor, reload_watcher(state));
    CRVN_INFO(kTarget, kDataGatewayListening, {"port", local.port()});

    http::AcceptLoopOptions options;
    options.clock = settings.clock;
    // Admission is decided here, before a task or a TLS stream exists, so a refused client costs
    // only an accept and a close.
    options.on_accept = [state, executor](tcp::socket socket) {
        auto permit = listener_admit(*state->slots, "data_gateway");
        if (!permit) {
            boost::system::error_code ignored;
            socket.close(ignored);
            return;
        }
        rt::spawn_detached(executor, connection(state, std::move(socket), std::move(*permit)));
    };
    auto accepting = http::accept_loop(*acceptor, std::move(options));
    co_await std::move(accepting);
    // The loop ends only when this task is aborted: that is no failure.
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    co_return std::string("accept loop ended");
}

}  // namespace

asio::awaitable<void> data_gateway_task(ListenerSettings settings) {
    if (!data_gateway_enabled()) {
        CRVN_INFO(kTarget, "data gateway disabled (CRVN_DATA_GATEWAY=off)");
        co_return;
    }
    const std::filesystem::path dir = settings.identity_dir.value_or(identity_dir());
    // Chosen once, so every retry binds the same port.
    const std::uint16_t port = settings.port.value_or(data_gateway_listen_port());
    for (;;) {
        // Missing credentials are normal before registration, so this loop polls without logging.
        // The identity it loads serves only as a check and is dropped.
        for (;;) {
            auto loading = load_gateway_identity(dir);
            if (auto identity = co_await std::move(loading)) break;
            auto waiting = settings.clock->sleep_for(kCredentialPoll);
            co_await std::move(waiting);
        }
        auto attempting = serve_attempt(settings, dir, port);
        const std::string failure = co_await std::move(attempting);
        CRVN_ERROR(kTarget, kDataGatewayFailed, {"port", port}, {"error", failure});
        // The pause keeps a lasting failure, such as a port already in use, from becoming a tight
        // loop of binds and error lines.
        auto waiting = settings.clock->sleep_for(kListenerRetry);
        co_await std::move(waiting);
    }
}

// Holds 0 until a port is stored. The function-local static is initialized once, even when several
// threads make the first call together.
std::atomic<std::uint16_t>& model_transfer_bound_port() {
    static std::atomic<std::uint16_t> port{0};
    return port;
}

}  // namespace corvane::gateway
