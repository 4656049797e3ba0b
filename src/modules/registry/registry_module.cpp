/*
 * Answers two controller commands: one sets the LAN registry switch, the other pulls an image
 * through the local Docker engine. The module object is immutable and opens its Docker and
 * containerd connections afresh for each command, so what lasts between commands is the switch,
 * kept behind the gateway functions. Switching on goes through Docker, then a containerd
 * connection, then an image listing, and the first failure ends the command before the switch is
 * touched. A successful switch-on or pull sends an images event before the reply is returned.
 */
#include "modules/registry/registry_module.h"

#include <string>
#include <utility>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "gateway/images_event.h"
#include "gateway/registry_v2.h"
#include "modules/docker_api/client.h"
#include "modules/docker_api/image_reference.h"
#include "modules/engines/container_engine.h"

namespace corvane::registry {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

// Only a JSON boolean counts: "true", 1 and null are refused alike.
std::optional<bool> enabled_of(const bj::value& payload) {
    const bj::object* object = payload.if_object();
    if (object == nullptr) return std::nullopt;
    const bj::value* enabled = object->if_contains("enabled");
    // A missing key and a value of the wrong type end alike, so the caller has one bad-payload
    // answer for both.
    if (enabled == nullptr || !enabled->is_bool()) return std::nullopt;
    return enabled->get_bool();
}

// The image as received (untrimmed), when it is a string with more than
// white space in it.
std::optional<std::string> image_of(const bj::value& payload) {
    const bj::object* object = payload.if_object();
    if (object == nullptr) return std::nullopt;
    const bj::value* image = object->if_contains("image");
    if (image == nullptr || !image->is_string()) return std::nullopt;
    const std::string_view text = image->get_string();
    // Trimming serves this test only: "  " is refused, while " alpine " goes on with its spaces.
    if (text::trim(text).empty()) return std::nullopt;
    return std::string(text);
}

// "ready" repeats "enabled" because a true reply is built only after the enable checks have
// passed.
bj::value switch_reply(bool enabled, std::string_view detail) {
    return bj::object{{"enabled", enabled}, {"ready", enabled}, {"detail", detail}};
}

// Docker keeps its images in containerd: any failure to tell is a no.
asio::awaitable<bool> docker_uses_containerd() {
    auto opening = docker_api::DockerEngineClient::open_with_defaults();
    auto client = co_await std::move(opening);
    // An engine that can't be reached gives the same answer as one with another image store, so
    // the caller reports both with one text.
    if (!client) co_return false;
    auto asking = (*client)->info();
    auto info = co_await std::move(asking);
    co_return info&& engines::docker_uses_containerd_store(*info);
}

class RegistryModule final : public CommandModule {
public:
    explicit RegistryModule(std::optional<gateway::ContainerdConnectOptions> containerd)
        : containerd_(std::move(containerd)) {}

    std::string_view name() const override { return kModuleName; }
    std::span<const std::string_view> commands() const override { return kCommands; }

    // Payload and context are moved into the chosen coroutine, so they stay alive in its own frame
    // while it is suspended.
    asio::awaitable<ModuleResult> handle(std::string command, bj::value payload,
                                         std::shared_ptr<const ModuleContext> context) const override {
        if (command == kCmdRegistryConfig) {
            auto configuring = registry_config(std::move(payload), std::move(context));
            co_return co_await std::move(configuring);
        }
        if (command == kCmdStageEngineImage) {
            auto staging = stage_engine_image(std::move(payload), std::move(context));
            co_return co_await std::move(staging);
        }
        co_return std::unexpected(owns_no_command(kModuleName, command, ModuleError::Kind::CapabilityUnavailable));
    }

    // The second value is true whether the switch is on or off, as the command that turns it on
    // has to be accepted while it is off. Only the detail text follows the switch, read anew on
    // each call.
    ModuleCapability capability(const ModuleContext&) const override {
        const bool enabled = gateway::lan_registry_enabled();
        return {kModuleName, true, std::string(enabled ? kRegistryEnabledDetail : kRegistryDisabledDetail)};
    }

private:
    // Fixed options, when given, are used for every command. Without them the overload with no
    // arguments is called each time, and the channel is not kept for the next command.
    asio::awaitable<std::expected<gateway::ContainerdChannel, std::string>> open_containerd() const {
        if (containerd_) {
            auto connecting = gateway::connect_containerd(*containerd_);
            co_return co_await std::move(connecting);
        }
        auto connecting = gateway::connect_containerd();
        co_return co_await std::move(connecting);
    }

    asio::awaitable<ModuleResult> registry_config(bj::value payload,
                                                  std::shared_ptr<const ModuleContext> context) const {
        const auto enabled = enabled_of(payload);
        if (!enabled) co_return std::unexpected(ModuleError::bad_payload(std::string(kEnabledRequired)));
        // This branch comes before the checks, so the registry can be switched off while Docker or
        // containerd is down.
        if (!*enabled) {
            gateway::lan_registry_set_enabled(false);
            co_return switch_reply(false, kRegistryDisabledDetail);
        }

        auto checking = docker_uses_containerd();
        if (!co_await std::move(checking))
            co_return std::unexpected(ModuleError::failed(std::string(engines::kNoContainerdImageStore)));
        auto connecting = open_containerd();
        auto channel = co_await std::move(connecting);
        if (!channel) co_return std::unexpected(ModuleError::failed(std::move(channel.error())));
        // The connect budget also bounds the wait for this call's answer, so
        // a containerd that accepts and never speaks ends here too.
        auto listing = channel->images_list();
        auto listed = co_await std::move(listing);
        // Only the success of the listing counts. Its content is not looked at, so a namespace
        // without images passes.
        if (!listed)
            co_return std::unexpected(ModuleError::failed(
                fmt::format("containerd namespace {}: {}", engines::kContainerdNamespace, listed.error().text())));

        gateway::lan_registry_set_enabled(true);
        auto announcing = gateway::send_images_event(*context);
        co_await std::move(announcing);
        co_return switch_reply(true, fmt::format("containerd namespace {} is readable", engines::kContainerdNamespace));
    }

    // An engine that can't be reached is reported as an unavailable capability, a pull that fails
    // as a failed command. No images event is sent in either case.
    asio::awaitable<ModuleResult> stage_engine_image(bj::value payload,
                                                     std::shared_ptr<const ModuleContext> context) const {
        auto image = image_of(payload);
        if (!image) co_return std::unexpected(ModuleError::bad_payload(std::string(kImageRequired)));

        auto connecting = docker_api::docker_client_connect();
        auto client = co_await std::move(connecting);
        if (!client) co_return std::unexpected(ModuleError::capability_unavailable("docker: " + client.error().text));

        // The reference is split from the untrimmed text, and the image string itself is kept for
        // the error message below.
        auto [from, tag] = docker_api::image_ref_repo_and_tag(*image);
        auto pulling = (*client)->pull_image(std::move(from), std::move(tag));
        auto pulled = co_await std::move(pulling);
        if (!pulled)
            co_return std::unexpected(ModuleError::failed(fmt::format("pull {}: {}", *image, pulled.error().text)));

        auto announcing = gateway::send_images_event(*context);
        co_await std::move(announcing);
        co_return bj::object{{"ok", true}};
    }

    std::optional<gateway::ContainerdConnectOptions> containerd_;
};

}  // namespace

std::shared_ptr<const CommandModule> make_registry_module(std::optional<gateway::ContainerdConnectOptions> containerd) {
    return std::make_shared<const RegistryModule>(std::move(containerd));
}

}  // namespace corvane::registry
