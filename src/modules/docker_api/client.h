// The Docker Engine API client: the node's Docker daemon over its Unix socket
// (or a plain TCP address that DOCKER_HOST names).
//
//   auto client = co_await docker_client_connect();   // DOCKER_HOST or /var/run/docker.sock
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
// text (an answer outside 2xx also keeps its status and the engine's message).
// Clients are shared by reference count and may be used by several tasks at
// once; each request opens its own connection.
//
// Container paths take ids and names alike; a segment outside Docker's name
// alphabet `[A-Za-z0-9][A-Za-z0-9_.-]*` fails before any request, so no input
// can reach another endpoint.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "http/message.h"
#include "modules/docker_api/log_frames.h"
#include "modules/docker_api/types.h"

namespace corvane::docker_api {

inline constexpr std::string_view kDefaultDockerHost = "unix:///var/run/docker.sock";
inline constexpr std::string_view kDockerHostVariable = "DOCKER_HOST";
inline constexpr std::string_view kEngineApiVersion = "1.45";
inline constexpr std::chrono::milliseconds kDockerRequestTimeout{std::chrono::seconds(120)};
inline constexpr std::size_t kDockerResponseLimit = 64 * 1024 * 1024;

struct DockerError {
    std::string text;
    // For an answer outside 2xx: its status and the "message" of its body
    // (empty when the body carried none); 0 and empty for every other failure.
    std::uint16_t status = 0;
    std::string message{};
};

// A request to the engine: `path` without the version prefix and without a
// query; the query pairs are percent-encoded in order; a JSON body is sent
// with its Content-Type.
struct DockerRequest {
    std::string method = "GET";
    std::string path = "/";
    std::vector<std::pair<std::string, std::string>> query{};
    std::optional<std::string> json_body{};
};

// The query of GET /containers/{id}/logs.
struct LogOptions {
    bool stdout_stream = true;
    bool stderr_stream = true;
    bool follow = false;
    bool timestamps = false;
    // "all" or a number of lines.
    std::string tail = "all";
    // With since/until bounds the query goes in the docker module's order:
    // follow, stdout, stderr, since, until, timestamps, tail.
    std::optional<std::pair<std::string, std::string>> since_until{};
};

// Receives a log's payload bytes in order, split anywhere; an unexpected text
// ends the stream with that text.
using LogSink = std::function<std::expected<void, std::string>(LogStream, std::string_view)>;

// What GET /networks/{name} tells: the network's name and the gateways of
// its IPAM configuration entries, in order (empty where an entry has none).
struct NetworkInspect {
    std::string name;
    std::vector<std::string> ipam_gateways;
};

// Splits a stream of JSON values (Docker's progress items, one after another
// with or without white space between them) into whole values without ever
// holding more than one item; an item larger than `max_item_bytes` or one that
// is not JSON is an error text.
class JsonItemStream {
public:
    explicit JsonItemStream(std::size_t max_item_bytes = 1024 * 1024);
    ~JsonItemStream();
    JsonItemStream(const JsonItemStream&) = delete;
    JsonItemStream& operator=(const JsonItemStream&) = delete;

