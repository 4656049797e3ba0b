/*
 * Answers three questions about a shared model origin: whether it can be read, which files a
 * repository's current snapshot holds, and what the whole origin contains. The entry coroutines
 * pick a route by the variant's alternative. NFS settings go to coroutines that talk to the
 * server, while a host path goes into a job run through rt::blocking, because it uses blocking
 * filesystem calls. A listing ends in an error text, in nullopt when there is nothing to list, or
 * in a snapshot with its revision, files and total size. Nothing is kept between calls.
 */
#include "modules/cache/origin/shared_origin.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <set>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/io_error.h"
#include "base/text.h"
#include "framework/join_errors.h"
#include "fs/path_within.h"
#include "log.h"
#include "modules/cache/hub.h"
#include "modules/cache/inventory.h"
#include "modules/cache/origin/nfs/inventory_scan.h"
#include "modules/cache/origin/nfs/origin.h"
#include "modules/cache/origin/nfs/walks.h"
#include "rt/blocking.h"

namespace corvane::cache::origin {
namespace {

namespace fsys = std::filesystem;
constexpr std::string_view kLogTarget = "corvane_worker::cache::origin";
constexpr std::string_view kRepoIdLabel = "repo id";

// The room left above a is compared with b, so the test itself cannot wrap. With a five below the
// maximum and b = 10, the room is 5 and the result is the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Backslashes in the name become slashes, so a\b under prefix x reads x/a/b, and an empty prefix
// adds no leading slash. The text is for reporting: the walk opens entries by their own path, not
// by this one.
std::string relative_text(const std::string& prefix, const std::string& name) {
    std::string component = text::utf8_lossy(name);
    for (char& c : component)
        if (c == '\\') c = '/';
    return prefix.empty() ? component : prefix + "/" + component;
}

using DirKey = std::pair<dev_t, ino_t>;

// State of one walk, shared by all levels of its recursion. Use a fresh one for each walk, since
// linked keeps growing until the end.
struct LocalWalk {
    // Must be canonical, because resolved entry paths are compared with it as text.
    fsys::path repo_canonical;
    // The directories being listed, from the snapshot down to the current one.
    std::set<DirKey> ancestors;
    // Directories already listed through a link somewhere in the walk.
    std::set<DirKey> linked;
    // The caller's vector; it must outlive the walk, and a failed walk leaves in it the files
    // found so far.
    std::vector<OriginSnapshotFile>& out;

