/*
 * Works out which host directories hold models and which one takes new ones.
 * model_cache_paths_resolve does the work in a fixed order: manifest disks become roots, the first
 * writable one (or an added default) becomes primary, then the shared origin and the lists of
 * other roots are filtered against that primary. The two entry points differ in how they treat
 * unreadable inputs before handing over to it. Directories are compared through same_directory, so
 * two spellings of one directory are not counted twice beside the primary.
 */
#include "modules/cache/paths.h"

#include <string_view>
#include <system_error>

#include "base/text.h"
#include "config.h"
#include "modules/manifest.h"
#include "worker_state.h"

namespace corvane::cache {

namespace fsys = std::filesystem;

namespace {

// The components of a path as written: repeated and trailing separators and
// inner "." components carry no meaning; a leading "." of a relative path does.
std::vector<std::string_view> written_components(std::string_view path) {
    // Views into `path`, valid only while the caller's string lives. "/a//b/./" gives "/", "a",
    // "b"; "./a" keeps its "." and so differs from "a". ".." is kept as written, since dropping it
    // without the disk could be wrong across links.
    std::vector<std::string_view> parts;
    const bool rooted = path.starts_with('/');
    if (rooted) parts.emplace_back("/");
    std::size_t start = 0;
    bool first = true;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        const std::string_view part = path.substr(start, end - start);
        if (!part.empty() && (part != "." || (first && !rooted))) parts.push_back(part);
        first = false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

bool is_same_directory_as_primary(const CacheRoot& root, const CacheRoot& primary) {
    return same_directory(root.host_path, primary.host_path);
}

}  // namespace

// canonical follows links but fails on a path that does not exist. One failure is enough to
// compare both as written, so a link and its target then count as different.
bool same_directory(const fsys::path& a, const fsys::path& b) {
    std::error_code ea;
    std::error_code eb;
    const auto ca = fsys::canonical(a, ea);
    const auto cb = fsys::canonical(b, eb);
    if (!ea && !eb) return ca == cb;
    return written_components(a.native()) == written_components(b.native());
}

ModelCachePaths model_cache_paths_resolve(const std::optional<manifest::Manifest>& manifest,
                                          const std::optional<std::string>& saved_local_models_path, bool create) {
    const auto hf_home = main_env_nonempty("HF_HOME");
    const std::string container_cache_path = hf_home.value_or(kDefaultContainerCachePath);

    ModelCachePaths paths;
    if (manifest) {
        for (const auto& disk : manifest->cache_disks) {
            CacheRoot root;
            root.host_path = disk.host_path;
            // Trimming only decides whether the value is blank; a path that is not blank is stored
            // untrimmed.
            const bool blank = !disk.container_path || text::trim(*disk.container_path).empty();
            root.container_path = blank ? container_cache_path : *disk.container_path;
            root.label = disk.label;
            root.budget_gb = disk.budget_gb;
            root.read_only = disk.read_only;
            paths.roots.push_back(std::move(root));
        }
        paths.shared_origin_inventory = manifest->shared_origin_inventory;
        paths.eviction = manifest->eviction;
    }

    CacheRoot* primary = nullptr;
    for (auto& root : paths.roots) {
        if (!root.read_only) {
            primary = &root;
            break;
        }
    }
    // HF_HOME can serve both sides here. With HF_HOME=/data/hf alone the root is /data/hf on the
    // host and in the container; adding CRVN_CACHE_HOST_PATH=/mnt/c changes only the host side.
    if (primary == nullptr) {
        CacheRoot fallback;
        if (auto host = main_env_nonempty("CRVN_CACHE_HOST_PATH"))
            fallback.host_path = std::move(*host);
        else if (hf_home)
            fallback.host_path = *hf_home;
        else if (saved_local_models_path && !saved_local_models_path->empty())
            fallback.host_path = *saved_local_models_path;
        else
            fallback.host_path = kDefaultCacheHostPath;
        fallback.container_path = container_cache_path;
        fallback.label = kDefaultRootLabel;
        if (create) {
            std::error_code ignored;
            fsys::create_directories(fallback.host_path, ignored);
        }
        // The pointer is taken after push_back, which may move the vector's elements. Nothing may
        // be added to roots while `primary` is still in use.
        paths.roots.push_back(std::move(fallback));
        primary = &paths.roots.back();
    }
    // The flag is set before the copy, so paths.primary carries it too.
    primary->primary = true;
    paths.primary = *primary;

    if (manifest && manifest->shared_origin)
        paths.shared_origin = manifest->shared_origin;
    else if (auto shared = main_env_nonempty("CRVN_MODELS_SHARED_PATH"))
        paths.shared_origin = manifest::PathOrigin{std::move(*shared)};
    // Only a path origin can be the primary's own directory; an origin of another kind is kept
    // without comparison.
    if (paths.shared_origin) {
        if (const auto* origin = std::get_if<manifest::PathOrigin>(&*paths.shared_origin))
            if (same_directory(origin->host_path, paths.primary.host_path)) paths.shared_origin.reset();
    }

    for (const auto& root : paths.roots) {
        // A read-only disk that is the primary's directory under another spelling is skipped here
        // but stays in roots. Other read-only roots go into both lists.
        if (root.primary || is_same_directory_as_primary(root, paths.primary)) continue;
        if (root.read_only) paths.read_only_root_paths.push_back(root.host_path);
        paths.extra_root_paths.push_back(root.host_path);
    }
    return paths;
}

std::expected<ModelCachePaths, IoError> model_cache_paths_with_manifest(
    const std::optional<manifest::Manifest>& manifest) {
    auto state = manifest::load_worker_state_default();
    // Returns before resolving, so a broken state file never leads to a default directory being
    // created.
    if (!state) return std::unexpected(state.error());
    return model_cache_paths_resolve(manifest, state->local_models_path, true);
}

ModelCachePaths model_cache_paths_current(const fsys::path& manifest_path) {
    return model_cache_paths_current(manifest_path, true);
}

ModelCachePaths model_cache_paths_current(const fsys::path& manifest_path, bool create) {
    // Each load that fails just leaves its optional empty, and resolving goes on with the
    // remaining sources.
    std::optional<manifest::Manifest> loaded;
    if (auto m = manifest::manifest_from_json(manifest_path)) loaded = std::move(*m);
    std::optional<std::string> saved;
    if (auto state = manifest::load_worker_state_default()) saved = std::move(state->local_models_path);
    return model_cache_paths_resolve(loaded, saved, create);
}

}  // namespace corvane::cache