    std::expected<void, std::string> feed(
        std::string_view bytes,
        const std::function<std::expected<void, std::string>(const boost::json::value&)>& on_item);
    // The stream ended: an item cut short is an error.
    std::expected<void, std::string> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The text of a pull progress item that reports a failure ("error", else
// "errorDetail"."message"), or none for a progress item.
std::optional<std::string> pull_item_error(const boost::json::value& item);

// An image name or reference inside an image path: percent-encoded as a URL
// path, keeping "/", ":" and "@"; empty, "." and ".." components (which the
// engine's path cleaning would fold into another endpoint) and an empty name
// are refused.
std::expected<std::string, DockerError> image_path_name(std::string_view name);

// The X-Registry-Auth value for a user name and password: base64url of the
// credentials JSON, the other credential fields empty.
std::string registry_auth_header(std::string_view username, std::string_view password);

// Whether `segment` may stand in a container path: `[A-Za-z0-9][A-Za-z0-9_.-]*`.
bool is_container_path_segment(std::string_view segment);

// A "major.minor" Engine API version.
struct ApiVersion {
    unsigned major = 0;
    unsigned minor = 0;
    friend auto operator<=>(const ApiVersion&, const ApiVersion&) = default;
    std::string to_string() const;
};
std::optional<ApiVersion> parse_api_version(std::string_view text);

// The address in effect: DOCKER_HOST when it is set and not empty, otherwise
// the default socket. Opening decides whether the address is usable.
std::string docker_host_from_env();

class DockerEngineClient {
public:
    // Opens a client for "unix://{path}" or "tcp://{host}:{port}" (no path,
    // no user information); anything else fails with "unsupported Docker
    // address {}". A Unix path must exist (one stat; the socket itself is first
    // connected by a request); a TCP address is first reached by a request.
    static std::expected<std::shared_ptr<DockerEngineClient>, DockerError> open_blocking(
        std::string_view address, std::chrono::milliseconds timeout = kDockerRequestTimeout);
    // The same from async code: the path check runs on the blocking pool, since
    // a stat can hang on a stuck file system.
    static boost::asio::awaitable<std::expected<std::shared_ptr<DockerEngineClient>, DockerError>> open(
        std::string address);
    static boost::asio::awaitable<std::expected<std::shared_ptr<DockerEngineClient>, DockerError>> open_with_defaults();

    // Where requests go, and the text failures name it by (the socket path,
    // or host:port).
    const http::Address& address() const { return address_; }
    const std::string& endpoint_name() const { return endpoint_name_; }
    std::chrono::milliseconds timeout() const { return timeout_; }
    // The version requests use; none until the first request negotiated it.
    std::optional<ApiVersion> negotiated_version() const;

    // Sends `method` `path` (origin form, without the version prefix, which
    // the client adds), checks for a 2xx status and returns the whole body.
    boost::asio::awaitable<std::expected<std::string, DockerError>> docker_api_request(std::string method,
                                                                                       std::string path);
    // The same with a query and a body.
    boost::asio::awaitable<std::expected<std::string, DockerError>> docker_api_request(DockerRequest request);
    // Streams a 2xx answer's body to `sink`: the exchange up to the head is
    // bounded by the client's time-out; with `unbounded_body` the body then
    // streams without an overall bound (ended by cancelling the caller),
    // otherwise the time-out bounds it too. `on_head` sees the 2xx head
    // first. An answer outside 2xx is read whole (capped) and is the error.
    boost::asio::awaitable<std::expected<void, DockerError>> docker_api_stream(
        DockerRequest request, bool unbounded_body,
        std::function<boost::asio::awaitable<std::expected<void, std::string>>(const http::Response&)> on_head,
        std::function<std::expected<void, std::string>(std::string_view)> on_chunk);

    // GET /_ping, the body as text.
    boost::asio::awaitable<std::expected<std::string, DockerError>> ping();
    // GET /info.
    boost::asio::awaitable<std::expected<SystemInfo, DockerError>> info();
    // GET /containers/json?all=..., no filters.
    boost::asio::awaitable<std::expected<std::vector<ContainerSummary>, DockerError>> list_containers(bool all);
    // GET /containers/{id}/json.
    boost::asio::awaitable<std::expected<ContainerInspect, DockerError>> inspect_container(std::string id);
    // POST /containers/create?name={name} with the configuration as JSON.
    boost::asio::awaitable<std::expected<ContainerCreated, DockerError>> create_container(std::string name,
                                                                                          std::string config_json);
    // POST /containers/{id}/start. A container already running answers 304,
    // which is a failure here like any status outside 2xx.
    boost::asio::awaitable<std::expected<void, DockerError>> start_container(std::string id);
    // POST /containers/{id}/stop, with ?t= when a grace period is given;
    // otherwise the engine's default applies.
    boost::asio::awaitable<std::expected<void, DockerError>> stop_container(
        std::string id, std::optional<std::chrono::seconds> grace = std::nullopt);
    // DELETE /containers/{id}?force=&v=&link=.
    boost::asio::awaitable<std::expected<void, DockerError>> remove_container(std::string id, bool force,
                                                                              bool volumes = false, bool links = false);
    // GET /containers/{id}/logs: the payload bytes go to `sink` in order. The
    // framing is taken from the answer's Content-Type when it names one, else
    // from the container's Config.Tty (an inspection first: daemons before API
    // 1.42 send no Content-Type). A followed log streams until the container
    // ends or the caller is cancelled; an unfollowed one is bounded by the
    // client's time-out.
    boost::asio::awaitable<std::expected<void, DockerError>> container_logs(std::string id, LogOptions options,
                                                                            LogSink sink);
    // GET /images/json, in Docker's order.
    boost::asio::awaitable<std::expected<std::vector<ImageSummary>, DockerError>> list_images();

    // POST /containers/create?name={name}: the name goes in the query as it is
    // (Docker accepts it with or without a leading "/" and refuses what it
    // cannot use), so it needs no path-segment check.
    boost::asio::awaitable<std::expected<ContainerCreated, DockerError>> create_container_named(
        std::string name, std::string config_json);
    // GET /networks/{name}. The name is percent-encoded into one path segment;
    // an empty name, "." and ".." fail before any request.
    boost::asio::awaitable<std::expected<NetworkInspect, DockerError>> inspect_network(std::string name);
    // POST /networks/create with the request as JSON; the new network's id.
    boost::asio::awaitable<std::expected<std::string, DockerError>> create_network(std::string request_json);
    // DELETE /networks/{name}, the name as for inspect_network.
    boost::asio::awaitable<std::expected<void, DockerError>> remove_network(std::string name);
    // POST /images/create?fromImage=&tag= without registry credentials. Each
    // progress item goes to `on_item` as it arrives; the first error item ends
    // the pull with its text. A pull lasts as long as the registry takes: the
    // client's time-out bounds the wait for the answer's head and then each
    // wait for the next bytes, never the whole stream.
    // With `registry_auth` (registry_auth_header) the pull carries it as
    // X-Registry-Auth.
    boost::asio::awaitable<std::expected<void, DockerError>> pull_image(
        std::string from_image, std::string tag,
        std::function<std::expected<void, std::string>(const boost::json::value&)> on_item = {},
        std::optional<std::string> registry_auth = std::nullopt);
    // GET /images/{name}/json: the image's id, or none when Docker does not
    // know the name (404). The name goes into the path as image_path_name
    // escapes it.
    boost::asio::awaitable<std::expected<std::optional<std::string>, DockerError>> inspect_image(std::string name);
    // DELETE /images/{name} without force: the items Docker reports. The name
    // goes into the path as image_path_name escapes it.
    boost::asio::awaitable<std::expected<ImageDeleteResult, DockerError>> remove_image(std::string name);
    // POST /images/{name}/tag?repo=&tag=.
    boost::asio::awaitable<std::expected<void, DockerError>> tag_image(std::string name, std::string repo,
                                                                       std::string tag);

    DockerEngineClient(http::Address address, std::string endpoint_name, std::chrono::milliseconds timeout);

private:
    boost::asio::awaitable<std::expected<ApiVersion, DockerError>> api_version();
    boost::asio::awaitable<std::expected<std::string, DockerError>> versioned_target(const DockerRequest& request);

    http::Address address_;
    std::string endpoint_name_;
    std::chrono::milliseconds timeout_;
    mutable std::mutex mutex_;
    std::optional<ApiVersion> version_;
};

using SharedDockerClient = std::shared_ptr<DockerEngineClient>;

// A client with the local defaults (DockerEngineClient::open_with_defaults);
// failure: "docker socket unavailable: {}" with the client's error text.
boost::asio::awaitable<std::expected<SharedDockerClient, DockerError>> docker_client_connect();

// The named tags Docker reports, in its order: every repository tag of every
// image except "<none>:<none>".
std::vector<std::string> named_image_tags(const std::vector<ImageSummary>& images);

}  // namespace corvane::docker_api