    // Every real directory is listed, and a link to a directory is followed
    // unless it leads back up the current path (a loop) or to a directory
    // already reached through another link: each directory is then listed at
    // most once more than its parent, however many links fan into it.
    std::expected<void, std::string> walk(const fsys::path& dir, const std::string& prefix, int depth,
                                          bool through_link) {
        // The starting directory may be at depth 0, so one at exactly kLocalSnapshotMaxDepth is
        // still listed. One level more fails the whole walk instead of giving a shortened list.
        if (depth > kLocalSnapshotMaxDepth) return std::unexpected(std::string(kSnapshotTreeTooDeep));
        struct stat dir_st {};
        // stat follows links, so a link and the directory it leads to give the same key. Both sets
        // depend on that.
        if (::stat(dir.c_str(), &dir_st) != 0) return std::unexpected(IoError::last_os_error().text());
        const DirKey key{dir_st.st_dev, dir_st.st_ino};
        // Tested before linked is touched: a link back up the path then does not use up the
        // directory's one listing through a link, and a later link from elsewhere can still list
        // it.
        if (ancestors.contains(key)) return {};
        // With a real directory d and links l1 and l2 to it, d is listed under its own name and
        // under whichever link comes first; the other link adds nothing and is no error.
        if (through_link && !linked.insert(key).second) return {};
        ancestors.insert(key);
        // Takes the key out on every return, errors included, so ancestors holds just the current
        // path. Without it, a link to a sibling that was already finished would look like a loop.
        struct Leave {
            std::set<DirKey>& set;
            DirKey key;
            ~Leave() { set.erase(key); }
        } leave{ancestors, key};

        std::error_code ec;
        fsys::directory_iterator it(dir, ec);
        if (ec) return std::unexpected(IoError::from_errno(ec.value()).text());
        for (; it != fsys::directory_iterator(); it.increment(ec)) {
            const fsys::path entry = it->path();
            const std::string name = entry.filename().string();
            std::error_code canon_ec;
            // Resolves every link on the way, so the containment test below sees where the entry
            // really is. A link to ../../blobs/x passes, while one into another repository's
            // folder is dropped and the walk goes on.
            const fsys::path resolved = fsys::canonical(entry, canon_ec);
            struct stat st {};
            // Unreadable metadata, dangling links included: left out.
            if (canon_ec || ::stat(resolved.c_str(), &st) != 0) continue;
            const std::string rel = relative_text(prefix, name);
            if (!fs::is_within(resolved.native(), repo_canonical.native())) {
                CRVN_WARN(kLogTarget, "origin snapshot entry resolves outside the repository; left out", {"entry", rel},
                          {"target", resolved.string()});
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                std::error_code link_ec;
                const bool is_link = it->is_symlink(link_ec);
                // Recurses by the entry's own path, not the resolved one, so files keep the names
                // seen through the link. If the link test itself fails, the directory is treated
                // as a link, which puts it under the once-only rule.
                auto nested = walk(entry, rel, depth + 1, is_link || link_ec);
                if (!nested) return nested;
            } else {
                // Whatever is not a directory lands here. The size comes from the resolved target,
                // so a link into the blobs reports the blob's size under the link's name.
                out.push_back({rel, static_cast<std::uint64_t>(st.st_size)});
            }
        }
        // An increment that fails also turns the iterator into the end one, so the loop stops as
        // if the directory were finished. This check keeps a partial listing from passing as
        // complete.
        if (ec) return std::unexpected(IoError::from_errno(ec.value()).text());
        return {};
    }
};

std::uint64_t total_of(const std::vector<OriginSnapshotFile>& files) {
    std::uint64_t total = 0;
    for (const auto& f : files) total = saturating_add(total, f.size);
    return total;
}

// Handed to rt::blocking by each local route, so a JoinError reaches callers as the same kind of
// string as other failures.
std::string join_failure_text(const rt::JoinError& e) { return io_error_from_join(e).text(); }

// Connecting alone is not taken as proof: the probe also reads one page of the root directory and
// discards its contents.
boost::asio::awaitable<std::expected<void, std::string>> nfs_probe(manifest::NfsOrigin settings) {
    auto connected_op = nfs::nfs_origin_connect(std::move(settings));
    auto connected = co_await std::move(connected_op);
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    nfs::NfsOrigin origin = std::move(*connected);
    const nfs::FileHandle root = origin.root_handle();
    // Cookie 0 with a fresh verifier starts the listing at the beginning of the directory.
    auto page_op = nfs::nfs_origin_readdirplus_page(origin, root, 0, nfs::CookieVerifier{});
    auto page = co_await std::move(page_op);
    // A failed page drops the connection without unmounting: the server has
    // already shown it will not serve this origin.
    if (!page) co_return std::unexpected(std::move(page.error()));
    auto awaited_op = nfs::nfs_origin_close(std::move(origin));
    co_await std::move(awaited_op);
    co_return std::expected<void, std::string>{};
}

// Descends hub, repository folder, ref, snapshots and revision in turn. Each step has two layers:
// a failed outer result is an error, while an empty inner one means the name is absent and ends
// the listing with nullopt. The connection belongs to the caller and stays open on every return.
boost::asio::awaitable<std::expected<std::optional<OriginSnapshot>, std::string>> nfs_list_connected(
    nfs::NfsOrigin& origin, const std::string& repo_id) {
    using Result = std::expected<std::optional<OriginSnapshot>, std::string>;
    auto hub_op = nfs::nfs_origin_lookup_dir(origin, origin.root_handle(), "hub");
    auto hub = co_await std::move(hub_op);
    if (!hub) co_return std::unexpected(std::move(hub.error()));
    if (!*hub) co_return Result{std::nullopt};
    auto repo_op = nfs::nfs_origin_lookup_dir(origin, (*hub)->handle, hf_repo_folder_name(repo_id));
    auto repo = co_await std::move(repo_op);
    if (!repo) co_return std::unexpected(std::move(repo.error()));
    if (!*repo) co_return Result{std::nullopt};
    auto revision_op = nfs::nfs_origin_read_ref_revision(origin, (*repo)->handle);
    auto revision = co_await std::move(revision_op);
    if (!revision) co_return std::unexpected(std::move(revision.error()));
    if (!*revision) co_return Result{std::nullopt};
    auto snapshots_op = nfs::nfs_origin_lookup_dir(origin, (*repo)->handle, "snapshots");
    auto snapshots = co_await std::move(snapshots_op);
    if (!snapshots) co_return std::unexpected(std::move(snapshots.error()));
    if (!*snapshots) co_return Result{std::nullopt};
    auto snapshot_op = nfs::nfs_origin_lookup_dir(origin, (*snapshots)->handle, **revision);
    auto snapshot = co_await std::move(snapshot_op);
    if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
    if (!*snapshot) co_return Result{std::nullopt};

    // Links resolve anywhere inside the repository directory, blobs included.
    nfs::DirectoryStack stack{(*repo)->handle, (*snapshots)->handle, (*snapshot)->handle};
    OriginSnapshot listed{**revision, {}, 0};
    // The walk appends to listed.files by reference, so the total can be summed only once it has
    // finished.
    auto walked_op = nfs::nfs_origin_walk_snapshot(origin, std::move(stack), "", 0, listed.files);
    auto walked = co_await std::move(walked_op);
    if (!walked) co_return std::unexpected(std::move(walked.error()));
    listed.total = total_of(listed.files);
    co_return Result{std::move(listed)};
}

boost::asio::awaitable<std::expected<std::optional<OriginSnapshot>, std::string>> nfs_list(manifest::NfsOrigin settings,
                                                                                           std::string repo_id) {
    auto connected_op = nfs::nfs_origin_connect(std::move(settings));
    auto connected = co_await std::move(connected_op);
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    nfs::NfsOrigin origin = std::move(*connected);

    auto listed_op = nfs_list_connected(origin, repo_id);
    auto listed = co_await std::move(listed_op);
    // Closed whether the listing succeeded or failed, and only after it has finished, because the
    // listing works on this origin by reference. The result is held until the close is done.
    auto awaited_op = nfs::nfs_origin_close(std::move(origin));
    co_await std::move(awaited_op);
    co_return listed;
}

}  // namespace

// Whatever is not a path origin is taken to be NFS; std::get would throw for any other
// alternative.
std::string shared_origin_display(const SharedOriginBackend& origin) {
    if (const auto* path = std::get_if<manifest::PathOrigin>(&origin)) return path->host_path;
    return nfs::nfs_origin_url(std::get<manifest::NfsOrigin>(origin));
}

// Walks dir but names files relative to root, so a walk begun lower down gives the same names and
// depth limit as one begun at root. For dir = root/x/y the prefix is x/y and the depth 2.
std::expected<void, std::string> origin_local_snapshot_walk(const fsys::path& repo_dir, const fsys::path& root,
                                                            const fsys::path& dir,
                                                            std::vector<OriginSnapshotFile>& out) {
    std::error_code ec;
    fsys::path repo_canonical = fsys::canonical(repo_dir, ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value()).text());
    // Purely textual, so dir has to be spelled as root or something below it. When the two are
    // equal this gives ".", which the loop skips, leaving an empty prefix and depth 0.
    const fsys::path from_root = dir.lexically_relative(root);
    std::string prefix;
    int depth = 0;
    for (const auto& part : from_root) {
        if (part.empty() || part == ".") continue;
        prefix = relative_text(prefix, part.string());
        ++depth;
    }
    // The snapshot directory itself may be a link; where it leads is held to
    // the same bound as every entry below it.
    const fsys::path dir_canonical = fsys::canonical(dir, ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value()).text());
    if (!fs::is_within(dir_canonical.native(), repo_canonical.native())) return std::unexpected(std::string(kSnapshotOutsideRepository));
    LocalWalk walk{std::move(repo_canonical), {}, {}, out};
    // The starting directory does not count as reached through a link, even if it is one.
    return walk.walk(dir, prefix, depth, false);
}

