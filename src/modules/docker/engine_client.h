// The Docker Engine API client: the node's Docker daemon over its Unix socket.
//
//   auto client = DockerEngineClient::open_with_defaults_blocking();   // DOCKER_HOST or /var/run/docker.sock
//   auto body = co_await (*client)->docker_api_request("GET", "/_ping");
//   auto list = co_await (*client)->list_containers(true);
//
// API version: the worker asks for 1.45, but a daemon refuses paths newer than
// its own maximum (Debian's dockerd 20.10 serves 1.41). So on its first request
// each client asks the daemon once (GET /_ping's "API-Version" header, else
// GET /version's "ApiVersion") and uses the lower of the two from then on; a
// daemon that names neither leaves 1.45. A failed negotiation is the failure of
// the request that needed it and is tried again by the next one.
//
// Every request is bounded by the client's time-out (120 s by default) and its
// response by 64 MiB. A socket that cannot be reached, a time-out, a status
// outside 2xx and an undecodable answer are all one outcome: DockerError with a
// text. Clients are shared by reference count and may be used by several tasks
// at once; each request opens its own connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "modules/docker/engine_types.h"

namespace corvane::docker {

inline constexpr std::string_view kDefaultDockerHost = "unix:///var/run/docker.sock";
inline constexpr std::string_view kDockerHostVariable = "DOCKER_HOST";
inline constexpr std::string_view kEngineApiVersion = "1.45";
inline constexpr std::chrono::milliseconds kDockerRequestTimeout{std::chrono::seconds(120)};
inline constexpr std::size_t kDockerResponseLimit = 64 * 1024 * 1024;

struct DockerError {
    std::string text;
};

// A "major.minor" Engine API version.
struct ApiVersion {
    unsigned major = 0;
    unsigned minor = 0;
    friend auto operator<=>(const ApiVersion&, const ApiVersion&) = default;
    std::string to_string() const;
};
std::optional<ApiVersion> parse_api_version(std::string_view text);

// The socket address in effect: DOCKER_HOST when it begins with "unix://",
// otherwise the default.
std::string docker_host_from_env();

class DockerEngineClient {
public:
    // Opens a client for a "unix://" address: fails when the address is not
    // of that form or nothing exists at its path (one stat of the path; the
    // socket itself is first connected by a request).
    static std::expected<std::shared_ptr<DockerEngineClient>, DockerError> open_blocking(
        std::string_view address, std::chrono::milliseconds timeout = kDockerRequestTimeout);
    // open_blocking(docker_host_from_env()).
    static std::expected<std::shared_ptr<DockerEngineClient>, DockerError> open_with_defaults_blocking();
    // The same from async code: the path check runs on the blocking pool, since
    // a stat can hang on a stuck file system.
    static boost::asio::awaitable<std::expected<std::shared_ptr<DockerEngineClient>, DockerError>> open(
        std::string address);
    static boost::asio::awaitable<std::expected<std::shared_ptr<DockerEngineClient>, DockerError>> open_with_defaults();

    const std::filesystem::path& socket_path() const { return socket_path_; }
    std::chrono::milliseconds timeout() const { return timeout_; }
    // The version requests use; none until the first request negotiated it.
    std::optional<ApiVersion> negotiated_version() const;

    // Sends `method` `path` (origin form, without the version prefix, which
    // the client adds), checks for a 2xx status and returns the whole body.
    boost::asio::awaitable<std::expected<std::string, DockerError>> docker_api_request(std::string method,
                                                                                       std::string path);

    // GET /_ping, the body as text.
    boost::asio::awaitable<std::expected<std::string, DockerError>> ping();
    // GET /info.
    boost::asio::awaitable<std::expected<SystemInfo, DockerError>> info();
    // GET /containers/json?all=..., no filters.
    boost::asio::awaitable<std::expected<std::vector<ContainerSummary>, DockerError>> list_containers(bool all);
    // GET /containers/{id}/json.
    boost::asio::awaitable<std::expected<ContainerInspect, DockerError>> inspect_container(std::string id);
    // GET /images/json, in Docker's order.
    boost::asio::awaitable<std::expected<std::vector<ImageSummary>, DockerError>> list_images();

    DockerEngineClient(std::filesystem::path socket_path, std::chrono::milliseconds timeout);

private:
    boost::asio::awaitable<std::expected<ApiVersion, DockerError>> api_version();

    std::filesystem::path socket_path_;
    std::chrono::milliseconds timeout_;
    mutable std::mutex mutex_;
    std::optional<ApiVersion> version_;
};

using SharedDockerClient = std::shared_ptr<DockerEngineClient>;

// The named tags Docker reports, in its order: every repository tag of every
// image except "<none>:<none>".
std::vector<std::string> named_image_tags(const std::vector<ImageSummary>& images);

}  // namespace corvane::docker
