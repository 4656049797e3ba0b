// The `appcontainer` command module: the host application commands, and on a
// node without an app container the worker's own self-update.
#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "framework/module.h"
#include "modules/appcontainer/apply.h"
#include "modules/selfupdate/prepare.h"

namespace corvane::appcontainer {

inline constexpr std::string_view kModuleName = "appcontainer";
inline constexpr std::string_view kCmdHostApply = "cmd:host_apply";
inline constexpr std::string_view kCmdHostUpdate = "cmd:host_update";
inline constexpr std::string_view kCmdHostManifest = "cmd:host_manifest";
inline constexpr std::array<std::string_view, 3> kCommands{kCmdHostApply, kCmdHostUpdate, kCmdHostManifest};

// `apply` is the app container's clock (the health wait), real by default.
std::shared_ptr<const CommandModule> make_appcontainer_module(selfupdate::SelfUpdateEnv env = {}, ApplyEnv apply = {});

}  // namespace corvane::appcontainer
