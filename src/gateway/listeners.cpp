#include "gateway/listeners.h"

#include <expected>
#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "gateway/data_gateway_settings.h"
#include "log.h"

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
        boost::system::error_code ignored;
        acceptor.close(ignored);
        publish(0);
    }
};

std::expected<tcp::acceptor, std::string> bind_listener(const asio::any_io_executor& executor,
                                                        const std::string& address, std::uint16_t port) {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(address, ec);
    if (ec) return std::unexpected(fmt::format("listen address {}: {}", address, ec.message()));
    tcp::acceptor acceptor(executor);
    const tcp::endpoint endpoint(ip, port);
    if (acceptor.open(endpoint.protocol(), ec); ec)
        return std::unexpected(fmt::format("open {}:{}: {}", address, port, ec.message()));
    if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec)
        return std::unexpected(fmt::format("reuse address {}:{}: {}", address, port, ec.message()));
    if (acceptor.bind(endpoint, ec); ec)
        return std::unexpected(fmt::format("bind {}:{}: {}", address, port, ec.message()));
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec)
        return std::unexpected(fmt::format("listen {}:{}: {}", address, port, ec.message()));
    return acceptor;
}

// Accepts and closes connections until an accept fails; the error is its text.
asio::awaitable<std::string> accept_and_close(tcp::acceptor& acceptor) {
    for (;;) {
        auto [ec, peer] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (ec) co_return fmt::format("accept: {}", ec.message());
        boost::system::error_code ignored;
        peer.shutdown(tcp::socket::shutdown_both, ignored);
        peer.close(ignored);
    }
}

}  // namespace

asio::awaitable<void> data_gateway_task(ListenerSettings settings) {
    if (!data_gateway_enabled()) {
        CRVN_INFO(kTarget, "data gateway disabled (CRVN_DATA_GATEWAY=off)");
        co_return;
    }
    const auto executor = co_await asio::this_coro::executor;
    const std::uint16_t port = settings.port.value_or(data_gateway_listen_port());
    for (;;) {
        std::string failure;
        if (auto acceptor = bind_listener(executor, settings.address, port)) {
            PortPublication published{*acceptor, data_gateway_bound_port_publish};
            published.publish(acceptor->local_endpoint().port());
            failure = co_await accept_and_close(*acceptor);
        } else {
            failure = acceptor.error();
        }
        CRVN_ERROR(kTarget, kDataGatewayFailed, {"error", failure});
        co_await settings.clock->sleep_for(kListenerRetry);
    }
}

std::atomic<std::uint16_t>& model_transfer_bound_port() {
    static std::atomic<std::uint16_t> port{0};
    return port;
}

asio::awaitable<void> model_transfer_listener_task(ListenerSettings settings) {
    const auto executor = co_await asio::this_coro::executor;
    const std::uint16_t port = settings.port.value_or(model_transfer_port_from_env());
    auto publish = [](std::uint16_t bound) { model_transfer_bound_port().store(bound, std::memory_order_release); };
    for (;;) {
        auto acceptor = bind_listener(executor, settings.address, port);
        if (!acceptor) {
            CRVN_WARN(kTarget, kModelTransferBindFailed, {"error", acceptor.error()});
            co_await settings.clock->sleep_for(kListenerRetry);
            continue;
        }
        std::string failure;
        {
            PortPublication published{*acceptor, publish};
            published.publish(acceptor->local_endpoint().port());
            failure = co_await accept_and_close(*acceptor);
        }
        CRVN_WARN(kTarget, "model transfer listener stopped accepting", {"error", failure});
        co_await settings.clock->sleep_for(kListenerRetry);
    }
}

}  // namespace corvane::gateway
