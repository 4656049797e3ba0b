// The `staging` command module in its least form: it owns the staging
// command table so routing and the host status report are already right,
// and runs the one command built so far, seeding a model into the shared
// origin. Its other commands fail "not implemented: {}".
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "module.h"

namespace corvane::staging {

inline constexpr std::string_view kModuleName = "staging";
inline constexpr std::string_view kCapabilityDetail = "model seeding only in this build";
inline constexpr std::string_view kCmdSeedModelToOrigin = "cmd:seed_model_to_origin";
inline constexpr std::array<std::string_view, 18> kCommands{
    "cmd:stage_resources",      "cmd:cancel_stage_resources",    "cmd:list_stage_operations",
    "cmd:update_stage_limits",  "cmd:update_inference_pressure", "cmd:launch_recipe",
    "cmd:refresh_cache_status", "cmd:describe_model_files",      "cmd:probe_origin",
    "cmd:scan_model_caches",    "cmd:list_unowned_models",       "cmd:delete_unowned_model",
    "cmd:delete_cached_model",  "cmd:delete_cached_model_files", "cmd:delete_origin_model",
    "cmd:evict_stale",          kCmdSeedModelToOrigin,           "cmd:pull_inventory"};

// Runs a command of the staging table; a name outside it fails with
// "capability unavailable: staging owns no command {}".
boost::asio::awaitable<ModuleResult> staging_handle(std::string command, boost::json::value payload,
                                                    std::shared_ptr<const ModuleContext> context);

// Always available.
ModuleCapability staging_capability();

// The `staging` command module of every session.
std::shared_ptr<const CommandModule> make_staging_module();

}  // namespace corvane::staging
