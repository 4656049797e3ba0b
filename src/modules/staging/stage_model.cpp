/*
 * Brings one model repository into a hub directory and returns the root it lies under, both as the
 * worker and as the engine sees it. stage_model runs a fixed sequence: resolve and probe the
 * destination, accept a complete local copy that verifies, otherwise make room, fill the folder
 * from one source, verify it and claim it with an ownership lock. File system work goes to
 * blocking jobs whose results steer the next step. The lock and the flag for a folder placed by
 * this call decide together what may be deleted, so a new source has to set that flag correctly.
 * The link and NFS paths build a sibling staging folder and share one routine that flushes it and
 * renames it into place.
 */
#include "modules/staging/stage_model.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "framework/activity.h"
#include "fs/dir_walk.h"
#include "fs/file_io.h"
#include "fs/relative_path.h"
#include "log.h"
#include "modules/cache/disk_reservation.h"
#include "modules/cache/hub.h"
#include "modules/cache/in_use.h"
#include "modules/cache/inventory.h"
#include "modules/cache/origin/shared_origin.h"
#include "modules/cache/paths.h"
#include "modules/cache/status.h"
#include "modules/docker_api/client.h"
#include "modules/engines/docker_engine_runtime.h"
#include "modules/engines/process_workloads.h"
#include "modules/staging/make_room.h"
#include "modules/staging/model_activity.h"
#include "modules/staging/nfs_repo_fetch.h"
#include "modules/staging/source_plan.h"
#include "modules/staging/transfer_progress.h"
#include "modules/staging/weights_check.h"
#include "modules/weights/marker.h"
#include "rt/blocking.h"

