/*
 * Publishes a model repository from this node's primary cache to the shared origin, which is
 * either a mounted directory or an NFS export reached over its own connections.
 * seed_model_to_origin passes a request through ordered gates (payload, per-repository lock,
 * writability, what the origin already holds, the local copy and its verification, room) before
 * anything is published. It then hands a SeedPlan to mounted_seed or nfs_seed. The NFS path
 * uploads into a marked staging directory, renames that to the final folder and writes the
 * ownership lock last, so a later attempt can tell how far an earlier one came. Both paths report
 * NfsOriginError, which is turned into the command's StagingCommandError at the end.
 */
#include "modules/staging/seed_model.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/json/object.hpp>

#include <fmt/format.h>

#include "base/io_error.h"
#include "base/text.h"
#include "fs/file_io.h"
#include "log.h"
#include "modules/bandwidth/bandwidth_limiter.h"
#include "modules/cache/disk_reservation.h"
#include "modules/cache/hub.h"
#include "modules/cache/in_use.h"
#include "modules/cache/inventory.h"
#include "modules/cache/origin/shared_origin.h"
#include "modules/cache/paths.h"
#include "modules/cache/shared_copy.h"
#include "modules/cache/status.h"
#include "modules/cache/target_lock.h"
#include "modules/manifest.h"
#include "modules/staging/model_activity.h"
#include "modules/staging/weights_check.h"
#include "rt/blocking.h"

