/*
 * Lists model folders of the primary hub that lack a valid owner, and deletes unowned models,
 * owned models or one GGUF group of an owned model. Each deletion handler first takes a census of
 * running workloads, then hands a blocking job to run_deletion, which runs it on the pool and
 * announces the result only on success. The two owned deletions also hold the model's target lock
 * from before the census to the end. The file jobs check the folder, take the in-use guard and
 * only then remove anything; their errors are strings starting with a stable code.
 */
#include "modules/staging/cached_delete.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "base/io_error.h"
#include "base/text.h"
#include "fs/file_io.h"
#include "fs/path_within.h"
#include "modules/cache/hub.h"
#include "modules/cache/import_copy.h"
#include "modules/cache/in_use.h"
#include "modules/cache/inventory.h"
#include "modules/cache/models_event.h"
#include "modules/cache/paths.h"
#include "modules/cache/quant_groups.h"
#include "modules/cache/status.h"
#include "modules/cache/target_lock.h"
#include "modules/docker_api/client.h"
#include "modules/engines/docker_engine_runtime.h"
#include "modules/engines/process_workloads.h"
#include "modules/staging/make_room.h"
#include "modules/staging/storage_status_task.h"
#include "modules/weights/gguf_walk.h"
#include "modules/weights/marker.h"
#include "rt/blocking.h"

