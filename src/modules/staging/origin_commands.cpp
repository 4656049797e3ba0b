/*
 * Answers two commands about the shared model origin: a probe that reports whether it can be
 * reached, how fast it reads and whether it holds a repository, and a deletion of one repository
 * from it. Both resolve the current cache paths first, then branch on the backend: a mounted path
 * is handled by blocking functions on a worker thread, an NFS origin by coroutines that connect,
 * work and close. The probe treats a failed measurement or lookup as a null field in its reply,
 * while a failed deletion fails the command. A successful deletion is followed by an inventory
 * scan.
 */
#include "modules/staging/origin_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/io_error.h"
#include "base/text.h"
#include "fs/fd.h"
#include "fs/file_io.h"
#include "log.h"
#include "modules/cache/hub.h"
#include "modules/cache/inventory.h"
#include "modules/cache/origin/nfs/origin.h"
#include "modules/cache/origin/nfs/write.h"
#include "modules/cache/paths.h"
#include "rt/blocking.h"

namespace corvane::staging {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fsys = std::filesystem;
namespace onfs = cache::origin::nfs;

namespace {

// Both searches for a probe file skip hub entries without this prefix, so other directories there
// never supply the blob that is read.
constexpr std::string_view kFolderPrefix = "models--";

// The options keep a plain pointer to the clock, so the clock must outlive whatever uses them. All
// other options keep their defaults.
onfs::ConnectOptions connect_options(rt::Clock& clock) {
    onfs::ConnectOptions options;
    options.clock = &clock;
    return options;
}

// Runs the path lookup on a blocking thread so the coroutine's executor is not held up. The job
// has its own copy of the manifest path and does not touch the context. A job that fails to finish
// gives nullopt, which both commands treat like having no shared origin.
asio::awaitable<std::optional<cache::ModelCachePaths>> current_paths(const ModuleContext& context) {
    auto job = [manifest_path = context.manifest_path] { return cache::model_cache_paths_current(manifest_path); };
    auto resolving = rt::spawn_blocking(std::move(job));
    auto paths = co_await std::move(resolving);
    if (!paths) co_return std::nullopt;
    co_return std::move(*paths);
}

// Null means that the payload is not an object or lacks the key. A key holding JSON null still
// gives a pointer, so callers must check the type. The pointer refers into the payload and is
// valid only while that lives unchanged.
const bj::value* member(const bj::value& payload, std::string_view key) {
    const auto* object = payload.if_object();
    return object == nullptr ? nullptr : object->if_contains(key);
}

// A value of another type counts as missing, so {"revision": 7} behaves like no revision at all.
std::optional<std::string> text_member(const bj::value& payload, std::string_view key) {
    const auto* value = member(payload, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return std::string(value->get_string());
}

// NFS: the largest regular blob of non-zero size in the hub's repository
// folders (name order, first met wins a tie), then at most 8 MiB of it.
asio::awaitable<std::expected<ProbeRead, std::string>> nfs_probe_read(manifest::NfsOrigin settings, rt::Clock& clock) {
    using Result = std::expected<ProbeRead, std::string>;
    // A failed connection returns here, before there is anything to close.
    auto connecting = onfs::nfs_origin_connect(std::move(settings), connect_options(clock));
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    onfs::NfsOrigin origin = std::move(*connected);

    // The work sits in an inner coroutine so that each early co_return in it still leads to the
    // close below. It captures by reference, so the lambda object and the origin must stay alive
    // until it has been awaited.
    auto measure = [&]() -> asio::awaitable<Result> {
        auto hub_op = onfs::nfs_origin_lookup_dir(origin, origin.root_handle(), "hub");
        auto hub = co_await std::move(hub_op);
        if (!hub) co_return std::unexpected(std::move(hub.error()));
        // No "hub" directory is an empty origin, not an error: zero bytes read, which later
        // becomes a null speed.
        if (!*hub) co_return Result{};
        auto listing_op = onfs::nfs_origin_readdirplus_all(origin, (*hub)->handle);
        auto listing = co_await std::move(listing_op);
        if (!listing) co_return std::unexpected(std::move(listing.error()));
        std::vector<onfs::NfsDirEntry> folders;
        for (auto& entry : *listing)
            if (entry.raw_name.starts_with(kFolderPrefix)) folders.push_back(std::move(entry));
        // Sorting makes the choice between equally large blobs in different folders independent of
        // the server's listing order.
        std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.raw_name < b.raw_name; });

        std::optional<onfs::NfsDirEntry> best;
        for (const auto& folder : folders) {
            // Without a handle the folder cannot be searched, so it is passed over rather than
            // failing the measurement.
            if (!folder.handle) continue;
            auto blobs_op = onfs::nfs_origin_lookup_dir(origin, *folder.handle, "blobs");
            auto blobs = co_await std::move(blobs_op);
            if (!blobs) co_return std::unexpected(std::move(blobs.error()));
            if (!*blobs) continue;
            auto entries_op = onfs::nfs_origin_readdirplus_all(origin, (*blobs)->handle);
            auto entries = co_await std::move(entries_op);
            if (!entries) co_return std::unexpected(std::move(entries.error()));
            for (auto& entry : *entries) {
                if (entry.kind != onfs::kKindRegular || entry.size == 0 || !entry.handle) continue;
                // The strict comparison keeps the earlier blob on a tie: sizes 5, 9, 9 choose the
                // first 9. Moving the entry out is fine because the listing is not read again.
                if (!best || entry.size > best->size) best = std::move(entry);
            }
        }
        if (!best) co_return Result{};
        const std::uint64_t length = std::min(best->size, kProbeReadBytes);
        // Timing starts after connecting and searching, so only the read itself counts towards the
        // speed.
        const auto started = std::chrono::steady_clock::now();
        auto read_op = onfs::nfs_origin_read_range(origin, *best->handle, 0, length);
        auto read = co_await std::move(read_op);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        if (!read) co_return std::unexpected(fmt::format("read origin file: {}", read.error()));
        // Reports the bytes that arrived, not the length asked for, so a short read does not
        // inflate the speed.
        co_return ProbeRead{read->size(), took.count()};
    };
    auto measuring = measure();
    auto measured = co_await std::move(measuring);
    // Runs after success and failure alike. The origin is moved away here, so nothing may use it
    // afterwards; the measured result is already held separately.
    auto closing = onfs::nfs_origin_close(std::move(origin));
    co_await std::move(closing);
    co_return measured;
}

// Reduces every failure to nullopt, so a reachable origin still gets a normal reply. A read error
// is logged at debug level; a blocking job that fails to finish gives nullopt without a log line.
asio::awaitable<std::optional<double>> measure_origin(const cache::origin::SharedOriginBackend& backend,
                                                      rt::Clock& clock) {
    std::expected<ProbeRead, std::string> read = ProbeRead{};
    if (const auto* path = std::get_if<manifest::PathOrigin>(&backend)) {
        auto job = [root = fsys::path(path->host_path)]() -> std::expected<ProbeRead, std::string> {
            auto candidate = mounted_probe_candidate_blocking(root);
            // Nothing to read is passed on as zero bytes, the same form the NFS half uses, and
            // probe_read_mbps turns it into nullopt.
            if (!candidate) return ProbeRead{};
            return mounted_probe_read_blocking(*candidate);
        };
        auto reading = rt::spawn_blocking(std::move(job));
        auto joined = co_await std::move(reading);
        if (!joined) co_return std::nullopt;
        read = std::move(*joined);
    } else {
        auto reading = nfs_probe_read(std::get<manifest::NfsOrigin>(backend), clock);
        read = co_await std::move(reading);
    }
    if (!read) {
        CRVN_DEBUG("corvane_worker::staging", "origin read measurement failed", {"error", read.error()});
        co_return std::nullopt;
    }
    co_return probe_read_mbps(read->bytes, read->seconds);
}

// A lookup error gives null, which keeps "could not tell" apart from "present": false. With a
// requested revision "a1" and a current "b2" the reply is present false, revision "b2"; with no
// requested revision, any snapshot found counts as present.
bj::value repo_lookup(const std::expected<std::optional<cache::origin::OriginSnapshot>, std::string>& found,
                      const std::optional<std::string>& revision) {
    if (!found) return nullptr;
    if (!*found) return bj::object{{"present", false}, {"revision", nullptr}};
    const std::string& current = (*found)->revision;
    return bj::object{{"present", !revision || *revision == current}, {"revision", current}};
}

// The mounted half of the deletion: whether the folder existed.
std::expected<bool, std::string> delete_mounted_repo_blocking(const fsys::path& origin_root, std::string_view repo_id) {
    const fsys::path folder = cache::cache_hub_repo_dir(origin_root, repo_id);
    std::error_code ec;
    // Looks at the name itself without following a link, so a dangling link still counts as
    // existing and is removed.
    const auto status = fsys::symlink_status(folder, ec);
    const bool existed = !ec && fsys::exists(status);
    // A missing folder or parent just means there is nothing to delete. Other errors stop here,
    // before anything is removed.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        return std::unexpected(fmt::format(fmt::runtime(kDeleteSharedRepo), ec.message()));
    if (existed) {
        // Never follows a link: a link at the folder's name is removed itself.
        fsys::remove_all(folder, ec);
        if (ec) return std::unexpected(fmt::format(fmt::runtime(kDeleteSharedRepo), ec.message()));
    }
    // The marker stands beside the folder and is handled even when the folder is gone, so
    // repeating a deletion that stopped between the two steps finishes the job.
    const fsys::path marker = cache::ownership_lock_path(folder);
    const auto marker_status = fsys::symlink_status(marker, ec);
    if (!ec && fsys::exists(marker_status)) {
        fsys::remove(marker, ec);
        if (ec) return std::unexpected(fmt::format(fmt::runtime(kDeleteSharedMarker), ec.message()));
    }
    return existed;
}

// The NFS half of the deletion, with the same order and result as the mounted one: folder first,
// then its marker, returning whether the folder existed. A failure while removing the tree returns
// before the marker is touched.
asio::awaitable<std::expected<bool, std::string>> delete_nfs_repo(manifest::NfsOrigin settings, std::string folder,
                                                                  rt::Clock& clock) {
    using Result = std::expected<bool, std::string>;
    auto connecting = onfs::nfs_origin_connect(std::move(settings), connect_options(clock));
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    onfs::NfsOrigin origin = std::move(*connected);

    // As in the read probe, the inner coroutine lets every outcome reach the close below, and it
    // borrows the origin and folder name from this frame.
    auto remove = [&]() -> asio::awaitable<Result> {
        auto hub_op = onfs::nfs_origin_lookup_dir(origin, origin.root_handle(), "hub");
        auto hub = co_await std::move(hub_op);
        if (!hub) co_return std::unexpected(std::move(hub.error()));
        if (!*hub) co_return false;
        const onfs::FileHandle hub_handle = (*hub)->handle;
        auto found_op = onfs::nfs_origin_lookup(origin, hub_handle, folder);
        auto found = co_await std::move(found_op);
        if (!found) co_return std::unexpected(std::move(found.error()));
        const bool existed = found->has_value();
        if (existed) {
            auto tree_op = onfs::nfs_origin_remove_tree(origin, hub_handle, folder);
            auto tree = co_await std::move(tree_op);
            if (!tree) co_return std::unexpected(tree.error().display());
        }
        // Attempted whether or not the folder was found, so a marker left by an earlier, partly
        // completed deletion also goes.
        auto marker_op =
            onfs::nfs_origin_remove_entry(origin, hub_handle, folder + std::string(cache::kOwnershipLockSuffix));
        auto marker = co_await std::move(marker_op);
        if (!marker) co_return std::unexpected(marker.error().display());
        co_return existed;
    };
    auto removing = remove();
    auto removed = co_await std::move(removing);
    auto closing = onfs::nfs_origin_close(std::move(origin));
    co_await std::move(closing);
    co_return removed;
}

}  // namespace

