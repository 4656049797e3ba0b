/*
 * Brings up the plain-HTTP port for model transfers and keeps it up: one loop collects the token
 * and the worker id, binds, publishes the port and feeds accepted sockets to the peer file server,
 * and a failed identity load or bind sends it back to the token step. The credential files are
 * read on the blocking pool, away from the coroutines' executor. Token and id then live in a
 * shared PeerFileContext that the watcher updates and requests read, so a rotation reaches
 * connections that are already open. Progress shows in the process-wide state record and the
 * bound-port atomic.
 */
#include "gateway/model_transfer_listener.h"

#include <sys/stat.h>

#include <expected>
#include <memory>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"
#include "fs/file_io.h"
#include "gateway/data_gateway_settings.h"
#include "gateway/listener_slots.h"
#include "gateway/peer_files.h"
#include "http/accept_loop.h"
#include "http/server.h"
#include "identity/credentials.h"
#include "identity/identity.h"
#include "log.h"
#include "modules/manifest.h"
#include "rt/blocking.h"
#include "rt/select.h"
#include "rt/task.h"

namespace corvane::gateway {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view kTarget = "corvane_worker::gateway";

// A blocking job that failed and a file without a usable token both come back as none: the start
// loop then polls again and the watcher keeps the live token. The job holds its own copy of the
// path, so it does not depend on this coroutine's frame.
asio::awaitable<std::optional<std::string>> read_token(std::filesystem::path dir) {
    auto read = [dir] { return read_model_transfer_token(dir); };
    auto reading = rt::spawn_blocking(std::move(read));
    auto token = co_await std::move(reading);
    if (!token) co_return std::nullopt;
    co_return std::move(*token);
}

asio::awaitable<std::optional<TokenFingerprint>> read_fingerprint(std::filesystem::path dir) {
    auto read = [dir] { return model_transfer_token_fingerprint(dir); };
    auto reading = rt::spawn_blocking(std::move(read));
    auto print = co_await std::move(reading);
    if (!print) co_return std::nullopt;
    co_return *print;
}

// Two layers of failure become one message: the outer expected is the pool job's, the inner one is
// identity_load's own error as text.
asio::awaitable<std::expected<std::string, std::string>> load_worker_id(std::filesystem::path dir) {
    auto load = [dir]() -> std::expected<std::string, std::string> {
        auto identity = identity_load(dir);
        if (!identity) return std::unexpected(identity.error().to_string());
        return std::move(identity->meta.worker_id);
    };
    auto loading = rt::spawn_blocking(std::move(load));
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(loaded.error().message);
    co_return std::move(*loaded);
}

// The socket error alone: the caller names the address in the detail.
std::expected<tcp::acceptor, boost::system::error_code> bind_port(const asio::any_io_executor& executor,
                                                                  const std::string& address, std::uint16_t port) {
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(address, ec);
    if (ec) return std::unexpected(ec);
    tcp::acceptor acceptor(executor);
    const tcp::endpoint endpoint(ip, port);
    if (acceptor.open(endpoint.protocol(), ec); ec) return std::unexpected(ec);
    // Must come before bind. It lets the port be bound again while connections accepted by an
    // earlier listener still linger on it.
    if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return std::unexpected(ec);
    if (acceptor.bind(endpoint, ec); ec) return std::unexpected(ec);
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return std::unexpected(ec);
    return acceptor;
}

// Closes the port, then shows it as closed, whether the listener was
// aborted or its accept loop ended: whoever reads 0 can bind it.
struct BoundPort {
    // A reference, so the acceptor must be declared before this guard and stay in place while the
    // guard lives.
    tcp::acceptor& acceptor;
    ~BoundPort() {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        model_transfer_bound_port().store(0, std::memory_order_release);
    }
};

// Remembers the token file's fingerprint and reads the token again only when that changes; the
// worker id has no fingerprint and is loaded on every wake. A value is set and logged only when it
// differs from the live one.
asio::awaitable<void> token_watcher(std::filesystem::path dir, std::shared_ptr<PeerFileContext> context,
                                    rt::Clock* clock) {
    auto printing = read_fingerprint(dir);
    auto remembered = co_await std::move(printing);
    for (;;) {
        auto woken = model_transfer_token_reload().notified();
        auto timeout = clock->sleep_for(kTokenWatchInterval);
        auto raced = rt::race(std::move(woken), std::move(timeout));
        co_await std::move(raced);
        auto reprinting = read_fingerprint(dir);
        auto print = co_await std::move(reprinting);
        // If the file is deleted, the fingerprint turns to none, the read finds nothing and the
        // live token stays. When the file returns, the fingerprint differs again and the token is
        // read; the same token as before causes no set and no log line.
        if (print != remembered) {
            remembered = print;
            auto reading = read_token(dir);
            // A missing or blank file leaves the live token as it was.
            if (auto token = co_await std::move(reading)) {
                const auto live = context->model_transfer_token.get();
                if (!live || *live != *token) {
                    context->model_transfer_token.set(std::move(*token));
                    CRVN_INFO(kTarget, kModelTransferTokenRotated);
                }
            }
        }
        auto loading = load_worker_id(dir);
        // A failed load is passed over without a log line: the id in use stays and the next wake
        // tries again.
        if (auto id = co_await std::move(loading)) {
            const auto live = context->source_node_id.get();
            if (!live || *live != *id) {
                context->source_node_id.set(std::move(*id));
                CRVN_INFO(kTarget, kModelTransferIdentityReloaded);
            }
        }
    }
}

// The permit is a by-value parameter so that it lives in the coroutine frame and is held until
// serving ends.
asio::awaitable<void> connection(tcp::socket socket, std::shared_ptr<PeerFileContext> context,
                                 http::ServerLimits limits, ListenerPermit permit) {
    (void)permit;
    auto serving = peer_connection_serve(std::move(socket), std::move(context), limits);
    co_await std::move(serving);
}

}  // namespace

