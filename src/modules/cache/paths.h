// Where the node's model cache lives on this host and where the same
// directories appear inside engine containers.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/io_error.h"
#include "modules/manifest.h"

namespace corvane::cache {

inline constexpr const char* kDefaultCacheHostPath = "/var/lib/corvane/hf-cache";
inline constexpr const char* kDefaultContainerCachePath = "/root/.cache/huggingface";
inline constexpr const char* kDefaultRootLabel = "models-local";

struct CacheRoot {
    std::string host_path;
    // Where the directory is seen inside an engine container.
    std::string container_path;
    std::optional<std::string> label;
    std::optional<double> budget_gb;
    bool read_only = false;
    // Set on exactly one root: the one new models are written to.
    bool primary = false;
    friend bool operator==(const CacheRoot&, const CacheRoot&) = default;
};

struct ModelCachePaths {
    // A copy of the root marked primary.
    CacheRoot primary;
    // The cache disks in manifest order, then the default local root when
    // no disk is writable.
    std::vector<CacheRoot> roots;
    // The manifest's origin as declared, else a path origin from
    // CRVN_MODELS_SHARED_PATH; a path origin that is the primary root's own
    // directory is dropped.
    std::optional<manifest::SharedOrigin> shared_origin;
    // Host paths of the read-only roots, in root order, leaving out any that
    // is the primary's directory.
    std::vector<std::string> read_only_root_paths;
    // Host paths of every root but the primary, in root order, leaving out
    // any that is the primary's directory: the inventory lists their models
    // with the label "extra".
    std::vector<std::string> extra_root_paths;
    // Manifest settings the cache code reads unchanged.
    bool shared_origin_inventory = true;
    manifest::EvictionPolicy eviction;
    friend bool operator==(const ModelCachePaths&, const ModelCachePaths&) = default;
};

// Whether two paths name the same directory: their canonical forms when both
// resolve, else their components as written.
// Blocking: canonicalises both paths.
bool same_directory(const std::filesystem::path& a, const std::filesystem::path& b);

// The roots from the manifest's cache disks, the environment
// (CRVN_CACHE_HOST_PATH, HF_HOME, CRVN_MODELS_SHARED_PATH) and the local
// models folder saved earlier; a saved folder is used only when neither
// variable is set and no cache disk is writable. With `create` set, the
// default local root (when one is added) is created with its parents,
// failures ignored. Never fails.
// Blocking: canonicalises paths and may create a directory.
ModelCachePaths model_cache_paths_resolve(const std::optional<manifest::Manifest>& manifest,
                                          const std::optional<std::string>& saved_local_models_path, bool create);

// Resolves with the create flag set and the local models folder saved in
// worker-state.json beside the default manifest path. A state file that
// cannot be read is the error, so a broken file is reported instead of
// silently replaced by a new choice.
// Blocking: file I/O under the worker-state lock.
std::expected<ModelCachePaths, IoError> model_cache_paths_with_manifest(
    const std::optional<manifest::Manifest>& manifest);

// The paths as they stand now, never failing: a manifest that cannot be read
// is none, a state file that cannot be read is no saved folder.
// Blocking: file I/O.
ModelCachePaths model_cache_paths_current(const std::filesystem::path& manifest_path);
// The same, with the create flag as given: reports that only look at the
// cache pass false so that asking leaves the disk as it was.
ModelCachePaths model_cache_paths_current(const std::filesystem::path& manifest_path, bool create);

}  // namespace corvane::cache
