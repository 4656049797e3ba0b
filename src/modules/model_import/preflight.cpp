/*
 * Turns a requested folder into a description of what importing it would yield: the path is
 * checked as text, resolved, compared with the node's caches, and only then walked.
 * import_preflight drives the other functions and takes one of three branches, by the folder's
 * name and then its listings: one hub repository, a hub cache, or raw weights when neither listing
 * shows a hub entry. The guarded folders collected during the comparison go into every later walk,
 * so the comparison must run first. Errors travel upwards as plain text and the first one ends the
 * run, so a caller gets a complete result or none.
 */
#include "modules/model_import/preflight.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/text.h"
#include "fs/identity.h"
#include "fs/path_within.h"
#include "modules/cache/hub.h"
#include "modules/cache/paths.h"
#include "modules/host_paths/browse_scope.h"
#include "modules/host_paths/paths.h"
#include "modules/manifest.h"
#include "worker_state.h"

namespace corvane::model_import {

namespace {

// Tests only how a name begins. The full repository id is parsed later by
// validate_hub_repository_dir, so a name with this prefix can still be refused.
constexpr std::string_view kHubPrefix = "models--";
constexpr std::string_view kNoCompleteRepositories = "Hugging Face cache contains no complete repositories";
// Used both for the direct refusals and in the guarded entries, so the user reads the same reason
// whichever step finds the primary cache.
constexpr std::string_view kHoldsPrimary = "source folder cannot be the primary cache or contain it";
constexpr std::string_view kHoldsOtherCache = "source folder cannot contain a referenced cache or the shared origin";

// For messages only: the lossy form may differ from the bytes on disk, so system calls must keep
// using the original path.
std::string shown(std::string_view path) { return text::utf8_lossy(path); }

// Returns a view into `path`, which must outlive it. A path ending in "/" gives an empty name;
// canonical paths and joined listing entries do not end that way.
std::string_view last_component(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The format string is chosen at run time, which bypasses fmt's compile-time check, so both
// variants must keep exactly two placeholders.
std::string listing_failure(const std::string& dir, const cache::ListingError& failure) {
    return fmt::format(fmt::runtime(failure.reading_entry ? "cannot read entry in {}: {}" : "cannot read {}: {}"),
                       shown(dir), failure.error.text());
}

// Unicode lower-casing matters to the slug only where it yields ASCII; every
// other non-ASCII character becomes a separator either way.
void append_lowered(std::string& out, char32_t cp) {
    if (cp >= 'A' && cp <= 'Z') {
        out.push_back(static_cast<char>(cp - 'A' + 'a'));
    } else if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp == 0x0130) {
        // LATIN CAPITAL LETTER I WITH DOT ABOVE: "i" and a combining dot.
        out.push_back('i');
        // \x01 is outside the characters suggest_import_slug keeps, so it becomes a dash there:
        // U+0130 followed by "x" ends up as "i-x".
        out.push_back('\x01');
    } else if (cp == 0x212A) {
        // KELVIN SIGN.
        out.push_back('k');
    } else {
        // Stands for any character that is not kept.
        out.push_back('\x01');
    }
}

// The back is trimmed in either case, the front only on request. The result is a view into `s`, so
// the underlying string must stay alive.
std::string_view trim_chars(std::string_view s, std::string_view chars, bool front) {
    if (front) {
        while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
    }
    while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    return s;
}

// The result holds one unit and repo_count 1, but leaves response.repositories and plans empty,
// unlike the hub branches. Code that pairs repositories with plans finds nothing to pair here.
std::expected<PreflightResult, std::string> raw_weights(const std::string& source, dev_t primary_device,
                                                        SourceOwnership ownership, const CancelCheck& cancel,
                                                        const std::vector<GuardedFolder>& guarded) {
    auto totals = walk_import_source(source, source, primary_device, true, cancel, guarded);
    if (!totals) return std::unexpected(std::move(totals.error()));
    if (totals->file_count == 0) return std::unexpected("raw model folder contains no regular files");
    const std::string slug = suggest_import_slug(source);
    struct stat st {};
    // A move renames the folder itself, so its own device counts here, while a link depends on the
    // devices of the files inside. A failed stat counts as another device: it withdraws the move
    // but does not fail the preflight.
    const bool folder_on_primary = ::stat(source.c_str(), &st) == 0 && st.st_dev == primary_device;

    ProbeModes modes;
    modes.link = mode_availability(totals->all_on_primary_filesystem,
                                   "source files and primary cache are on different filesystems");
    // Ownership is tested before the device, so a referenced source on the primary's file system
    // still cannot be moved, and the reason shown is the ownership.
    if (ownership == SourceOwnership::Referenced)
        modes.move = mode_availability(false, "referenced cache sources are read-only");
    else
        modes.move = mode_availability(folder_on_primary && !totals->has_absolute_symlink,
                                       "source cannot be renamed safely (different filesystem or absolute symlink)");
    modes.copy = mode_availability(true, "");

    PreflightResult result;
    auto& r = result.response;
    r.kind = ImportSourceKind::RawWeights;
    r.canonical_path = source;
    r.repo_count = 1;
    r.total_bytes = totals->total_bytes;
    r.source_ownership = ownership;
    r.suggested_slug = slug;
    ProbeImportUnit unit;
    unit.kind = UnitKind::RawWeights;
    // The id is built from the kind and the canonical path, with neither slug nor size in it, so a
    // change in content alone does not alter these inputs.
    unit.id = import_unit_id("raw_weights", source, "", "");
    unit.label = slug;
    unit.size_bytes = totals->total_bytes;
    unit.modes = modes;
    r.units.push_back(std::move(unit));
    r.modes = modes;
    return result;
}

// The repository folders of a hub listing, sorted, complete ones only.
std::expected<std::vector<std::string>, std::string> list_hub(const std::string& listing) {
    auto names = cache::list_directory_names(listing);
    if (!names) return std::unexpected(listing_failure(listing, names.error()));
    std::vector<std::string> kept;
    for (const auto& name : *names) {
        // Comes before the prefix filter, so one unrelated entry with a non-UTF-8 name refuses the
        // whole source.
        if (!text::is_valid_utf8(name)) return std::unexpected("source contains a non-UTF-8 path");
        if (!name.starts_with(kHubPrefix)) continue;
        const std::string path = listing + "/" + name;
        struct stat st {};
        // lstat looks at the entry itself; stat would follow a link and the symlink refusal below
        // could never apply.
        if (::lstat(path.c_str(), &st) != 0)
            return std::unexpected(fmt::format("cannot inspect {}: {}", shown(path), IoError::last_os_error().text()));
        if (S_ISLNK(st.st_mode))
            return std::unexpected(fmt::format("repository directory {} cannot be a symlink", shown(path)));
        kept.push_back(path);
    }
    // One listing directory, so path order is name order.
    std::sort(kept.begin(), kept.end());
    // Counted before incomplete repositories are dropped, which bounds the snapshot checks that
    // follow: 513 folders are refused even if only 10 of them are complete.
    if (kept.size() > kMaxHubRepositories)
        return std::unexpected(
            fmt::format("source contains more than {} Hugging Face repositories", kMaxHubRepositories));
    std::erase_if(kept, [](const std::string& path) { return !cache::hf_repo_has_snapshot(path); });
    if (kept.empty()) return std::unexpected(std::string(kNoCompleteRepositories));
    return kept;
}

}  // namespace

// Works on the text alone and touches no file, so it can run before anything is resolved.
std::expected<void, std::string> validate_requested_path(std::string_view path) {
    if (text::trim(path).empty()) return std::unexpected("path is required");
    // Blanks only decide emptiness: a folder name may begin or end with one,
    // so the path is checked and later resolved exactly as given.
    if (!path.starts_with('/')) return std::unexpected("path must be absolute");
    // Compares whole components, not substrings: "/a/../b" splits into "", "a" and ".." and is
    // refused, while "/a/..b" passes. With a trailing slash `start` reaches path.size(), where
    // substr is still valid and yields an empty component, so the loop condition uses <=.
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (path.substr(start, end - start) == "..") return std::unexpected("path traversal ('..') is not allowed");
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return {};
}

std::string suggest_import_slug(std::string_view path) {
    // Example: "/models/My Model (v2)/" loses its final slash, is cut to "My Model (v2)", lowered,
    // mapped to "my-model-v2-" and trimmed to "my-model-v2".
    std::string_view s = text::trim(path);
    while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
    // Both slash kinds separate components here, so a backslash never reaches the slug from a
    // directory part.
    const auto cut = s.find_last_of("/\\");
    if (cut != std::string_view::npos) s.remove_prefix(cut + 1);

    std::string lowered;
    while (!s.empty()) {
        // An invalid sequence is replaced by U+FFFD and so ends up as a separator. The loop
        // advances only by seq.length, which therefore has to be at least one for invalid input
        // too.
        const auto seq = text::utf8_sequence(s);
        append_lowered(lowered, seq.valid ? text::utf8_code_point(s, seq.length) : char32_t{0xFFFD});
        s.remove_prefix(seq.length);
    }

    std::string mapped;
    // These remember whether the last character written was a dot or a dash, so only runs of the
    // same separator fold: "a..b" gives "a.b" and "a  b" gives "a-b", but "a. b" gives "a.-b".
    bool dot = false;
    bool dash = false;
    for (char c : lowered) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
            mapped.push_back(c);
            dot = dash = false;
        } else if (c == '.') {
            dash = false;
            if (!dot) mapped.push_back('.');
            dot = true;
        } else {
            if (!dash) mapped.push_back('-');
            dash = true;
            dot = false;
        }
    }
    constexpr std::string_view kEdges = "-._";
    // Trimmed first, so that leading separators do not use up the 64 bytes, then cut, then trimmed
    // at the back again because the cut can expose a separator. With 63 letters, a dash and more
    // letters, the cut keeps the dash as byte 64 and the last trim leaves 63. `mapped` is pure
    // ASCII, so no character is split.
    std::string_view out = trim_chars(mapped, kEdges, true);
    out = trim_chars(out.substr(0, std::min(out.size(), kMaxSlugBytes)), kEdges, false);
    return out.empty() ? std::string("model") : std::string(out);
}