rt::RwGuarded<ModelTransferListenerState>& model_transfer_listener_state() {
    static rt::RwGuarded<ModelTransferListenerState> state(
        ModelTransferListenerState{.configured_port = model_transfer_port_from_env(),
                                   .max_connections = model_transfer_max_connections()});
    return state;
}

// All four fields change under one write lock, so a reader never sees the state of one step with
// the port or detail of another. max_connections is left as it was.
void set_model_transfer_state(std::string_view state, std::uint16_t configured_port,
                              std::optional<std::uint16_t> bound_port, std::optional<std::string> detail) {
    auto record = model_transfer_listener_state().write();
    if (!record) return;
    (*record)->state = std::string(state);
    (*record)->detail = std::move(detail);
    (*record)->configured_port = configured_port;
    (*record)->bound_port = bound_port;
}

ListenerSlots& model_transfer_slots() {
    static ListenerSlots slots(model_transfer_max_connections());
    return slots;
}

std::optional<std::string> read_model_transfer_token(const std::filesystem::path& dir) {
    auto bytes = fs::read_file(dir / kModelTransferTokenFile);
    if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
    // Grants are checked against these exact bytes, so a final newline must not become part of the
    // key: "abc\n" gives "abc".
    const auto token = text::trim(*bytes);
    if (token.empty()) return std::nullopt;
    return std::string(token);
}

std::optional<TokenFingerprint> model_transfer_token_fingerprint(const std::filesystem::path& dir) {
    struct stat st {};
    // stat follows symbolic links, so for a linked token file the time and size are those of its
    // target.
    if (::stat((dir / kModelTransferTokenFile).c_str(), &st) != 0) return std::nullopt;
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    // A 44-byte file modified 100.5 s after the epoch gives (100, 500000000, 44).
    return TokenFingerprint(st.st_mtim.tv_sec, st.st_mtim.tv_nsec, static_cast<std::uint64_t>(st.st_size));
}

