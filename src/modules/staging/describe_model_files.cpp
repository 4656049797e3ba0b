#include "modules/staging/describe_model_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "base/io_error.h"
#include "base/text.h"
#include "base/utf8.h"
#include "fs/descriptor.h"
#include "fs/fd.h"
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
bool strictly_inside(const std::string& inner, const std::string& outer) {
    return inner != outer && fs::is_within(inner, outer);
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

bool inside_or_equal(const std::string& inner, const std::string& outer) {
    return inner == outer || strictly_inside(inner, outer);
}

// Directories that the links of a snapshot point into, by the text of the
// directory part of the target joined to the link's own directory: a
// snapshot of links into "blobs" opens and resolves that directory once, then
// reads each blob's metadata relative to it.
struct LinkDir {
    std::string canonical;  // empty: could not be resolved, the entry takes the full resolution
    fs::UniqueFd fd;        // none past kOpenLinkDirs: then read by canonical path
};

// Descriptors held open for link directories at most; a snapshot linking
// into more directories reads the rest by path.
constexpr std::size_t kOpenLinkDirs = 64;

struct Walk {
    std::string repo;
    const std::atomic<bool>* stop = nullptr;
    std::vector<SnapshotFileEntry> entries;
    std::unordered_map<std::string, LinkDir> link_dirs;
    std::size_t open_link_dirs = 0;
};

std::string join(std::string_view dir, std::string_view name) {
    std::string out;
    out.reserve(dir.size() + 1 + name.size());
    out += dir;
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

// The directory a link's target names, opened from the link's directory
// (`dir`, at `dir_path`) as the kernel resolves it, and where it really is
// as the kernel reports for the open descriptor, so the place checked
// against the repository is the place read. Blocking.
LinkDir& link_dir(Walk& walk, int dir, const std::string& dir_path, std::string_view target_dir, bool absolute) {
    std::string key = absolute ? std::string(target_dir) : target_dir.empty() ? dir_path : join(dir_path, target_dir);
    auto [it, fresh] = walk.link_dirs.try_emplace(std::move(key));
    if (!fresh) return it->second;
    const std::string opened_text(target_dir.empty() ? std::string_view(".") : target_dir);
    fs::UniqueFd opened(::openat(absolute ? AT_FDCWD : dir, opened_text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!opened.valid()) return it->second;
    auto where = fs::descriptor_path(opened.get());
    if (!where || !where->starts_with('/')) return it->second;
    it->second.canonical = std::move(*where);
    if (walk.open_link_dirs < kOpenLinkDirs) {
        it->second.fd = std::move(opened);
        ++walk.open_link_dirs;
    }
    return it->second;
}

// Where a snapshot entry that is not a directory resolves to, links followed
// to the end, with the resolved file's status. `dir` is the open directory
// holding it, at the canonical `dir_path` (the walk descends through real
// directories only), so a plain entry is its own canonical path and a link
// to a file in a directory resolved before costs one readlink and one stat
// relative to that directory. Anything unusual (a chain of links, a target
// ending in "." or "..") takes the full resolution.
// Blocking: file I/O.
std::expected<std::string, IoError> resolve_entry(Walk& walk, int dir, const std::string& dir_path,
                                                  const std::string& name, const std::optional<struct stat>& own,
                                                  std::optional<std::string> link_text, struct stat& target_st,
                                                  bool& target_known) {
    std::string path = join(dir_path, name);
    target_known = false;
    if (own && !S_ISLNK(own->st_mode)) {
        target_st = *own;
        target_known = true;
        return path;
    }
    const auto full = [&] { return fs::canonical_path_blocking(path); };
    if (!link_text) {
        auto read = fs::link_target_at(dir, name.c_str());
        if (read) link_text = std::move(*read);
    }
    if (!link_text || link_text->empty()) return full();
    const std::string_view target = *link_text;
    const auto slash = target.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? target : target.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return full();
    const bool absolute = target.front() == '/';
    std::string_view target_dir = slash == std::string_view::npos ? std::string_view() : target.substr(0, slash);
    if (absolute && target_dir.empty()) target_dir = "/";
    const LinkDir& resolved = link_dir(walk, dir, dir_path, target_dir, absolute);
    if (resolved.canonical.empty()) return full();
    std::string candidate = join(resolved.canonical, last);
    const int at = resolved.fd.valid() ? resolved.fd.get() : AT_FDCWD;
    const std::string at_name = resolved.fd.valid() ? std::string(last) : candidate;
    struct stat st {};
    if (::fstatat(at, at_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) return full();
    target_st = st;
    target_known = true;
    return candidate;
}

// The directory `name` of `parent` (or `dir_path` itself at the top, no
// parent), walked when the checks before reading it pass.
std::expected<void, std::string> walk_dir(Walk& walk, int parent, const std::string& name, const std::string& dir_path,
                                          const std::string& prefix, std::size_t depth) {
    if (walk.stop != nullptr && walk.stop->load()) return std::unexpected(std::string(kDescribeStopped));
    if (depth > kSnapshotMaxDepth)
        return std::unexpected(fmt::format("model snapshot exceeds the maximum depth of {}", kSnapshotMaxDepth));
    // Below the top, a directory is opened from its parent without following
    // a link: one swapped in since the parent was listed is not walked.
    fs::UniqueFd dir(parent < 0 ? ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                : ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return std::unexpected(with_cause("read model snapshot", errno));
    auto listed = fs::directory_entries_at(dir.get());
    if (!listed) return std::unexpected(with_cause("read model snapshot", listed.error().code()));
    std::vector<fs::DirectoryEntry>& children = *listed;
    std::sort(children.begin(), children.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const fs::DirectoryEntry& child : children) {
        const std::string& child_name = child.name;
        if (!text::is_valid_utf8(child_name))
            return std::unexpected(std::string("model snapshot path is not valid UTF-8"));
        const std::string relative = prefix.empty() ? child_name : prefix + "/" + child_name;
        if (auto checked = cache::validate_canonical_relative_path(relative, kSnapshotPathLabel); !checked)
            return std::unexpected(std::move(checked.error()));
        if (child_name.starts_with(kOwnPrefix)) continue;
        // The entry's own metadata. A link the listing names as one is read
        // as a link straight away; its target's status is what counts.
        std::optional<struct stat> own;
        std::optional<std::string> link_text;
        if (child.type == DT_LNK) {
            auto read = fs::link_target_at(dir.get(), child_name.c_str());
            // EINVAL: no longer a link; its own metadata tells what it is.
            if (!read && read.error() != EINVAL)
                return std::unexpected(with_cause("inspect model snapshot entry", read.error()));
            if (read) link_text = std::move(*read);
        }
        if (!link_text) {
            struct stat st {};
            if (::fstatat(dir.get(), child_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return std::unexpected(with_cause("inspect model snapshot entry", errno));
            own = st;
        }
        if (own && S_ISDIR(own->st_mode)) {
            if (auto walked = walk_dir(walk, dir.get(), child_name, join(dir_path, child_name), relative, depth + 1);
                !walked)
                return walked;
            continue;
        }
        struct stat target {};
        bool target_known = false;
        auto resolved =
            resolve_entry(walk, dir.get(), dir_path, child_name, own, std::move(link_text), target, target_known);
        if (!resolved)
            return std::unexpected(
                fmt::format("resolve model snapshot file {}: {}", relative, resolved.error().text()));
        if (!strictly_inside(*resolved, walk.repo))
            return std::unexpected(fmt::format("model snapshot file \"{}\" resolves outside its repository", relative));
        if (!target_known && ::stat(resolved->c_str(), &target) != 0)
            return std::unexpected(with_cause("inspect model snapshot entry", errno));
        if (!S_ISREG(target.st_mode))
            return std::unexpected(fmt::format("unsupported non-file model snapshot entry \"{}\"", relative));
        if (walk.entries.size() >= kSnapshotMaxFiles)
            return std::unexpected(fmt::format("model snapshot exceeds the limit of {} files", kSnapshotMaxFiles));
        walk.entries.push_back(SnapshotFileEntry{relative, join(dir_path, child_name),
                                                 static_cast<std::uint64_t>(target.st_size), target.st_mtim.tv_sec,
                                                 target.st_mtim.tv_nsec});
    }
    return {};
}

// The marker's manifest, when the marker vouches for exactly the files the
// walk found.
bool marker_covers(const weights::WeightsManifest& manifest, const std::vector<SnapshotFileEntry>& entries) {
    if (manifest.files.size() != entries.size()) return false;
    std::vector<const weights::ManifestFile*> files;
    files.reserve(manifest.files.size());
    for (const auto& f : manifest.files) files.push_back(&f);
    std::vector<const SnapshotFileEntry*> found;
    found.reserve(entries.size());
    for (const auto& e : entries) found.push_back(&e);
    std::stable_sort(files.begin(), files.end(), [](auto* a, auto* b) { return a->path < b->path; });
    std::stable_sort(found.begin(), found.end(), [](auto* a, auto* b) { return a->path < b->path; });
    for (std::size_t i = 0; i < files.size(); ++i)
        if (files[i]->path != found[i]->path || files[i]->size != found[i]->size) return false;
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
    if (!strictly_inside(*repo, *hub))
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
    if (!inside_or_equal(*snapshot, *repo))
        return std::unexpected(std::string("model snapshot resolves outside its repository"));
    Walk walk;
    walk.repo = std::move(*repo);
    walk.stop = stop;
    if (auto walked = walk_dir(walk, -1, {}, *snapshot, "", 0); !walked) return std::unexpected(walked.error());
    return std::move(walk.entries);
}

std::expected<weights::WeightsManifest, std::string> describe_model_snapshot(const fsys::path& repo_dir,
                                                                             const fsys::path& snapshot_dir,
                                                                             std::string_view node_id,
                                                                             const std::atomic<bool>& stop) {
    // One walk serves both the marker's test and, when it fails, the
    // hashing: the stamps the marker is checked against are those the walk
    // read, of the files the links resolve to, as a stat through each link
    // would give them.
    auto marker = weights::read_verification_marker(snapshot_dir);
    auto walked = walk_model_snapshot(repo_dir, snapshot_dir, &stop);
    if (!walked) return std::unexpected(std::move(walked.error()));
    const std::vector<SnapshotFileEntry>& entries = *walked;
    if (marker && marker_covers(marker->manifest, entries)) {
        std::unordered_map<std::string_view, const SnapshotFileEntry*> by_path;
        by_path.reserve(entries.size());
        for (const auto& entry : entries) by_path.emplace(entry.path, &entry);
        const weights::FileStampOf stamp_of = [&](const std::string& path) -> std::optional<weights::FileStamp> {
            const auto found = by_path.find(path);
            if (found == by_path.end()) return std::nullopt;
            const SnapshotFileEntry& entry = *found->second;
            return weights::file_stamp_of(entry.size, entry.mtime_sec, entry.mtime_nsec);
        };
        if (weights::verification_marker_is_current(*marker, marker->manifest, stamp_of)) return marker->manifest;
    }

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
