/*
 * Applies a JSON patch to the stored manifest as one locked read, change and write, then brings
 * the worker state's models folder in line with it. The steps run strictly in order and the first
 * failure ends the run with its text. The patch works on a copy in memory, so a rejected one
 * leaves the file as it was.
 */
#include "modules/appcontainer/manifest_job.h"

#include <cerrno>
#include <optional>
#include <utility>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "modules/cache/paths.h"
#include "modules/manifest.h"
#include "worker_state.h"

namespace corvane::appcontainer {

std::expected<boost::json::value, std::string> patch_manifest_blocking(const std::filesystem::path& manifest_path,
                                                                       const boost::json::value& patch) {
    const std::string shown = manifest_path.string();
    // Held by this local until the function returns, so the save of the models folder is covered
    // too. It is taken before the read; otherwise two patches could start from the same manifest
    // and the later write would drop the earlier change.
    auto lock = manifest::lock_manifest_file(manifest_path);
    if (!lock) return std::unexpected(fmt::format("cannot lock the manifest at {}: {}", shown, lock.error().text()));

    auto loaded = manifest::manifest_from_json(manifest_path);
    if (!loaded) {
        // A node never given a manifest differs from one whose file is
        // damaged: only the second needs the operator to regenerate it.
        if (loaded.error().code() == ENOENT)
            return std::unexpected(fmt::format("no manifest to patch at {} ({}); it is written locally at install",
                                               shown, loaded.error().text()));
        return std::unexpected(fmt::format(
            "manifest is unreadable at {} ({}); regenerate it explicitly with: crvn install --reset-manifest (an "
            "installed controller) or sudo ./dev.sh update worker --reset-manifest <data-root> (a dev worker)",
            shown, loaded.error().text()));
    }
    manifest::Manifest patched = std::move(*loaded);
    if (auto applied = manifest::manifest_apply_patch(patched, patch); !applied)
        return std::unexpected(std::move(applied.error()));
    if (auto written = manifest::write_manifest_file(patched, manifest_path); !written)
        return std::unexpected(fmt::format("cannot persist manifest at {}: {}", shown, written.error().text()));

    // A state file that cannot be read only loses the folder chosen before.
    std::optional<std::string> saved;
    if (auto state = load_worker_state_for(manifest_path)) saved = std::move(state->local_models_path);
    // Resolved from the patched manifest, not the one loaded, so a patch that moves the cache is
    // reflected in the folder saved next.
    const auto paths = cache::model_cache_paths_resolve(patched, saved, true);
    // A failure here is reported as an error although the new manifest is already on disk, which
    // is why the text says so.
    if (auto recorded = save_local_models_path(manifest_path, paths.primary.host_path); !recorded)
        return std::unexpected(fmt::format("manifest persisted but local worker state could not save models path: {}",
                                           recorded.error().text()));

    boost::json::object reply;
    reply["ok"] = true;
    reply["manifest"] = manifest::manifest_summary_json(patched);
    return boost::json::value(std::move(reply));
}

}  // namespace corvane::appcontainer
