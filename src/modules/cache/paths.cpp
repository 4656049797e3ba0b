#include "modules/cache/paths.h"

#include "config.h"
#include "worker_state.h"

namespace corvane::cache {

namespace {

std::string local_models_path(const std::optional<manifest::Manifest>& manifest,
                              const std::optional<std::string>& saved_local_models_path) {
    if (manifest)
        for (const auto& disk : manifest->cache_disks)
            if (!disk.read_only) return disk.host_path;
    if (auto host = main_env_nonempty("CRVN_CACHE_HOST_PATH")) return std::move(*host);
    if (auto hf_home = main_env_nonempty("HF_HOME")) return std::move(*hf_home);
    if (saved_local_models_path && !saved_local_models_path->empty()) return *saved_local_models_path;
    return kDefaultCacheHostPath;
}

}  // namespace

ModelCachePaths model_cache_paths_resolve(const std::optional<manifest::Manifest>& manifest,
                                          const std::optional<std::string>& saved_local_models_path) {
    ModelCachePaths paths;
    paths.local_models_path = local_models_path(manifest, saved_local_models_path);
    if (manifest) {
        paths.shared_origin = manifest->shared_origin;
        paths.shared_origin_inventory = manifest->shared_origin_inventory;
    }
    return paths;
}

std::expected<ModelCachePaths, IoError> model_cache_paths_with_manifest(
    const std::optional<manifest::Manifest>& manifest) {
    auto state = load_worker_state_default();
    if (!state) return std::unexpected(state.error());
    return model_cache_paths_resolve(manifest, state->local_models_path);
}

std::expected<ModelCachePaths, IoError> model_cache_paths_current() {
    std::optional<manifest::Manifest> loaded;
    if (auto m = manifest::manifest_from_json(manifest::manifest_path())) loaded = std::move(*m);
    return model_cache_paths_with_manifest(loaded);
}

}  // namespace corvane::cache
