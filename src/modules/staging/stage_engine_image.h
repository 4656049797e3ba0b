// Making sure the local Docker engine holds the engine image a workload
// needs: the image half of "cmd:stage_resources" and "cmd:launch_recipe".
// A peer's LAN registry is tried first when the controller names one (mutual
// TLS with this worker's certificate, the transfer grant as password, one
// grant renewal after an "unauthorized"), then the image's own registry. A
// peer-pulled image arrives under the peer's registry name: it is tagged with
// its canonical name and an alias file records which local image stands for
// the reference.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "args_map/launch_recipe.h"
#include "framework/activity.h"
#include "rt/clock.h"

namespace corvane {
struct ModuleContext;
}

namespace corvane::staging {

inline constexpr std::string_view kDockerCertsDirVariable = "CRVN_DOCKER_CERTS_DIR";
inline constexpr std::string_view kDefaultDockerCertsDir = "/etc/docker/certs.d";
inline constexpr std::string_view kImageActivityKind = "image";
inline constexpr std::string_view kLanPullLabel = "pulling from LAN image registry";
inline constexpr std::string_view kUpstreamPullLabel = "pulling from registry";
inline constexpr std::string_view kDigestCanonicalTag = "crvn-digest";
inline constexpr std::size_t kLanRepositoryMaxChars = 255;

// <runtime dir>/image-aliases/<sha256 hex of the reference>.json
std::filesystem::path image_alias_path(const std::filesystem::path& runtime_dir, std::string_view image);
// {"canonical","image_id"}.
std::string image_alias_json(std::string_view canonical, std::string_view image_id);
// The image id of an alias text whose canonical is exactly `image`, else none.
std::optional<std::string> image_alias_id(std::string_view alias_text, std::string_view image);
// "[host]:port" for an unbracketed IPv6 host, else "host:port".
std::string lan_host_part(std::string_view host, std::uint16_t port);
// "crvn/" and the repository's bytes in lower-case hex; none beyond 255
// characters.
std::optional<std::string> lan_repository_name(std::string_view repository);
// The present ones of status, layer id and progress joined by " · ", else
// "pulling image layers".
std::string image_pull_label(const boost::json::value& item);

// Emits pull labels through a reporter at most once per whole second,
// counted from the phase announcement; without a reporter nothing.
class PullLabelThrottle {
public:
    PullLabelThrottle(const ActivityReporter* reporter, rt::Clock& clock)
        : reporter_(reporter), clock_(&clock), last_(clock.now()) {}
    void restart() { last_ = clock_->now(); }
    void emit(std::string_view label);

private:
    const ActivityReporter* reporter_;
    rt::Clock* clock_;
    rt::Clock::time_point last_;
};

// The image to run: `image` when Docker knows it or after an upstream pull,
// else the image id standing for it (alias or LAN pull). Failures:
// "docker socket unavailable: {}" and "All engine image sources failed for
// {}: {}".
boost::asio::awaitable<std::expected<std::string, std::string>> stage_engine_image(
    std::string image, std::optional<args_map::LanRegistrySource> source, std::optional<std::string> operation_id,
    std::shared_ptr<const ModuleContext> context);

}  // namespace corvane::staging
