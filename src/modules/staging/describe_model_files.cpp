#include "modules/staging/describe_model_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "base/io_error.h"
#include "base/text.h"
#include "base/utf8.h"
#include "fs/file_io.h"
#include "fs/path_within.h"
#include "fs/relative_path.h"
#include "modules/cache/hub.h"
#include "modules/cache/paths.h"
#include "modules/cache/target_lock.h"
#include "modules/staging/payloads.h"
#include "modules/weights/hashing.h"
#include "modules/weights/marker.h"
#include "rt/blocking.h"

namespace corvane::staging {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fsys = std::filesystem;

namespace {

// Below `outer`, compared by components; both canonical.
bool strictly_inside(const fsys::path& inner, const fsys::path& outer) {
    return inner != outer && fs::is_within(inner.native(), outer.native());
}

constexpr std::string_view kSnapshotPathLabel = "model snapshot file path";
constexpr std::string_view kOwnPrefix = ".crvn.";

bool repo_part_is_valid(std::string_view part) {
    if (part.empty() || part == "." || part == "..") return false;
    return std::all_of(part.begin(), part.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_';
    });
}

std::string with_cause(std::string_view context, int code) {
    return fmt::format("{}: {}", context, IoError::from_errno(code).text());
}

bool inside_or_equal(const fsys::path& inner, const fsys::path& outer) {
    return inner == outer || strictly_inside(inner, outer);
}

struct Walk {
    fsys::path repo;
    const std::atomic<bool>* stop = nullptr;
    std::vector<SnapshotFileEntry> entries;
    // Canonical forms of the directories links point into, so a snapshot of
    // links into "blobs" resolves each directory once, not once per file.
    std::map<std::string, std::optional<std::string>> resolved_dirs;
};

// Where a snapshot entry resolves to, links followed to the end. `dir` is
// canonical (the walk descends through real directories only), so a plain
// entry is its own canonical path; a link to a file in a directory resolved
// before costs one readlink and one lstat. Anything unusual (a chain of
// links, a target ending in "." or "..") takes the full resolution.
// Blocking: file I/O.
// `target` receives the resolved file's status when it was read on the way.
std::expected<std::string, IoError> resolve_entry(Walk& walk, const fsys::path& dir, const std::string& name,
                                                  const struct stat& own, std::optional<struct stat>& target_st) {
    const fsys::path path = dir / name;
    if (!S_ISLNK(own.st_mode)) {
        target_st = own;
        return path.string();
    }
    const auto full = [&] { return fs::canonical_path_blocking(path.string()); };
    std::error_code ec;
    const fsys::path target = fsys::read_symlink(path, ec);
    if (ec || target.empty()) return full();
    const fsys::path joined = target.is_absolute() ? target : dir / target;
    const fsys::path last = joined.filename();
    if (last.empty() || last == "." || last == "..") return full();
    const std::string parent = joined.parent_path().string();
    auto [it, fresh] = walk.resolved_dirs.try_emplace(parent);
    if (fresh) {
        auto canonical = fs::canonical_path_blocking(parent);
        if (canonical) it->second = std::move(*canonical);
    }
    if (!it->second) return full();
    const fsys::path candidate = fsys::path(*it->second) / last;
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return full();
    target_st = st;
    return candidate.string();
}

std::expected<void, std::string> walk_dir(Walk& walk, const fsys::path& dir, const std::string& prefix,
                                          std::size_t depth) {
    if (walk.stop != nullptr && walk.stop->load()) return std::unexpected(std::string(kDescribeStopped));
    if (depth > kSnapshotMaxDepth)
        return std::unexpected(fmt::format("model snapshot exceeds the maximum depth of {}", kSnapshotMaxDepth));
    std::vector<std::string> names;
    {
        std::error_code ec;
        fsys::directory_iterator it(dir, ec);
        for (const fsys::directory_iterator end; !ec && it != end; it.increment(ec))
            names.push_back(it->path().filename().string());
        if (ec) return std::unexpected(with_cause("read model snapshot", ec.value()));
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (!text::is_valid_utf8(name)) return std::unexpected(std::string("model snapshot path is not valid UTF-8"));
        const std::string relative = prefix.empty() ? name : prefix + "/" + name;
        if (auto checked = cache::validate_canonical_relative_path(relative, kSnapshotPathLabel); !checked)
            return std::unexpected(std::move(checked.error()));
        if (name.starts_with(kOwnPrefix)) continue;
        const fsys::path path = dir / name;
        struct stat own {};
        if (::lstat(path.c_str(), &own) != 0) return std::unexpected(with_cause("inspect model snapshot entry", errno));
        if (S_ISDIR(own.st_mode)) {
            if (auto walked = walk_dir(walk, path, relative, depth + 1); !walked) return walked;
            continue;
        }
        std::optional<struct stat> known;
        auto resolved = resolve_entry(walk, dir, name, own, known);
        if (!resolved)
            return std::unexpected(
                fmt::format("resolve model snapshot file {}: {}", relative, resolved.error().text()));
        if (!strictly_inside(fsys::path(*resolved), walk.repo))
            return std::unexpected(fmt::format("model snapshot file \"{}\" resolves outside its repository", relative));
        struct stat target {};
        if (::stat(resolved->c_str(), &target) != 0)
            return std::unexpected(with_cause("inspect model snapshot entry", errno));
        if (!S_ISREG(target.st_mode))
            return std::unexpected(fmt::format("unsupported non-file model snapshot entry \"{}\"", relative));
        if (walk.entries.size() >= kSnapshotMaxFiles)
            return std::unexpected(fmt::format("model snapshot exceeds the limit of {} files", kSnapshotMaxFiles));
        walk.entries.push_back(SnapshotFileEntry{relative, path, static_cast<std::uint64_t>(target.st_size),
                                                 target.st_mtim.tv_sec, target.st_mtim.tv_nsec});
    }
    return {};
}

// The marker's manifest, when the marker vouches for exactly the files the
// walk found.
bool marker_covers(const weights::WeightsManifest& manifest, std::vector<SnapshotFileEntry> entries) {
    if (manifest.files.size() != entries.size()) return false;
    std::vector<const weights::ManifestFile*> files;
    for (const auto& f : manifest.files) files.push_back(&f);
    std::stable_sort(files.begin(), files.end(), [](auto* a, auto* b) { return a->path < b->path; });
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    for (std::size_t i = 0; i < files.size(); ++i)
        if (files[i]->path != entries[i].path || files[i]->size != entries[i].size) return false;
    return true;
}

struct Located {
    fsys::path repo;
    fsys::path snapshot;
};

// Steps before the description: where the repository and its snapshot of
// the requested revision are.
// Blocking: file I/O.
std::expected<Located, std::string> locate_snapshot_blocking(const fsys::path& manifest_path,
                                                             const std::string& repo_id, const std::string& revision) {
    const cache::ModelCachePaths paths = cache::model_cache_paths_current(manifest_path, false);
    auto hub = fs::canonical_path_blocking(cache::hf_hub_dir(paths.primary.host_path).string());
    if (!hub) return std::unexpected(fmt::format("resolve primary model hub: {}", hub.error().text()));
    auto repo = fs::canonical_path_blocking((fsys::path(*hub) / cache::hf_repo_folder_name(repo_id)).string());
    if (!repo)
        return std::unexpected(
            fmt::format("model {} is not present in the primary cache: {}", repo_id, repo.error().text()));
    if (!strictly_inside(fsys::path(*repo), fsys::path(*hub)))
        return std::unexpected(std::string("model repository resolves outside the primary cache"));
    const auto cached = cache::hf_repo_ref_revision(*repo);
    if (!cached) return std::unexpected(fmt::format("model {} has no complete exact revision", repo_id));
    if (text::to_lower_ascii(*cached) != text::to_lower_ascii(revision))
        return std::unexpected(fmt::format("model {} holds revision {}, not {}", repo_id, *cached, revision));
    const fsys::path snapshot = fsys::path(*repo) / "snapshots" / *cached;
    std::error_code ec;
    if (!fsys::is_directory(snapshot, ec))
        return std::unexpected(fmt::format("model {} revision {} is incomplete", repo_id, revision));
    return Located{fsys::path(*repo), snapshot};
}

// Set when the command's frame goes, however it ends, so a job it no longer
// waits for stops soon.
struct StopOnExit {
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
    StopOnExit() = default;
    StopOnExit(const StopOnExit&) = delete;
    StopOnExit& operator=(const StopOnExit&) = delete;
    ~StopOnExit() { flag->store(true); }
};

ModuleResult failed(std::string text) { return std::unexpected(ModuleError::failed(std::move(text))); }

}  // namespace

