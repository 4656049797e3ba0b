// Where the node's model cache lives on this host.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "base/io_error.h"
#include "modules/manifest.h"

namespace corvane::cache {

inline constexpr const char* kDefaultCacheHostPath = "/var/lib/corvane/hf-cache";

struct ModelCachePaths {
    // The host directory new models are written to: the first writable cache
    // disk, else the default local root.
    std::string local_models_path;
    // The origin the node shares models from, as the manifest names it.
    std::optional<manifest::SharedOrigin> shared_origin;
    // Whether the manifest asks for the origin's models in the inventory.
    bool shared_origin_inventory = true;
};

// The default local root is CRVN_CACHE_HOST_PATH, else HF_HOME, else the
// local models folder saved earlier, else kDefaultCacheHostPath; a saved
// folder never overrides what the manifest or the environment says.
ModelCachePaths model_cache_paths_resolve(const std::optional<manifest::Manifest>& manifest,
                                          const std::optional<std::string>& saved_local_models_path);

// Resolves with the local models folder saved in worker-state.json beside the
// default manifest path. A state file that cannot be read is the error, so a
// broken file is reported instead of silently replaced by a new choice.
// Blocking: file I/O under the worker-state lock.
std::expected<ModelCachePaths, IoError> model_cache_paths_with_manifest(
    const std::optional<manifest::Manifest>& manifest);

// The paths as they stand now: the node manifest at manifest::manifest_path()
// when it can be read (otherwise none), resolved as above.
// Blocking: file I/O.
std::expected<ModelCachePaths, IoError> model_cache_paths_current();

}  // namespace corvane::cache
