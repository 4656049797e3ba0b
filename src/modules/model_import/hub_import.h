// Import of one hub repository of a probed folder into the primary hub: the
// repository's lock, the check of a destination already in place, and the
// move of the whole folder or the staging of the selected files by copy or
// hard link followed by their publication.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "framework/activity.h"
#include "framework/module.h"
#include "modules/model_import/import_engine.h"
#include "modules/model_import/import_error.h"
#include "modules/model_import/import_plan.h"
#include "modules/model_import/import_source.h"
#include "modules/model_import/operation_registry.h"
#include "rt/async_mutex.h"

namespace corvane::model_import {

// The tag that keeps a copy staging across attempts.
inline constexpr std::string_view kSelectedFilesIdentity = "selected-files-v1";
inline constexpr std::string_view kCopyingPhase = "copying selected model files";
inline constexpr std::string_view kLinkingPhase = "linking selected model files";
inline constexpr std::string_view kMovingPhase = "moving model repository";
inline constexpr std::string_view kSelectedImportLockSource = "selected-folder-import";
inline constexpr std::string_view kMoveLockSource = "import";

using CheckpointHook = std::function<void(std::string_view)>;
void checkpoint(const CheckpointHook& hook, std::string_view name);

// The repository a destination is compared with.
struct ExpectedDestination {
    std::string hf_repo;
    std::string revision;
    std::uint64_t size_bytes = 0;
    bool private_repository = false;
};

struct DestinationState {
    enum class Kind { Absent, Verified, Failed };
    Kind kind = Kind::Absent;
    std::uint64_t volume = 0;  // Verified
    std::string failure;       // Failed
};

// A private repository's volume is its accepted metadata's manifest total,
// vouched for by a current verification marker of the snapshot.
// Blocking: reads the repository folder.
DestinationState verify_imported_destination(const std::filesystem::path& folder, const ExpectedDestination& expected);

// The sum of the sizes of the regular files below the folder, links not
// followed, at most 16 levels deep.
// Blocking: walks the folder.
std::expected<std::uint64_t, std::string> destination_tree_size_checked(const std::filesystem::path& folder);

// ".{folder name}.crvn-import-{revision}" beside the repository folder; "model
// target name is not valid UTF-8" without a parent or a UTF-8 name.
std::expected<std::filesystem::path, std::string> import_staging_path(const std::filesystem::path& repo_folder,
                                                                      std::string_view revision);

// Every reset or preparation of an import staging folder: with an identity,
// an existing staging holding it is kept for resumption; without, whatever is
// there is removed and an empty folder made. A staging marked as holding a
// moved folder is refused, untouched. The text of a failure.
// Blocking: file I/O.
std::expected<void, std::string> import_staging_prepare(const std::filesystem::path& staging,
                                                        std::optional<std::string_view> identity);

// Removes the source folder of a move whose content was already published,
// through descriptors, unlinking links and never descending through them.
// With `expected`, the folder must still be the one the preflight saw; a
// changed folder is named by `label` (the folder's path when empty).
// Blocking: file I/O.
std::expected<void, ModelImportError> remove_source_after_idempotent_move(const std::string& source_folder,
                                                                          const std::optional<SourceIdentity>& expected,
                                                                          const ImportOperation& operation,
                                                                          std::string_view label = {});

// The repository's write lock in the primary target, or Cancelled when the
// operation is cancelled first.
boost::asio::awaitable<std::expected<rt::AsyncMutex::Guard, ModelImportError>> acquire_repository_lock(
    std::string hf_repo, std::shared_ptr<ImportOperation> operation);

struct HubImportScope {
    std::filesystem::path primary_hub;
    std::string node_id;
    std::string operation_id;
    std::shared_ptr<ImportOperation> operation;
    std::shared_ptr<const ModuleContext> context;
    CheckpointHook checkpoint;
};

boost::asio::awaitable<std::expected<PublishedRepository, ModelImportError>> import_hub_repository(
    const ImportPlan& plan, const std::vector<std::string>& selected, ImportMode mode, const HubImportScope& scope);

}  // namespace corvane::model_import
