/*
 * Talks to dockerd over its Unix socket and turns each outcome into a value or a DockerError.
 * Opening a client only checks the address and stats the path. The typed calls go through
 * docker_api_request, which settles the API version, prefixes the path with it, refuses a status
 * outside 2xx and hands back the body for decoding. After construction only version_ changes,
 * under mutex_, so tasks can share a client.
 */
#include "modules/docker/engine_client.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "config.h"
#include "http/client.h"
#include "base/io_error.h"
#include "rt/blocking.h"

namespace corvane::docker {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kUnixScheme = "unix://";

// The target goes out exactly as given, so callers add any version prefix first.
http::Request engine_request(const std::filesystem::path& socket_path, std::string method, std::string target) {
    return http::Request{.method = std::move(method),
                         .address = http::unix_socket(socket_path.string()),
                         .target = std::move(target),
                         .headers = {{"User-Agent", "corvane-worker"}}};
}

// The texts name the step that failed, as operators have seen them.
DockerError engine_failure(const http::Error& error, const std::filesystem::path& socket_path,
                           std::chrono::milliseconds timeout) {
    using Kind = http::Error::Kind;
    using Stage = http::Error::Stage;
    // Kind is tested before stage, because a time-out can strike at any stage and its text should
    // not depend on which. Seconds may be fractional: 1500 ms prints as 1.5 s.
    if (error.kind == Kind::TimedOut)
        return {fmt::format("request timed out after {} s", std::chrono::duration<double>(timeout).count())};
    if (error.kind == Kind::TooLarge) return {fmt::format("response exceeds {} bytes", kDockerResponseLimit)};
    switch (error.stage) {
        case Stage::Connect: return {fmt::format("connect {}: {}", socket_path.string(), error.message)};
        case Stage::Head:
        case Stage::Body: return {fmt::format("read response: {}", error.message)};
        default: return {fmt::format("send request: {}", error.message)};
    }
}

http::Options engine_options(std::chrono::milliseconds timeout) {
    return http::Options{.deadline = timeout, .max_response_bytes = kDockerResponseLimit};
}

// One request on its own connection, bounded by the client's time-out and the
// response limit; any status is an answer here.
asio::awaitable<std::expected<http::Response, DockerError>> engine_exchange(std::filesystem::path socket_path,
                                                                            std::chrono::milliseconds timeout,
                                                                            std::string method, std::string target) {
    // The path and strings are by-value parameters, so this coroutine's frame owns them while the
    // exchange is suspended; references could dangle.
    auto exchange =
        http::send(engine_request(socket_path, std::move(method), std::move(target)), engine_options(timeout));
    auto response = co_await std::move(exchange);
    if (!response) co_return std::unexpected(engine_failure(response.error(), socket_path, timeout));
    co_return std::move(*response);
}

// Folds a decoding failure into the error type that transport failures use, so callers handle a
// single kind.
template <class T>
std::expected<T, DockerError> decoded(std::expected<T, json::Error> value, std::string_view what) {
    if (!value)
        return std::unexpected(DockerError{fmt::format("cannot decode {}: {}", what, value.error().to_string())});
    return std::move(*value);
}

}  // namespace

std::string ApiVersion::to_string() const { return fmt::format("{}.{}", major, minor); }

// Splits at the first dot: "1.45" gives major 1, minor 45. Both halves must be decimal, and a
// leading plus is refused whatever parse_decimal makes of it.
std::optional<ApiVersion> parse_api_version(std::string_view text) {
    const auto dot = text.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    auto major = parse_decimal<unsigned>(text.substr(0, dot));
    auto minor = parse_decimal<unsigned>(text.substr(dot + 1));
    if (!major || !minor || text.substr(0, dot).starts_with('+') || text.substr(dot + 1).starts_with('+'))
        return std::nullopt;
    return ApiVersion{*major, *minor};
}

std::string docker_host_from_env() {
    if (auto value = env_utf8(kDockerHostVariable.data()); value && value->starts_with(kUnixScheme)) return *value;
    return std::string(kDefaultDockerHost);
}