bool describe_repo_id_is_valid(std::string_view repo_id) {
    const auto slash = repo_id.find('/');
    if (slash == std::string_view::npos) return false;
    return repo_part_is_valid(repo_id.substr(0, slash)) && repo_part_is_valid(repo_id.substr(slash + 1));
}

bool describe_revision_is_valid(std::string_view revision) {
    if (revision.size() != 40 && revision.size() != 64) return false;
    return std::all_of(revision.begin(), revision.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

std::expected<std::vector<SnapshotFileEntry>, std::string> walk_model_snapshot(const fsys::path& repo_dir,
                                                                               const fsys::path& snapshot_dir,
                                                                               const std::atomic<bool>* stop) {
    auto repo = fs::canonical_path_blocking(repo_dir.string());
    if (!repo) return std::unexpected(fmt::format("resolve model repository: {}", repo.error().text()));
    auto snapshot = fs::canonical_path_blocking(snapshot_dir.string());
    if (!snapshot) return std::unexpected(fmt::format("resolve model snapshot: {}", snapshot.error().text()));
    if (!inside_or_equal(fsys::path(*snapshot), fsys::path(*repo)))
        return std::unexpected(std::string("model snapshot resolves outside its repository"));
    Walk walk;
    walk.repo = fsys::path(*repo);
    walk.stop = stop;
    if (auto walked = walk_dir(walk, fsys::path(*snapshot), "", 0); !walked) return std::unexpected(walked.error());
    return std::move(walk.entries);
}

std::expected<weights::WeightsManifest, std::string> describe_model_snapshot(const fsys::path& repo_dir,
                                                                             const fsys::path& snapshot_dir,
                                                                             std::string_view node_id,
                                                                             const std::atomic<bool>& stop) {
    if (auto marker = weights::read_verification_marker(snapshot_dir);
        marker && weights::verification_marker_is_current(*marker, marker->manifest, snapshot_dir)) {
        auto walked = walk_model_snapshot(repo_dir, snapshot_dir, &stop);
        if (!walked) return std::unexpected(std::move(walked.error()));
        if (marker_covers(marker->manifest, std::move(*walked))) return marker->manifest;
    }

    auto walked = walk_model_snapshot(repo_dir, snapshot_dir, &stop);
    if (!walked) return std::unexpected(std::move(walked.error()));
    const std::vector<SnapshotFileEntry>& entries = *walked;
    if (entries.empty()) return std::unexpected(std::string(kDescribeNoFiles));
    std::uint64_t total = 0;
    for (const auto& entry : entries)
        if (__builtin_add_overflow(total, entry.size, &total) || total >= kDescribeSizeLimit)
            return std::unexpected(std::string("model snapshot size exceeds the protocol limit"));

    weights::WeightsManifest manifest;
    manifest.total_size = total;
    const weights::HashProgress progress = [&stop](std::uint64_t) -> std::expected<void, weights::CopyError> {
        if (stop.load()) return std::unexpected(weights::CopyError::cancelled());
        return {};
    };
    for (const auto& entry : entries) {
        if (stop.load()) return std::unexpected(std::string(kDescribeStopped));
        struct stat before {};
        if (::stat(entry.absolute.c_str(), &before) != 0)
            return std::unexpected(with_cause(fmt::format("inspect model file {} before hashing", entry.path), errno));
        if (!S_ISREG(before.st_mode) || static_cast<std::uint64_t>(before.st_size) != entry.size)
            return std::unexpected(fmt::format("model file \"{}\" changed before hashing", entry.path));
        auto digest = weights::sha256_file_with_progress(entry.absolute, progress);
        if (!digest) {
            if (stop.load()) return std::unexpected(std::string(kDescribeStopped));
            return std::unexpected(digest.error().display());
        }
        struct stat after {};
        if (::stat(entry.absolute.c_str(), &after) != 0)
            return std::unexpected(with_cause(fmt::format("inspect model file {} after hashing", entry.path), errno));
        if (after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
            after.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
            return std::unexpected(fmt::format("model file \"{}\" changed while it was hashed", entry.path));
        manifest.files.push_back(weights::ManifestFile{entry.path, std::move(*digest), entry.size});
    }
    manifest.root_sha256 = weights::weights_root_sha256(manifest.files);
    if (stop.load()) return std::unexpected(std::string(kDescribeStopped));
    weights::write_verification_marker_or_warn(snapshot_dir, manifest, node_id);
    return manifest;
}

asio::awaitable<ModuleResult> describe_model_files(bj::value payload_value,
                                                   std::shared_ptr<const ModuleContext> context) {
    auto decoded = decode_describe_model_files_payload(json::Input(payload_value));
    if (!decoded) co_return std::unexpected(ModuleError::bad_payload(decoded.error().message()));
    const DescribeModelFilesPayload payload = std::move(*decoded);
    if (!describe_repo_id_is_valid(payload.hf_repo)) co_return failed(std::string(kDescribeBadRepo));
    if (!describe_revision_is_valid(payload.revision)) co_return failed(std::string(kDescribeBadRevision));

    auto lock = cache::model_target_lock_acquire({payload.hf_repo, false});
    if (!lock) co_return failed(std::move(lock.error()));
    auto locking = (*lock)->lock();
    rt::AsyncMutex::Guard held = co_await std::move(locking);

    auto locate = [manifest_path = context->manifest_path, repo = payload.hf_repo, revision = payload.revision] {
        return locate_snapshot_blocking(manifest_path, repo, revision);
    };
    auto locating = rt::spawn_blocking(std::move(locate));
    auto located = co_await std::move(locating);
    if (!located) co_return failed(fmt::format("model description task failed: {}", located.error().message));
    if (!*located) co_return failed(std::move(located->error()));

    const StopOnExit stop;
    auto describe = [where = std::move(**located), node_id = context->worker_id, flag = stop.flag] {
        return describe_model_snapshot(where.repo, where.snapshot, node_id, *flag);
    };
    auto describing = rt::spawn_blocking(std::move(describe));
    auto described = co_await std::move(describing);
    if (!described) co_return failed(fmt::format("model description task failed: {}", described.error().message));
    if (!*described) co_return failed(std::move(described->error()));
    co_return bj::value(weights::weights_manifest_to_json(**described));
}

}  // namespace corvane::staging
