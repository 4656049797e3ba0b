// Staging one model into a model cache on this node so that an engine can
// load it: the model half of "cmd:stage_resources" and "cmd:launch_recipe".
// It decides whether a sound copy is already there, where the model goes
// (the primary cache or the shared origin), whether room must be made, and
// which single source fills it: another cache disk on this node, the
// controller's per-file source plan, or a whole-repository copy from the
// shared origin. Every path ends the same way: a snapshot, verified weights,
// the ownership lock, a fresh inventory.
//
// The call holds the repository's in-use mark throughout and at most one
// disk reservation; it takes no target lock (the commands serialise stagings
// of one target). A dropped call leaves its partial data for the next one.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "args_map/launch_recipe.h"
#include "framework/module.h"
#include "modules/cache/shared_copy.h"
#include "modules/staging/stage_operation.h"
#include "modules/weights/copy_error.h"

namespace corvane::staging {

struct StageModelRequest {
    args_map::ModelRef model;
    std::optional<std::string> hf_token;
    // Names the activity of this staging; without it no reporter is made.
    std::optional<std::string> operation_id;
    std::optional<args_map::ModelSourcePlan> source_plan;
    bool direct_download = false;
    // targetStorage "shared" instead of "primary".
    bool target_shared = false;
    std::shared_ptr<StageOperation> operation;
    std::shared_ptr<ExtraSources> extra_sources;
    std::shared_ptr<const ModuleContext> context;
};

struct StageModelResult {
    // The cache root the model is in, as this node sees it.
    std::filesystem::path node_root;
    // The same cache as a launched engine sees it: the primary root's
    // container path; for a shared target the origin's host path, which
    // engines mount where the node sees it.
    std::string engine_root;
};

inline constexpr std::string_view kSharedTargetNeedsMountedOrigin =
    "Shared downloads require a writable mounted-path origin on this node";
inline constexpr std::string_view kRuntimeInventoryUnavailable =
    "runtime inventory unavailable — skipping cache eviction";

// Every failure is one text for the controller, unchanged.
boost::asio::awaitable<std::expected<StageModelResult, std::string>> stage_model(StageModelRequest request);

// The weight check as staging uses it: a "crvn/" model without a manifest is
// refused, any other passes unchecked; with a manifest the current snapshot
// is hashed on the blocking pool under a transfer permit of the operation.
boost::asio::awaitable<std::expected<void, weights::CopyError>> verify_staged_weights(
    std::filesystem::path repo_dir, args_map::ModelRef model, std::optional<std::string> operation_id,
    std::shared_ptr<const ModuleContext> context, std::shared_ptr<StageOperation> operation);

// One "worker:activity" for the operation (no id when none is given):
// "staging_model" names the model, "pulling_image" the image; any other
// phase is a null activity.
void announce_stage_phase(const ModuleContext& context, std::string_view phase, std::string_view label,
                          std::string_view model_id, std::string_view image_ref,
                          const std::optional<std::string>& operation_id);

// A null activity without operation id: the launch or seed command ended.
void clear_operation_activity(const ModuleContext& context);

// Brings the repository of another cache disk into `repo_dir` through the
// sibling "<repo_dir>.staging-tmp": hard links where the file system allows,
// byte copies elsewhere, links recreated. Nothing happens when both resolve
// to one directory (false); true when a new copy was renamed into place. A
// `repo_dir` already there is replaced only when it carries its ownership
// lock or is an empty directory, else cache::kNotOwnedRefusal.
// Blocking: file I/O for the whole tree.
std::expected<bool, cache::CopyPublishError> link_referenced_repo(const std::filesystem::path& referenced,
                                                                  const std::filesystem::path& repo_dir,
                                                                  const cache::LinkOrCopyContext& context);

// Puts a finished staging directory in the place of `repo_dir` under the
// same ownership rule: kNotOwnedRefusal for an operator's folder, else
// "rename staged dir failed: {}" when the rename fails. Every file and
// directory of the staged tree is flushed before the rename ("flush staged
// dir failed: {}") and the hub after it ("flush hub dir failed: {}").
// Removals never follow links.
// Blocking: file I/O.
std::expected<void, cache::CopyPublishError> replace_repo_dir_with_staged_blocking(
    const std::filesystem::path& staging, const std::filesystem::path& repo_dir);

}  // namespace corvane::staging
