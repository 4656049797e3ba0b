// "cmd:delete_model_folder_units": removes the import units an operator
// selected from a probed folder (a raw-weights folder, whole hub
// repositories, or single units inside one). Deleting is irreversible, so the
// folder is resolved, classified and planned again and compared with the
// echoed probe before anything goes; then only the selected units' files, the
// blobs they leave unreferenced and the directories they leave empty are
// removed, or a whole repository when the probe listed all of it and all of
// it is selected. A repeated command reports what is already gone.
//
// Every removal goes through descriptors opened without following links: a
// link is unlinked, never followed or descended, and a folder removed whole
// must still be the directory (device and inode) the fresh checks saw.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "framework/module.h"
#include "modules/manifest.h"
#include "modules/model_import/payloads.h"
#include "rt/async_mutex.h"

namespace corvane::model_import {

inline constexpr std::string_view kCleanupSerialiseLabel = "model-folder source cleanup";
inline constexpr std::string_view kCleanupSourceChanged = "model-folder cleanup source changed since the probe";

struct ModelFolderCleanupResult {
    std::vector<std::string> deleted_unit_ids;
    std::vector<std::string> already_absent_unit_ids;
    friend bool operator==(const ModelFolderCleanupResult&, const ModelFolderCleanupResult&) = default;
};

// {"deletedUnitIds": [...], "alreadyAbsentUnitIds": [...]}.
boost::json::value cleanup_result_json(const ModelFolderCleanupResult& result);

struct CleanupError {
    // A request that can never be carried out, rather than a folder that
    // changed or a removal that failed.
    bool bad_payload = false;
    std::string text;
    ModuleError to_module_error() const;
};

// Called by name at fixed points ("cleanup-started", "cleanup-reconciled");
// empty in the daemon.
using CleanupHook = std::function<void(std::string_view)>;

using CleanupOutcome = std::expected<ModelFolderCleanupResult, CleanupError>;

// The hub kinds.
// Blocking: resolves, walks and removes below the folder.
CleanupOutcome cleanup_model_folder_units(const DeleteModelFolderUnitsPayload& request,
                                          const std::optional<manifest::Manifest>& manifest,
                                          const std::set<std::string>& selection, const CleanupHook& hook = {});

// The raw-weights kind.
// Blocking: probes and removes the folder.
CleanupOutcome cleanup_raw_model_folder(const DeleteModelFolderUnitsPayload& request,
                                        const std::optional<manifest::Manifest>& manifest,
                                        const std::set<std::string>& selection, const CleanupHook& hook = {});

// A probed folder that is gone may be reported as cleaned only while its
// path still lies in a root that authorises it, with the probed ownership.
// Blocking: resolves the cache roots.
std::expected<void, std::string> absent_source_still_authorized(const std::optional<manifest::Manifest>& manifest,
                                                                const ProbeModelFolderResponse& expected);

// Whether the directory holds nothing but directories that hold nothing else.
// Blocking: walks the directory.
std::expected<bool, std::string> residual_snapshot_is_empty(const std::string& directory);

// The whole command after the payload checks, under the clean-up lock: the
// lock is taken first (in arrival order) and its guard handed to the one
// blocking job, so a command abandoned while the job runs still keeps the
// next one waiting until the job has ended.
boost::asio::awaitable<ModuleResult> delete_model_folder_units(DeleteModelFolderUnitsPayload request,
                                                               std::shared_ptr<rt::AsyncMutex> lock,
                                                               std::filesystem::path manifest_path,
                                                               CleanupHook hook = {});

}  // namespace corvane::model_import