namespace corvane::cache::origin {

namespace asio = boost::asio;
namespace bj = boost::json;
using cache::origin::nfs::NfsOriginError;
using staging::StagingCommandError;

namespace {

constexpr std::string_view kLogTarget = "corvane_worker::cache::origin::seed";
constexpr std::uint64_t kMiB = 1048576;

using Failure = std::unexpected<StagingCommandError>;

Failure failure(std::string text) { return Failure(StagingCommandError::failure(std::move(text))); }
Failure origin_failure(const NfsOriginError& error) { return Failure(nfs_origin_error_to_stage_error(error)); }

// A blocking step whose job ended abnormally fails the command as a broken
// invariant.
StagingCommandError join_failure(const rt::JoinError& error) {
    return StagingCommandError::failure(error.message, ErrorCategory::Unhandled);
}

// Runs a blocking job off the coroutine and wraps its return value unchanged. Only an abnormal end
// of the job becomes the error here; a job that returns an empty optional or false still counts as
// success, and the caller must look inside the value.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<std::expected<R, StagingCommandError>> blocking_step(F job) {
    auto joined_op = rt::spawn_blocking(std::move(job));
    auto joined = co_await std::move(joined_op);
    if (!joined) co_return std::unexpected(join_failure(joined.error()));
    // A void job has no value to dereference, so it needs its own return.
    if constexpr (std::is_void_v<R>)
        co_return std::expected<void, StagingCommandError>{};
    else
        co_return std::move(*joined);
}

template <class T>
using OriginResult = cache::origin::nfs::NfsOriginResult<T>;

// Everything one seed needs that stays fixed across its NFS attempts.
struct SeedPlan {
    // The trimmed id, as the command uses it in its lock key and messages.
    std::string repo_id;
    // The repository's folder name under the origin's hub. The lock name and the NFS staging name
    // are both built from it.
    std::string folder;
    std::filesystem::path local_folder;
    // Rendered once before publishing, so each NFS attempt would write the same lock bytes.
    std::string lock_contents;
    // One limiter for the whole seed: retries share it instead of each starting with a fresh
    // allowance.
    std::shared_ptr<bandwidth::BandwidthLimiter> limiter;
};

// The probe of a connected origin, over a connection of its own.
asio::awaitable<bool> nfs_origin_writable(manifest::NfsOrigin settings) {
    auto connected_op = cache::origin::nfs::nfs_origin_connect(std::move(settings));
    auto connected = co_await std::move(connected_op);
    // A failed connection reads as not writable, so the caller gives the same refusal for an
    // unreachable export as for a read-only one.
    if (!connected) co_return false;
    cache::origin::nfs::NfsOrigin origin = std::move(*connected);
    auto probe_op = nfs_origin_write_probe(origin, "probe");
    const bool writable = co_await std::move(probe_op);
    // The connection is closed whatever the probe found; the handle is moved away and must not be
    // used after this.
    auto closed_op = cache::origin::nfs::nfs_origin_close(std::move(origin));
    co_await std::move(closed_op);
    co_return writable;
}

// The export's available bytes, none when the connection or FSSTAT fails.
asio::awaitable<std::optional<std::uint64_t>> nfs_origin_available_bytes(manifest::NfsOrigin settings) {
    auto connected_op = cache::origin::nfs::nfs_origin_connect(std::move(settings));
    auto connected = co_await std::move(connected_op);
    // No value means unknown, not zero: the caller then skips its space check and lets the upload
    // find out.
    if (!connected) {
        CRVN_WARN(kLogTarget, "nfs origin free-space check skipped", {"error", connected.error()});
        co_return std::nullopt;
    }
    cache::origin::nfs::NfsOrigin origin = std::move(*connected);
    auto stat_op = cache::origin::nfs::nfs_call_fsstat(origin, origin.root_handle());
    auto stat = co_await std::move(stat_op);
    // Closed before the FSSTAT result is examined, so the failure path below has nothing left to
    // release.
    auto closed_op = cache::origin::nfs::nfs_origin_close(std::move(origin));
    co_await std::move(closed_op);
    if (!stat) {
        CRVN_WARN(kLogTarget, "nfs origin free-space check skipped",
                  {"error", cache::origin::nfs::call_error_text(stat.error(), "nfs origin fsstat: {}")});
        co_return std::nullopt;
    }
    // abytes is the space available to the calling user, which can be less than the export's total
    // free space.
    co_return stat->abytes;
}

// The staging directory of this revision, ready for the upload: reused when
// its marker names the revision, else replaced by a fresh, marked one.
asio::awaitable<OriginResult<cache::origin::nfs::FileHandle>> prepare_staging_dir(
    cache::origin::nfs::NfsOrigin& origin, const cache::origin::nfs::FileHandle& hub, const std::string& name,
    const std::string& revision) {
    using Result = OriginResult<cache::origin::nfs::FileHandle>;
    // Two kinds of failure are kept apart: a lookup that fails ends the attempt, while a lookup
    // that finds nothing goes on to create the directory.
    auto found_op = cache::origin::nfs::nfs_origin_lookup_dir(origin, hub, name);
    auto found = co_await std::move(found_op);
    if (!found) co_return std::unexpected(NfsOriginError::remote(std::move(found.error())));
    if (*found) {
        const cache::origin::nfs::FileHandle dir = (*found)->handle;
        auto marker_op = cache::origin::nfs::nfs_origin_lookup(origin, dir, std::string(kStagingIdentityName));
        auto marker = co_await std::move(marker_op);
        if (!marker) co_return std::unexpected(NfsOriginError::remote(std::move(marker.error())));
        // Stays false when the directory has no marker, so a directory of unknown origin is
        // replaced and never reused.
        bool same = false;
        if (*marker) {
            auto content_op = cache::origin::nfs::nfs_call_read(origin, (*marker)->handle, 0, kStagingMarkerReadBytes);
            auto content = co_await std::move(content_op);
            // A marker that cannot be read counts as a mismatch and not as an error. Trimming lets
            // a marker with a trailing newline still match its revision.
            same = content && text::trim(text::utf8_lossy(*content)) == revision;
        }
        // Whatever an earlier attempt already uploaded stays in the directory for the upload to
        // build on.
        if (same) co_return Result{dir};
        CRVN_INFO(kLogTarget, "nfs origin: replacing a staging dir of another or unknown revision", {"dir", name});
        // The whole tree goes before a new directory is made, so files of another revision cannot
        // end up in the published folder.
        auto removed_op = cache::origin::nfs::nfs_origin_remove_tree(origin, hub, name);
        auto removed = co_await std::move(removed_op);
        if (!removed) co_return std::unexpected(std::move(removed.error()));
    }
    auto made_op = cache::origin::nfs::nfs_origin_mkdir(origin, hub, name);
    auto made = co_await std::move(made_op);
    if (!made) co_return std::unexpected(std::move(made.error()));
    // The marker is written before any model file. An upload cut off later is then recognised by
    // the next attempt, while a directory whose marking failed is thrown away by it.
    auto marked_op =
        cache::origin::nfs::nfs_origin_write_file(origin, *made, std::string(kStagingIdentityName), revision);
    auto marked = co_await std::move(marked_op);
    if (!marked) co_return std::unexpected(std::move(marked.error()));
    co_return Result{std::move(*made)};
}

// One attempt on a connected origin; the first failing step ends it.
asio::awaitable<OriginResult<void>> nfs_seed_attempt(cache::origin::nfs::NfsOrigin& origin, const SeedPlan& plan) {
    using Result = OriginResult<void>;
    const cache::origin::nfs::FileHandle root = origin.root_handle();
    // The hub directory is created on first use, so an empty export can be seeded without
    // preparation.
    auto hub_op = cache::origin::nfs::nfs_origin_lookup_dir(origin, root, "hub");
    auto hub_found = co_await std::move(hub_op);
    if (!hub_found) co_return std::unexpected(NfsOriginError::remote(std::move(hub_found.error())));
    cache::origin::nfs::FileHandle hub;
    if (*hub_found) {
        hub = (*hub_found)->handle;
    } else {
        auto made_op = cache::origin::nfs::nfs_origin_mkdir(origin, root, "hub");
        auto made = co_await std::move(made_op);
        if (!made) co_return std::unexpected(std::move(made.error()));
        hub = std::move(*made);
    }

    // The revision is read again from the local folder on each attempt. It names the staging
    // directory, fills its marker and is compared with what the origin holds, so a copy without
    // one cannot be published here.
    auto revision_job = [folder = plan.local_folder] { return hf_repo_ref_revision(folder); };
    auto revision_op = rt::spawn_blocking(std::move(revision_job));
    auto revision_read = co_await std::move(revision_op);
    if (!revision_read) co_return std::unexpected(NfsOriginError::local(revision_read.error().message));
    if (!*revision_read)
        co_return std::unexpected(NfsOriginError::local("nfs origin: local repo has no valid revision"));
    const std::string revision = std::move(**revision_read);

    const std::string lock_name = plan.folder + std::string(kOwnershipLockSuffix);
    // The final folder is checked before any staging work: if it already holds this revision, at
    // most the lock remains to be written and no upload is started.
    auto held_op = cache::origin::nfs::nfs_origin_folder_revision(origin, hub, plan.folder);
    auto held = co_await std::move(held_op);
    if (!held) co_return std::unexpected(std::move(held.error()));
    if (*held) {
        if (**held != revision)
            co_return std::unexpected(NfsOriginError::conflict(
                fmt::format("nfs origin: publish conflict — {} already holds revision {}", plan.folder, **held)));
        // An earlier attempt may have ended between its rename and its lock:
        // the folder is then published but nobody owns it. A lock already
        // there, whoever wrote it, stays; an empty one is a crash between
        // its creation and its write, and is written.
        auto lock_op = cache::origin::nfs::nfs_origin_lookup(origin, hub, lock_name);
        auto lock = co_await std::move(lock_op);
        if (!lock) co_return std::unexpected(NfsOriginError::remote(std::move(lock.error())));
        if (*lock) {
            // A lookup reply may come without attributes, which NFS allows. The size decides the
            // next step, so it is then asked for separately.
            std::optional<cache::origin::nfs::ObjectAttributes> attributes = (*lock)->attributes;
            if (!attributes) {
                auto attributes_op = cache::origin::nfs::nfs_origin_getattr(origin, (*lock)->handle);
                auto read = co_await std::move(attributes_op);
                if (!read) co_return std::unexpected(NfsOriginError::remote(std::move(read.error())));
                attributes = *read;
            }
            if (attributes->size > 0) co_return Result{};
        }
        // Reached when the lock is absent or empty. Neither case has old bytes that could survive
        // behind the new contents, so no removal is needed first.
        auto locked_op = cache::origin::nfs::nfs_origin_write_file(origin, hub, lock_name, plan.lock_contents);
        co_return co_await std::move(locked_op);
    }

    // The staging directory sits beside the final folder in the hub, so publishing is a rename
    // within one directory. Having the revision in the name gives each revision a directory of its
    // own.
    const std::string staging_name = fmt::format("{}{}{}", plan.folder, kStagingInfix, revision);
    auto staging_op = prepare_staging_dir(origin, hub, staging_name, revision);
    auto staging = co_await std::move(staging_op);
    if (!staging) co_return std::unexpected(std::move(staging.error()));

    auto upload_op = cache::origin::nfs::nfs_origin_upload_tree(origin, plan.local_folder, *staging, plan.limiter, 0);
    auto uploaded = co_await std::move(upload_op);
    if (!uploaded) co_return std::unexpected(std::move(uploaded.error()));
    // The marker must go before the rename, or it would be published among the model's files. If
    // the attempt ends between here and the rename, the staging directory is unmarked and the next
    // attempt replaces it and uploads from the start.
    auto unmarked_op = cache::origin::nfs::nfs_origin_remove_entry(origin, *staging, std::string(kStagingIdentityName));
    auto unmarked = co_await std::move(unmarked_op);
    if (!unmarked) co_return std::unexpected(std::move(unmarked.error()));

    // Until this call the files are visible only under the staging name; the rename makes the
    // finished tree appear under the final name in one step.
    auto renamed_op = cache::origin::nfs::nfs_call_rename(origin, hub, staging_name, hub, plan.folder);
    auto renamed = co_await std::move(renamed_op);
    if (!renamed) {
        // The names go in as arguments, never into the format: a repository
        // id may hold braces.
        const cache::origin::nfs::CallError& call = renamed.error();
        const NfsOriginError rename_error = NfsOriginError::remote(
            call.status ? fmt::format("nfs origin rename {} → {}: {}", staging_name, plan.folder, *call.status)
                        : call.text);
        // Another publisher may have put the folder in place meanwhile.
        auto now_op = cache::origin::nfs::nfs_origin_folder_revision(origin, hub, plan.folder);
        auto now = co_await std::move(now_op);
        // If the folder cannot be read or is still absent, no other publisher explains the
        // failure, so the original rename error is reported and not the result of this second
        // look.
        if (!now || !*now) co_return std::unexpected(rename_error);
        if (**now != revision)
            co_return std::unexpected(NfsOriginError::conflict(
                fmt::format("nfs origin: publish conflict — {} now holds revision {}", plan.folder, **now)));
        // The other publisher placed the same revision, so its folder is kept and only this node's
        // staging copy is dropped. Control then falls through to the lock, as after a successful
        // rename.
        auto dropped_op = cache::origin::nfs::nfs_origin_remove_tree(origin, hub, staging_name);
        auto dropped = co_await std::move(dropped_op);
        if (!dropped) co_return std::unexpected(std::move(dropped.error()));
    }

    // CREATE does not truncate, so an older, longer lock would keep its tail.
    auto unlocked_op = cache::origin::nfs::nfs_origin_remove_entry(origin, hub, lock_name);
    auto unlocked = co_await std::move(unlocked_op);
    if (!unlocked) co_return std::unexpected(std::move(unlocked.error()));
    // The lock comes after the folder is in place. If this write fails, the next attempt finds the
    // revision already published and writes only the lock.
    auto locked_op = cache::origin::nfs::nfs_origin_write_file(origin, hub, lock_name, plan.lock_contents);
    auto locked = co_await std::move(locked_op);
    if (!locked) co_return std::unexpected(std::move(locked.error()));
    co_return Result{};
}

// Repeats nfs_seed_attempt over a new connection each time until it succeeds, meets a conflict or
// runs out of attempts. Progress is carried between attempts only by what is in the origin, not by
// state kept here.
asio::awaitable<OriginResult<void>> nfs_seed(manifest::NfsOrigin settings, const SeedPlan& plan, rt::Clock& clock) {
    std::optional<NfsOriginError> last;
    for (std::uint32_t attempt = 1; attempt <= kSeedAttempts; ++attempt) {
        // The pause falls between attempts only, not before the first or after the last. By now
        // `last` is set, because both ways of reaching another round store an error in it.
        if (attempt > 1) {
            CRVN_WARN(kLogTarget, kResumeWarning, {"attempt", attempt}, {"error", last->display()});
            auto paused_op = clock.sleep_for(kSeedRetryPause);
            co_await std::move(paused_op);
        }
        auto connected_op = cache::origin::nfs::nfs_origin_connect(settings);
        auto connected = co_await std::move(connected_op);
        if (!connected) {
            last = NfsOriginError::remote(std::move(connected.error()));
            continue;
        }
        cache::origin::nfs::NfsOrigin origin = std::move(*connected);
        auto attempt_op = nfs_seed_attempt(origin, plan);
        auto outcome = co_await std::move(attempt_op);
        // The connection is closed before the outcome is judged, so success, conflict and retry
        // all leave it released.
        auto closed_op = cache::origin::nfs::nfs_origin_close(std::move(origin));
        co_await std::move(closed_op);
        if (outcome) co_return OriginResult<void>{};
        // Another revision in place is the outcome, not an interruption:
        // a later attempt would only find it again.
        if (outcome.error().kind() == NfsOriginError::Kind::Conflict)
            co_return std::unexpected(std::move(outcome.error()));
        // Each failure other than a conflict is retried, including local ones such as a missing
        // revision.
        last = std::move(outcome.error());
    }
    // Dereferencing `last` relies on at least one attempt having run, so kSeedAttempts must not be
    // zero.
    co_return std::unexpected(NfsOriginError::exhausted(kSeedAttempts, std::move(*last)));
}

// A hub that already exists is not an error for create_directories; only a real failure sets the
// error code.
std::expected<void, NfsOriginError> create_hub_blocking(const std::filesystem::path& hub) {
    std::error_code ec;
    std::filesystem::create_directories(hub, ec);
    if (ec)
        return std::unexpected(NfsOriginError::remote(
            fmt::format("create shared origin hub: {}", IoError::from_errno(ec.value()).text())));
    return {};
}

// Publishes into a mounted origin: make the hub, reserve `needed` bytes, copy, then write the
// lock. Unlike nfs_seed it makes a single attempt, and a failing step ends it.
asio::awaitable<OriginResult<void>> mounted_seed(std::filesystem::path origin_root, const SeedPlan& plan,
                                                 std::uint64_t needed) {
    using Result = OriginResult<void>;
    const std::filesystem::path hub = origin_root / "hub";
    const std::filesystem::path destination = hub / plan.folder;
    // Boxed: a reservation moves but is never assigned.
    auto prepare_job = [hub, needed]() -> std::expected<std::unique_ptr<DiskReservation>, NfsOriginError> {
        // The reservation is taken on the hub path itself, so the directory is made first.
        if (auto made = create_hub_blocking(hub); !made) return std::unexpected(std::move(made.error()));
        auto reserved = disk_reservation_reserve(hub, needed);
        if (!reserved) return std::unexpected(NfsOriginError::remote(std::move(reserved.error().text)));
        return std::make_unique<DiskReservation>(std::move(*reserved));
    };
    auto prepare_op = rt::spawn_blocking(std::move(prepare_job));
    auto prepared = co_await std::move(prepare_op);
    // Two layers are unwrapped: a job that ended abnormally is a local error, while the job's own
    // failure is passed on as it is.
    if (!prepared) co_return std::unexpected(NfsOriginError::local(prepared.error().message));
    if (!*prepared) co_return std::unexpected(std::move(prepared->error()));
    {
        // Held around the copy only; given back whatever its outcome.
        const std::unique_ptr<DiskReservation> reservation = std::move(**prepared);
        // The progress callback does nothing: a seed reports its phase but no copy progress.
        auto copy_op =
            copy_repo_from_shared_cache(plan.local_folder, destination, plan.limiter, [](CopyProgressEvent, auto) {});
        auto copied = co_await std::move(copy_op);
        if (!copied) co_return std::unexpected(NfsOriginError::copy(std::move(copied.error())));
    }
    // The lock is written only after the copy succeeded, so a failed copy is never marked as owned
    // by this node. The job owns copies of the path and contents because it runs on another
    // thread.
    auto lock_job = [path = ownership_lock_path(destination), contents = plan.lock_contents] {
        return fs::atomic_write(path, contents);
    };
    auto lock_op = rt::spawn_blocking(std::move(lock_job));
    auto locked = co_await std::move(lock_op);
    if (!locked) co_return std::unexpected(NfsOriginError::local(locked.error().message));
    if (!*locked)
        co_return std::unexpected(
            NfsOriginError::remote(fmt::format("write ownership marker: {}", locked->error().text())));
    co_return Result{};
}

// The revision is null when the local folder has a snapshot but no readable reference. That can
// come from a mounted origin; nfs_seed_attempt refuses a copy without a revision.
bj::object published_result(const std::string& repo_id, const std::optional<std::string>& revision,
                            const std::string& origin_text) {
    bj::object out;
    out["seeded"] = true;
    out["hfRepo"] = repo_id;
    out["revision"] = revision ? bj::value(*revision) : bj::value(nullptr);
    out["originPath"] = origin_text;
    return out;
}

// The command's answer, not an error, when the origin already holds the model: `seeded` is false
// and a reason takes the place of the revision and path.
bj::object already_present_result(const std::string& repo_id) {
    bj::object out;
    out["seeded"] = false;
    out["reason"] = kAlreadyPresentReason;
    out["hfRepo"] = repo_id;
    return out;
}

}  // namespace

