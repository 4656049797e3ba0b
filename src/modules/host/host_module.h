// The host command module: browsing the node's directory tree and creating a
// folder, both confined by the fixed node browse policy.
//
// This file and host_module.cpp are the module's glue (command table, dispatch,
// capability); what the commands do lives under modules/host/, one file per
// concern. Only the module set includes this header; shared areas that need
// the policy include modules/host_paths/browse_scope.h. The logic headers are
// included here for the module's own tests.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "framework/module.h"
#include "modules/host/browse.h"
#include "modules/host/mkdir.h"
#include "modules/host_paths/browse_scope.h"
#include "modules/host_paths/paths.h"

namespace corvane::host {

inline constexpr std::string_view kModuleName = "host";
inline constexpr std::string_view kCmdMkdir = "cmd:host_mkdir";
inline constexpr std::string_view kCmdBrowse = "cmd:host_browse";
inline constexpr std::array<std::string_view, 2> kCommands{kCmdMkdir, kCmdBrowse};

// Unavailable when the engine runtime is "process".
ModuleCapability host_capability(std::string_view engine_runtime);

// The module's one dispatch: runs a command of the table on the blocking
// pool. Any other command fails with "host owns no command {}".
boost::asio::awaitable<ModuleResult> host_handle(std::string command, boost::json::value payload);

// The `host` command module of every session.
std::shared_ptr<const CommandModule> make_host_module();

}  // namespace corvane::host
