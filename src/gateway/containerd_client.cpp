#include "gateway/containerd_client.h"

// Placeholder bodies: the transport is being written; every call fails.
namespace corvane::gateway {

namespace asio = boost::asio;

std::string ContainerdCallError::text() const {
    if (unavailable) return "containerd service unavailable: " + message;
    return "status: Unknown, message: \"" + message + "\"";
}

struct ContentStream::Impl {};
struct ContainerdChannel::Impl {};

ContentStream::ContentStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
ContentStream::ContentStream(ContentStream&&) noexcept = default;
ContentStream& ContentStream::operator=(ContentStream&&) noexcept = default;
ContentStream::~ContentStream() = default;

asio::awaitable<std::expected<std::optional<std::string>, ContainerdCallError>> ContentStream::next() {
    co_return std::unexpected(ContainerdCallError{.unavailable = true, .message = "not built"});
}

ContainerdChannel::ContainerdChannel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
ContainerdChannel::ContainerdChannel(ContainerdChannel&&) noexcept = default;
ContainerdChannel& ContainerdChannel::operator=(ContainerdChannel&&) noexcept = default;
ContainerdChannel::~ContainerdChannel() = default;

asio::awaitable<std::expected<ImageTarget, ContainerdCallError>> ContainerdChannel::images_get(std::string) {
    co_return std::unexpected(ContainerdCallError{.unavailable = true, .message = "not built"});
}
asio::awaitable<std::expected<void, ContainerdCallError>> ContainerdChannel::images_list() {
    co_return std::unexpected(ContainerdCallError{.unavailable = true, .message = "not built"});
}
asio::awaitable<std::expected<std::optional<std::int64_t>, ContainerdCallError>> ContainerdChannel::content_info(
    std::string) {
    co_return std::unexpected(ContainerdCallError{.unavailable = true, .message = "not built"});
}
asio::awaitable<std::expected<ContentStream, ContainerdCallError>> ContainerdChannel::content_read(std::string) {
    co_return std::unexpected(ContainerdCallError{.unavailable = true, .message = "not built"});
}

asio::awaitable<std::expected<ContainerdChannel, std::string>> connect_containerd() {
    auto connecting = connect_containerd(ContainerdConnectOptions{});
    co_return co_await std::move(connecting);
}
asio::awaitable<std::expected<ContainerdChannel, std::string>> connect_containerd(ContainerdConnectOptions) {
    co_return std::unexpected(std::string(engines::kContainerdSocketNotFound));
}

}  // namespace corvane::gateway