CacheRoots resolve_cache_roots(const std::optional<manifest::Manifest>& manifest) {
    std::optional<std::string> saved;
    // Without readable worker state `saved` stays empty and the layout is resolved from the
    // manifest alone. A shared origin that is not a mounted path likewise leaves its field empty.
    if (auto state = manifest::load_worker_state_default()) saved = std::move(state->local_models_path);
    const auto paths = cache::model_cache_paths_resolve(manifest, saved, false);
    CacheRoots roots;
    roots.primary = paths.primary.host_path;
    roots.referenced = paths.read_only_root_paths;
    roots.others = paths.extra_root_paths;
    if (paths.shared_origin)
        if (const auto* origin = std::get_if<manifest::PathOrigin>(&*paths.shared_origin))
            roots.shared_origin = origin->host_path;
    return roots;
}

bool browse_root_contains(std::string_view candidate, const std::string& root) {
    // The canonicalising call works on C strings, so a root with an embedded NUL would resolve as
    // its shorter prefix and could match folders outside it.
    if (root.find('\0') != std::string::npos) return false;
    auto canonical = host_paths::canonical_path_blocking(root);
    return canonical && fs::is_within(candidate, *canonical);
}

OwnershipVerdict classify_source_ownership(const CacheRoots& roots, std::string_view source,
                                           std::string_view canonical_primary) {
    // The order decides overlaps: a folder below both a referenced root and the primary cache is
    // Referenced, which rules out moving raw weights from it. Only External sources depend on the
    // browse scope; the other two are allowed by where they lie.
    for (const auto& folder : roots.referenced)
        if (browse_root_contains(source, folder)) return {SourceOwnership::Referenced, true};
    if (roots.shared_origin && browse_root_contains(source, *roots.shared_origin))
        return {SourceOwnership::Referenced, true};
    if (fs::is_within(source, canonical_primary)) return {SourceOwnership::Managed, true};
    const bool selectable = host_paths::browse_scope_verdict(source).kind == host_paths::VerdictKind::Selectable;
    return {SourceOwnership::External, selectable};
}

