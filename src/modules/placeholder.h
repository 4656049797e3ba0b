// Stand-ins for command modules not yet built into the worker. Each keeps its
// module's real name and command table, so routing, the host status report
// and the order of the module set are already right; its capability is
// unavailable, so the router refuses its commands with the module's name.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "framework/module.h"

namespace corvane::modules {

inline constexpr std::string_view kPlaceholderDetail = "not part of this build of the worker";

// The command table of a placeholder by its module's name; empty for a name
// that is not one of the modules still standing in as placeholders.
std::span<const std::string_view> module_command_table(std::string_view name);

// Throws std::invalid_argument for a name that is not one of the modules still
// standing in as placeholders.
std::shared_ptr<const CommandModule> make_placeholder_module(std::string_view name);

}  // namespace corvane::modules