DockerEngineClient::DockerEngineClient(std::filesystem::path socket_path, std::chrono::milliseconds timeout)
    : socket_path_(std::move(socket_path)), timeout_(timeout) {}

std::expected<std::shared_ptr<DockerEngineClient>, DockerError> DockerEngineClient::open_blocking(
    std::string_view address, std::chrono::milliseconds timeout) {
    if (!address.starts_with(kUnixScheme))
        return std::unexpected(DockerError{fmt::format("unsupported Docker address {}", address)});
    const std::string path(address.substr(kUnixScheme.size()));
    if (path.empty()) return std::unexpected(DockerError{fmt::format("no socket path in {}", address)});
    struct stat st {};
    // Proves only that something exists at the path, not that it is a socket or that a daemon
    // listens; those failures surface on the first request.
    if (::stat(path.c_str(), &st) != 0)
        return std::unexpected(DockerError{IoError::last_os_error(fmt::format("docker socket {}", path)).text()});
    return std::make_shared<DockerEngineClient>(path, timeout);
}

std::expected<std::shared_ptr<DockerEngineClient>, DockerError> DockerEngineClient::open_with_defaults_blocking() {
    return open_blocking(docker_host_from_env());
}

asio::awaitable<std::expected<std::shared_ptr<DockerEngineClient>, DockerError>> DockerEngineClient::open(
    std::string address) {
    // The job owns its copy of the address, since it runs on another thread. If it ends without a
    // result, no_result turns the join error into the same DockerError callers already handle.
    auto job = [address = std::move(address)] { return open_blocking(address); };
    auto no_result = [](const rt::JoinError& e) { return DockerError{e.message}; };
    auto opened = rt::blocking(std::move(job), no_result);
    co_return co_await std::move(opened);
}

asio::awaitable<std::expected<std::shared_ptr<DockerEngineClient>, DockerError>>
DockerEngineClient::open_with_defaults() {
    std::string address = docker_host_from_env();
    auto opened = open(std::move(address));
    co_return co_await std::move(opened);
}

std::optional<ApiVersion> DockerEngineClient::negotiated_version() const {
    // Returns a copy made under the lock, as another task may be storing the version at this
    // moment.
    std::lock_guard lock(mutex_);
    return version_;
}

// Tasks that arrive before a version is stored may each negotiate; no lock is held across the
// awaits, where it would block other threads for the length of a request.
asio::awaitable<std::expected<ApiVersion, DockerError>> DockerEngineClient::api_version() {
    if (auto known = negotiated_version()) co_return *known;
    // Dereferenced without a test, so kEngineApiVersion must stay in major.minor form.
    const ApiVersion wanted = *parse_api_version(kEngineApiVersion);

    // Unversioned paths are served by every daemon, whatever its maximum.
    // Awaitables and their arguments are named locals: GCC 12 miscompiles
    // temporaries with destructors built inside a co_await expression.
    std::string get = "GET", ping_target = "/_ping";
    auto ping_exchange = engine_exchange(socket_path_, timeout_, std::move(get), std::move(ping_target));
    auto ping = co_await std::move(ping_exchange);
    if (!ping) co_return std::unexpected(std::move(ping.error()));
    std::optional<ApiVersion> daemon;
    // The header counts whatever the status of the ping. A missing or malformed one leaves daemon
    // empty and leads to the second question.
    if (const std::string* header = ping->header("api-version")) daemon = parse_api_version(*header);
    if (!daemon) {
        std::string version_method = "GET", version_target = "/version";
        auto version_exchange =
            engine_exchange(socket_path_, timeout_, std::move(version_method), std::move(version_target));
        auto version = co_await std::move(version_exchange);
        if (!version) co_return std::unexpected(std::move(version.error()));
        // A refused or undecodable answer is not a failure here: daemon stays empty and the wanted
        // version is used. Only a failed exchange ends the negotiation.
        if (version->status / 100 == 2)
            if (auto info = decode_version(version->body)) daemon = parse_api_version(info->api_version);
    }
    // Versions compare as numbers, major first, so 1.9 is lower than 1.41, which a text comparison
    // would reverse. A daemon at 1.47 gets 1.45.
    const ApiVersion chosen = daemon ? std::min(*daemon, wanted) : wanted;
    std::lock_guard lock(mutex_);
    // The first stored version wins, and a task that negotiated in parallel returns that one too,
    // so the client never switches versions.
    if (!version_) version_ = chosen;
    co_return *version_;
}

