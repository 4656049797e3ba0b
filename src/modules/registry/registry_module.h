// The `registry` command module: the controller switches the LAN image
// registry on and off, and has the node pull an engine image into its local
// Docker engine. Both commands that change what the node holds end with an
// images event, so the controller's inventory follows at once.
//
// Switching on is only ever done after every check has passed (Docker keeps
// its images in containerd, containerd answers, its "moby" namespace lists);
// a failed check leaves the switch as it was. Switching off is unconditional.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include "framework/module.h"
#include "gateway/containerd_client.h"

namespace corvane::registry {

inline constexpr std::string_view kModuleName = "registry";
inline constexpr std::string_view kCmdRegistryConfig = "cmd:registry_config";
inline constexpr std::string_view kCmdStageEngineImage = "cmd:stage_engine_image";
inline constexpr std::array<std::string_view, 2> kCommands{kCmdRegistryConfig, kCmdStageEngineImage};
inline constexpr std::string_view kRegistryEnabledDetail = "LAN image registry enabled";
inline constexpr std::string_view kRegistryDisabledDetail = "LAN image registry disabled";
inline constexpr std::string_view kEnabledRequired = "enabled is required";
inline constexpr std::string_view kImageRequired = "image is required";

// `containerd`: where and how long the enable check reaches containerd; none
// (the product) takes the platform's candidates and budget afresh on every
// command, so a changed CRVN_CONTAINERD_SOCKET counts at once.
std::shared_ptr<const CommandModule> make_registry_module(
    std::optional<gateway::ContainerdConnectOptions> containerd = std::nullopt);

}  // namespace corvane::registry
