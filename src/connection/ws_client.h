// The controller WebSocket client over the pinned TLS configuration.
//
// Beast stays inside ws_client.cpp; callers see a read half (the session's
// FrameSource), a write half (the writer task's FrameSink) and plain values. The client is a standard
// RFC 6455 client: every frame it sends is masked, it answers pings itself,
// and it refuses messages over 64 MiB and frames over 16 MiB. It never starts
// a close handshake; releasing both halves drops the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/worker_error.h"
#include "framework/outbound.h"
#include "identity/controller_address.h"
#include "tls/tls.h"

namespace corvane {

inline constexpr std::size_t kWsMaxMessageBytes = 64u * 1024 * 1024;
inline constexpr std::size_t kWsMaxFrameBytes = 16u * 1024 * 1024;
inline constexpr std::string_view kNoAddresses = "could not resolve to any address";

class WsConnection;

class WsReadHalf final : public FrameSource {
public:
    explicit WsReadHalf(std::shared_ptr<WsConnection> connection);
    WsReadHalf(WsReadHalf&&) noexcept;
    WsReadHalf& operator=(WsReadHalf&&) noexcept;
    ~WsReadHalf() override;

    // The next frame or end. Cancelling it loses nothing: the read in progress
    // goes on and the next call returns what it finds. Pings and pongs are
    // reported as they pass (the pong answer is already on its way).
    boost::asio::awaitable<WsInbound> next() override;

private:
    std::shared_ptr<WsConnection> connection_;
};

class WsWriteHalf final : public FrameSink {
public:
    explicit WsWriteHalf(std::shared_ptr<WsConnection> connection);
    WsWriteHalf(WsWriteHalf&&) noexcept;
    ~WsWriteHalf() override;

    // Each send runs on the socket's own strand; the caller only waits for
    // its result. Cancelling a send closes the socket: a frame cut short
    // leaves a stream nothing more can be written to, and the write still in
    // progress ends with it.

    boost::asio::awaitable<std::expected<void, std::string>> send_text(std::string text) override;
    boost::asio::awaitable<std::expected<void, std::string>> send_ping() override;

private:
    std::shared_ptr<WsConnection> connection_;
};

struct WsHalves {
    WsReadHalf read;
    std::unique_ptr<WsWriteHalf> write;
};

// TCP to the first resolved address that accepts (with TCP_NODELAY: a small
// frame, such as the last response of a burst, must not wait for the
// controller's delayed acknowledgement), the TLS handshake (server
// name = host; trust only through the pin), then the opening handshake on
// kWsPath. Failures: Io for resolution and sockets, Tls for the handshake (a
// chain without the pinned CA is WorkerError::tls_pin_not_found, whose text
// keeps tls::kPinNotFound), WebSocket for an upgrade
// answer other than a valid 101. It sets no deadline: cancel it to give up,
// which returns at once even while a name is being resolved.
boost::asio::awaitable<std::expected<WsHalves, WorkerError>> ws_connect(std::string url, std::string host,
                                                                        std::uint16_t port,
                                                                        tls::SharedClientConfig config);

}  // namespace corvane