std::expected<void, std::string> local_origin_probe_blocking(const fsys::path& host_path) {
    struct stat st {};
    // Only a missing path counts as not mounted. Other stat failures fall through to opendir,
    // which reports the cause; so does a path that is a plain file.
    if (::stat(host_path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
        return std::unexpected(fmt::format(fmt::runtime(kOriginNotMounted), host_path.string()));
    DIR* listing = ::opendir(host_path.c_str());
    if (listing == nullptr) {
        // Taken before any formatting, since later calls may overwrite errno.
        const IoError cause = IoError::last_os_error();
        return std::unexpected(fmt::format(fmt::runtime(kOriginNotReadable), host_path.string(), cause.text()));
    }
    ::closedir(listing);
    return {};
}

std::expected<std::optional<OriginSnapshot>, std::string> local_origin_list_snapshots_blocking(
    const fsys::path& host_path, std::string_view repo_id) {
    const fsys::path repo_dir = host_path / "hub" / hf_repo_folder_name(repo_id);
    if (!hf_repo_has_snapshot(repo_dir)) return std::nullopt;
    auto revision = hf_repo_ref_revision(repo_dir);
    if (!revision) return std::nullopt;
    const fsys::path snapshot = repo_dir / "snapshots" / *revision;
    OriginSnapshot listed{*revision, {}, 0};
    // The snapshot is both root and starting point, so names begin directly below it.
    auto walked = origin_local_snapshot_walk(repo_dir, snapshot, snapshot, listed.files);
    if (!walked) return std::unexpected(fmt::format(fmt::runtime(kListOriginSnapshot), walked.error()));
    listed.total = total_of(listed.files);
    return listed;
}

boost::asio::awaitable<std::expected<void, std::string>> shared_origin_probe(SharedOriginBackend origin) {
    if (auto* nfs_settings = std::get_if<manifest::NfsOrigin>(&origin)) {
        auto probed_op = nfs_probe(std::move(*nfs_settings));
        auto probed = co_await std::move(probed_op);
        co_return probed;
    }
    // The job holds its own copy of the path and needs nothing from the coroutine while it runs.
    auto job = [host_path = fsys::path(std::get<manifest::PathOrigin>(origin).host_path)] {
        return local_origin_probe_blocking(host_path);
    };
    auto probed_op = rt::blocking(std::move(job), join_failure_text);
    auto probed = co_await std::move(probed_op);
    co_return probed;
}

boost::asio::awaitable<std::expected<std::optional<OriginSnapshot>, std::string>> shared_origin_list_snapshots(
    SharedOriginBackend origin, std::string repo_id) {
    // The id names a folder of the origin's hub; one that is not a plain
    // relative name (NUL, "..", a leading "/") is refused before any lookup.
    if (auto valid = validate_canonical_relative_path(repo_id, kRepoIdLabel); !valid)
        co_return std::unexpected(std::move(valid.error()));
    if (auto* nfs_settings = std::get_if<manifest::NfsOrigin>(&origin)) {
        auto listed_op = nfs_list(std::move(*nfs_settings), std::move(repo_id));
        auto listed = co_await std::move(listed_op);
        co_return listed;
    }
    auto job = [host_path = fsys::path(std::get<manifest::PathOrigin>(origin).host_path),
                repo_id = std::move(repo_id)] { return local_origin_list_snapshots_blocking(host_path, repo_id); };
    auto listed_op = rt::blocking(std::move(job), join_failure_text);
    auto listed = co_await std::move(listed_op);
    co_return listed;
}

boost::asio::awaitable<std::expected<std::vector<OriginInventoryEntry>, std::string>> shared_origin_inventory(
    SharedOriginBackend origin, std::size_t limit) {
    if (auto* nfs_settings = std::get_if<manifest::NfsOrigin>(&origin)) {
        auto scanned_op = nfs::scan_shared_origin_inventory(std::move(*nfs_settings), limit);
        auto scanned = co_await std::move(scanned_op);
        co_return scanned;
    }
    auto job = [root = fsys::path(std::get<manifest::PathOrigin>(origin).host_path), limit] {
        // Naming the expected type gives the job the same result type as the NFS scan, so both
        // routes return alike.
        return std::expected<std::vector<OriginInventoryEntry>, std::string>(scan_hub_dir(root, limit));
    };
    auto scanned_op = rt::blocking(std::move(job), join_failure_text);
    auto scanned = co_await std::move(scanned_op);
    co_return scanned;
}

}  // namespace corvane::cache::origin