asio::awaitable<void> run_model_transfer_listener(ListenerSettings settings) {
    const auto executor = co_await asio::this_coro::executor;
    const std::filesystem::path dir = settings.identity_dir.value_or(identity_dir());
    const std::uint16_t port = settings.port.value_or(model_transfer_port_from_env());
    rt::Clock* clock = settings.clock;
    ListenerSlots& slots = settings.slots ? *settings.slots : model_transfer_slots();
    http::ServerLimits limits = settings.limits ? *settings.limits : http::ServerLimits{};
    // Replaces the header timeout even in limits the caller passed; a clock, by contrast, is
    // filled in only when they name none.
    limits.header_timeout = kPeerHeaderTimeout;
    if (!limits.clock) limits.clock = clock;
    set_model_transfer_state(kStateWaitingForCredentials, port, std::nullopt, std::nullopt);

    for (;;) {
        std::optional<std::string> token;
        for (;;) {
            auto reading = read_token(dir);
            token = co_await std::move(reading);
            if (token) break;
            // Repeated on each poll because a retry can land here after a failed bind: if the
            // token is gone by then, the old "bind_failed" and its detail must not stay on show.
            set_model_transfer_state(kStateWaitingForCredentials, port, std::nullopt, std::nullopt);
            auto waiting = clock->sleep_for(kTokenPoll);
            co_await std::move(waiting);
        }

        set_model_transfer_state(kStateStarting, port, std::nullopt, std::nullopt);
        auto loading = load_worker_id(dir);
        auto worker_id = co_await std::move(loading);
        if (!worker_id) {
            // The state stays "starting"; only the detail tells that the identity is what holds it
            // up.
            set_model_transfer_state(kStateStarting, port, std::nullopt,
                                     fmt::format("worker identity unavailable: {}", worker_id.error()));
            CRVN_ERROR(kTarget, kModelTransferIdentityUnavailable, {"error", worker_id.error()});
            auto waiting = clock->sleep_for(kIdentityRetry);
            co_await std::move(waiting);
            continue;
        }

        auto acceptor = bind_port(executor, settings.address, port);
        if (!acceptor) {
            const std::string error = acceptor.error().message();
            set_model_transfer_state(kStateBindFailed, port, std::nullopt,
                                     fmt::format("bind {}:{}: {}", settings.address, port, error));
            CRVN_ERROR(kTarget, kModelTransferBindFailed, {"port", port}, {"error", error});
            auto waiting = clock->sleep_for(kBindRetry);
            co_await std::move(waiting);
            // Starts over from the token, so credentials changed during the wait are the ones used
            // next.
            continue;
        }
        // Declared after the acceptor, so it is destroyed first and closes a socket that still
        // exists.
        BoundPort bound{*acceptor};
        boost::system::error_code ec;
        // With a configured port of 0 the system might pick 40123: the record then shows
        // configured 0 and bound 40123. If the lookup fails, the configured port is published
        // instead.
        const std::uint16_t local = acceptor->local_endpoint(ec).port();

        auto context = std::make_shared<PeerFileContext>(manifest::manifest_path(), *clock, settings.pressure);
        // Both values are set before any connection is accepted, since peer_file_request answers
        // invalid_data_token while either is missing.
        context->model_transfer_token.set(std::move(*token));
        context->source_node_id.set(std::move(*worker_id));
        // Ends with this task: the handle aborts it when dropped.
        auto watcher = rt::spawn(executor, token_watcher(dir, context, clock));

        // The port is published before the state says ready, so whoever
        // sees "ready" finds the port too.
        model_transfer_bound_port().store(ec ? port : local, std::memory_order_release);
        set_model_transfer_state(kStateReady, port, ec ? port : local, std::nullopt);
        CRVN_INFO(kTarget, kModelTransferListening, {"port", port});

        http::AcceptLoopOptions options;
        options.clock = clock;
        // The slots are captured by reference, so slots passed in the settings must outlive the
        // listener.
        options.on_accept = [&slots, context, limits, executor,
                             on_connection = settings.on_connection](tcp::socket socket) {
            auto permit = listener_admit(slots, "model_transfer");
            // Over the cap the socket is closed at once, with no HTTP answer.
            if (!permit) {
                boost::system::error_code ignored;
                socket.close(ignored);
                return;
            }
            // Priority is best effort: on failure the connection is served all the same.
            if (auto applied = apply_socket_priority(socket.native_handle(), true); !applied)
                CRVN_DEBUG(kTarget, kModelTransferPriorityFailed, {"error", applied.error()});
            if (on_connection) on_connection(socket.native_handle(), std::nullopt);
            // Detached, so aborting the listener leaves running transfers alone; each holds its
            // own share of the context.
            rt::spawn_detached(executor, connection(std::move(socket), context, limits, std::move(*permit)));
        };
        auto accepting = http::accept_loop(*acceptor, std::move(options));
        co_await std::move(accepting);
        // An aborted accept loop may also return normally. Without this check the loop would go
        // round and bind the port again, taking it from a replacement; the throw ends the task and
        // unwinds through the guard that closes the port.
        const auto cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
        // The accept loop ends only when its socket closes under it: bind
        // again rather than leave the port dead.
    }
}

}  // namespace corvane::gateway
