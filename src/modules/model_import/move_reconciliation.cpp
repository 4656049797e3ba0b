/*
 * Checks a move source in steps from cheap to costly: the path must still resolve to the probed
 * folder, the source must pass the primary cache and ownership checks, no new repository folder
 * may stand beside the expected ones, and only then is each expected repository looked at on disk.
 * One that is gone yields an entry without a plan; one still there is walked and planned again,
 * and must equal its probed record. The first failure returns a text error and no partial list.
 * Cancellation is polled between entries and repositories and is handed on to the walk and the
 * plan builder.
 */
#include "modules/model_import/move_reconciliation.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/text.h"
#include "fs/path_within.h"
#include "modules/cache/hub.h"
#include "modules/host_paths/paths.h"
#include "modules/model_import/preflight.h"

namespace corvane::model_import {

namespace {

namespace stdfs = std::filesystem;

// One matching unit id makes the whole repository count as selected. validate_units_and_selection
// refuses a move that picks only some units of a repository, so for a request it has passed, "one
// selected" and "all selected" mean the same.
bool is_selected(const ProbeRepository& repository, const std::vector<std::string>& selected) {
    return std::any_of(repository.unit_ids.begin(), repository.unit_ids.end(), [&](const std::string& id) {
        return std::find(selected.begin(), selected.end(), id) != selected.end();
    });
}

// A relative path of "." means the source folder is itself the repository. Otherwise /data/hub and
// models--a--b give /data/hub/models--a--b.
std::string folder_of(const std::string& source, const ProbeRepository& repository) {
    return repository.source_relative_path == "." ? source : source + "/" + repository.source_relative_path;
}

// No "models--" folder may have appeared beside the expected repositories.
std::expected<void, std::string> check_no_unexpected_repositories(const std::string& source,
                                                                  const ProbeModelFolderResponse& expected,
                                                                  const CancelCheck& cancel) {
    // Path order, so the report of two new folders is the same each time.
    std::map<stdfs::path, std::set<std::string>> names_by_parent;
    // Grouping by parent means each parent is listed once, against all the names expected in it.
    for (const auto& repository : expected.repositories) {
        // The parent of a repository that is the source itself lies outside the source, so its
        // neighbours have no bearing on this move.
        if (repository.source_relative_path == ".") continue;
        const stdfs::path folder(folder_of(source, repository));
        if (!folder.has_parent_path()) return std::unexpected("repository source has no parent");
        if (!folder.has_filename()) return std::unexpected("repository source has no name");
        names_by_parent[folder.parent_path()].insert(folder.filename().string());
    }
    for (const auto& [parent, names] : names_by_parent) {
        auto listed = cache::list_directory_names(parent.string());
        if (!listed) {
            // A parent that is gone cannot hold a new repository, so it is passed over. Whether
            // the repositories expected in it may be missing is decided later, by the lstat in
            // reconcile_move_source.
            if (!listed.error().reading_entry && listed.error().error.code() == ENOENT) continue;
            return std::unexpected(fmt::format("cannot inspect residual move source: {}", listed.error().error.text()));
        }
        // Directory order is not fixed; after sorting, the first of two new folders in one parent
        // is reported on every run.
        std::sort(listed->begin(), listed->end());
        for (const auto& name : *listed) {
            if (auto c = cancel(); !c) return std::unexpected(std::move(c.error()));
            if (!text::is_valid_utf8(name) || !cache::hf_repo_id_from_hub_dir(name)) continue;
            if (names.contains(name)) continue;
            // A new name alone does not refuse the retry; the entry must also count as a hub
            // listing entry. Failing to find that out is an error, not a skip.
            auto counts = hub_listing_entry_counts((parent / name).string());
            if (!counts)
                return std::unexpected(fmt::format("cannot inspect residual move source: {}", counts.error().text()));
            if (*counts) return std::unexpected(fmt::format("move source contains unexpected repository {}", name));
        }
    }
    return {};
}

}  // namespace

// Each turn of the main loop adds one entry for a selected repository, checks an unselected one
// without adding it, or returns an error. With A and B selected, C not, and A already moved, the
// result is A without a plan and B with a fresh one, while C is still walked and compared.
std::expected<std::vector<ResidualRepository>, std::string> reconcile_move_source(
    std::string_view path, const ProbeModelFolderResponse& expected, const std::vector<std::string>& selected,
    const std::optional<manifest::Manifest>& manifest, const CancelCheck& cancel) {
    if (auto ok = validate_requested_path(path); !ok) return std::unexpected(std::move(ok.error()));
    const std::string requested(path);
    // C calls stop at the first NUL, so such a path would otherwise name a different, shorter one.
    if (requested.find('\0') != std::string::npos)
        return std::unexpected("cannot resolve move source: path contains a NUL byte");
    auto canonical = host_paths::canonical_path_blocking(requested);
    if (!canonical) return std::unexpected(fmt::format("cannot resolve move source: {}", canonical.error().text()));
    const std::string source = std::move(*canonical);
    // A link on the path that was redirected after the probe resolves elsewhere and stops here.
    // The probe's relative paths only have meaning below the folder they were recorded from.
    if (!text::is_valid_utf8(source) || source != expected.canonical_path)
        return std::unexpected("move source no longer resolves to its preflight path");

    const CacheRoots roots = resolve_cache_roots(manifest);
    auto primary = host_paths::canonical_path_blocking(roots.primary);
    if (!primary)
        return std::unexpected(fmt::format("cannot resolve primary cache folder: {}", primary.error().text()));
    // The device number identifies the file system the primary cache is on; the source walk and
    // the plan request both receive it.
    struct stat primary_st {};
    if (::stat(primary->c_str(), &primary_st) != 0)
        return std::unexpected(fmt::format("cannot inspect primary cache: {}", IoError::last_os_error().text()));
    // The probe the controller echoed is not trusted to have come from a
    // preflight, which refuses these folders.
    auto guarded = check_apart_from_primary_cache(source, *primary, roots);
    if (!guarded) return std::unexpected(std::move(guarded.error()));
    // Ownership is worked out again from the current roots, not read from the probe, and goes into
    // each plan request below.
    const OwnershipVerdict verdict = classify_source_ownership(roots, source, *primary);
    if (!verdict.allowed) return std::unexpected("move source is outside the fixed browse scope and cache roots");

    // This only lists folders, so it runs before the walks, which read whole repositories.
    if (auto ok = check_no_unexpected_repositories(source, expected, cancel); !ok)
        return std::unexpected(std::move(ok.error()));

    std::vector<ResidualRepository> out;
    for (const auto& repository : expected.repositories) {
        if (auto c = cancel(); !c) return std::unexpected(std::move(c.error()));
        const bool selected_repository = is_selected(repository, selected);
        const std::string folder = folder_of(source, repository);
        struct stat st {};
        // lstat does not follow a link, so a dangling link in the repository's place is not taken
        // for ENOENT, which would read as "already moved". It reaches the directory check below
        // and is refused there.
        if (::lstat(folder.c_str(), &st) != 0) {
            const IoError error = IoError::last_os_error();
            if (error.code() != ENOENT)
                return std::unexpected(
                    fmt::format("cannot inspect residual repository {}: {}", repository.hf_repo, error.text()));
            // An earlier attempt can only have moved selected repositories, so an unselected one
            // that is missing was changed by something else.
            if (!selected_repository)
                return std::unexpected(fmt::format("unselected repository {} is absent from the residual move source",
                                                   repository.hf_repo));
            out.push_back({repository, std::nullopt});
            continue;
        }
        if (!S_ISDIR(st.st_mode))
            return std::unexpected(fmt::format("residual repository {} is not a real directory", repository.hf_repo));
        auto resolved = host_paths::canonical_path_blocking(folder);
        if (!resolved)
            return std::unexpected(
                fmt::format("cannot resolve residual repository {}: {}", repository.hf_repo, resolved.error().text()));
        // lstat judged only the last path component. For sub/models--a--b, sub could be a link out
        // of the source, which shows only once the path is resolved.
        if (!fs::is_within(*resolved, source))
            return std::unexpected(
                fmt::format("residual repository {} escaped the selected source", repository.hf_repo));
        auto walked = walk_import_source(*resolved, source, primary_st.st_dev, false, cancel, *guarded);
        if (!walked) return std::unexpected(std::move(walked.error()));
        // The byte total and the symlink flag come from the walk just made, not from the probe.
        PlanRequest request{repository.hf_repo, repository.revision, *resolved,           source,
                            primary_st.st_dev,  verdict.ownership,   walked->total_bytes, walked->has_absolute_symlink};
        auto plan = build_import_plan(request, cancel);
        if (!plan) return std::unexpected(std::move(plan.error()));
        std::vector<ProbeImportUnit> probed_units;
        // The probe keeps the units of all repositories in one list, while the plan covers one
        // repository. The comparison below is by position, so the probe's order is kept.
        for (const auto& unit : expected.units)
            if (unit.kind != UnitKind::RawWeights && unit.hf_repo == repository.hf_repo) probed_units.push_back(unit);
        if (!(plan->repository == repository) || !(plan->units == probed_units))
            return std::unexpected(fmt::format("repository {} changed since the move preflight", repository.hf_repo));
        // An unselected repository's plan was needed only for the comparison and is dropped.
        if (selected_repository) out.push_back({repository, std::move(*plan)});
    }
    return out;
}

}  // namespace corvane::model_import
