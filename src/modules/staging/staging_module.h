// The `staging` command module: it owns the eighteen staging commands
// (staging a model and engine image, controlling stage operations, inference
// pressure, launching from a recipe, and the cache-maintenance commands),
// decodes each command's payload before anything else, and starts the
// session's model-cache watcher.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "framework/module.h"
#include "rt/task.h"

namespace corvane::staging {

inline constexpr std::string_view kModuleName = "staging";
inline constexpr std::string_view kCmdSeedModelToOrigin = "cmd:seed_model_to_origin";
// Has a handler but is not in the table, so the router never delivers it.
inline constexpr std::string_view kCmdExtendStageSources = "cmd:extend_stage_sources";
inline constexpr std::array<std::string_view, 18> kCommands{
    "cmd:stage_resources",      "cmd:cancel_stage_resources",    "cmd:list_stage_operations",
    "cmd:update_stage_limits",  "cmd:update_inference_pressure", "cmd:launch_recipe",
    "cmd:refresh_cache_status", "cmd:describe_model_files",      "cmd:probe_origin",
    "cmd:scan_model_caches",    "cmd:list_unowned_models",       "cmd:delete_unowned_model",
    "cmd:delete_cached_model",  "cmd:delete_cached_model_files", "cmd:delete_origin_model",
    "cmd:evict_stale",          kCmdSeedModelToOrigin,           "cmd:pull_inventory"};

// Runs one staging command; names are compared byte for byte, and one no
// handler takes fails with "capability unavailable: staging owns no command {}".
// Nothing runs until the result is awaited.
boost::asio::awaitable<ModuleResult> staging_handle(std::string command, boost::json::value payload,
                                                    std::shared_ptr<const ModuleContext> context);

// Always available; the detail says whether the primary cache directory is
// missing, not readable or ready. Creates nothing.
ModuleCapability staging_capability_blocking(const ModuleContext& context);

// The session's two tasks, in order: the model-cache watcher, then the
// storage status task.
std::vector<rt::JoinHandle<void>> staging_background_tasks(std::shared_ptr<const ModuleContext> context);

// The `staging` command module of every session.
std::shared_ptr<const CommandModule> make_staging_module();

}  // namespace corvane::staging