std::expected<std::vector<GuardedFolder>, std::string> check_apart_from_primary_cache(const std::string& source,
                                                                                      const std::string& primary,
                                                                                      const CacheRoots& roots) {
    // `upward` starts with the folder itself, followed by its parents, so skipping the first
    // element asks whether `folder` is a strict parent. For /m/cache/hub the list is hub, cache,
    // m, root: /m is above it, the hub itself is not. The size test keeps begin() + 1 valid for an
    // empty list.
    const auto above = [](const std::vector<fs::FileIdentity>& upward, const fs::FileIdentity& folder) {
        return upward.size() > 1 && std::find(upward.begin() + 1, upward.end(), folder) != upward.end();
    };
    const auto source_upward = fs::identities_upward(source);
    if (source_upward.empty())
        return std::unexpected(fmt::format("cannot inspect {}: {}", shown(source), IoError::last_os_error().text()));
    const fs::FileIdentity folder = source_upward.front();
    std::vector<GuardedFolder> guarded;

    const auto primary_upward = fs::identities_upward(primary);
    if (!primary_upward.empty()) {
        // Refuses the primary folder and its parents, but not a folder inside it: with the primary
        // at /c, /c/raw gets past this test.
        if (primary_upward.front() == folder || above(primary_upward, folder))
            return std::unexpected(std::string(kHoldsPrimary));
        guarded.push_back({primary_upward.front(), std::string(kHoldsPrimary)});
    }
    // Resolved once: a hub that is a link to a folder elsewhere is that folder.
    if (auto hub = host_paths::canonical_path_blocking(primary + "/hub")) {
        const auto hub_upward = fs::identities_upward(*hub);
        if (!hub_upward.empty()) {
            if (above(hub_upward, folder)) return std::unexpected(std::string(kHoldsPrimary));
            // Looks the other way, from the source up to the hub, and includes the source itself.
            // With the primary at /c, both /c/hub and /c/hub/x are refused here, while /c/raw is
            // not.
            if (std::find(source_upward.begin(), source_upward.end(), hub_upward.front()) != source_upward.end())
                return std::unexpected("source folder is already inside the managed primary hub");
            guarded.push_back({hub_upward.front(), std::string(kHoldsPrimary)});
        }
    }
    // A move or clean-up of a parent folder would take the other caches with
    // it, and the shared origin is every node's copy.
    std::vector<std::string> protected_folders = roots.others;
    if (roots.shared_origin) protected_folders.push_back(*roots.shared_origin);
    for (const auto& protected_folder : protected_folders) {
        const auto upward = fs::identities_upward(protected_folder);
        // A cache folder that cannot be inspected, such as one that is missing, is left out and
        // does not stop the import.
        if (upward.empty()) continue;
        // Only a strict parent is refused, so a referenced cache can itself be the source of an
        // import.
        if (above(upward, folder)) return std::unexpected(std::string(kHoldsOtherCache));
        guarded.push_back({upward.front(), std::string(kHoldsOtherCache)});
    }
    return guarded;
}