asio::awaitable<std::expected<std::string, DockerError>> DockerEngineClient::docker_api_request(std::string method,
                                                                                                std::string path) {
    auto version = co_await api_version();
    if (!version) co_return std::unexpected(std::move(version.error()));
    // The path must begin with a slash: "/info" at version 1.41 becomes "/v1.41/info".
    std::string target = fmt::format("/v{}{}", version->to_string(), path);
    auto response_exchange = engine_exchange(socket_path_, timeout_, std::move(method), std::move(target));
    auto response = co_await std::move(response_exchange);
    if (!response) co_return std::unexpected(std::move(response.error()));
    // Integer division keeps the hundreds: 204 gives 2 and passes, 304 gives 3 and is an error.
    // The text uses the message decoded from the body, or else the raw body.
    if (response->status / 100 != 2) {
        auto message = decode_error_message(response->body);
        co_return std::unexpected(DockerError{fmt::format("Docker responded with status code {}: {}", response->status,
                                                          message ? *message : response->body)});
    }
    co_return std::move(response->body);
}

// Takes the versioned route like other calls, so on a new client success also means that
// negotiation worked.
asio::awaitable<std::expected<std::string, DockerError>> DockerEngineClient::ping() {
    std::string method = "GET", path = "/_ping";
    co_return co_await docker_api_request(std::move(method), std::move(path));
}

asio::awaitable<std::expected<SystemInfo, DockerError>> DockerEngineClient::info() {
    std::string method = "GET", path = "/info";
    auto body = co_await docker_api_request(std::move(method), std::move(path));
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return decoded(decode_system_info(*body), "system information");
}

asio::awaitable<std::expected<std::vector<ContainerSummary>, DockerError>> DockerEngineClient::list_containers(
    bool all) {
    // With all=0 Docker lists running containers only; all=1 adds the stopped ones.
    std::string method = "GET", path = all ? "/containers/json?all=1" : "/containers/json?all=0";
    auto body = co_await docker_api_request(std::move(method), std::move(path));
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return decoded(decode_container_list(*body), "container list");
}

// Accepts hexadecimal identifiers only. A container name such as "crvn-app-x" is refused before
// any request is sent.
asio::awaitable<std::expected<ContainerInspect, DockerError>> DockerEngineClient::inspect_container(std::string id) {
    // Identifiers come from Docker's own listing, but a path built from them
    // must still not reach another endpoint.
    if (id.empty() || id.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        co_return std::unexpected(DockerError{fmt::format("invalid container identifier {:?}", id)});
    std::string method = "GET", path = fmt::format("/containers/{}/json", id);
    auto body = co_await docker_api_request(std::move(method), std::move(path));
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return decoded(decode_container_inspect(*body), "container inspection");
}

asio::awaitable<std::expected<std::vector<ImageSummary>, DockerError>> DockerEngineClient::list_images() {
    std::string method = "GET", path = "/images/json";
    auto body = co_await docker_api_request(std::move(method), std::move(path));
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return decoded(decode_image_list(*body), "image list");
}

// An image with two tags gives two entries and an untagged one gives none; repeats are kept.
std::vector<std::string> named_image_tags(const std::vector<ImageSummary>& images) {
    std::vector<std::string> out;
    for (const auto& image : images)
        for (const auto& tag : image.repo_tags)
            if (tag != "<none>:<none>") out.push_back(tag);
    return out;
}

}  // namespace corvane::docker