// Gives decimal megabytes per second, rounded to two places: 8388608 bytes in 0.05 s is 167.77216,
// returned as 167.77. The floor of one microsecond prevents a division by zero when the clock
// shows no elapsed time. Zero bytes have no meaningful speed and give nullopt.
std::optional<double> probe_read_mbps(std::uint64_t bytes, double seconds) {
    if (bytes == 0) return std::nullopt;
    const double mbps = static_cast<double>(bytes) / 1e6 / std::max(seconds, 0.000001);
    return std::round(mbps * 100.0) / 100.0;
}

// Picks the largest non-empty regular blob, as the NFS half does, but is more lenient: a directory
// that cannot be listed counts as empty and a file that cannot be examined is skipped. Nullopt
// means that no candidate was left.
std::optional<fsys::path> mounted_probe_candidate_blocking(const fsys::path& origin_root) {
    const fsys::path hub = cache::hf_hub_dir(origin_root);
    std::vector<std::string> folders;
    for (auto& name : fs::directory_entry_names(hub).value_or(std::vector<std::string>{}))
        if (name.starts_with(kFolderPrefix)) folders.push_back(std::move(name));
    std::sort(folders.begin(), folders.end());

    std::optional<fsys::path> best;
    std::uintmax_t best_size = 0;
    for (const auto& folder : folders) {
        const fsys::path blobs = hub / folder / "blobs";
        for (const auto& name : fs::directory_entry_names(blobs).value_or(std::vector<std::string>{})) {
            std::error_code ec;
            const fsys::path file = blobs / name;
            // The link itself is examined, so links are not candidates. This matches the
            // O_NOFOLLOW used when the chosen file is opened.
            const auto status = fsys::symlink_status(file, ec);
            if (ec || !fsys::is_regular_file(status)) continue;
            const auto size = fsys::file_size(file, ec);
            if (ec || size == 0) continue;
            // Folders are visited in sorted order, but names within one folder come in the order
            // the listing gives, and the first of equal sizes stays.
            if (!best || size > best_size) {
                best = file;
                best_size = size;
            }
        }
    }
    return best;
}