namespace corvane::staging {

namespace asio = boost::asio;
namespace fsys = std::filesystem;
using cache::CopyPublishError;

namespace {

constexpr std::string_view kLogTarget = "corvane_worker::staging::model";
constexpr std::string_view kTransferringLabel = "transferring from LAN sources";
constexpr std::string_view kCopyingLabel = "copying from shared cache";
constexpr std::string_view kExtraSourceLabel = "extra";
constexpr std::string_view kCopySourceLabel = "copy";

using Failure = std::unexpected<std::string>;

// A blocking step of the staging; a job that ended abnormally fails the call
// with its own words.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<std::expected<R, std::string>> on_pool(F job) {
    // When a job itself returns an expected, callers see two layers: the outer tells whether the
    // job ran to its end, the inner what it found. Both have to be checked before the value is
    // used.
    auto joined_op = rt::spawn_blocking(std::move(job));
    auto joined = co_await std::move(joined_op);
    if (!joined) co_return std::unexpected(fmt::format("staging task panicked: {}", joined.error().message));
    // A void job leaves no value to move out, so its success has to be built explicitly.
    if constexpr (std::is_void_v<R>)
        co_return std::expected<void, std::string>{};
    else
        co_return std::move(*joined);
}

// An explicit revision wins over the manifest's root hash. With neither, a plan cannot be matched
// to a snapshot, and inspect_local_copy_blocking then reports the copy as incomplete.
std::optional<std::string> exact_revision(const args_map::ModelRef& model) {
    if (model.revision) return model.revision;
    if (model.manifest) return model.manifest->root_sha256;
    return std::nullopt;
}

// Reads the code's value as an errno, which fits the system errors that std::filesystem reports on
// POSIX.
IoError from_ec(const std::error_code& ec) { return IoError::from_errno(ec.value()); }

// lstat does not follow links, so a link whose target is gone still counts as an entry. A check
// that followed it would report a free name where the later rename meets something.
bool entry_exists(const fsys::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A link to an empty directory does not qualify, and a directory that cannot be listed counts as
// not empty, so neither is taken for a folder that may be replaced.
bool is_empty_real_directory(const fsys::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    std::error_code ec;
    return fsys::is_empty(path, ec) && !ec;
}

// An existing folder may be replaced only when the worker put it there (its
// ownership lock) or it holds nothing; anything else is an operator's.
bool replaceable_blocking(const fsys::path& repo_dir) {
    return !entry_exists(repo_dir) || cache::has_ownership_lock(repo_dir) || is_empty_real_directory(repo_dir);
}

// Access and modification times to now, whole seconds; eviction reads them
// as the last use. A failure (a read-only disk behind a link) changes nothing.
void touch_repo_dir_blocking(const fsys::path& repo_dir) {
    // One clock reading fills both times, so they cannot differ.
    const timespec now{static_cast<std::time_t>(cache::unix_time_secs()), 0};
    const timespec times[2] = {now, now};
    ::utimensat(AT_FDCWD, repo_dir.c_str(), times, 0);
}

// The two bad states are kept apart because stage_model reports each with its own message.
enum class RootState { Usable, NoUsableSpace, NotReadable };

RootState probe_destination_root_blocking(const fsys::path& root) {
    // Opening the directory proves that the worker may list it; stat would succeed without read
    // permission. A root that does not exist ends here as well.
    DIR* dir = ::opendir(root.c_str());
    if (dir == nullptr) return RootState::NotReadable;
    ::closedir(dir);
    const auto usable = cache::cache_usable_bytes(root);
    // A figure that cannot be obtained counts as no space, so staging does not start on a disk of
    // unknown room.
    return usable && *usable > 0 ? RootState::Usable : RootState::NoUsableSpace;
}

// The first other cache root whose hub holds the model with a snapshot.
std::optional<fsys::path> find_referenced_repo_blocking(const cache::ModelCachePaths& paths,
                                                        const fsys::path& destination_root, const std::string& folder) {
    for (const auto& root : paths.roots) {
        // The destination must not be found as its own source. Among the others, the order of the
        // roots decides which copy is used when several hold the model.
        if (cache::same_directory(root.host_path, destination_root)) continue;
        const fsys::path candidate = cache::hf_hub_dir(root.host_path) / folder;
        if (cache::hf_repo_has_snapshot(candidate)) return candidate;
    }
    return std::nullopt;
}

// The two answers are independent. A complete copy without the lock is used as it is, but
// stage_model neither removes nor replaces it when its verification fails.
struct LocalCopy {
    bool complete = false;
    bool owned = false;
};

// Complete: a snapshot and, with a plan, every plan file in the snapshot of
// the exact revision at exactly its size. Plan paths are the controller's
// input: one that is not canonical never counts as present.
LocalCopy inspect_local_copy_blocking(const fsys::path& repo_dir, const std::optional<args_map::ModelSourcePlan>& plan,
                                      const std::optional<std::string>& revision) {
    LocalCopy copy;
    copy.owned = cache::has_ownership_lock(repo_dir);
    if (!cache::hf_repo_has_snapshot(repo_dir)) return copy;
    if (plan) {
        // A plan without an exact revision names no snapshot directory to compare with, so the
        // copy counts as incomplete.
        if (!revision) return copy;
        const fsys::path snapshot = repo_dir / "snapshots" / *revision;
        for (const auto& file : plan->files) {
            if (!cache::validate_canonical_relative_path(file.rel_path, "source plan file path")) return copy;
            struct stat st {};
            // stat follows links, because snapshot entries in the hub layout are commonly links to
            // blobs and the blob's size is the one that counts. Files outside the plan are not
            // looked at, and contents are left to verify_staged_weights.
            if (::stat((snapshot / file.rel_path).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
                static_cast<std::uint64_t>(st.st_size) != file.size_bytes)
                return copy;
        }
    }
    copy.complete = true;
    return copy;
}

// Removes the folder and the verification marker beside its snapshot.
std::expected<void, IoError> remove_repo_copy_blocking(const fsys::path& repo_dir) {
    // Has to come before the removal: the marker is found through the snapshot directory, which is
    // looked up from the folder while it still exists. Left behind, the marker would outlive the
    // bytes it speaks for.
    weights::verification_marker_remove(verified_snapshot_dir_blocking(repo_dir));
    std::error_code ec;
    fsys::remove_all(repo_dir, ec);
    if (ec) return std::unexpected(from_ec(ec));
    return {};
}

// The sizes come from the controller's plan, so a sum beyond 64 bits sticks at the maximum instead
// of wrapping to a small number: UINT64_MAX - 5 plus 10 gives UINT64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// What the model will take on disk, for the eviction pass: the first size
// known, in order of how well it describes the bytes that will land.
std::uint64_t needed_bytes(const StageModelRequest& request, std::optional<std::uint64_t> referenced_size,
                           const std::optional<cache::origin::OriginSnapshot>& origin_entry) {
    // A copy on another disk is the source that will be used, so its measured size goes first: 40
    // GB found there count even if the manifest says 38. With both an origin listing and a plan,
    // the plan fills the folder but the listing gives the size. 0 means that no size is known.
    if (referenced_size) return *referenced_size;
    if (origin_entry) return origin_entry->total;
    if (request.model.manifest) return request.model.manifest->total_size;
    if (request.model.downloadable && request.source_plan && !request.source_plan->files.empty()) {
        std::uint64_t sum = 0;
        for (const auto& file : request.source_plan->files) sum = saturating_add(sum, file.size_bytes);
        return sum;
    }
    return 0;
}

// The workload census: what running engines use, so eviction spares it.
// None when it cannot be taken.
asio::awaitable<std::optional<std::vector<std::string>>> take_workload_census(const ModuleContext& context) {
    // Only the exact value "process" selects the process census; any other runtime is asked
    // through Docker.
    if (context.engine_runtime() == "process") {
        auto census_op = engines::process_workload_census();
        co_return co_await std::move(census_op);
    }
    auto connecting = docker_api::docker_client_connect();
    auto client = co_await std::move(connecting);
    // No connection and a failed census both end as none, and the caller then skips eviction
    // altogether, since it could not tell which models are in use.
    if (!client) co_return std::nullopt;
    auto census_op = engines::docker_workload_census(std::move(*client));
    auto census = co_await std::move(census_op);
    if (!census) {
        CRVN_WARN(kLogTarget, "workload census failed", {"error", census.error()});
        co_return std::nullopt;
    }
    co_return std::move(*census);
}

// The reservation travels as a pointer: the registry's entry is not
// assignable, and the pool's result slot assigns.
asio::awaitable<std::expected<std::unique_ptr<cache::DiskReservation>, std::string>> reserve_on_pool(
    fsys::path hub, std::uint64_t bytes) {
    using Reserved = std::expected<std::unique_ptr<cache::DiskReservation>, std::string>;
    auto job = [hub = std::move(hub), bytes]() -> Reserved {
        auto reserved = cache::disk_reservation_reserve(hub, bytes);
        if (!reserved) return std::unexpected(std::move(reserved.error().text));
        return std::make_unique<cache::DiskReservation>(std::move(*reserved));
    };
    auto job_op = on_pool(std::move(job));
    auto done = co_await std::move(job_op);
    // Folds two layers into one text for the caller: a job that ended abnormally fails here, a
    // refused reservation travels on in the value returned below.
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return std::move(*done);
}

ProgressReport progress_report_of(cache::CopyProgressEvent event) {
    // The switch has no default, so a compiler can warn when a new event lacks its case. The
    // return below it is reached only for a value outside the enumeration.
    switch (event) {
        case cache::CopyProgressEvent::Present: return ProgressReport::Present;
        case cache::CopyProgressEvent::Written: return ProgressReport::Transferred;
        case cache::CopyProgressEvent::Recopied: return ProgressReport::Withdrawn;
        case cache::CopyProgressEvent::StagingReset: return ProgressReport::Reset;
    }
    return ProgressReport::Transferred;
}

}  // namespace

// On success staging has become repo_dir; on a failure before the rename it stays where it is.
// Both must lie on the same filesystem, since a rename cannot cross to another.
std::expected<void, CopyPublishError> replace_repo_dir_with_staged_blocking(const fsys::path& staging,
                                                                            const fsys::path& repo_dir) {
    std::error_code ec;
    if (entry_exists(repo_dir)) {
        // link_referenced_repo has asked this before, but linking takes time and the folder may
        // have changed since. This is the last check before the old folder is deleted.
        if (!replaceable_blocking(repo_dir))
            return std::unexpected(CopyPublishError::message(std::string(cache::kNotOwnedRefusal)));
    }
    // The linked or fetched tree reaches the disk before it takes the
    // repository's name, and the name before the copy counts as staged: after
    // a crash a repository with a snapshot never holds short files.
    if (auto flushed = fs::sync_tree(staging.string()); !flushed)
        return std::unexpected(CopyPublishError::step("flush staged dir failed", flushed.error()));
    if (entry_exists(repo_dir)) {
        // A rename cannot replace a directory that holds files, so the old one goes first. A crash
        // between the two leaves no repository under this name, which the next attempt takes for
        // an absent one.
        fsys::remove_all(repo_dir, ec);
        if (ec) return std::unexpected(CopyPublishError::step("remove incomplete destination failed", from_ec(ec)));
    }
    fsys::rename(staging, repo_dir, ec);
    if (ec) return std::unexpected(CopyPublishError::step("rename staged dir failed", from_ec(ec)));
    // The new name is an entry of the parent directory, so that is what has to be flushed, not the
    // renamed folder.
    if (auto flushed = fs::sync_directory(repo_dir.parent_path()); !flushed)
        return std::unexpected(CopyPublishError::step("flush hub dir failed", flushed.error()));
    return {};
}

// True when a new copy was put in place. False when both paths lead to the same directory: nothing
// was done then, and the caller must not treat the folder as its own.
std::expected<bool, CopyPublishError> link_referenced_repo(const fsys::path& referenced, const fsys::path& repo_dir,
                                                           const cache::LinkOrCopyContext& context) {
    std::error_code ec_referenced, ec_repo;
    // canonical fails for a path that does not exist, so a missing repo_dir just means that the
    // two differ. Only two successful results are compared.
    const auto canonical_referenced = fsys::canonical(referenced, ec_referenced);
    const auto canonical_repo = fsys::canonical(repo_dir, ec_repo);
    if (!ec_referenced && !ec_repo && canonical_referenced == canonical_repo) return false;
    // Refused before the tree is linked, so an operator's folder costs no work.
    if (!replaceable_blocking(repo_dir))
        return std::unexpected(CopyPublishError::message(std::string(cache::kNotOwnedRefusal)));

    const fsys::path staging = repo_dir.string() + std::string(kStagingTmpSuffix);
    // An earlier attempt that failed or was cancelled can leave this folder behind. Linking into
    // it could mix its files with the new ones.
    if (entry_exists(staging)) {
        std::error_code ec;
        fsys::remove_all(staging, ec);
        if (ec) return std::unexpected(CopyPublishError::step("remove leftover staging dir failed", from_ec(ec)));
    }
    if (auto linked = cache::link_or_copy_tree(referenced, staging, context); !linked)
        return std::unexpected(std::move(linked.error()));
    // The last point at which a cancel takes effect: the next step deletes the old folder and runs
    // to its end. The staged tree stays and is removed when the next attempt starts.
    if (context.cancel != nullptr && context.cancel->load()) return std::unexpected(CopyPublishError::cancelled());
    if (auto replaced = replace_repo_dir_with_staged_blocking(staging, repo_dir); !replaced)
        return std::unexpected(std::move(replaced.error()));
    return true;
}

void announce_stage_phase(const ModuleContext& context, std::string_view phase, std::string_view label,
                          std::string_view model_id, std::string_view image_ref,
                          const std::optional<std::string>& operation_id) {
    // The phase picks which of the two names is reported, so callers pass an empty string for the
    // other one.
    const std::string_view subject = phase == kPullingImagePhase ? image_ref : model_id;
    model_activity_phase(context, phase, label, subject, operation_id);
}

void clear_operation_activity(const ModuleContext& context) {
    // Carries the worker's id and leaves both optional fields empty, so the message names no
    // activity.
    activity_send_message(context.outbound, ActivityMessage{context.worker_id, std::nullopt, std::nullopt});
}

asio::awaitable<std::expected<void, weights::CopyError>> verify_staged_weights(
    fsys::path repo_dir, args_map::ModelRef model, std::optional<std::string> operation_id,
    std::shared_ptr<const ModuleContext> context, std::shared_ptr<StageOperation> operation) {
    if (!model.manifest) {
        // Without a manifest there is nothing to compare with. Other names pass unchecked, while a
        // name below "crvn/" is refused, so a lost manifest cannot become a silent pass for
        // private weights.
        if (model.hf_repo.starts_with("crvn/"))
            co_return std::unexpected(weights::CopyError::message(fmt::format(
                "Private model \"{}\" is missing its controller manifest; refusing to use unverified private weights",
                model.hf_repo)));
        co_return std::expected<void, weights::CopyError>{};
    }
    WeightsCheckScope scope{std::move(operation_id), std::move(operation)};
    // model is this coroutine's own copy, so moving the manifest out leaves the caller's request
    // intact for the second verification in stage_model.
    auto checking = verify_model_weights(std::move(context), "staged", model.hf_repo, std::move(*model.manifest),
                                         model.revision, std::move(repo_dir), std::move(scope));
    co_return co_await std::move(checking);
}

asio::awaitable<std::expected<StageModelResult, std::string>> stage_model(StageModelRequest request) {
    const std::shared_ptr<const ModuleContext> context = request.context;
    // model, repo and operation_id refer into request, which lives in this frame until the call
    // ends. Moving from request would change them under the steps below.
    const args_map::ModelRef& model = request.model;
    const std::string& repo = model.hf_repo;
    const std::string folder = cache::hf_repo_folder_name(repo);
    const std::optional<std::string> revision = exact_revision(model);
    const std::optional<std::string>& operation_id = request.operation_id;
    const std::shared_ptr<StageOperation> operation = request.operation;

    // 1. Out of eviction's reach until the call ends, on every path.
    const cache::CacheInUseGuard in_use = cache::cache_in_use_acquire(repo);
    auto paths_job = [manifest_path = context->manifest_path] {
        return cache::model_cache_paths_current(manifest_path);
    };
    auto paths_op = on_pool(std::move(paths_job));
    auto resolved = co_await std::move(paths_op);
    if (!resolved) co_return Failure(std::move(resolved.error()));
    const cache::ModelCachePaths paths = std::move(*resolved);

    // 2. Destination.
    fsys::path destination_root;
    std::string engine_root;
    std::optional<double> budget_gb;
    if (request.target_shared) {
        // Writing into the origin needs it as a directory on this machine; an origin reached only
        // as an NFS export gives a null pointer here and the call is refused.
        const auto* mounted = paths.shared_origin ? std::get_if<manifest::PathOrigin>(&*paths.shared_origin) : nullptr;
        if (mounted == nullptr) co_return Failure(std::string(kSharedTargetNeedsMountedOrigin));
        destination_root = mounted->host_path;
        engine_root = mounted->host_path;
    } else {
        // host_path is where the worker writes, container_path is what the engine is given for the
        // same root. A budget exists only for this case; a shared target has none.
        destination_root = paths.primary.host_path;
        engine_root = paths.primary.container_path;
        budget_gb = paths.primary.budget_gb;
    }
    // Probed before the hub is made, so a root that is missing is reported and not quietly created
    // by create_directories in step 5.
    auto probe_job = [destination_root] { return probe_destination_root_blocking(destination_root); };
    auto probe_op = on_pool(std::move(probe_job));
    auto probed = co_await std::move(probe_op);
    if (!probed) co_return Failure(std::move(probed.error()));
    if (*probed == RootState::NotReadable)
        co_return Failure(
            fmt::format("Models destination \"{}\" is not readable by the worker.", destination_root.string()));
    if (*probed == RootState::NoUsableSpace)
        co_return Failure(fmt::format("Models destination \"{}\" has no usable space.", destination_root.string()));
    const fsys::path hub = cache::hf_hub_dir(destination_root);
    const fsys::path repo_dir = hub / folder;

    // 3. and 4. Another disk's copy, and the one already here.
    auto local_job = [paths, destination_root, folder, repo_dir, plan = request.source_plan, revision] {
        auto referenced = find_referenced_repo_blocking(paths, destination_root, folder);
        return std::pair{std::move(referenced), inspect_local_copy_blocking(repo_dir, plan, revision)};
    };
    auto local_op = on_pool(std::move(local_job));
    auto local = co_await std::move(local_op);
    if (!local) co_return Failure(std::move(local.error()));
    const std::optional<fsys::path> referenced = std::move(local->first);
    const LocalCopy local_copy = local->second;

    if (local_copy.complete) {
        // Completeness compared at most names and sizes; the contents are judged here. Success
        // only refreshes the times: no lock is written, so an operator's copy does not become the
        // worker's.
        auto verify_op = verify_staged_weights(repo_dir, model, operation_id, context, operation);
        auto verified = co_await std::move(verify_op);
        if (verified) {
            auto touch_job = [repo_dir] { touch_repo_dir_blocking(repo_dir); };
            auto touch_op = on_pool(std::move(touch_job));
            auto touched = co_await std::move(touch_op);
            if (!touched) co_return Failure(std::move(touched.error()));
            co_return StageModelResult{destination_root, engine_root};
        }
        const std::string why = verified.error().display();
        // A check the operator cancelled says nothing about the copy: it
        // stays, whoever owns it.
        if (verified.error().kind() == weights::CopyError::Kind::Cancelled) co_return Failure(why);
        // Staging again needs another place to get the bytes from: a shared origin that is not
        // itself the target, a copy on another disk, or a plan. The bad copy must also carry the
        // lock. An unlocked copy with a plan at hand therefore still fails the call and stays on
        // disk.
        const bool restageable = (!request.target_shared && paths.shared_origin) || referenced || request.source_plan;
        if (!restageable || !local_copy.owned)
            co_return Failure(fmt::format("Model \"{}\" failed manifest verification: {}", repo, why));
        CRVN_WARN(kLogTarget,
                  fmt::format("local copy of \"{}\" failed manifest verification ({}) — re-staging from a referenced "
                              "cache or the shared origin",
                              repo, why));
        // Once the copy is gone, the call goes on as if none had been found. If the removal fails
        // the call ends, so nothing is staged onto the remains.
        auto remove_job = [repo_dir] { return remove_repo_copy_blocking(repo_dir); };
        auto remove_op = on_pool(std::move(remove_job));
        auto removed = co_await std::move(remove_op);
        if (!removed) co_return Failure(std::move(removed.error()));
        if (!*removed)
            co_return Failure(fmt::format(
                "Model \"{}\" failed manifest verification ({}) and its local copy could not be removed: {}", repo, why,
                removed->error().text()));
    }

    // 5. The hub; the size of the other disk's copy is needed twice below.
    auto hub_job = [hub, referenced,
                    shared = request.target_shared]() -> std::expected<std::optional<std::uint64_t>, IoError> {
        if (shared) {
            // Every seeding node writes the shared origin: its hub is made
            // from the origin's root, and a link there is refused rather
            // than followed wherever it points.
            auto root = fs::open_directory(hub.parent_path().string());
            if (!root) return std::unexpected(root.error());
            auto made = fs::open_directory_at(root->get(), hub.filename().string(), true, fs::NotADirectory::Refuse);
            if (!made) return std::unexpected(made.error());
        } else {
            std::error_code ec;
            fsys::create_directories(hub, ec);
            if (ec) return std::unexpected(from_ec(ec));
        }
        // Walking the other disk's tree blocks, so it is done in this job too. The result feeds
        // needed_bytes and the reservation of the link branch.
        if (!referenced) return std::nullopt;
        return cache::dir_size_recursive(*referenced);
    };
    auto hub_op = on_pool(std::move(hub_job));
    auto hub_made = co_await std::move(hub_op);
    if (!hub_made) co_return Failure(std::move(hub_made.error()));
    if (!*hub_made) co_return Failure(fmt::format("create primary hub: {}", hub_made->error().text()));
    const std::optional<std::uint64_t> referenced_size = **hub_made;

    // 6. The origin's listing and room on the primary disk.
    std::optional<cache::origin::OriginSnapshot> origin_entry;
    // With the origin as the target this whole step is skipped: it cannot be its own source, and
    // nothing is evicted from a directory that other nodes write.
    if (!request.target_shared) {
        if (paths.shared_origin) {
            auto listing_op = cache::origin::shared_origin_list_snapshots(*paths.shared_origin, repo);
            auto listed = co_await std::move(listing_op);
            // Not fatal yet, because a copy on another disk or a plan may still serve. If there is
            // neither, step 7 ends the call for want of a source.
            if (!listed)
                CRVN_WARN(kLogTarget, "shared origin unavailable — continuing without it", {"error", listed.error()});
            else
                origin_entry = std::move(*listed);
        }
        auto census_op = take_workload_census(*context);
        std::optional<std::vector<std::string>> census = co_await std::move(census_op);
        // No census means no eviction, since a model that an engine is using could be removed. The
        // call still goes on, and the reservation in step 7 can refuse it.
        if (!census) {
            CRVN_WARN(kLogTarget, kRuntimeInventoryUnavailable);
        } else {
            MakeRoomRequest room;
            room.budget_gb = budget_gb;
            room.cache_root = paths.primary.host_path;
            room.census = std::move(*census);
            // Without a positive budget the request keeps the default of this field, and the sizes
            // gathered above are not used for it.
            if (budget_gb && *budget_gb > 0) room.needed_bytes = needed_bytes(request, referenced_size, origin_entry);
            auto room_op = make_room_for_model(std::move(room), context);
            co_await std::move(room_op);
        }
    }

    // 7. One source fills the folder.
    std::string source_label;
    // Set when this call renamed a new copy into place: it carries no lock
    // yet, so a copy found unusable below is this call's to remove.
    bool placed_by_this_call = false;
    // The branches stand in order of preference: another disk's copy, the plan, the whole
    // repository from the origin. Only one runs, and its failure ends the call instead of leading
    // to the next.
    if (referenced) {
        announce_stage_phase(*context, kStagingModelPhase, cache::kLinkingPhase, repo, "", operation_id);
        // The full size is reserved even though links take little space, because the tree may have
        // to be copied and this is not known beforehand.
        const std::uint64_t size = referenced_size.value_or(0);
        auto reserve_op = reserve_on_pool(hub, size);
        auto reserved = co_await std::move(reserve_op);
        if (!reserved) co_return Failure(std::move(reserved.error()));
        std::optional<ActivityReporter> reporter;
        if (operation_id) reporter.emplace(activity_reporter_for_model(*context, *operation_id, repo));
        std::optional<TransferPermit> permit;
        // Entered before the job starts, so a refusal leaves the disk untouched. Without an
        // operation there is no permit to hold.
        if (operation) {
            auto entered = stage_operation_try_enter(operation);
            if (!entered) co_return Failure(std::move(entered.error()));
            permit.emplace(std::move(*entered));
        }
        // The reservation and the permit end with the job, not with this
        // frame: a dropped call's link job still runs to its end.
        auto link_job = [referenced = *referenced, repo_dir, size, operation, reporter = std::move(reporter),
                         permit = std::move(permit), reservation = std::move(*reserved)]() {
            cache::LinkOrCopyContext link;
            // Points into the operation, which the job keeps alive through its own shared pointer;
            // the reporter below likewise lives in the job's captures. Null means that the link
            // cannot be cancelled.
            link.cancel = operation ? &operation->cancelled : nullptr;
            link.reporter = reporter ? &*reporter : nullptr;
            link.total = size;
            return link_referenced_repo(referenced, repo_dir, link);
        };
        // Started directly and not through on_pool, so that an abnormal end is worded as a
        // CopyPublishError like the other failures of this branch.
        auto link_op = rt::spawn_blocking(std::move(link_job));
        auto linked = co_await std::move(link_op);
        if (!linked) co_return Failure(CopyPublishError::panicked(linked.error().message).display());
        if (!*linked) co_return Failure(linked->error().display());
        placed_by_this_call = **linked;
        source_label = kExtraSourceLabel;
    } else if (request.source_plan) {
        announce_stage_phase(*context, kStagingModelPhase, kTransferringLabel, repo, "", operation_id);
        // Has to be asked before the plan runs. Afterwards the folder exists either way, and
        // whether the publication created it could no longer be told.
        auto existed_job = [repo_dir] { return entry_exists(repo_dir); };
        auto existed_op = on_pool(std::move(existed_job));
        auto existed = co_await std::move(existed_op);
        if (!existed) co_return Failure(std::move(existed.error()));
        auto plan_op = stage_from_source_plan(request, hub, repo_dir);
        auto planned = co_await std::move(plan_op);
        if (!planned) co_return Failure(std::move(planned.error()));
        // A folder the publication created has no lock yet.
        placed_by_this_call = !*existed;
        source_label = std::move(*planned);
    } else {
        // Stands before the look at the origin, so a direct download without a plan is refused
        // even when the origin lists the model.
        if (model.downloadable && request.direct_download)
            co_return Failure(fmt::format("Model \"{}\" requires an immutable controller source plan", repo));
        // The refusals go from the specific to the general: a model that cannot be downloaded at
        // all, then an origin that was asked but gave no entry, then no origin in play. An origin
        // that could not be reached in step 6 ends here too.
        if (!origin_entry) {
            if (!model.downloadable)
                co_return Failure(fmt::format(
                    "Model \"{}\" (source {}) cannot be downloaded by this worker and is absent from the shared origin "
                    "cache. Stage it on the controller (Models → Import / Download) so the shared cache holds it, "
                    "then relaunch.",
                    repo, model.source));
            if (paths.shared_origin && !request.target_shared)
                co_return Failure(fmt::format(
                    "Model \"{}\" is absent from the shared origin and no immutable source plan was supplied", repo));
            co_return Failure(fmt::format("Model \"{}\" requires an immutable controller source plan", repo));
        }

        // d. The whole repository from the shared origin.
        announce_stage_phase(*context, kStagingModelPhase, kCopyingLabel, repo, "", operation_id);
        // origin_entry is filled only when an origin is configured, so this already holds; the
        // check guards the dereferences that follow.
        if (!paths.shared_origin) co_return Failure(std::string("shared origin resolved without a backend"));
        const std::uint64_t total = origin_entry->total;
        auto reserve_op = reserve_on_pool(hub, total);
        auto reserved = co_await std::move(reserve_op);
        if (!reserved) co_return Failure(std::move(reserved.error()));
        // Held by this branch and not by a job as in the link case, so it lasts until the copy or
        // the fetch and rename are over.
        const std::unique_ptr<cache::DiskReservation> reservation = std::move(*reserved);

        // An empty sink takes the place of a missing one, so the copy and the fetch can report
        // without asking whether anyone listens.
        RepoProgressSink repo_sink = [](ProgressReport, std::uint64_t) {};
        if (operation_id) {
            TransferProgressOptions options;
            options.operation_id = *operation_id;
            if (model.manifest) options.root_sha256 = model.manifest->root_sha256;
            options.fixed_label = std::string(kCopyingLabel);
            options.expected_total = total;
            options.model_id = model.hf_repo;
            auto progress = std::make_shared<TransferProgress>(*context, std::move(options));
            // One entry with an empty name stands for the whole repository, since this path counts
            // bytes against a single total and not per file. The sink made next owns the tracker
            // and keeps it alive.
            progress->register_file("", total);
            repo_sink = transfer_progress_repo_sink(std::move(progress));
        }

        if (const auto* mounted = std::get_if<manifest::PathOrigin>(&*paths.shared_origin)) {
            const fsys::path source = cache::hf_hub_dir(mounted->host_path) / folder;
            // The destination can be the origin's own folder. The flag set after the copy then has
            // to stay false, or a failed check in step 8 or 9 would delete the origin's copy.
            auto same_job = [source, repo_dir] { return cache::same_directory(source, repo_dir); };
            auto same_op = on_pool(std::move(same_job));
            auto same = co_await std::move(same_op);
            if (!same) co_return Failure(std::move(same.error()));
            cache::CopyProgressSink copy_sink = [repo_sink](cache::CopyProgressEvent event, std::uint64_t bytes) {
                repo_sink(progress_report_of(event), bytes);
            };
            auto copy_op = cache::copy_repo_from_shared_cache(
                source, repo_dir, operation ? operation->limiter : nullptr, std::move(copy_sink));
            auto copied = co_await std::move(copy_op);
            if (!copied) co_return Failure(copied.error().display());
            placed_by_this_call = !*same;
        } else {
            const auto& exported = std::get<manifest::NfsOrigin>(*paths.shared_origin);
            NfsRepoFetch fetch;
            fetch.origin = exported;
            fetch.repo_id = repo;
            fetch.folder_name = folder;
            fetch.repo_dir = repo_dir;
            fetch.progress = repo_sink;
            fetch.operation = operation;
            fetch.clock = context->clock;
            auto fetch_op = fetch_nfs_repo(std::move(fetch));
            auto fetched = co_await std::move(fetch_op);
            if (!fetched) co_return Failure(std::move(fetched.error()));
            // The fetched tree lies in the sibling folder until this job flushes it and swaps it
            // in. The suffix is the same one that link_referenced_repo uses.
            auto rename_job = [repo_dir] {
                return replace_repo_dir_with_staged_blocking(repo_dir.string() + std::string(kStagingTmpSuffix),
                                                             repo_dir);
            };
            auto rename_op = on_pool(std::move(rename_job));
            auto renamed = co_await std::move(rename_op);
            if (!renamed) co_return Failure(std::move(renamed.error()));
            if (!*renamed) co_return Failure(renamed->error().display());
            // Set only after the rename has succeeded; until then the name may still belong to an
            // older folder.
            placed_by_this_call = true;
        }
        source_label = kCopySourceLabel;
    }

    // 8. A snapshot must be there now.
    auto snapshot_job = [repo_dir, placed_by_this_call] {
        if (cache::hf_repo_has_snapshot(repo_dir)) return true;
        // Without its lock the next attempt would refuse it as an operator's.
        if (placed_by_this_call) {
            // The error is dropped because the call fails either way, and the message about the
            // missing snapshot tells more.
            std::error_code ignored;
            fsys::remove_all(repo_dir, ignored);
        }
        return false;
    };
    auto snapshot_op = on_pool(std::move(snapshot_job));
    auto has_snapshot = co_await std::move(snapshot_op);
    if (!has_snapshot) co_return Failure(std::move(has_snapshot.error()));
    if (!*has_snapshot)
        co_return Failure(fmt::format("Model \"{}\" staging failed: incomplete after copy/download.", repo));

    // 9. The staged bytes are what the manifest says.
    auto verify_op = verify_staged_weights(repo_dir, model, operation_id, context, operation);
    auto verified = co_await std::move(verify_op);
    if (!verified) {
        const std::string why = verified.error().display();
        // Only what this call put there, or a copy that carries the ownership
        // lock, is removed: through a hub linked onto another disk, or a
        // target that is the origin's own folder, the copy verified here is
        // someone else's.
        auto remove_job = [repo_dir, placed_by_this_call] {
            // A cancelled check leads here as well, unlike in step 4. A new copy left without its
            // lock would look like an operator's folder to the next attempt.
            if (placed_by_this_call || cache::has_ownership_lock(repo_dir)) (void)remove_repo_copy_blocking(repo_dir);
        };
        auto remove_op = on_pool(std::move(remove_job));
        // The result is not read: the caller gets the verification failure whether or not the
        // removal worked.
        co_await std::move(remove_op);
        co_return Failure(fmt::format("Model \"{}\" failed manifest verification after staging: {}", repo, why));
    }

    // 10. Fresh times and the ownership lock.
    auto claim_job = [repo_dir, repo, node_id = context->worker_id, source_label] {
        touch_repo_dir_blocking(repo_dir);
        // Read from the folder itself, so the lock records the revision held on disk and not the
        // one that was asked for.
        const auto held = cache::hf_repo_ref_revision(repo_dir);
        return cache::write_ownership_lock_blocking(repo_dir,
                                                    cache::ownership_lock_contents(repo, held, node_id, source_label));
    };
    auto claim_op = on_pool(std::move(claim_job));
    auto claimed = co_await std::move(claim_op);
    // Only a warning, because the copy is complete and verified. Without the lock, later calls use
    // the folder while it verifies but refuse to replace it once it does not.
    if (!claimed)
        CRVN_WARN(kLogTarget, "failed to write ownership lock", {"model", repo}, {"error", claimed.error()});
    else if (!*claimed)
        CRVN_WARN(kLogTarget, "failed to write ownership lock", {"model", repo}, {"error", claimed->error().text()});

    // 11. The inventory the next report reads; the command's reply tells the
    // controller, so no event here.
    auto scan_op = cache::inventory_scan_serialized(paths);
    // Awaited before the return, so the reply does not overtake the scan that takes in the new
    // copy.
    co_await std::move(scan_op);
    co_return StageModelResult{destination_root, engine_root};
}

}  // namespace corvane::staging