std::expected<bool, std::string> dir_has_hub_repository(const std::string& dir, const CancelCheck& cancel) {
    struct stat st {};
    // lstat keeps a link visible, so that it can be refused below instead of being listed through.
    // A missing folder is a normal answer, since most raw-weights sources have no "hub" inside
    // them.
    if (::lstat(dir.c_str(), &st) != 0) {
        const IoError error = IoError::last_os_error();
        if (error.code() == ENOENT) return false;
        return std::unexpected(fmt::format("cannot inspect {}: {}", shown(dir), error.text()));
    }
    if (S_ISDIR(st.st_mode)) {
        auto names = cache::list_directory_names(dir);
        if (!names) return std::unexpected(listing_failure(dir, names.error()));
        for (const auto& name : *names) {
            if (auto c = cancel(); !c) return std::unexpected(std::move(c.error()));
            if (!text::is_valid_utf8(name)) return std::unexpected("source contains a non-UTF-8 path");
            // Stops at the first match, so names after it are not checked here; list_hub goes
            // through all of them later.
            if (name.starts_with(kHubPrefix)) return true;
        }
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        struct stat target {};
        // Only a link to a directory is refused. A dangling link or a link to a file falls through
        // to false.
        if (::stat(dir.c_str(), &target) == 0 && S_ISDIR(target.st_mode))
            return std::unexpected(
                fmt::format("symlinked directory {} is not allowed in an import source", shown(dir)));
    }
    return false;
}

