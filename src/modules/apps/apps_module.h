// The apps command module: companion application containers that the
// controller installs beside the node's inference engines, each in its own
// Docker container with a private data directory under the apps data root.
//
// This file and apps_module.cpp are the module's glue (command table, dispatch,
// capability); the commands live under modules/apps/. Only the module set
// includes this header; the logic headers are included for the module's tests.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "framework/module.h"
#include "modules/apps/cleanup.h"
#include "modules/apps/launch.h"
#include "modules/apps/preflight.h"
#include "modules/apps/rules.h"

namespace corvane::apps {

inline constexpr std::string_view kModuleName = "apps";
inline constexpr std::string_view kCapabilityDetail = "companion application containers";
inline constexpr std::string_view kCmdPreflight = "cmd:app_preflight";
inline constexpr std::string_view kCmdPull = "cmd:app_pull";
inline constexpr std::string_view kCmdLaunch = "cmd:app_launch";
inline constexpr std::string_view kCmdNetworkRemove = "cmd:app_network_remove";
inline constexpr std::string_view kCmdPurgeData = "cmd:app_purge_data";
inline constexpr std::array<std::string_view, 5> kCommands{kCmdPreflight, kCmdPull, kCmdLaunch, kCmdNetworkRemove,
                                                           kCmdPurgeData};

// Always available: a node without Docker fails single checks and commands.
ModuleCapability apps_capability();

// Runs a command of the table; any other fails with "capability unavailable:
// apps owns no command {}".
boost::asio::awaitable<ModuleResult> apps_handle(std::string command, boost::json::value payload,
                                                 std::shared_ptr<const ModuleContext> context, AppsEnv env = {});

// The `apps` command module of every session.
std::shared_ptr<const CommandModule> make_apps_module();

}  // namespace corvane::apps
