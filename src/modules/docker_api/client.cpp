/*
 * Talks to the Docker Engine API over a Unix socket or TCP and turns its answers into typed values
 * or a DockerError. A client is opened from an address; its calls fill a DockerRequest, and
 * versioned_target settles the API version on first use and puts it before the path. Plain calls
 * go on through docker_api_request, which collects the body, while logs and pulls feed theirs
 * piece by piece into a body sink. Container, network and image names are checked or
 * percent-encoded before they enter a path. The negotiated version is kept behind a mutex for
 * later calls.
 */
#include "modules/docker_api/client.h"

#include "base/base64.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>
#include <fmt/format.h>

#include "base/io_error.h"
#include "config.h"
#include "http/client.h"
#include "http/url.h"
#include "rt/blocking.h"

namespace corvane::docker_api {

namespace asio = boost::asio;

namespace {

// Both schemes are matched as exact, case-sensitive prefixes. What follows is the socket path, or
// the host and port.
constexpr std::string_view kUnixScheme = "unix://";
constexpr std::string_view kTcpScheme = "tcp://";
// What an error answer's body is read to, even on a stream.
constexpr std::size_t kErrorBodyLimit = 64 * 1024;

// Builds the part that all engine requests share. Callers add a body and its Content-Type, or a
// registry header, afterwards.
http::Request engine_request(const http::Address& address, std::string method, std::string target) {
    return http::Request{.method = std::move(method),
                         .address = address,
                         .target = std::move(target),
                         .headers = {{"User-Agent", "corvane-worker"}}};
}

// The texts name the step that failed, as operators have seen them.
DockerError engine_failure(const http::Error& error, const std::string& endpoint, std::chrono::milliseconds timeout) {
    using Kind = http::Error::Kind;
    using Stage = http::Error::Stage;
    // The kinds are tested before the stage because their texts are the same wherever the exchange
    // stood. A 1500 ms limit reads "1.5 s".
    if (error.kind == Kind::TimedOut)
        return {fmt::format("request timed out after {} s", std::chrono::duration<double>(timeout).count())};
    if (error.kind == Kind::TooLarge) return {fmt::format("response exceeds {} bytes", kDockerResponseLimit)};
    // A sink error carries the text that one of the body callbacks returned, so it is passed on
    // unchanged.
    if (error.kind == Kind::Sink) return {error.message};
    switch (error.stage) {
        case Stage::Connect: return {fmt::format("connect {}: {}", endpoint, error.message)};
        case Stage::Resolve: return {fmt::format("resolve {}: {}", endpoint, error.message)};
        case Stage::Head:
        case Stage::Body: return {fmt::format("read response: {}", error.message)};
        default: return {fmt::format("send request: {}", error.message)};
    }
}

// An answer outside 2xx. A bodiless one (a 304 for stopping a stopped
// container) or one whose body is not a Docker error has no message to add.
DockerError status_failure(std::uint16_t status, std::string_view body) {
    // An empty message counts as none, so the text does not end in a bare colon. A 404 with "No
    // such container" becomes "Docker responded with status code 404: No such container", and the
    // status is kept as a number so that callers such as inspect_image can branch on it.
    auto message = decode_error_message(body);
    if (!message || message->empty())
        return DockerError{fmt::format("Docker responded with status code {}", status), status, {}};
    // A braced initializer is evaluated from left to right, so the message is formatted into the
    // text before it is moved into the last field.
    return DockerError{fmt::format("Docker responded with status code {}: {}", status, *message), status,
                       std::move(*message)};
}

// These are the options for answers collected in memory. Streams build their own, because they may
// have to lift the size cap.
http::Options engine_options(std::chrono::milliseconds timeout) {
    return http::Options{.deadline = timeout, .max_response_bytes = kDockerResponseLimit};
}

// One request on its own connection, bounded by the client's time-out and the
// response limit; any status is an answer here.
asio::awaitable<std::expected<http::Response, DockerError>> engine_exchange(const std::string& endpoint,
                                                                            std::chrono::milliseconds timeout,
                                                                            http::Request request) {
    // The endpoint is only a reference and is read after the await, so the client that owns the
    // string must outlive the exchange.
    auto exchange = http::send(std::move(request), engine_options(timeout));
    auto response = co_await std::move(exchange);
    // Only a transport failure becomes an error here. A 404 or 500 comes back as a response, and
    // the caller judges its status.
    if (!response) co_return std::unexpected(engine_failure(response.error(), endpoint, timeout));
    co_return std::move(*response);
}

// Moves a decoded value through, or names what could not be decoded. The error has no HTTP status,
// which sets it apart from a refusal by the daemon.
template <class T>
std::expected<T, DockerError> decoded(std::expected<T, json::Error> value, std::string_view what) {
    if (!value)
        return std::unexpected(DockerError{fmt::format("cannot decode {}: {}", what, value.error().to_string())});
    return std::move(*value);
}

// Letters, digits and "-", ".", "_" and "~" pass as they are, and every other byte is
// percent-encoded. A slash becomes %2F, so text added here cannot open a new path segment or query
// parameter.
void append_query_component(std::string& out, std::string_view text) {
    constexpr std::string_view hex = "0123456789ABCDEF";
    for (const char ch : text) {
        // The conversion to unsigned keeps the shift below from producing a negative index for
        // bytes above 127.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(ch);
        } else {
            // The byte is written as two hex digits, high half first. A space is 0x20, giving
            // digits 2 and 0 and so "%20"; a two-byte UTF-8 character becomes two such triples.
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
}

// Methods that put a container id or name into a path call this first, because they insert it
// without encoding. The debug format quotes and escapes the text, so control characters do not
// reach the message raw.
std::expected<void, DockerError> check_segment(std::string_view segment) {
    if (!is_container_path_segment(segment))
        return std::unexpected(DockerError{fmt::format("invalid container identifier {:?}", segment)});
    return {};
}

// Expects the tcp scheme to have been matched already, since it cuts that many characters off
// unseen. The address must be a host with an explicit port.
std::expected<http::Address, DockerError> tcp_address(std::string_view address) {
    const std::string_view rest = address.substr(kTcpScheme.size());
    const auto unsupported = [&] {
        return std::unexpected(DockerError{fmt::format("unsupported Docker address {}", address)});
    };
    // These characters would start a path, query, fragment or user part, none of which belongs in
    // a daemon address.
    if (rest.empty() || rest.find_first_of("/?#@") != std::string_view::npos) return unsupported();
    // The last colon is taken because an IPv6 host has colons of its own: "[::1]:2375" splits
    // before 2375.
    const auto colon = rest.rfind(':');
    // A closing bracket after the last colon means the colon belongs to the IPv6 host, as in
    // "[::1]", so no port was given.
    if (colon == std::string_view::npos || rest.substr(colon).find(']') != std::string_view::npos) return unsupported();
    const std::string_view port_text = rest.substr(colon + 1);
    // Parsing as 16 bits bounds the port at 65535. Zero and a leading plus sign are refused
    // separately.
    auto port = parse_decimal<std::uint16_t>(port_text);
    if (!port || *port == 0 || port_text.starts_with('+')) return unsupported();
    // The general URL parser judges the host. The address is given an http scheme only so that it
    // can be read there.
    auto location = http::parse_url(fmt::format("http://{}", rest));
    if (!location) return unsupported();
    return location->address;
}

}  // namespace

// The first character must be a letter or digit, which rules out "." and "..". The rest may not
// contain a slash, percent sign or question mark, so an accepted segment can go into a path
// unescaped. The ranges are spelled out so that the locale has no influence.
bool is_container_path_segment(std::string_view segment) {
    const auto alnum = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    };
    if (segment.empty() || !alnum(segment.front())) return false;
    for (const char c : segment)
        if (!alnum(c) && c != '_' && c != '.' && c != '-') return false;
    return true;
}

std::string ApiVersion::to_string() const { return fmt::format("{}.{}", major, minor); }

// Splits at the first dot and reads both halves as numbers: "1.45" gives major 1 and minor 45. A
// missing dot, an unreadable half or a leading plus sign gives no version.
std::optional<ApiVersion> parse_api_version(std::string_view text) {
    const auto dot = text.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    auto major = parse_decimal<unsigned>(text.substr(0, dot));
    auto minor = parse_decimal<unsigned>(text.substr(dot + 1));
    if (!major || !minor || text.substr(0, dot).starts_with('+') || text.substr(dot + 1).starts_with('+'))
        return std::nullopt;
    return ApiVersion{*major, *minor};
}

// The text is returned unchecked; open_blocking judges its scheme.
std::string docker_host_from_env() {
    if (auto value = main_env_nonempty(kDockerHostVariable.data())) return *value;
    return std::string(kDefaultDockerHost);
}

// Does no I/O. The endpoint name serves only for error texts, while connections use the address.
DockerEngineClient::DockerEngineClient(http::Address address, std::string endpoint_name,
                                       std::chrono::milliseconds timeout)
    : address_(std::move(address)), endpoint_name_(std::move(endpoint_name)), timeout_(timeout) {}

// Checks the form of the address and creates a client without connecting. A daemon that is not
// listening is therefore noticed at the first request and not here.
std::expected<std::shared_ptr<DockerEngineClient>, DockerError> DockerEngineClient::open_blocking(
    std::string_view address, std::chrono::milliseconds timeout) {
    if (address.starts_with(kTcpScheme)) {
        auto tcp = tcp_address(address);
        if (!tcp) return std::unexpected(std::move(tcp.error()));
        // Errors name a TCP endpoint as host and port, without the scheme.
        std::string name(address.substr(kTcpScheme.size()));
        return std::make_shared<DockerEngineClient>(std::move(*tcp), std::move(name), timeout);
    }
    if (!address.starts_with(kUnixScheme))
        return std::unexpected(DockerError{fmt::format("unsupported Docker address {}", address)});
    const std::string path(address.substr(kUnixScheme.size()));
    if (path.empty()) return std::unexpected(DockerError{fmt::format("no socket path in {}", address)});
    struct stat st {};
    // This finds a missing or unreachable path early and reports the system's reason. It does not
    // test whether the path is a socket.
    if (::stat(path.c_str(), &st) != 0)
        return std::unexpected(DockerError{IoError::last_os_error(fmt::format("docker socket {}", path)).text()});
    return std::make_shared<DockerEngineClient>(http::unix_socket(path), path, timeout);
}

asio::awaitable<std::expected<std::shared_ptr<DockerEngineClient>, DockerError>> DockerEngineClient::open(
    std::string address) {
    // The stat call can block, so the work runs through rt::blocking. The job owns the address,
    // because open_blocking takes only a view of it.
    auto job = [address = std::move(address)] { return open_blocking(address); };
    // A job that ends without a result is reported as a DockerError too, so callers have one error
    // type to handle.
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

// Returns a copy taken under the lock, so no caller holds the mutex across an await. It is empty
// until api_version has stored a version.
std::optional<ApiVersion> DockerEngineClient::negotiated_version() const {
    std::lock_guard lock(mutex_);
    return version_;
}

// Asks the daemon for its version through the ping header, then through /version if need be, and
// caches the outcome. Calls that start together may each ask; the first to store decides for all
// of them. Transport failures are returned and not cached, so a later call tries again.
asio::awaitable<std::expected<ApiVersion, DockerError>> DockerEngineClient::api_version() {
    if (auto known = negotiated_version()) co_return *known;
    // The constant must have the form major.minor, because the result is dereferenced without a
    // test.
    const ApiVersion wanted = *parse_api_version(kEngineApiVersion);

    // Unversioned paths are served by every daemon, whatever its maximum.
    // Awaitables and their arguments are named locals: GCC 12 miscompiles
    // temporaries with destructors built inside a co_await expression.
    auto ping_exchange = engine_exchange(endpoint_name_, timeout_, engine_request(address_, "GET", "/_ping"));
    auto ping = co_await std::move(ping_exchange);
    if (!ping) co_return std::unexpected(std::move(ping.error()));
    std::optional<ApiVersion> daemon;
    if (const std::string* header = ping->header("api-version")) daemon = parse_api_version(*header);
    // A ping without a readable version header leads to a second request, this time to /version.
    if (!daemon) {
        auto version_exchange = engine_exchange(endpoint_name_, timeout_, engine_request(address_, "GET", "/version"));
        auto version = co_await std::move(version_exchange);
        if (!version) co_return std::unexpected(std::move(version.error()));
        // A refused or undecodable answer here is no error: the daemon's version stays unknown and
        // the wanted one is used below.
        if (version->status / 100 == 2)
            if (auto info = decode_version(version->body)) daemon = parse_api_version(info->api_version);
    }
    // The older of the two is taken. If 1.45 is wanted, a daemon at 1.43 gives 1.43 and one at
    // 1.47 gives 1.45.
    const ApiVersion chosen = daemon ? std::min(*daemon, wanted) : wanted;
    // The lock is taken after the last await, so it is not held while the coroutine is suspended.
    // Another call may have stored a version meanwhile; that one is kept and returned.
    std::lock_guard lock(mutex_);
    if (!version_) version_ = chosen;
    co_return *version_;
}

// The request is borrowed across the version exchange, so the caller must keep it alive and may
// move out of it only afterwards.
asio::awaitable<std::expected<std::string, DockerError>> DockerEngineClient::versioned_target(
    const DockerRequest& request) {
    auto version = co_await api_version();
    if (!version) co_return std::unexpected(std::move(version.error()));
    std::string target = fmt::format("/v{}{}", version->to_string(), request.path);
    // The first parameter is joined with a question mark and later ones with an ampersand. A path
    // that already carries its own query, such as the one list_containers builds, must therefore
    // come with an empty query list.
    char separator = '?';
    for (const auto& [name, value] : request.query) {
        target.push_back(separator);
        separator = '&';
        // Both name and value are encoded, so an ampersand or equals sign inside a value cannot
        // split it. A stop with t set to 10 ends in "/stop?t=10".
        append_query_component(target, name);
        target.push_back('=');
        append_query_component(target, value);
    }
    co_return target;
}

// The short form for calls with neither a query list nor a body. A query may be part of the path,
// as long as it is already encoded.
asio::awaitable<std::expected<std::string, DockerError>> DockerEngineClient::docker_api_request(std::string method,
                                                                                                std::string path) {
    DockerRequest request{.method = std::move(method), .path = std::move(path)};
    co_return co_await docker_api_request(std::move(request));
}

// Sends one request and returns the whole body of a 2xx answer, which may be empty. Any other
// status becomes a DockerError that keeps the number.
asio::awaitable<std::expected<std::string, DockerError>> DockerEngineClient::docker_api_request(DockerRequest request) {
    // The target is built first because it reads the path and query of the request, whose method
    // and body are moved out below.
    auto target = co_await versioned_target(request);
    if (!target) co_return std::unexpected(std::move(target.error()));
    http::Request http_request = engine_request(address_, std::move(request.method), std::move(*target));
    if (request.json_body) {
        http_request.headers.push_back({"Content-Type", "application/json"});
        http_request.body = std::move(*request.json_body);
    }
    auto response_exchange = engine_exchange(endpoint_name_, timeout_, std::move(http_request));
    auto response = co_await std::move(response_exchange);
    if (!response) co_return std::unexpected(std::move(response.error()));
    // The integer division keeps the hundreds, so 204 passes and 304 does not. Stopping a
    // container that is already stopped thus comes back as an error with status 304.
    if (response->status / 100 != 2) co_return std::unexpected(status_failure(response->status, response->body));
    co_return std::move(response->body);
}

// Sends a request and passes a 2xx body on in pieces: on_head sees the head first, then on_chunk
// each piece. An error text from either callback ends the transfer and becomes the DockerError's
// text.
asio::awaitable<std::expected<void, DockerError>> DockerEngineClient::docker_api_stream(
    DockerRequest request, bool unbounded_body,
    std::function<asio::awaitable<std::expected<void, std::string>>(const http::Response&)> on_head,
    std::function<std::expected<void, std::string>(std::string_view)> on_chunk) {
    auto target = co_await versioned_target(request);
    if (!target) co_return std::unexpected(std::move(target.error()));
    http::Request http_request = engine_request(address_, std::move(request.method), std::move(*target));
    if (request.json_body) {
        http_request.headers.push_back({"Content-Type", "application/json"});
        http_request.body = std::move(*request.json_body);
    }
    // An error answer is collected (capped) instead of streamed, so it can
    // be reported with the engine's message.
    struct State {
        // Being set marks the answer as an error, which switches on_chunk from forwarding to
        // collecting.
        std::optional<std::uint16_t> error_status;
        std::string error_body;
    };
    // The state is shared because the callbacks move away with the sink, while this coroutine
    // still reads it after the transfer.
    auto state = std::make_shared<State>();
    http::BodySink sink{
        .on_head = [state, on_head = std::move(on_head)](const http::Response& head) -> http::BodySink::Step {
            // The caller's on_head does not see an error answer. Success is returned so that the
            // body is still read for its message.
            if (head.status / 100 != 2) {
                state->error_status = head.status;
                co_return std::expected<void, std::string>{};
            }
            // An empty on_head is allowed and accepts the head as it is.
            if (on_head) {
                auto taking = on_head(head);
                co_return co_await std::move(taking);
            }
            co_return std::expected<void, std::string>{};
        },
        .on_chunk = [state, on_chunk = std::move(on_chunk)](std::string_view chunk) -> http::BodySink::Step {
            if (state->error_status) {
                // The collected size cannot pass the limit, so the subtraction does not wrap. With
                // 65000 bytes held, the limit of 65536 leaves room for 536, and the rest of the
                // chunk is dropped.
                state->error_body.append(chunk.substr(0, kErrorBodyLimit - state->error_body.size()));
                // Returning an error is how the transfer is stopped once enough has been read. The
                // final error is built again below, with its status.
                if (state->error_body.size() >= kErrorBodyLimit)
                    co_return std::unexpected(status_failure(*state->error_status, state->error_body).text);
                co_return std::expected<void, std::string>{};
            }
            // Unlike on_head, on_chunk is called without a test, so the caller must supply one.
            co_return on_chunk(chunk);
        }};
    // An unbounded body has no size cap; a bounded one keeps the limit that collected answers
    // have.
    http::Options options{.deadline = timeout_,
                          .max_response_bytes = unbounded_body ? http::kNoSizeCap : kDockerResponseLimit,
                          .unbounded_body = unbounded_body};
    auto streaming = http::send_streamed(std::move(http_request), std::move(options), std::move(sink));
    auto streamed = co_await std::move(streaming);
    // The engine's own error goes first, both when its body ended normally and when the cap above
    // stopped it. A connection that broke while the error body was being read is reported as a
    // transport failure instead.
    if (state->error_status && (streamed || streamed.error().kind == http::Error::Kind::Sink))
        co_return std::unexpected(status_failure(*state->error_status, state->error_body));
    if (!streamed) co_return std::unexpected(engine_failure(streamed.error(), endpoint_name_, timeout_));
    co_return std::expected<void, DockerError>{};
}

// This ping goes through version negotiation and has the version in its path, and a status outside
// 2xx is a failure. The one inside api_version is unversioned and its status is not judged.
asio::awaitable<std::expected<std::string, DockerError>> DockerEngineClient::ping() {
    std::string method = "GET", path = "/_ping";
    co_return co_await docker_api_request(std::move(method), std::move(path));
}

// Returns the daemon's system information. A refusal by the daemon keeps its status, while an
// unreadable body gives a decoding error without one.
asio::awaitable<std::expected<SystemInfo, DockerError>> DockerEngineClient::info() {
    std::string method = "GET", path = "/info";
    auto body = co_await docker_api_request(std::move(method), std::move(path));
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return decoded(decode_system_info(*body), "system information");
}

// With all set, stopped containers are listed as well as running ones. The query is part of the
// path here, so the request has no separate query list.
asio::awaitable<std::expected<std::vector<ContainerSummary>, DockerError>> DockerEngineClient::list_containers(
    bool all) {
    std::string method = "GET", path = all ? "/containers/json?all=1" : "/containers/json?all=0";
    auto body = co_await docker_api_request(std::move(method), std::move(path));
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return decoded(decode_container_list(*body), "container list");
}

asio::awaitable<std::expected<ContainerInspect, DockerError>> DockerEngineClient::inspect_container(std::string id) {
    // The check comes before the formatting below, which would otherwise put a slash or question
    // mark from the id into the path.
    if (auto ok = check_segment(id); !ok) co_return std::unexpected(std::move(ok.error()));
    std::string method = "GET", path = fmt::format("/containers/{}/json", id);
    auto body = co_await docker_api_request(std::move(method), std::move(path));
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return decoded(decode_container_inspect(*body), "container inspection");
}

// Checks the name before the request and the returned id after it. The configuration is sent as
// given, so the daemon is the one to judge its contents.
asio::awaitable<std::expected<ContainerCreated, DockerError>> DockerEngineClient::create_container(
    std::string name, std::string config_json) {
    if (auto ok = check_segment(name); !ok) co_return std::unexpected(std::move(ok.error()));
    DockerRequest request{.method = "POST",
                          .path = "/containers/create",
                          .query = {{"name", std::move(name)}},
                          .json_body = std::move(config_json)};
    auto body = co_await docker_api_request(std::move(request));
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto created = decoded(decode_container_created(*body), "created container");
    // The id keys the registries and every later path: one that could not
    // name the container there is garbage.
    if (created && !is_container_path_segment(created->id))
        co_return std::unexpected(
            DockerError{fmt::format("cannot decode created container: invalid id {:?}", created->id)});
    co_return created;
}

// Success means the daemon accepted the start. A 304, Docker's answer for a container that already
// runs, is outside 2xx and comes back as an error with that status for the caller to weigh.
asio::awaitable<std::expected<void, DockerError>> DockerEngineClient::start_container(std::string id) {
    if (auto ok = check_segment(id); !ok) co_return std::unexpected(std::move(ok.error()));
    DockerRequest request{.method = "POST", .path = fmt::format("/containers/{}/start", id)};
    auto body = co_await docker_api_request(std::move(request));
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return std::expected<void, DockerError>{};
}

// The answer must arrive within the client's own time-out, so the grace should stay below it: a
// longer one can end in a time-out error while the daemon is still waiting for the container.
asio::awaitable<std::expected<void, DockerError>> DockerEngineClient::stop_container(
    std::string id, std::optional<std::chrono::seconds> grace) {
    if (auto ok = check_segment(id); !ok) co_return std::unexpected(std::move(ok.error()));
    DockerRequest request{.method = "POST", .path = fmt::format("/containers/{}/stop", id)};
    // Without a grace the parameter is left out and the daemon applies its own default. Ten
    // seconds is sent as t=10.
    if (grace) request.query.emplace_back("t", std::to_string(grace->count()));
    auto body = co_await docker_api_request(std::move(request));
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return std::expected<void, DockerError>{};
}

// All three flags are spelled out as true or false, so nothing is left to the daemon's defaults. A
// missing container is an error with status 404 and not a success.
asio::awaitable<std::expected<void, DockerError>> DockerEngineClient::remove_container(std::string id, bool force,
                                                                                       bool volumes, bool links) {
    if (auto ok = check_segment(id); !ok) co_return std::unexpected(std::move(ok.error()));
    const auto flag = [](bool on) { return std::string(on ? "true" : "false"); };
    DockerRequest request{.method = "DELETE",
                          .path = fmt::format("/containers/{}", id),
                          .query = {{"force", flag(force)}, {"v", flag(volumes)}, {"link", flag(links)}}};
    auto body = co_await docker_api_request(std::move(request));
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return std::expected<void, DockerError>{};
}

// Streams a container's log to the sink as pieces labelled with their stream. The head decides how
// the body is framed, the decoder cuts the chunks into pieces, and its finish step checks the end.
asio::awaitable<std::expected<void, DockerError>> DockerEngineClient::container_logs(std::string id, LogOptions options,
                                                                                     LogSink sink) {
    if (auto ok = check_segment(id); !ok) co_return std::unexpected(std::move(ok.error()));
    const auto flag = [](bool on) { return std::string(on ? "true" : "false"); };
    DockerRequest request{.method = "GET",
                          .path = fmt::format("/containers/{}/logs", id),
                          .query = {{"stdout", flag(options.stdout_stream)},
                                    {"stderr", flag(options.stderr_stream)},
                                    {"follow", flag(options.follow)},
                                    {"timestamps", flag(options.timestamps)},
                                    {"tail", options.tail}}};
    // A time window replaces the whole query list, so a new option has to be added to both lists.
    if (options.since_until)
        request.query = {{"follow", flag(options.follow)},
                         {"stdout", flag(options.stdout_stream)},
                         {"stderr", flag(options.stderr_stream)},
                         {"since", options.since_until->first},
                         {"until", options.since_until->second},
                         {"timestamps", flag(options.timestamps)},
                         {"tail", options.tail}};
    struct State {
        // The decoder stays empty until a 2xx head has been accepted. After an error answer it is
        // still empty, which is why the end check tests it.
        std::optional<LogFrameDecoder> decoder;
        std::vector<LogPiece> pieces;
    };
    auto state = std::make_shared<State>();
    // This callback captures the client by pointer, so the client must live until the stream has
    // ended.
    auto on_head = [this, state, id](const http::Response& head) -> asio::awaitable<std::expected<void, std::string>> {
        std::optional<LogStreamMode> mode;
        if (const std::string* type = head.header("content-type")) mode = log_stream_mode_from_content_type(*type);
        if (!mode) {
            // Older daemons name no framing: a TTY container's log is raw.
            std::string inspected_id = id;
            // The inspection is a request on its own connection, made while the log's body waits
            // to be read.
            auto inspecting = inspect_container(std::move(inspected_id));
            auto inspected = co_await std::move(inspecting);
            // A body callback can return only text, so the status of a failed inspection does not
            // reach the caller.
            if (!inspected) co_return std::unexpected(std::move(inspected.error().text));
            // A container without a configuration in its inspection counts as having no TTY and is
            // read as multiplexed.
            const bool tty = inspected->config && inspected->config->tty;
            mode = tty ? LogStreamMode::Raw : LogStreamMode::Multiplexed;
        }
        // The decoder must exist before the first chunk, because on_chunk uses it without a test.
        // That holds since chunks of an error answer are collected in docker_api_stream and do not
        // get here.
        state->decoder.emplace(*mode);
        co_return std::expected<void, std::string>{};
    };
    auto on_chunk = [state, sink = std::move(sink)](std::string_view chunk) -> std::expected<void, std::string> {
        // The vector is reused from chunk to chunk and must be cleared first, or earlier pieces
        // would be delivered again.
        state->pieces.clear();
        // A frame may be split between chunks, so one chunk can yield no piece, one or several.
        // The decoder carries the rest over.
        if (auto fed = state->decoder->feed(chunk, state->pieces); !fed) return fed;
        // The first refusal by the sink ends the stream, and the remaining pieces of this chunk
        // are not delivered.
        for (const LogPiece& piece : state->pieces)
            if (auto taken = sink(piece.stream, piece.bytes); !taken) return taken;
        return {};
    };
    // Following a log has no natural end, so only then is the size cap lifted.
    auto streaming = docker_api_stream(std::move(request), options.follow, std::move(on_head), std::move(on_chunk));
    auto streamed = co_await std::move(streaming);
    if (!streamed) co_return streamed;
    // A log that stops at a point the decoder does not accept is an error, although the transfer
    // itself succeeded.
    if (state->decoder)
        if (auto end = state->decoder->finish(); !end) co_return std::unexpected(DockerError{std::move(end.error())});
    co_return std::expected<void, DockerError>{};
}

asio::awaitable<std::expected<std::vector<ImageSummary>, DockerError>> DockerEngineClient::list_images() {
    std::string method = "GET", path = "/images/json";
    auto body = co_await docker_api_request(std::move(method), std::move(path));
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return decoded(decode_image_list(*body), "image list");
}

namespace {

// Network names are Docker's to judge; encoding keeps any name inside its
// one path segment, and the dot names would be folded away by the engine's
// path cleaning.
std::expected<std::string, DockerError> network_path(std::string_view name) {
    // An empty name would leave the path at "/networks/", which names no network. Other names are
    // encoded, so "a/b" becomes "/networks/a%2Fb".
    if (name.empty() || name == "." || name == "..")
        return std::unexpected(DockerError{fmt::format("invalid network name {:?}", name)});
    std::string path = "/networks/";
    append_query_component(path, name);
    return path;
}

// Absent or null optional parts are accepted, but a part of the wrong type is an error. The text
// then names the offending field.
std::expected<NetworkInspect, DockerError> decode_network_inspect(std::string_view body) {
    const auto garbled = [](std::string_view why) {
        return std::unexpected(DockerError{fmt::format("cannot decode network: {}", why)});
    };
    boost::system::error_code ec;
    // The overload with an error code reports bad JSON through ec instead of throwing.
    const boost::json::value root = boost::json::parse(body, ec);
    if (ec) return garbled(ec.message());
    if (!root.is_object()) return garbled("expected an object");
    NetworkInspect out;
    // A missing Name leaves the field empty and is no error; a Name that is null or a number is
    // one.
    if (const auto* name = root.as_object().if_contains("Name")) {
        if (!name->is_string()) return garbled("Name is not a string");
        out.name = std::string(name->as_string());
    }
    const auto* ipam = root.as_object().if_contains("IPAM");
    // A network without address management data is valid and has no gateways.
    if (ipam == nullptr || ipam->is_null()) return out;
    if (!ipam->is_object()) return garbled("IPAM is not an object");
    const auto* config = ipam->as_object().if_contains("Config");
    if (config == nullptr || config->is_null()) return out;
    if (!config->is_array()) return garbled("IPAM.Config is not an array");
    for (const auto& entry : config->as_array()) {
        if (!entry.is_object()) return garbled("an IPAM.Config entry is not an object");
        const auto* gateway = entry.as_object().if_contains("Gateway");
        if (gateway != nullptr && !gateway->is_null() && !gateway->is_string())
            return garbled("Gateway is not a string");
        // One element is added for each Config entry, with an empty string where no gateway is
        // given. The positions therefore match those in Config, and callers must expect empty
        // elements.
        out.ipam_gateways.push_back(gateway && gateway->is_string() ? std::string(gateway->as_string()) : "");
    }
    return out;
}

}  // namespace

// Holds what must survive between two feeds: the half-parsed value, whether one is open, and how
// many bytes it has taken so far.
struct JsonItemStream::State {
    explicit State(std::size_t limit) : max_item_bytes(limit) {}
    std::size_t max_item_bytes;
    boost::json::stream_parser parser;
    bool in_item = false;
    std::size_t item_bytes = 0;
};

JsonItemStream::JsonItemStream(std::size_t max_item_bytes) : state_(std::make_unique<State>(max_item_bytes)) {}
// The destructor is defined here because unique_ptr needs the complete State to delete it.
JsonItemStream::~JsonItemStream() = default;

// Cuts a run of JSON values out of chunks that may break anywhere and passes each finished value
// to on_item. Given one whole object and the start of another, it delivers the first and keeps the
// second open for the next feed.
std::expected<void, std::string> JsonItemStream::feed(
    std::string_view bytes, const std::function<std::expected<void, std::string>(const boost::json::value&)>& on_item) {
    State& s = *state_;
    while (!bytes.empty()) {
        if (!s.in_item) {
            // Whitespace between items is skipped without opening one. A trailing line break
            // therefore leaves no item open, and finish accepts the end.
            const auto start = bytes.find_first_not_of(" \t\r\n");
            if (start == std::string_view::npos) return {};
            bytes.remove_prefix(start);
            s.in_item = true;
            s.item_bytes = 0;
        }
        boost::system::error_code ec;
        // write_some stops after one complete value and tells how much it took, so the rest of the
        // chunk stays for the next round.
        const std::size_t used = s.parser.write_some(bytes.data(), bytes.size(), ec);
        // The parser is not reset after an error, so the stream is not to be fed again.
        if (ec) return std::unexpected(fmt::format("malformed progress item: {}", ec.message()));
        s.item_bytes += used;
        // The count covers one item over all its chunks and starts again with the next. The size
        // of the whole stream is not limited here.
        if (s.item_bytes > s.max_item_bytes)
            return std::unexpected(fmt::format("a progress item exceeds {} bytes", s.max_item_bytes));
        bytes.remove_prefix(used);
        if (!s.parser.done()) continue;
        const boost::json::value item = s.parser.release();
        // The parser and the flag are reset before the callback runs, so the state already stands
        // between two items when on_item refuses one.
        s.parser.reset();
        s.in_item = false;
        if (on_item)
            if (auto taken = on_item(item); !taken) return taken;
    }
    return {};
}

// To be called once the last chunk has been fed. It succeeds when no item is open or when the open
// one can be completed.
std::expected<void, std::string> JsonItemStream::finish() {
    State& s = *state_;
    if (!s.in_item) return {};
    boost::system::error_code ec;
    // A bare number has no closing character, so the parser cannot know it is complete until it is
    // told that the input has ended. An object cut short fails here.
    s.parser.finish(ec);
    if (ec || !s.parser.done()) return std::unexpected(std::string("the progress stream ended inside an item"));
    s.parser.reset();
    s.in_item = false;
    return {};
}

// Finds the error in a progress item, trying the plainest form first: an error string, then
// errorDetail.message, then any other error value that is not null, as JSON text.
// {"error":{"code":5}} thus yields {"code":5}. An empty error string still counts as an error,
// since the result then holds a value.
std::optional<std::string> pull_item_error(const boost::json::value& item) {
    if (!item.is_object()) return std::nullopt;
    const auto& object = item.as_object();
    if (const auto* error = object.if_contains("error"); error && error->is_string())
        return std::string(error->as_string());
    if (const auto* detail = object.if_contains("errorDetail"); detail && detail->is_object())
        if (const auto* message = detail->as_object().if_contains("message"); message && message->is_string())
            return std::string(message->as_string());
    if (const auto* error = object.if_contains("error"); error && !error->is_null())
        return boost::json::serialize(*error);
    return std::nullopt;
}

// Unlike create_container, this checks neither the name nor the returned id. The name is encoded
// as a query value and left for the daemon to judge. Methods that take an id check it again before
// using it in a path.
asio::awaitable<std::expected<ContainerCreated, DockerError>> DockerEngineClient::create_container_named(
    std::string name, std::string config_json) {
    DockerRequest request{.method = "POST",
                          .path = "/containers/create",
                          .query = {{"name", std::move(name)}},
                          .json_body = std::move(config_json)};
    auto body = co_await docker_api_request(std::move(request));
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return decoded(decode_container_created(*body), "created container");
}

// The name is turned into a path before anything is sent, so an unusable one costs no request.
asio::awaitable<std::expected<NetworkInspect, DockerError>> DockerEngineClient::inspect_network(std::string name) {
    auto path = network_path(name);
    if (!path) co_return std::unexpected(std::move(path.error()));
    DockerRequest request{.method = "GET", .path = std::move(*path)};
    auto body = co_await docker_api_request(std::move(request));
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return decode_network_inspect(*body);
}

// Returns the new network's id. The request text is sent as given, without being parsed here.
asio::awaitable<std::expected<std::string, DockerError>> DockerEngineClient::create_network(std::string request_json) {
    DockerRequest request{.method = "POST", .path = "/networks/create", .json_body = std::move(request_json)};
    auto body = co_await docker_api_request(std::move(request));
    if (!body) co_return std::unexpected(std::move(body.error()));
    boost::system::error_code ec;
    const boost::json::value created = boost::json::parse(*body, ec);
    // The order of the tests matters: at("Id") throws for a missing key, so contains has to come
    // first, and as_object needs the object test before it.
    if (ec || !created.is_object() || !created.as_object().contains("Id") || !created.as_object().at("Id").is_string())
        co_return std::unexpected(DockerError{"cannot decode created network: expected an object with an Id"});
    co_return std::string(created.as_object().at("Id").as_string());
}

// The success body is not looked at. A network the daemon does not know gives an error with status
// 404.
asio::awaitable<std::expected<void, DockerError>> DockerEngineClient::remove_network(std::string name) {
    auto path = network_path(name);
    if (!path) co_return std::unexpected(std::move(path.error()));
    DockerRequest request{.method = "DELETE", .path = std::move(*path)};
    auto body = co_await docker_api_request(std::move(request));
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return std::expected<void, DockerError>{};
}

// Encodes an image name for use inside a path. Slashes stay as separators, and ":" and "@" stay
// readable for tags and digests, so "repo/my app:1" becomes "repo/my%20app:1".
std::expected<std::string, DockerError> image_path_name(std::string_view name) {
    const auto refused = [&] { return std::unexpected(DockerError{fmt::format("invalid image name {:?}", name)}); };
    if (name.empty()) return refused();
    std::string out;
    std::string_view rest = name;
    while (true) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        // Empty parts come from a leading, trailing or doubled slash. They are refused together
        // with the dot names, because path cleaning would turn the result into another path.
        if (part.empty() || part == "." || part == "..") return refused();
        for (const char ch : part) {
            if (ch == ':' || ch == '@') {
                out.push_back(ch);
            } else {
                // Encoding works byte by byte, so a character of several bytes comes out the same
                // as if it were passed whole.
                append_query_component(out, std::string_view(&ch, 1));
            }
        }
        if (slash == std::string_view::npos) break;
        out.push_back('/');
        // After a trailing slash the rest is empty, and the next round refuses it.
        rest.remove_prefix(slash + 1);
    }
    return out;
}

// Gives the registry credentials in the form pull_image sends as X-Registry-Auth: JSON in the URL
// variant of Base64, which uses neither "+" nor "/". This is an encoding and no encryption, so the
// result must be handled as a secret.
std::string registry_auth_header(std::string_view username, std::string_view password) {
    const boost::json::object credentials{{"username", username}, {"password", password}, {"auth", ""},
                                          {"email", ""},          {"serveraddress", ""},  {"identitytoken", ""},
                                          {"registrytoken", ""}};
    return base64::encode(boost::json::serialize(credentials), base64::Alphabet::Url);
}

// Three answers are possible: no value when the image does not exist, an empty string when it
// exists but reports no Id, and otherwise the Id. Callers must not take the empty string for a
// missing image.
asio::awaitable<std::expected<std::optional<std::string>, DockerError>> DockerEngineClient::inspect_image(
    std::string name) {
    auto escaped = image_path_name(name);
    if (!escaped) co_return std::unexpected(std::move(escaped.error()));
    DockerRequest request{.method = "GET", .path = fmt::format("/images/{}/json", *escaped)};
    auto body = co_await docker_api_request(std::move(request));
    if (!body) {
        // Only a 404 means that the image is absent. Other statuses and transport failures stay
        // errors.
        if (body.error().status == 404) co_return std::optional<std::string>();
        co_return std::unexpected(std::move(body.error()));
    }
    boost::system::error_code ec;
    const boost::json::value root = boost::json::parse(*body, ec);
    if (ec || !root.is_object())
        co_return std::unexpected(DockerError{"cannot decode image inspect: expected an object"});
    const auto* id = root.as_object().if_contains("Id");
    if (id == nullptr || id->is_null()) co_return std::optional<std::string>(std::string());
    if (!id->is_string()) co_return std::unexpected(DockerError{"cannot decode image inspect: Id is not a string"});
    co_return std::optional<std::string>(std::string(id->as_string()));
}

// A missing image is an error here, with status 404, where inspect_image answers with no value.
asio::awaitable<std::expected<ImageDeleteResult, DockerError>> DockerEngineClient::remove_image(std::string name) {
    auto escaped = image_path_name(name);
    if (!escaped) co_return std::unexpected(std::move(escaped.error()));
    DockerRequest request{.method = "DELETE", .path = fmt::format("/images/{}", *escaped)};
    auto body = co_await docker_api_request(std::move(request));
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return decoded(decode_image_delete(*body), "image removal");
}

// The existing image goes into the path and is escaped for it. The new repository and tag are
// query values, which versioned_target encodes.
asio::awaitable<std::expected<void, DockerError>> DockerEngineClient::tag_image(std::string name, std::string repo,
                                                                                std::string tag) {
    auto escaped = image_path_name(name);
    if (!escaped) co_return std::unexpected(std::move(escaped.error()));
    DockerRequest request{.method = "POST",
                          .path = fmt::format("/images/{}/tag", *escaped),
                          .query = {{"repo", std::move(repo)}, {"tag", std::move(tag)}}};
    auto body = co_await docker_api_request(std::move(request));
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return std::expected<void, DockerError>{};
}

// A pull succeeds only if the status is 2xx, no progress item carries an error and the stream ends
// between two items. The status alone is not enough, since the daemon sends it before the layers
// are fetched. The transfer is set up here and not through docker_api_stream because it needs the
// registry header and a time-out on silence.
asio::awaitable<std::expected<void, DockerError>> DockerEngineClient::pull_image(
    std::string from_image, std::string tag,
    std::function<std::expected<void, std::string>(const boost::json::value&)> on_item,
    std::optional<std::string> registry_auth) {
    DockerRequest request{.method = "POST",
                          .path = "/images/create",
                          .query = {{"fromImage", std::move(from_image)}, {"tag", std::move(tag)}}};
    auto target = co_await versioned_target(request);
    if (!target) co_return std::unexpected(std::move(target.error()));
    http::Request http_request = engine_request(address_, std::move(request.method), std::move(*target));
    // Without credentials the header is left out, and the pull is anonymous as far as this request
    // goes.
    if (registry_auth) http_request.headers.push_back({"X-Registry-Auth", std::move(*registry_auth)});
    struct State {
        std::optional<std::uint16_t> error_status;
        std::string error_body;
        JsonItemStream items;
        std::optional<std::string> failure;
    };
    auto state = std::make_shared<State>();
    auto take_item =
        [state, on_item = std::move(on_item)](const boost::json::value& item) -> std::expected<void, std::string> {
        // An error item ends the pull even under status 200. Its text goes back as a sink error,
        // which engine_failure passes on unchanged.
        if (auto failure = pull_item_error(item)) {
            state->failure = *failure;
            return std::unexpected(std::move(*failure));
        }
        // The caller's on_item is optional; errors are detected without it.
        if (on_item) return on_item(item);
        return {};
    };
    http::BodySink sink{
        .on_head = [state](const http::Response& head) -> http::BodySink::Step {
            // The head is accepted whatever its status, so that the body of an error answer can
            // still be collected.
            if (head.status / 100 != 2) state->error_status = head.status;
            co_return std::expected<void, std::string>{};
        },
        .on_chunk = [state, take_item = std::move(take_item)](std::string_view chunk) -> http::BodySink::Step {
            // An error body is one Docker error and no run of progress items, so it goes past the
            // item parser and is collected up to the limit.
            if (state->error_status) {
                state->error_body.append(chunk.substr(0, kErrorBodyLimit - state->error_body.size()));
                if (state->error_body.size() >= kErrorBodyLimit)
                    co_return std::unexpected(status_failure(*state->error_status, state->error_body).text);
                co_return std::expected<void, std::string>{};
            }
            // Chunks need not end where items do; the item stream keeps an open one until the next
            // chunk.
            co_return state->items.feed(chunk, take_item);
        }};
    // Layers of many gigabytes take their time: only silence ends the pull.
    http::Options options{
        .deadline = timeout_, .io_timeout = timeout_, .max_response_bytes = http::kNoSizeCap, .unbounded_body = true};
    auto streaming = http::send_streamed(std::move(http_request), std::move(options), std::move(sink));
    auto streamed = co_await std::move(streaming);
    // The engine's refusal outranks the sink error that the size limit causes, so the caller gets
    // the real status.
    if (state->error_status && (streamed || streamed.error().kind == http::Error::Kind::Sink))
        co_return std::unexpected(status_failure(*state->error_status, state->error_body));
    if (!streamed) co_return std::unexpected(engine_failure(streamed.error(), endpoint_name_, timeout_));
    // The end is checked only after a transfer without errors. A body that stops in the middle of
    // an item is then reported as a failed pull.
    if (auto end = state->items.finish(); !end) co_return std::unexpected(DockerError{std::move(end.error())});
    co_return std::expected<void, DockerError>{};
}

// Opens a client from the environment's address and prefixes a failure with its context. No
// request is sent, so success does not prove that the daemon answers.
asio::awaitable<std::expected<SharedDockerClient, DockerError>> docker_client_connect() {
    auto opening = DockerEngineClient::open_with_defaults();
    auto client = co_await std::move(opening);
    if (!client)
        co_return std::unexpected(DockerError{fmt::format("docker socket unavailable: {}", client.error().text)});
    co_return std::move(*client);
}

// Collects the tags in list order and leaves out the placeholder that Docker gives untagged
// images. An image with several tags adds several entries, and one without tags adds none.
std::vector<std::string> named_image_tags(const std::vector<ImageSummary>& images) {
    std::vector<std::string> out;
    for (const auto& image : images)
        for (const auto& tag : image.repo_tags)
            if (tag != "<none>:<none>") out.push_back(tag);
    return out;
}

}  // namespace corvane::docker_api