std::expected<ProbeRead, std::string> mounted_probe_read_blocking(const fsys::path& file) {
    // O_NOFOLLOW makes the open fail if the file's name has become a link since the candidate was
    // chosen.
    fs::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(fmt::format("open origin file: {}", IoError::last_os_error().text()));
    std::vector<char> buffer(kProbeChunkBytes);
    ProbeRead out;
    const auto started = std::chrono::steady_clock::now();
    // The limit is tested before each read, and a smaller file ends the loop through the zero
    // return below. Each chunk overwrites the last, since only the byte count and the time matter.
    while (out.bytes < kProbeReadBytes) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so it is tried again rather
            // than reported.
            if (errno == EINTR) continue;
            return std::unexpected(fmt::format("read origin file: {}", IoError::last_os_error().text()));
        }
        if (n == 0) break;
        out.bytes += static_cast<std::uint64_t>(n);
    }
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return out;
}

asio::awaitable<ModuleResult> probe_origin(bj::value payload, std::shared_ptr<const ModuleContext> context) {
    const auto* measure_value = member(payload, "measure");
    // Only a JSON true asks for the measurement; 1 or "true" does not.
    const bool measure = measure_value != nullptr && measure_value->is_bool() && measure_value->get_bool();
    const auto hf_repo = text_member(payload, "hfRepo");
    const auto revision = text_member(payload, "revision");

    auto resolving = current_paths(*context);
    auto paths = co_await std::move(resolving);
    if (!paths || !paths->shared_origin) co_return bj::value(bj::object{{"configured", false}});
    const cache::origin::SharedOriginBackend backend = *paths->shared_origin;

    // Reachability is checked first, because the measurement and the lookup both need a working
    // origin. When it fails, the reply still succeeds as a command, with ok false, the reason in
    // detail and the two later fields null.
    auto checking = cache::origin::shared_origin_probe(backend);
    auto checked = co_await std::move(checking);
    bj::object reply;
    reply["configured"] = true;
    reply["ok"] = checked.has_value();
    reply["detail"] = checked ? bj::value(nullptr) : bj::value(checked.error());
    reply["origin"] = cache::origin::shared_origin_display(backend);
    reply["readMbps"] = nullptr;
    reply["repo"] = nullptr;
    if (!checked) co_return bj::value(std::move(reply));

    if (measure) {
        auto measuring = measure_origin(backend, *context->clock);
        auto mbps = co_await std::move(measuring);
        // A missing result leaves readMbps null and does not change ok.
        if (mbps) reply["readMbps"] = *mbps;
    }
    if (hf_repo) {
        auto looking = cache::origin::shared_origin_list_snapshots(backend, *hf_repo);
        auto found = co_await std::move(looking);
        reply["repo"] = repo_lookup(found, revision);
    }
    co_return bj::value(std::move(reply));
}

