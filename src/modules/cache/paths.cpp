#include "modules/cache/paths.h"

#include "config.h"
#include "worker_state.h"

namespace corvane::cache {

ModelCachePaths model_cache_paths_resolve(const std::optional<manifest::Manifest>& manifest,
                                          const std::optional<std::string>& saved_local_models_path) {
    if (manifest)
        for (const auto& disk : manifest->cache_disks)
            if (!disk.read_only) return {disk.host_path};
    if (auto host = main_env_nonempty("CRVN_CACHE_HOST_PATH")) return {std::move(*host)};
    if (auto hf_home = main_env_nonempty("HF_HOME")) return {std::move(*hf_home)};
    if (saved_local_models_path && !saved_local_models_path->empty()) return {*saved_local_models_path};
    return {kDefaultCacheHostPath};
}

std::expected<ModelCachePaths, IoError> model_cache_paths_with_manifest(
    const std::optional<manifest::Manifest>& manifest) {
    auto state = load_worker_state_default();
    if (!state) return std::unexpected(state.error());
    return model_cache_paths_resolve(manifest, state->local_models_path);
}

}  // namespace corvane::cache
