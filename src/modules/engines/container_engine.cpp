#include "modules/engines/container_engine.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <grpcpp/channel.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "base/io_error.h"
#include "config.h"
#include "github.com/containerd/containerd/api/services/images/v1/images.grpc.pb.h"
#include "modules/docker_api/client.h"
#include "modules/engines/containerd_request.h"
#include "rt/blocking.h"

namespace corvane::engines {

namespace asio = boost::asio;
namespace images = containerd::services::images::v1;

namespace {

constexpr std::string_view kSnapshotterPrefix = "io.containerd.snapshotter.";

std::string_view trim_blanks(std::string_view s) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

std::string_view state_name(grpc_connectivity_state state) {
    switch (state) {
        case GRPC_CHANNEL_IDLE: return "idle";
        case GRPC_CHANNEL_CONNECTING: return "connecting";
        case GRPC_CHANNEL_READY: return "ready";
        case GRPC_CHANNEL_TRANSIENT_FAILURE: return "transient failure";
        case GRPC_CHANNEL_SHUTDOWN: return "shutdown";
    }
    return "unknown";
}

std::string_view code_name(grpc::StatusCode code) {
    static constexpr std::string_view names[] = {
        "Ok",       "Cancelled",      "Unknown",          "InvalidArgument",   "DeadlineExceeded",
        "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
        "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
        "DataLoss", "Unauthenticated"};
    const auto index = static_cast<std::size_t>(code);
    return index < std::size(names) ? names[index] : "Unknown";
}

ContainerEngineProbe not_usable(std::string text) { return {false, std::move(text)}; }

// Runs on the blocking pool, bounded by the budget.
ContainerEngineProbe probe_containerd_blocking(const std::vector<std::filesystem::path>& candidates,
                                               std::chrono::milliseconds budget) {
    const auto deadline = std::chrono::system_clock::now() + budget;
    std::vector<std::string> errors;
    std::optional<std::filesystem::path> chosen;
    for (const auto& candidate : candidates) {
        struct stat st {};
        if (::stat(candidate.c_str(), &st) != 0) continue;
        if (auto error = unix_connect_error(candidate)) {
            errors.push_back(fmt::format("{}: {}", candidate.string(), *error));
            continue;
        }
        chosen = candidate;
        break;
    }
    if (!chosen) {
        if (errors.empty()) return not_usable(std::string(kContainerdSocketNotFound));
        return not_usable(fmt::format("containerd socket unavailable ({})", fmt::join(errors, "; ")));
    }

    const std::string ns(containerd_namespace_metadata_value());
    grpc::ChannelArguments arguments;
    // Only this probe uses the channel; sharing a subchannel with another
    // probe would carry over its connection state.
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel = grpc::CreateCustomChannel("unix:" + chosen->string(), grpc::InsecureChannelCredentials(), arguments);
    if (!channel->WaitForConnected(deadline))
        return not_usable(fmt::format("containerd namespace {}: containerd service unavailable: channel {} after {} ms",
                                      ns, state_name(channel->GetState(false)), budget.count()));

    auto stub = images::Images::NewStub(channel);
    auto request = containerd_request(images::ListImagesRequest{});
    request.context->set_deadline(deadline);
    images::ListImagesResponse response;
    const grpc::Status status = stub->List(request.context.get(), request.message, &response);
    if (!status.ok())
        return not_usable(fmt::format("containerd namespace {}: status: {}, message: {:?}", ns,
                                      code_name(status.error_code()), status.error_message()));
    return {true, fmt::format("containerd namespace {} is readable", ns)};
}

}  // namespace

std::vector<std::filesystem::path> containerd_socket_candidates() {
    std::vector<std::filesystem::path> out;
    if (auto value = env_utf8("CRVN_CONTAINERD_SOCKET"); value && !trim_blanks(*value).empty())
        out.emplace_back(*value);
    out.emplace_back("/run/containerd/containerd.sock");
    out.emplace_back("/run/docker/containerd/containerd.sock");
    return out;
}

bool is_containerd_snapshotter(std::string_view text) { return text.find(kSnapshotterPrefix) != std::string_view::npos; }

bool docker_uses_containerd_store(const docker_api::SystemInfo& info) {
    if (!info.driver_status) return false;
    for (const auto& row : *info.driver_status)
        for (const auto& text : row)
            if (is_containerd_snapshotter(text)) return true;
    return false;
}

std::optional<std::string> unix_connect_error(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof(address.sun_path)) return IoError::from_errno(ENAMETOOLONG).text();
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return IoError::last_os_error().text();
    std::optional<std::string> error;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        error = IoError::last_os_error().text();
    ::close(fd);
    return error;
}



std::string_view containerd_namespace_metadata_value() { return kContainerdNamespace; }

ContainerEngineOptions container_engine_defaults() {
    return {docker_api::docker_host_from_env(), containerd_socket_candidates(), kContainerdProbeBudget};
}

asio::awaitable<ContainerEngineProbe> detect_container_engine() {
    ContainerEngineOptions options = container_engine_defaults();
    co_return co_await detect_container_engine(std::move(options));
}

asio::awaitable<ContainerEngineProbe> detect_container_engine(ContainerEngineOptions options) {
    auto opening = docker_api::DockerEngineClient::open(options.docker_host);
    auto client = co_await std::move(opening);
    if (!client) co_return not_usable(std::string(kNoContainerdImageStore));
    auto info = co_await (*client)->info();
    if (!info || !docker_uses_containerd_store(*info)) co_return not_usable(std::string(kNoContainerdImageStore));

    auto job = [candidates = std::move(options.socket_candidates), budget = options.containerd_budget] {
        return probe_containerd_blocking(candidates, budget);
    };
    auto outcome = co_await rt::spawn_blocking(std::move(job));
    if (!outcome)
        co_return not_usable(
            fmt::format("containerd namespace {}: probe {}", kContainerdNamespace, outcome.error().message));
    co_return std::move(*outcome);
}

}  // namespace corvane::engines