std::expected<bool, IoError> hub_listing_entry_counts(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        const IoError error = IoError::last_os_error();
        if (error.code() == ENOENT) return false;
        return std::unexpected(error);
    }
    // Has to stay in step with list_hub, which refuses a linked repository: such a link counts, so
    // a comparison with the earlier probe notices it.
    if (S_ISLNK(st.st_mode)) return true;
    if (!S_ISDIR(st.st_mode)) return false;
    return cache::hf_repo_has_snapshot(path);
}

std::expected<HubRepositoryDir, std::string> validate_hub_repository_dir(const std::string& path) {
    const std::string_view name = last_component(path);
    if (!text::is_valid_utf8(name)) return std::unexpected("repository path is not valid UTF-8");
    // The id comes from the folder name alone and the revision from the refs, so either can fail
    // while the other is sound.
    auto id = cache::hf_repo_id_from_hub_dir(name);
    if (!id) return std::unexpected("invalid Hugging Face repository directory");
    auto revision = cache::hf_repo_ref_revision(path);
    if (!revision) return std::unexpected(fmt::format("repository {} has no valid revision", *id));
    return HubRepositoryDir{std::move(*id), std::move(*revision), path};
}

std::expected<PreflightResult, std::string> import_preflight(std::string_view path,
                                                             const std::optional<manifest::Manifest>& manifest,
                                                             const CancelCheck& cancel) {
    if (auto ok = validate_requested_path(path); !ok) return std::unexpected(std::move(ok.error()));
    if (auto c = cancel(); !c) return std::unexpected(std::move(c.error()));

    const std::string requested(path);
    // realpath(3) would stop at an embedded NUL and resolve another folder.
    if (requested.find('\0') != std::string::npos)
        return std::unexpected("cannot resolve source folder: path contains a NUL byte");
    // From here on only the canonical `source` is used. The ownership and guard checks compare
    // canonical paths, and the requested spelling could reach the same folder through a link.
    auto canonical = host_paths::canonical_path_blocking(requested);
    if (!canonical) return std::unexpected(fmt::format("cannot resolve source folder: {}", canonical.error().text()));
    const std::string source = std::move(*canonical);
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected("source path is not a directory");
    if (!text::is_valid_utf8(source)) return std::unexpected("source path is not valid UTF-8");

    const CacheRoots roots = resolve_cache_roots(manifest);
    // An unresolvable primary cache ends the preflight, because neither the overlap checks nor the
    // link and move decisions can be made without it.
    auto primary_resolved = host_paths::canonical_path_blocking(roots.primary);
    if (!primary_resolved)
        return std::unexpected(fmt::format("cannot resolve primary cache folder {}: {}", shown(roots.primary),
                                           primary_resolved.error().text()));
    const std::string primary = std::move(*primary_resolved);
    if (::stat(primary.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected("primary cache path is not a directory");
    auto guarded = check_apart_from_primary_cache(source, primary, roots);
    if (!guarded) return std::unexpected(std::move(guarded.error()));
    const OwnershipVerdict verdict = classify_source_ownership(roots, source, primary);
    if (!verdict.allowed) return std::unexpected("source folder is outside the fixed browse scope and cache roots");

    struct stat primary_st {};
    if (::stat(primary.c_str(), &primary_st) != 0)
        return std::unexpected(fmt::format("cannot inspect primary cache: {}", IoError::last_os_error().text()));
    // Hard links and renames work only within one file system, so this number decides which modes
    // the source can offer.
    const dev_t primary_device = primary_st.st_dev;

    std::vector<HubRepositoryDir> repositories;
    ImportSourceKind kind = ImportSourceKind::RawWeights;
    // The folder's own name is tested before any listing, so a folder named like a repository is
    // not searched for repositories inside it.
    if (last_component(source).starts_with(kHubPrefix)) {
        kind = ImportSourceKind::HubRepository;
        if (!cache::hf_repo_has_snapshot(source))
            return std::unexpected("selected Hugging Face repository is incomplete");
        auto repo = validate_hub_repository_dir(source);
        if (!repo) return std::unexpected(std::move(repo.error()));
        repositories.push_back(std::move(*repo));
    } else {
        std::optional<std::string> listing;
        // A "hub" subfolder wins over the folder itself: when both hold repositories, only those
        // under "hub" are listed. Raw weights are the answer only after both lookups come back
        // false.
        auto in_hub = dir_has_hub_repository(source + "/hub", cancel);
        if (!in_hub) return std::unexpected(std::move(in_hub.error()));
        if (*in_hub) {
            listing = source + "/hub";
        } else {
            auto direct = dir_has_hub_repository(source, cancel);
            if (!direct) return std::unexpected(std::move(direct.error()));
            if (*direct) listing = source;
        }
        if (!listing) return raw_weights(source, primary_device, verdict.ownership, cancel, *guarded);
        kind = ImportSourceKind::HubCache;
        auto folders = list_hub(*listing);
        if (!folders) return std::unexpected(std::move(folders.error()));
        for (const auto& folder : *folders) {
            auto repo = validate_hub_repository_dir(folder);
            if (!repo) return std::unexpected(std::move(repo.error()));
            repositories.push_back(std::move(*repo));
        }
        // Folder order and id order can differ: "models--a--b" sorts before "models--a-x--b", but
        // the id "a-x/b" sorts before "a/b", as "-" precedes "/".
        std::stable_sort(repositories.begin(), repositories.end(),
                         [](const HubRepositoryDir& a, const HubRepositoryDir& b) { return a.hf_repo < b.hf_repo; });
    }

    PreflightResult result;
    auto& r = result.response;
    std::uint64_t total = 0;
    for (const auto& repo : repositories) {
        auto walked = walk_import_source(repo.path, source, primary_device, false, cancel, *guarded);
        if (!walked) return std::unexpected(std::move(walked.error()));
        // A plain 64-bit addition would wrap silently; this one can fail, and its error ends the
        // preflight.
        auto sum = add_source_size(total, walked->total_bytes);
        if (!sum) return std::unexpected(std::move(sum.error()));
        total = *sum;
        PlanRequest request{repo.hf_repo,   repo.revision,     repo.path,           source,
                            primary_device, verdict.ownership, walked->total_bytes, walked->has_absolute_symlink};
        auto plan = build_import_plan(request, cancel);
        if (!plan) return std::unexpected(std::move(plan.error()));
        // Repository and plan are appended in the same pass to keep their indexes aligned, and the
        // plan is moved last because its repository and units are copied out first.
        r.repositories.push_back(plan->repository);
        r.units.insert(r.units.end(), plan->units.begin(), plan->units.end());
        result.plans.push_back(std::move(*plan));
        // Checked after each repository, so an oversized source stops early: 2048 units pass, 2049
        // do not.
        if (r.units.size() > kMaxImportUnits)
            return std::unexpected(fmt::format("source contains more than {} importable units", kMaxImportUnits));
    }
    r.kind = kind;
    r.canonical_path = source;
    r.repo_count = r.repositories.size();
    r.total_bytes = total;
    r.source_ownership = verdict.ownership;
    // Link is judged unit by unit, move repository by repository. One unavailable entry withdraws
    // the mode for the whole source, even if the others keep it.
    const bool link_everywhere =
        std::all_of(r.units.begin(), r.units.end(), [](const ProbeImportUnit& u) { return u.modes.link.available; });
    const bool move_everywhere = std::all_of(r.repositories.begin(), r.repositories.end(),
                                             [](const ProbeRepository& p) { return p.modes.move.available; });
    r.modes.link = mode_availability(link_everywhere, "at least one selected source file is on another filesystem");
    r.modes.move = mode_availability(move_everywhere, "at least one repository cannot be moved safely");
    r.modes.copy = mode_availability(true, "");
    return result;
}

}  // namespace corvane::model_import
