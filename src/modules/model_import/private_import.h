// Import of a raw-weights folder as a private model "crvn/<slug>": the
// repository is built in a staging folder beside its place in the primary hub
// (metadata, refs/main, the files by copy, hard link or one rename of the
// whole folder), proved by its verification marker and published by one
// rename. A moved folder that could not be put back is recorded beside its
// staging ("<staging>.moved"), so no later import resets it and the recovery
// pass can restore or publish it.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "framework/activity.h"
#include "framework/module.h"
#include "modules/cache/import_copy.h"
#include "modules/model_import/hub_import.h"
#include "modules/model_import/import_engine.h"
#include "modules/model_import/import_error.h"
#include "modules/model_import/operation_registry.h"
#include "modules/model_import/preflight.h"
#include "modules/model_import/private_proof.h"

namespace corvane::model_import {

inline constexpr std::string_view kMovedMarkSuffix = cache::kMovedFolderMarkSuffix;
// How the staging function refuses a staging that holds a moved folder.
inline constexpr std::string_view kMovedFolderKeptPrefix = "moved model folder kept in ";
inline constexpr std::string_view kPrivateProofReadyPhase = "private model content proof ready";

// The metadata file's text: two-space indentation, architecture values
// null when absent.
std::string private_metadata_text(const PrivateContentProof& proof);

// The skeleton of the repository in the staging (refs, snapshots), the
// metadata file and refs/main; the snapshot folder itself is not made.
// Blocking: file I/O.
std::expected<void, std::string> write_private_repository_metadata(const std::filesystem::path& staging,
                                                                   const PrivateContentProof& proof);

// Renames the staging folder onto the repository folder after writing its
// ownership lock (source "import"). An identical complete destination
// succeeds and removes the staging; another complete revision is a conflict;
// an incomplete one is replaced only when it carries its lock or is empty.
// Blocking: file I/O.
std::expected<void, ModelImportError> publish_staged_repository(const std::filesystem::path& staging,
                                                                const std::filesystem::path& repo_folder,
                                                                std::string_view hf_repo, std::string_view revision,
                                                                std::string_view node_id, bool observe_cancel,
                                                                const ImportOperation& operation,
                                                                const CheckpointHook& hook = {});

// "<staging>.moved".
std::filesystem::path moved_mark_path(const std::filesystem::path& staging);

struct MovedMark {
    std::string source;
    std::string repo;
    std::string revision;
};
// The mark's record when it is a regular file holding a well-formed one.
// Blocking: file I/O.
std::optional<MovedMark> read_moved_mark(const std::filesystem::path& staging);
// Whether any entry lies at the mark's path.
// Blocking: file metadata.
bool moved_mark_present(const std::filesystem::path& staging);

struct PrivateImportScope {
    std::filesystem::path primary_hub;
    std::shared_ptr<ImportOperation> operation;
    std::shared_ptr<const ModuleContext> context;
    CheckpointHook checkpoint;
};

// The raw-weights road after the preflight and the mode check.
boost::asio::awaitable<std::expected<ImportRunResult, ModelImportError>> import_private_model(
    const ImportModelFolderPayload& request, const PreflightResult& fresh, const PrivateImportScope& scope);

// Every moved mark in the hub, each under its repository's lock (a cancel of
// `operation` ends the wait): a staging without the moved snapshot is reset,
// a folder whose source path is free goes back there, one whose repository
// is absent is verified and published; anything else is kept and logged.
boost::asio::awaitable<std::expected<void, ModelImportError>> recover_moved_private_models(
    std::filesystem::path primary_hub, std::string node_id, std::shared_ptr<ImportOperation> operation,
    CheckpointHook hook = {});

// The primary hub of the node as the engine resolves it, for the recovery
// pass started outside an import. None when it cannot be resolved.
// Blocking: reads the manifest.
std::optional<std::filesystem::path> primary_hub_for_recovery_blocking(const std::filesystem::path& manifest_path);

}  // namespace corvane::model_import