namespace corvane::staging {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fsys = std::filesystem;

namespace {

// Below `outer`, compared by components; both canonical.
bool strictly_inside(const fsys::path& inner, const fsys::path& outer) {
    // Equal paths are ruled out, which is what stops remove_empty_parents at its `stop` directory
    // and keeps a root from counting as its own content.
    return inner != outer && fs::is_within(inner.native(), outer.native());
}

constexpr std::string_view kFolderPrefix = "models--";
// Repository ids with this prefix must also have readable private metadata, see
// private_identity_invalid.
constexpr std::string_view kPrivatePrefix = "crvn/";

ModuleResult failed(std::string text) { return std::unexpected(ModuleError::failed(std::move(text))); }

// A payload that is no object, a missing key and a value of another type all give nullopt, so the
// handlers answer each of them with "is required".
std::optional<std::string> text_member(const bj::value& payload, std::string_view key) {
    if (!payload.is_object()) return std::nullopt;
    const auto* member = payload.as_object().if_contains(key);
    if (member == nullptr || !member->is_string()) return std::nullopt;
    return std::string(member->as_string());
}

std::string errno_text(int code) { return IoError::from_errno(code).text(); }

// Compares against the room left before adding, so the sum can't wrap: with `a` 3 below the
// maximum and `b` 5, the result is the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// `freed` stays in bytes until removal_json turns it into rounded GiB for the reply.
struct Removal {
    std::string path;
    std::uint64_t freed = 0;
};

bj::object removal_json(const Removal& removal) {
    return bj::object{{"path", removal.path}, {"freedGb", cache::gib_rounded(removal.freed)}};
}

// The repository folder's tree, never followed through links, then its lock
// and the marker beside it. The lock goes only once the tree is gone: a
// failed removal leaves the model owned.
// Blocking: file I/O.
std::expected<std::uint64_t, std::string> remove_repository_blocking(const fsys::path& folder,
                                                                     std::string_view failure_code) {
    // Measured before the removal, because afterwards there is nothing left to measure.
    const std::uint64_t size = cache::cache_dir_size_bytes(folder);
    std::error_code ec;
    // A folder that has vanished meanwhile is no error for remove_all, so the lock and marker are
    // still cleaned up.
    fsys::remove_all(folder, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", failure_code, errno_text(ec.value())));
    cache::remove_ownership_lock(folder);
    weights::verification_marker_remove(folder);
    return size;
}

// The file work of "cmd:delete_unowned_model" after the census.
// Blocking: file I/O.
std::expected<Removal, std::string> delete_unowned_blocking(const fsys::path& manifest_path, const std::string& path,
                                                            const std::vector<std::string>& census) {
    const cache::ModelCachePaths paths = cache::model_cache_paths_current(manifest_path, false);
    if (text::trim(path).empty()) return std::unexpected(std::string("unowned_path_required: path is required"));
    // The hub is resolved through links so that it can be compared with the parent of the resolved
    // folder below.
    auto hub = fs::canonical_path_blocking(cache::hf_hub_dir(paths.primary.host_path).string());
    if (!hub) return std::unexpected(fmt::format("unowned_primary_unavailable: {}", hub.error().text()));
    // A NUL would cut the path short of what the controller named.
    if (path.find('\0') != std::string::npos)
        return std::unexpected(std::string("unowned_path_unavailable: path contains a NUL character"));
    // lstat looks at the entry itself, so a symbolic link to a model directory fails the directory
    // check instead of leading the deletion to its target.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::unexpected(fmt::format("unowned_path_unavailable: {}", errno_text(errno)));
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(std::string("unowned_path_not_directory: selected path is not a model directory"));
    // Links and dots in the leading components are resolved here; the checks and the removal that
    // follow use only this resolved folder.
    auto canonical = fs::canonical_path_blocking(path);
    if (!canonical) return std::unexpected(fmt::format("unowned_path_unavailable: {}", canonical.error().text()));
    const fsys::path folder(*canonical);
    // The folder must be a direct child of the hub. The hub itself and a path such as
    // hub/models--a--b/snapshots both fail.
    if (folder.parent_path() != fsys::path(*hub))
        return std::unexpected(std::string("unowned_path_outside_primary: selected path is not in the primary hub"));
    const std::string name = folder.filename().string();
    // The bare prefix with nothing after it is refused as well.
    if (!text::is_valid_utf8(name) || !name.starts_with(kFolderPrefix) || name.size() <= kFolderPrefix.size())
        return std::unexpected(std::string("unowned_path_not_model: selected directory is not a models--* entry"));
    const auto repo_id = cache::hf_repo_id_from_hub_dir(name);
    if (!repo_id) return std::unexpected(std::string("unowned_path_not_model: invalid model directory name"));
    // A lock doesn't protect a private model whose identity is invalid. This is the same rule
    // list_unowned_models_blocking applies, so an entry it lists for that reason can be deleted
    // here.
    if (cache::has_ownership_lock(folder) && !private_identity_invalid(folder, *repo_id))
        return std::unexpected(std::string("unowned_model_owned: model has a .crvn.lock marker"));
    // Matched by folder name and by repository id, against the census taken before this job
    // started.
    if (hub_dir_referenced_by_any(name, *repo_id, census))
        return std::unexpected(std::string("unowned_model_in_use: model is referenced by a running workload"));

    // Lives until the function returns and so spans the whole removal.
    const cache::CacheInUseGuard in_use = cache::cache_in_use_acquire(*repo_id);
    auto removed = remove_repository_blocking(folder, "unowned_delete_failed");
    if (!removed) return std::unexpected(std::move(removed.error()));
    return Removal{folder.string(), *removed};
}

// How the repository folder of an owned deletion stands.
struct OwnedFolder {
    // Set even when the folder is absent, since the caller still needs the path to clear the lock
    // and stagings beside it.
    fsys::path folder;
    bool absent = false;
};

// Checks shared by both owned deletions. Only "not found" counts as absent:
// any other failure to read the folder fails with `failure_code`, so an I/O
// error never turns an owned model into a vanished one.
// Blocking: file I/O.
std::expected<OwnedFolder, std::string> owned_folder_blocking(const fsys::path& manifest_path,
                                                              const std::string& repo_id,
                                                              const std::vector<std::string>& census,
                                                              std::string_view failure_code) {
    const cache::ModelCachePaths paths = cache::model_cache_paths_current(manifest_path, false);
    const fsys::path folder = cache::hf_hub_dir(paths.primary.host_path) / cache::hf_repo_folder_name(repo_id);
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        const int code = errno;
        // ENOTDIR means a leading component is not a directory, so the folder can't exist either.
        // This return comes before the ownership and census checks, which therefore don't apply to
        // an absent folder.
        if (code == ENOENT || code == ENOTDIR) return OwnedFolder{folder, true};
        return std::unexpected(fmt::format("{}: {}", failure_code, errno_text(code)));
    }
    // lstat doesn't follow links, so a repository folder that is a symbolic link ends here too.
    if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string("cached_path_not_directory: not a model directory"));
    if (!cache::has_ownership_lock(folder))
        return std::unexpected(
            std::string("cached_model_unowned: model has no .crvn.lock marker; use the unowned-model audit"));
    if (hub_dir_referenced_by_any(folder.filename().string(), repo_id, census))
        return std::unexpected(std::string("cached_model_in_use: model is referenced by a running workload"));
    return OwnedFolder{folder, false};
}

// Blocking: file I/O.
std::expected<Removal, std::string> delete_cached_blocking(const fsys::path& manifest_path, const std::string& repo_id,
                                                           const std::vector<std::string>& census) {
    auto owned = owned_folder_blocking(manifest_path, repo_id, census, "cached_delete_failed");
    if (!owned) return std::unexpected(std::move(owned.error()));
    // Taken after the checks and held to the end, so it covers the staging purge as well as the
    // tree.
    const cache::CacheInUseGuard in_use = cache::cache_in_use_acquire(repo_id);
    std::uint64_t freed = 0;
    // An absent folder still loses its leftover lock and goes on to the staging purge. A retry
    // after a failed purge, which finds the tree already gone, can thus finish the work.
    if (owned->absent) {
        cache::remove_ownership_lock(owned->folder);
    } else {
        auto removed = remove_repository_blocking(owned->folder, "cached_delete_failed");
        if (!removed) return std::unexpected(std::move(removed.error()));
        freed = *removed;
    }
    // What failed or cancelled imports of the repository staged beside it
    // would otherwise stay until an identical import resumed it.
    if (auto stagings = cache::purge_import_stagings(owned->folder, freed); !stagings)
        return std::unexpected(fmt::format("cached_delete_failed: {}", stagings.error().text()));
    return Removal{owned->folder.string(), freed};
}

// Removes the now empty directories from `dir` up to, not including, `stop`.
// Blocking: file I/O.
void remove_empty_parents(fsys::path dir, const fsys::path& stop) {
    while (strictly_inside(dir, stop) && ::rmdir(dir.c_str()) == 0) dir = dir.parent_path();
}

// Points refs/main at a snapshot that still exists: the current one stays;
// otherwise the most recently modified remaining snapshot (the later one
// listed on equal times); with none left refs/main goes.
// Blocking: file I/O.
std::expected<void, std::string> repair_refs_blocking(const fsys::path& folder) {
    const fsys::path snapshots = folder / "snapshots";
    std::error_code ec;
    // A revision that can be read but whose snapshot directory is gone counts as broken and falls
    // through to the search.
    if (const auto revision = cache::hf_repo_ref_revision(folder);
        revision && fsys::is_directory(snapshots / *revision, ec))
        return {};
    std::optional<std::string> newest;
    struct timespec newest_time {};
    // A missing snapshots directory sets `ec`, the loop body never runs, and refs/main is removed
    // below.
    for (fsys::directory_iterator it(snapshots, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        // Seconds decide first and nanoseconds only on a tie. After 10 s + 5 ns, an entry at 10 s
        // + 7 ns wins and one at 9 s + 900 ns doesn't.
        const bool later = !newest || st.st_mtim.tv_sec > newest_time.tv_sec ||
                           (st.st_mtim.tv_sec == newest_time.tv_sec && st.st_mtim.tv_nsec >= newest_time.tv_nsec);
        if (!later) continue;
        newest = it->path().filename().string();
        newest_time = st.st_mtim;
    }
    const fsys::path main = folder / "refs" / "main";
    if (!newest) {
        ::unlink(main.c_str());
        // The unlink result is ignored, so a refs/main that was never there is fine.
        return {};
    }
    auto written = fs::atomic_write(main, *newest, fs::AtomicWriteOptions{.mode = 0644});
    if (!written) return std::unexpected(fmt::format("cached_files_refs_repair_failed: {}", written.error().text()));
    return {};
}

// The entries of one GGUF group in every snapshot, with the blobs only they
// linked to; the bytes freed.
// Blocking: file I/O.
std::expected<std::uint64_t, std::string> remove_group_blocking(const fsys::path& folder, std::string_view wanted) {
    const auto fail = [](std::string cause) {
        return std::unexpected(fmt::format("cached_files_delete_failed: {}", cause));
    };
    // The containment checks below compare resolved paths, so the repository root has to be
    // resolved as well.
    auto canonical = fs::canonical_path_blocking(folder.string());
    if (!canonical) return fail(canonical.error().text());
    const fsys::path repo(*canonical);
    const fsys::path blobs = repo / "blobs";
    const fsys::path snapshots = repo / "snapshots";
    // Collected up front because the loop below removes snapshot directories, which must not
    // happen under a running directory iterator.
    std::vector<fsys::path> snapshot_dirs;
    std::error_code ec;
    for (fsys::directory_iterator it(snapshots, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) snapshot_dirs.push_back(it->path());
    }
    std::uint64_t freed = 0;
    for (const fsys::path& snapshot : snapshot_dirs) {
        for (const std::string& relative : weights::gguf_files_walk(snapshot)) {
            // The caller passed the group key through the same function, so all shards of one
            // split file compare equal to it.
            if (cache::gguf_shard_base_name(relative) != wanted) continue;
            const fsys::path entry = snapshot / relative;
            // The walk follows directory links; what lies outside the
            // repository is not this deletion's to touch.
            auto parent = fs::canonical_path_blocking(entry.parent_path().string());
            if (!parent || !strictly_inside(fsys::path(*parent), repo)) continue;
            struct stat st {};
            std::uint64_t size = 0;
            std::optional<fsys::path> blob;
            if (::lstat(entry.c_str(), &st) == 0) {
                // For a link this is the size of the link itself. A 70-byte link to a 1000-byte
                // blob adds 70 here, and the 1000 only if the blob is removed too.
                size = static_cast<std::uint64_t>(st.st_size);
                // The target has to be resolved before the unlink, as the link is gone afterwards.
                // A dangling link, or one leading outside blobs, leaves `blob` empty and only the
                // entry is removed.
                if (S_ISLNK(st.st_mode))
                    if (auto target = fs::canonical_path_blocking(entry.string());
                        target && strictly_inside(fsys::path(*target), blobs))
                        blob = fsys::path(*target);
            }
            // An entry that is already gone counts as removed; any other error stops the deletion
            // with the earlier removals already done.
            if (::unlink(entry.c_str()) != 0 && errno != ENOENT) return fail(errno_text(errno));
            freed = saturating_add(freed, size);
            if (blob) {
                // Asked only after this entry is unlinked, since it would otherwise be found as a
                // reference itself. A blob shared by two snapshots survives the first pass and
                // goes when the second snapshot's entry is removed.
                auto still = cache::blob_referenced_by_snapshots(snapshots.string(), blob->string(), 0);
                if (!still) return fail(std::move(still.error()));
                if (!*still) {
                    struct stat blob_st {};
                    // Read before the unlink, and added to the total only if this call is the one
                    // that removes the blob.
                    const std::uint64_t blob_size =
                        ::lstat(blob->c_str(), &blob_st) == 0 ? static_cast<std::uint64_t>(blob_st.st_size) : 0;
                    if (::unlink(blob->c_str()) != 0) {
                        if (errno != ENOENT) return fail(errno_text(errno));
                    } else {
                        freed = saturating_add(freed, blob_size);
                    }
                }
            }
            // rmdir refuses a directory that still has entries, which ends the climb. For
            // a/b/x.gguf it tries b, then a; the snapshot directory itself is tried once all its
            // files are done.
            remove_empty_parents(entry.parent_path(), snapshot);
        }
        ::rmdir(snapshot.c_str());
    }
    return freed;
}

// Blocking: file I/O.
std::expected<Removal, std::string> delete_group_blocking(const fsys::path& manifest_path, const std::string& repo_id,
                                                          const std::string& group_key,
                                                          const std::vector<std::string>& census) {
    auto owned = owned_folder_blocking(manifest_path, repo_id, census, "cached_files_delete_failed");
    if (!owned) return std::unexpected(std::move(owned.error()));
    // Nothing to delete counts as success with 0 bytes freed; unlike delete_cached_blocking, the
    // lock beside the folder is left alone.
    if (owned->absent) return Removal{owned->folder.string(), 0};
    const cache::CacheInUseGuard in_use = cache::cache_in_use_acquire(repo_id);
    // The key is reduced to its shard base name, so naming one shard selects the whole group.
    auto freed = remove_group_blocking(owned->folder, cache::gguf_shard_base_name(group_key));
    if (!freed) return std::unexpected(std::move(freed.error()));
    // Has to follow the removal, which may have emptied and deleted the snapshot refs/main names.
    // The ownership lock stays, so the model remains owned even when its last group is gone.
    if (auto repaired = repair_refs_blocking(owned->folder); !repaired) return std::unexpected(repaired.error());
    return Removal{owned->folder.string(), *freed};
}

// Takes the pointer by value so that the mutex stays alive in this coroutine while it waits.
asio::awaitable<rt::AsyncMutex::Guard> lock_target(std::shared_ptr<rt::AsyncMutex> lock) {
    auto locking = lock->lock();
    co_return co_await std::move(locking);
}

// Runs one deletion's file work, then tells the controller.
template <class Job>
asio::awaitable<ModuleResult> run_deletion(Job job, std::shared_ptr<const ModuleContext> context) {
    // The outcome has two layers: the outer one fails if the job itself didn't complete, the inner
    // one carries the job's own error text. Either failure returns before anything is announced.
    auto running = rt::spawn_blocking(std::move(job));
    auto outcome = co_await std::move(running);
    if (!outcome) co_return std::unexpected(module_error_from_join(outcome.error()));
    if (!*outcome) co_return failed(std::move(outcome->error()));
    // The model event goes out before the storage pass, and both are awaited before the reply, so
    // the controller's answer comes after them.
    auto publishing = cache::models_event_publish(std::string(cache::kModelsEventRemoved), context);
    co_await std::move(publishing);
    auto storing = storage_changed(context);
    co_await std::move(storing);
    co_return bj::value(removal_json(**outcome));
}

}  // namespace

// Returns the strings that hub_dir_referenced_by_any matches against a folder. The callers give up
// on an error, so no file is touched while it is unknown what runs.
asio::awaitable<std::expected<std::vector<std::string>, std::string>> deletion_workload_census(
    const ModuleContext& context) {
    if (context.engine_runtime() == "process") {
        auto census_op = engines::process_workload_census();
        co_return co_await std::move(census_op);
    }
    auto connecting = docker_api::docker_client_connect();
    auto client = co_await std::move(connecting);
    // A failed connection passes its own text on unchanged, while a failed census is wrapped in
    // kCensusUnavailable below.
    if (!client) co_return std::unexpected(std::move(client.error().text));
    auto census_op = engines::docker_workload_census(std::move(*client));
    auto census = co_await std::move(census_op);
    if (!census) co_return std::unexpected(fmt::format(kCensusUnavailable, census.error()));
    co_return std::move(*census);
}

// Ids without the private prefix are never invalid. A private one needs both a readable main
// revision and metadata that can be read for exactly that revision.
bool private_identity_invalid(const fsys::path& repo_folder, std::string_view repo_id) {
    if (!repo_id.starts_with(kPrivatePrefix)) return false;
    const auto revision = cache::hf_repo_ref_revision(repo_folder);
    if (!revision) return true;
    return !cache::read_private_model_metadata(repo_folder, repo_id, *revision);
}

bj::object list_unowned_models_blocking(const fsys::path& manifest_path) {
    const cache::ModelCachePaths paths = cache::model_cache_paths_current(manifest_path, false);
    const fsys::path hub = cache::hf_hub_dir(paths.primary.host_path);
    std::vector<std::string> folders = cache::list_hub_model_folders(hub);
    // Sorted by name so that repeated listings come in the same order.
    std::sort(folders.begin(), folders.end());
    bj::array models;
    std::uint64_t total = 0;
    for (const std::string& name : folders) {
        const fsys::path folder = hub / name;
        struct stat st {};
        // Links and plain files are skipped, matching what delete_unowned_blocking refuses.
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        const auto repo_id = cache::hf_repo_id_from_hub_dir(name);
        if (!repo_id) continue;
        const bool owned = cache::has_ownership_lock(folder);
        const bool invalid = private_identity_invalid(folder, *repo_id);
        // An owned folder is still listed when its private identity is invalid. The check stands
        // before the size walk, so healthy models cost no tree scan.
        if (owned && !invalid) continue;
        const std::uint64_t size = cache::cache_dir_size_bytes(folder);
        total = saturating_add(total, size);
        const auto revision = cache::hf_repo_ref_revision(folder);
        // Milliseconds since the epoch: 1700 s and 250,000,000 ns give 1,700,250. Times before
        // 1970 are reported as 0.
        const std::int64_t modified_ms =
            st.st_mtim.tv_sec < 0 ? 0 : st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1'000'000;
        // The revision is null when refs/main can't be read. An entry that is both unowned and
        // invalid gets the reason private_identity_invalid.
        models.push_back(bj::object{{"hfRepo", *repo_id},
                                    {"revision", revision ? bj::value(*revision) : bj::value(nullptr)},
                                    {"path", folder.string()},
                                    {"sizeGb", cache::gib_rounded(size)},
                                    {"lastModifiedAt", modified_ms},
                                    {"reason", invalid ? "private_identity_invalid" : "unowned"}});
    }
    // The total is summed in bytes and rounded once, so it can differ slightly from the sum of the
    // rounded rows.
    return bj::object{{"models", std::move(models)}, {"totalGb", cache::gib_rounded(total)}};
}

// The payload is ignored. The job captures its own copy of the manifest path, as it runs on the
// pool.
asio::awaitable<ModuleResult> list_unowned_models(bj::value, std::shared_ptr<const ModuleContext> context) {
    auto list = [manifest_path = context->manifest_path] { return list_unowned_models_blocking(manifest_path); };
    auto listing = rt::spawn_blocking(std::move(list));
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(module_error_from_join(listed.error()));
    co_return bj::value(std::move(*listed));
}

// Takes no target lock, unlike the two owned deletions; the path is judged entirely inside the
// blocking job.
asio::awaitable<ModuleResult> delete_unowned_model(bj::value payload, std::shared_ptr<const ModuleContext> context) {
    auto path = text_member(payload, "path");
    if (!path) co_return failed("path is required");
    auto taking = deletion_workload_census(*context);
    auto census = co_await std::move(taking);
    if (!census) co_return failed(std::move(census.error()));
    auto job = [manifest_path = context->manifest_path, path = std::move(*path), census = std::move(*census)] {
        return delete_unowned_blocking(manifest_path, path, census);
    };
    auto deleting = run_deletion(std::move(job), context);
    co_return co_await std::move(deleting);
}

asio::awaitable<ModuleResult> delete_cached_model(bj::value payload, std::shared_ptr<const ModuleContext> context) {
    auto repo_id = text_member(payload, "repoId");
    if (!repo_id) co_return failed("repoId is required");
    // Both owned deletions use the same key for a repository, so they run one after the other for
    // the same model.
    auto lock = cache::model_target_lock_acquire({*repo_id, false});
    if (!lock) co_return failed(std::move(lock.error()));
    auto locking = lock_target(std::move(*lock));
    // Held until the coroutine ends, across the census, the file work and the announcements.
    // Taking the census under the lock means it isn't outdated by a long wait for the lock.
    const rt::AsyncMutex::Guard held = co_await std::move(locking);
    auto taking = deletion_workload_census(*context);
    auto census = co_await std::move(taking);
    if (!census) co_return failed(std::move(census.error()));
    // Checked after the lock and the census, so their errors are reported first even for a blank
    // id. A NUL would cut the folder path short once it is passed as a C string.
    if (text::trim(*repo_id).empty() || repo_id->find('\0') != std::string::npos)
        co_return failed("cached_repo_required: a repo id is required");
    auto job = [manifest_path = context->manifest_path, repo_id = *repo_id, census = std::move(*census)] {
        return delete_cached_blocking(manifest_path, repo_id, census);
    };
    auto deleting = run_deletion(std::move(job), context);
    co_return co_await std::move(deleting);
}

asio::awaitable<ModuleResult> delete_cached_model_files(bj::value payload,
                                                        std::shared_ptr<const ModuleContext> context) {
    auto repo_id = text_member(payload, "repoId");
    if (!repo_id) co_return failed("repoId is required");
    auto group_key = text_member(payload, "groupKey");
    if (!group_key) co_return failed("groupKey is required");
    auto lock = cache::model_target_lock_acquire({*repo_id, false});
    if (!lock) co_return failed(std::move(lock.error()));
    auto locking = lock_target(std::move(*lock));
    const rt::AsyncMutex::Guard held = co_await std::move(locking);
    auto taking = deletion_workload_census(*context);
    auto census = co_await std::move(taking);
    if (!census) co_return failed(std::move(census.error()));
    if (text::trim(*repo_id).empty() || repo_id->find('\0') != std::string::npos)
        co_return failed("cached_repo_required: a repo id is required");
    // Only a blank key is refused. A key that matches no file passes, and the deletion then
    // succeeds with 0 bytes freed.
    if (text::trim(*group_key).empty()) co_return failed("group_key_required: a GGUF quant group key is required");
    auto job = [manifest_path = context->manifest_path, repo_id = *repo_id, group_key = *group_key,
                census = std::move(*census)] {
        return delete_group_blocking(manifest_path, repo_id, group_key, census);
    };
    auto deleting = run_deletion(std::move(job), context);
    co_return co_await std::move(deleting);
}

// The cached status is invalidated before the pass starts, so that the pass doesn't report figures
// from before the change. Its result is discarded, which keeps it from affecting the caller's
// reply.
asio::awaitable<void> storage_changed(std::shared_ptr<const ModuleContext> context) {
    cache::cache_status_invalidate();
    auto publishing = storage_status_pass(std::move(context));
    (void)co_await std::move(publishing);
}

}  // namespace corvane::staging