// Checks only the payload's shape. Absent optional fields stay empty, and a blank hfRepo passes
// here and is refused by seed_model_to_origin after trimming.
std::expected<SeedModelPayload, json::Error> decode_seed_model_payload(json::Input in) {
    using json::Presence;
    SeedModelPayload p;
    auto e = json::read_record(
        in, {.name = "SeedModelPayload", .positional = true},
        {
            {"hfRepo", Presence::required, json::into(p.hf_repo, json::read_string)},
            {"revision", Presence::optional, json::into_optional(p.revision, json::read_string)},
            {"manifest", Presence::optional, json::into_optional(p.manifest, weights::decode_weights_manifest)},
        });
    return json::finish(std::move(e), std::move(p));
}

StagingCommandError nfs_origin_error_to_stage_error(const NfsOriginError& error) {
    // An error that knows its category keeps it; otherwise the failure is built without one and
    // takes the default of StagingCommandError::failure.
    if (auto category = error.category()) return StagingCommandError::failure(error.display(), *category);
    return StagingCommandError::failure(error.display());
}

// Each gate returns its own error at once. The target lock and the in-use guard are locals of this
// coroutine, so they are held across every await below and released on whichever return is taken.
asio::awaitable<SeedResult> seed_model_to_origin(bj::value payload, std::shared_ptr<const ModuleContext> context) {
    // 1. The payload.
    auto decoded = decode_seed_model_payload(json::Input(payload));
    if (!decoded) co_return std::unexpected(StagingCommandError::invalid_request(decoded.error().to_string()));
    SeedModelPayload request = std::move(*decoded);
    // The trimmed id is used from here on, so " org/name " and "org/name" share one lock, one
    // folder and one in-use entry.
    const std::string repo_id(text::trim(request.hf_repo));
    if (repo_id.empty()) co_return std::unexpected(StagingCommandError::invalid_request("hfRepo is required"));

    // Writers of this repository in the origin take turns.
    auto lock_entry = model_target_lock_acquire(ModelTarget{repo_id, true});
    if (!lock_entry) co_return failure(std::move(lock_entry.error()));
    // Declared before the guard so that it is destroyed after it: the mutex must still exist when
    // the guard unlocks it.
    const std::shared_ptr<rt::AsyncMutex> target_lock = std::move(*lock_entry);
    auto target_guard_op = target_lock->lock();
    const rt::AsyncMutex::Guard target_guard = co_await std::move(target_guard_op);

    // 2. The local copy stays out of eviction while it is read.
    const CacheInUseGuard in_use = cache_in_use_acquire(repo_id);

    // 3. The origin.
    auto paths_job = [manifest_path = context->manifest_path] { return model_cache_paths_current(manifest_path); };
    auto paths_op = blocking_step(std::move(paths_job));
    auto paths = co_await std::move(paths_op);
    if (!paths) co_return std::unexpected(std::move(paths.error()));
    if (!paths->shared_origin)
        co_return failure(
            fmt::format("This node has no shared cache origin distinct from its own cache, so \"{}\" has nowhere to "
                        "be published. Configure a shared model cache (Settings → Cache folders) first.",
                        repo_id));
    const SharedOriginBackend backend = *paths->shared_origin;
    const std::string origin_text = shared_origin_display(backend);
    // Pointers into `backend`, valid while it lives. The branches below take the mounted path when
    // `mounted` is set and otherwise dereference `exported`.
    const auto* mounted = std::get_if<manifest::PathOrigin>(&backend);
    const auto* exported = std::get_if<manifest::NfsOrigin>(&backend);

    // 4. Writability.
    bool writable = false;
    if (mounted) {
        // Probing a mounted directory is blocking file work, so it runs as a blocking job; the NFS
        // probe is awaited directly.
        auto probe_job = [dir = std::filesystem::path(mounted->host_path)] { return cache_write_probe(dir); };
        auto probe_op = blocking_step(std::move(probe_job));
        auto probed = co_await std::move(probe_op);
        if (!probed) co_return std::unexpected(std::move(probed.error()));
        writable = *probed;
    } else {
        auto probe_op = nfs_origin_writable(*exported);
        writable = co_await std::move(probe_op);
    }
    if (!writable)
        co_return failure(fmt::format("The shared cache origin \"{}\" is not writable by this node.", origin_text));

    // 5. Already there.
    const std::string folder = hf_repo_folder_name(repo_id);
    // Asked under the target lock, so another seed of this repository in this process cannot
    // publish between this look and the copy.
    auto listed_op = shared_origin_list_snapshots(backend, repo_id);
    auto listed = co_await std::move(listed_op);
    if (!listed) co_return failure(std::move(listed.error()));
    if (*listed) {
        const std::string& held = (*listed)->revision;
        // Only an explicitly requested revision can conflict. If the origin holds "aaa", a request
        // for "bbb" fails, while a request naming no revision is answered as already present, even
        // if the local copy is at another revision.
        if (request.revision && *request.revision != held) {
            if (mounted) co_return origin_failure(NfsOriginError::copy(CopyPublishError::conflict(held)));
            co_return origin_failure(NfsOriginError::conflict(
                fmt::format("nfs origin: publish conflict — {} already holds revision {}", folder, held)));
        }
        co_return bj::value(already_present_result(repo_id));
    }

    // 6. The local copy.
    const std::filesystem::path local_folder = hf_hub_dir(paths->primary.host_path) / folder;
    // Two levels of optional: the outer is empty when there is no snapshot, the inner when there
    // is a snapshot but no revision reference. Only the outer case is refused here.
    auto local_job = [local_folder]() -> std::optional<std::optional<std::string>> {
        if (!hf_repo_has_snapshot(local_folder)) return std::nullopt;
        return hf_repo_ref_revision(local_folder);
    };
    auto local_op = blocking_step(std::move(local_job));
    auto local = co_await std::move(local_op);
    if (!local) co_return std::unexpected(std::move(local.error()));
    if (!*local) co_return failure(fmt::format("This node does not hold a complete copy of \"{}\".", repo_id));
    const std::optional<std::string> local_revision = std::move(**local);

    // 7. The copy is what was asked for.
    if (!request.manifest) {
        // An empty local revision differs from any requested one, so the request is refused and
        // the message says "none". Without a requested revision, the copy is published as it
        // stands.
        if (request.revision && request.revision != local_revision)
            co_return failure(
                fmt::format("Refusing to publish \"{}\": this node holds revision {} but {} was requested.", repo_id,
                            local_revision.value_or("none"), *request.revision));
    } else {
        // With a manifest, the contents are verified in place of the plain revision comparison;
        // the requested revision is passed along for that check.
        auto verified_op = staging::verify_model_weights(context, "local", repo_id, std::move(*request.manifest),
                                                         request.revision, local_folder);
        auto verified = co_await std::move(verified_op);
        if (!verified)
            co_return Failure(StagingCommandError::failure(
                fmt::format("Refusing to publish \"{}\": the local copy failed manifest verification ({}).", repo_id,
                            verified.error().display()),
                weights::copy_error_category(verified.error())));
    }

    // 8. From here on the activity ends whatever happens.
    staging::model_activity_phase(*context, staging::kStagingModelPhase, kSeedPhaseLabel, repo_id);
    // Created only now, so refusals above, which announced no phase, send no end either.
    staging::ModelActivityScope activity(*context);

    // 9., 10. Pace and size.
    auto sizing_job = [manifest_path = context->manifest_path, local_folder] {
        auto node_manifest = manifest::manifest_load_or_message(manifest_path);
        // An unreadable node manifest does not stop the seed; it counts as a rate of 0 and falls
        // to the minimum below.
        const std::uint64_t mibps = node_manifest ? node_manifest->peer_serve.aggregate_mibps : 0;
        // The floor of 1 keeps the limiter from getting a zero rate: a setting of 0 gives 1048576
        // and 100 gives 104857600. The second value is the folder's size, used for the space check
        // or the reservation.
        return std::pair{std::max<std::uint64_t>(mibps, 1) * kMiB, dir_size_recursive(local_folder)};
    };
    auto sizing_op = blocking_step(std::move(sizing_job));
    auto sizing = co_await std::move(sizing_op);
    if (!sizing) co_return std::unexpected(std::move(sizing.error()));
    const auto [rate, needed] = *sizing;

    // 11. Room in an NFS origin; a mounted one is covered by the reservation.
    if (exported) {
        auto free_op = nfs_origin_available_bytes(*exported);
        const std::optional<std::uint64_t> available = co_await std::move(free_op);
        // Exactly enough passes: with 500 bytes needed, 499 available is refused and 500 goes on.
        // This is a check only and reserves nothing in the export.
        if (available && *available < needed)
            co_return failure(fmt::format("The shared origin \"{}\" has {} bytes free but \"{}\" needs {}.",
                                          origin_text, *available, repo_id, needed));
    }

    // 12.–14. Publish.
    SeedPlan plan{repo_id, folder, local_folder,
                  ownership_lock_contents(repo_id, local_revision, context->worker_id, kSeedLockSource),
                  bandwidth::bandwidth_limiter_new(rate, *context->clock)};
    // Both publishers take the plan by reference. It lives in this coroutine's frame, which
    // outlasts the awaited call.
    if (mounted) {
        auto published_op = mounted_seed(mounted->host_path, plan, needed);
        auto published = co_await std::move(published_op);
        if (!published) co_return origin_failure(published.error());
    } else {
        auto published_op = nfs_seed(*exported, plan, *context->clock);
        auto published = co_await std::move(published_op);
        if (!published) co_return origin_failure(published.error());
    }

    // 15. The origin shows the snapshot now.
    auto check_op = shared_origin_list_snapshots(backend, repo_id);
    // The listing used for the already-present check is run again, so success is reported only
    // when the origin itself shows a snapshot, not merely because each step returned without
    // error.
    auto check = co_await std::move(check_op);
    if (!check) co_return failure(std::move(check.error()));
    if (!*check)
        co_return failure(fmt::format("Publishing \"{}\" left an incomplete copy in the shared origin.", repo_id));

    // 16., 17.
    activity.end();
    // The cached status is dropped before the rescan, so later readers do not get the state from
    // before the seed.
    cache_status_invalidate();
    // The scan's result is not examined: the model is already published, and the answer does not
    // depend on it.
    auto scan_op = inventory_scan_serialized(*paths);
    co_await std::move(scan_op);
    // Reports the local revision read before publishing, which is also the one written into the
    // ownership lock.
    co_return bj::value(published_result(repo_id, local_revision, origin_text));
}

}  // namespace corvane::cache::origin