asio::awaitable<ModuleResult> delete_origin_model(bj::value payload, std::shared_ptr<const ModuleContext> context) {
    const auto raw = text_member(payload, "repoId");
    // A missing or non-string repoId becomes an empty string, so it gets the same error as one
    // made only of whitespace.
    const std::string repo_id = raw ? std::string(text::trim(*raw)) : std::string();
    if (repo_id.empty()) co_return std::unexpected(ModuleError::failed(std::string(kRepoIdRequired)));
    // Every "/" becomes "--", so the folder name is one component; a NUL
    // would cut the name short at the system call and name another folder.
    const std::string folder = cache::hf_repo_folder_name(repo_id);
    if (folder.find('\0') != std::string::npos)
        co_return std::unexpected(ModuleError::failed(std::string(kRepoIdNotOneFolder)));

    auto resolving = current_paths(*context);
    auto paths = co_await std::move(resolving);
    if (!paths || !paths->shared_origin) co_return std::unexpected(ModuleError::failed(std::string(kNoSharedOrigin)));
    // Copied because paths is moved into the inventory scan below, while the reply still needs the
    // backend for its display text.
    const cache::origin::SharedOriginBackend backend = *paths->shared_origin;

    std::expected<bool, std::string> deleted = false;
    if (const auto* path = std::get_if<manifest::PathOrigin>(&backend)) {
        // The job owns copies of the root and the repository id, and the mounted half derives the
        // folder from the id itself. The NFS half is given the folder name computed above.
        auto job = [root = fsys::path(path->host_path), repo_id] {
            return delete_mounted_repo_blocking(root, repo_id);
        };
        auto deleting = rt::spawn_blocking(std::move(job));
        auto joined = co_await std::move(deleting);
        // Unlike in the measurement, a job that did not finish must be reported, since it is
        // unknown how much was deleted.
        if (!joined) co_return std::unexpected(module_error_from_join(joined.error()));
        deleted = std::move(*joined);
    } else {
        auto deleting = delete_nfs_repo(std::get<manifest::NfsOrigin>(backend), folder, *context->clock);
        deleted = co_await std::move(deleting);
    }
    if (!deleted) co_return std::unexpected(ModuleError::failed(std::move(deleted.error())));

    // Scans after every deletion that did not fail, even one that found no folder. The scan's
    // result is dropped, so it cannot turn a completed deletion into an error.
    auto scanning = cache::inventory_scan_serialized(std::move(*paths), cache::InventoryScanOptions{context->clock});
    (void)co_await std::move(scanning);
    // A repository that was already absent is a success with "deleted": false, so the command can
    // be repeated.
    co_return bj::value(bj::object{{"deleted", *deleted}, {"origin", cache::origin::shared_origin_display(backend)}});
}

}  // namespace corvane::staging
