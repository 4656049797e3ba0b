// The worker's own gRPC client for the containerd that backs Docker: one
// HTTP/2 connection over a Unix socket per operation, every call tagged with
// the "containerd-namespace: moby" metadata, and the four calls the worker
// needs (Images/Get, Images/List, Content/Info, Content/Read).
//
// A channel belongs to the operation that opened it and closes its socket
// when its last owner lets go; a content stream shares the channel, so a
// response body that holds the stream holds the connection too. Nothing is
// retried or cached here.
//
// Bounds: connecting, the HTTP/2 greeting and each call up to its answer's
// head share the connect budget (5 s by default); a wedged containerd fails
// with "containerd service unavailable: {}". Bytes of a stream that flows
// are not bounded in time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gateway/containerd_messages.h"
#include "modules/engines/container_engine.h"

namespace corvane::gateway {

inline constexpr std::string_view kImagesGetMethod = "/containerd.services.images.v1.Images/Get";
inline constexpr std::string_view kContentInfoMethod = "/containerd.services.content.v1.Content/Info";
inline constexpr std::string_view kContentReadMethod = "/containerd.services.content.v1.Content/Read";

// A failed call: either the channel never became ready to take it, or a
// gRPC status from containerd (or from decoding its answer).
struct ContainerdCallError {
    bool unavailable = false;
    int code = 0;  // gRPC status code when !unavailable
    std::string message;
    // "containerd service unavailable: {message}" when unavailable, else
    // "status: {CodeName}, message: {message as a quoted, escaped text}".
    std::string text() const;
};

// ImageTarget (the Images/Get outcome) is defined with the messages.

class ContainerdChannel;

// A Content/Read answer, chunk by chunk in containerd's sizes. Move-only;
// dropping it resets the stream.
class ContentStream {
public:
    struct Impl;
    explicit ContentStream(std::shared_ptr<Impl> impl);
    ContentStream(ContentStream&&) noexcept;
    ContentStream& operator=(ContentStream&&) noexcept;
    ~ContentStream();
    // The next chunk's bytes; nothing at the end of the content. An error
    // status ends the stream.
    boost::asio::awaitable<std::expected<std::optional<std::string>, ContainerdCallError>> next();

private:
    std::shared_ptr<Impl> impl_;
};

class ContainerdChannel {
public:
    struct Impl;
    explicit ContainerdChannel(std::shared_ptr<Impl> impl);
    ContainerdChannel(ContainerdChannel&&) noexcept;
    ContainerdChannel& operator=(ContainerdChannel&&) noexcept;
    ~ContainerdChannel();

    boost::asio::awaitable<std::expected<ImageTarget, ContainerdCallError>> images_get(std::string name);
    boost::asio::awaitable<std::expected<void, ContainerdCallError>> images_list();
    // The record's size, or nothing when containerd sent no record.
    boost::asio::awaitable<std::expected<std::optional<std::int64_t>, ContainerdCallError>> content_info(
        std::string digest);
    // The whole content (offset 0, size 0).
    boost::asio::awaitable<std::expected<ContentStream, ContainerdCallError>> content_read(std::string digest);

private:
    std::shared_ptr<Impl> impl_;
};

struct ContainerdConnectOptions {
    std::vector<std::filesystem::path> candidates = engines::containerd_socket_candidates();
    std::chrono::milliseconds budget = engines::kContainerdProbeBudget;
};

// Tries the candidates in order: a path that does not exist is passed over
// silently, a connection that fails adds "path: error". Fails with
// "containerd socket not found" when none existed, else "containerd socket
// unavailable ({items joined by "; "})". Runs on the caller's executor.
boost::asio::awaitable<std::expected<ContainerdChannel, std::string>> connect_containerd();
boost::asio::awaitable<std::expected<ContainerdChannel, std::string>> connect_containerd(
    ContainerdConnectOptions options);

}  // namespace corvane::gateway
