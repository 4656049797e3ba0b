/*
 * Brings a planned model repository into the hub cache, either by renaming the whole source folder
 * or by filling a staging folder with copies or hard links and publishing it. The import coroutine
 * takes the repository lock first and keeps it to its end, so the check of the destination, the
 * transfer and the ownership marker happen under one hold. Blocking file work is packed into jobs
 * that own their data and run on other threads, sharing the operation for cancellation and the
 * reporter for progress. A destination that already matches ends the import early, and one that
 * conflicts is refused rather than overwritten. Sources are opened against the device and inode
 * recorded in the plan, so a file or folder swapped since then is noticed.
 */
#include "modules/model_import/hub_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"
#include "fs/dir_walk.h"
#include "fs/open_no_links.h"
#include "modules/cache/copy_io.h"
#include "modules/cache/disk_reservation.h"
#include "modules/cache/hub.h"
#include "modules/cache/import_copy.h"
#include "modules/cache/in_use.h"
#include "modules/cache/inventory.h"
#include "modules/cache/publish.h"
#include "modules/cache/target_lock.h"
#include "modules/model_import/private_import.h"
#include "modules/model_import/private_proof.h"
#include "modules/model_import/source_walk.h"
#include "modules/model_import/staging_folders.h"
#include "modules/weights/marker.h"
#include "rt/blocking.h"
#include "rt/select.h"

namespace corvane::model_import {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

namespace {

// The folder being measured is depth 0, so a directory at depth 16 is still read and one at depth
// 17 makes the whole check fail. This bounds the recursion of the size walk.
constexpr int kDestinationMaxDepth = 16;

// Used for failures that carry only a text. Cancellation, an unavailable lock and a job that did
// not run to its end have constructors of their own and must not go through here.
ModelImportError failure(std::string text) { return ModelImportError::invalid(std::move(text)); }

// Polled between steps by the blocking jobs, which cannot await the operation's cancellation as
// the coroutines do. A job therefore stops at its next check, not at once.
bool cancel_requested(const ImportOperation& operation) {
    return operation.cancel_requested.load(std::memory_order_acquire);
}

// Treats the code's value as an errno, which holds for the filesystem errors passed in here on a
// POSIX system.
std::string io_text(const std::error_code& ec) { return IoError::from_errno(ec.value()).text(); }

// The failure text of a source that is not what the preflight saw, or could
// not be opened.
ModelImportError source_error(const SourceAccessError& error, std::string_view relative, std::string_view path) {
    // A changed source is named by its path within the repository. A failure to open shows the
    // full path, made printable because a file name need not be valid UTF-8.
    if (error.changed) return failure(source_changed_text(relative));
    return failure(fmt::format("open import source {}: {}", text::utf8_lossy(path), error.error.text()));
}

// The test comes before the addition because unsigned addition wraps silently. With a = UINT64_MAX
// - 1, b = 1 gives UINT64_MAX, while b = 2 is refused with the caller's text.
std::expected<std::uint64_t, ModelImportError> add_checked(std::uint64_t a, std::uint64_t b, std::string_view text) {
    if (a > UINT64_MAX - b) return std::unexpected(failure(std::string(text)));
    return a + b;
}

// Whether a directory holds no entry at all (a missing one holds none).
bool folder_is_empty(const stdfs::path& dir) {
    // The error_code form keeps the iterator from throwing. An error other than a missing folder
    // counts as not empty, so callers then take the careful path that looks for leftovers.
    std::error_code ec;
    stdfs::directory_iterator it(dir, ec);
    return ec ? ec == std::errc::no_such_file_or_directory : it == stdfs::directory_iterator();
}

// Everything the staging thread needs, held by value or by shared pointer, so the job does not
// depend on the coroutine's locals while it runs.
struct StageJob {
    std::vector<SnapshotFile> files;
    stdfs::path staging;
    ImportMode mode = ImportMode::Copy;
    std::uint64_t selected_bytes = 0;
    std::shared_ptr<ImportOperation> operation;
    std::shared_ptr<ActivityReporter> reporter;
    CheckpointHook checkpoint;
};

// Blocking: copies or links every selected file into the staging folder.
std::expected<void, ModelImportError> stage_selected_files(const StageJob& job) {
    // Sizes are summed before the disk is touched, so an overflow leaves no staging behind. The
    // sum is also the total that each progress report is measured against.
    std::uint64_t total = 0;
    for (const auto& file : job.files) {
        auto sum = add_checked(total, file.size, "selected import size overflow");
        if (!sum) return std::unexpected(sum.error());
        total = *sum;
    }
    const ImportOperation& operation = *job.operation;
    // A move renames the whole repository folder and has no staging step, so a job that arrives
    // here with that mode is refused before anything is prepared.
    if (job.mode == ImportMode::Move) return std::unexpected(failure("partial move cannot stage selected files"));

    if (job.mode == ImportMode::Copy) {
        job.reporter->emit_phase(kCopyingPhase);
        // Passing an identity asks for a staging that may be kept from an earlier attempt, which
        // is what makes a copy resumable. The link branch passes none and starts from a reset
        // folder.
        if (auto prepared = import_staging_prepare(job.staging, kSelectedFilesIdentity); !prepared)
            return std::unexpected(failure(prepared.error()));
        checkpoint(job.checkpoint, "staging-prepared");
        // What an earlier attempt left in a kept staging counts as copied.
        std::uint64_t staged = 0;
        // Asked once, after preparation. An empty staging ends the loop below on its first round
        // and saves an lstat for each selected file.
        const bool resumed = !folder_is_empty(job.staging);
        for (const auto& file : job.files) {
            if (!resumed) break;
            struct stat st {};
            const auto partial = job.staging / file.relative_path;
            // lstat does not follow links, so a link in the staging is not counted by its target's
            // size. Missing and non-regular entries add nothing.
            if (::lstat(partial.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            // Leftover bytes count only up to the planned size: a 12-byte leftover of a 10-byte
            // file adds 10. Without the cap, the staged sum could exceed the total.
            auto sum = add_checked(staged, std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), file.size),
                                   "selected copy progress overflow");
            if (!sum) return std::unexpected(sum.error());
            staged = *sum;
        }
        // Only the bytes still to be written are reserved. With a total of 100 and 30 already
        // staged it asks for 70; the comparison keeps the unsigned subtraction from wrapping when
        // nothing is left.
        auto reservation = cache::disk_reservation_reserve(job.staging, total > staged ? total - staged : 0);
        if (!reservation) return std::unexpected(failure(reservation.error().text));
        if (staged > 0) job.reporter->add_bytes(kCopyingPhase, staged, total);
        // Called by the copy as bytes arrive, and returning false asks it to stop. It captures
        // locals by reference, so it must not be kept beyond this function.
        const cache::ImportProgress progress = [&](std::uint64_t bytes) {
            if (bytes > 0) job.reporter->add_bytes(kCopyingPhase, bytes, total);
            return !cancel_requested(operation);
        };
        // Shared by the whole loop. fd() takes no path, so folder_of must be called for a file
        // before fd() is used for that file.
        StagingFolders folders(job.staging);
        for (const auto& file : job.files) {
            if (cancel_requested(operation)) return std::unexpected(ModelImportError::cancelled());
            if (auto dir = folders.folder_of(file.relative_path); !dir) return std::unexpected(dir.error());
            // Opened with the planned device and inode, so a different file placed at the same
            // path is reported as changed instead of being copied.
            auto source = open_source_file_blocking(file.source_path, {file.device, file.inode});
            if (!source) return std::unexpected(source_error(source.error(), file.relative_path, file.source_path));
            // Each file is created by its name in its folder's descriptor,
            // not by its whole path again.
            const auto destination = job.staging / file.relative_path;
            const std::string name = destination.filename().string();
            auto dir_fd = folders.fd();
            if (!dir_fd) {
                // As when the copy looked at its destination by path: a
                // folder gone is found opening the file, a folder that is no
                // longer one inspecting it.
                if (file.size == 0 || dir_fd.error().code() == ENOENT)
                    return std::unexpected(failure(
                        fmt::format("open copy destination {}: {}", destination.string(), dir_fd.error().text())));
                return std::unexpected(failure(fmt::format("inspect copy destination: {}", dir_fd.error().text())));
            }
            if (file.size == 0) {
                // The resumable copy writes nothing for an empty file; it
                // still has to exist to be published.
                auto created = cache::open_copy_destination_at_blocking(*dir_fd, name.c_str(), true);
                if (!created)
                    return std::unexpected(failure(
                        fmt::format("open copy destination {}: {}", destination.string(), created.error().text())));
                checkpoint(job.checkpoint, "file-staged");
                continue;
            }
            auto copied = cache::copy_file_resumable(source->get(), file.source_path, *dir_fd, name, destination,
                                                     file.size, progress, std::nullopt, false, *reservation);
            // A stop requested through the progress callback comes back as an error of the
            // Cancelled kind. It is turned into a cancellation here so that it is not reported as
            // a failed copy.
            if (!copied) {
                if (copied.error().kind == cache::ImportCopyError::Kind::Cancelled)
                    return std::unexpected(ModelImportError::cancelled());
                return std::unexpected(failure(copied.error().text));
            }
            checkpoint(job.checkpoint, "file-staged");
        }
        return {};
    }

    job.reporter->emit_phase(kLinkingPhase);
    // No identity is given, so the staging is reset rather than resumed. Links are quick to make
    // again, and there is no partial data worth keeping.
    if (auto prepared = import_staging_prepare(job.staging, std::nullopt); !prepared)
        return std::unexpected(failure(prepared.error()));
    checkpoint(job.checkpoint, "staging-prepared");
    // Hard links share the source's data blocks, so no bytes are asked for, yet a refused
    // reservation still stops the import.
    auto reservation = cache::disk_reservation_reserve(job.staging, 0);
    if (!reservation) return std::unexpected(failure(reservation.error().text));
    // The staging was just reset: nothing stale can be in the way then.
    const bool fresh = folder_is_empty(job.staging);
    StagingFolders folders(job.staging);
    for (const auto& file : job.files) {
        if (cancel_requested(operation)) return std::unexpected(ModelImportError::cancelled());
        if (auto dir = folders.folder_of(file.relative_path); !dir) return std::unexpected(dir.error());
        const auto destination = job.staging / file.relative_path;
        if (!fresh) {
            // Removed by name in the folder the link will go into, not by
            // the whole path again.
            auto dir_fd = folders.fd();
            // A missing folder cannot hold a stale entry, so ENOENT is passed over here. If the
            // folder is still missing when the link is made, that step reports it.
            if (!dir_fd && dir_fd.error().code() != ENOENT)
                return std::unexpected(failure(fmt::format("inspect stale import entry: {}", dir_fd.error().text())));
            if (dir_fd)
                if (auto removed = cache::remove_stale_import_entry_at(*dir_fd, destination.filename().c_str());
                    !removed)
                    return std::unexpected(failure(removed.error().text));
        }
        auto source = open_source_file_blocking(file.source_path, {file.device, file.inode});
        if (!source) return std::unexpected(source_error(source.error(), file.relative_path, file.source_path));
        auto dir_fd = folders.fd();
        // The link is made from the opened descriptor, so the file whose identity was checked is
        // the one linked, even if its path is replaced in between. A folder that could not be
        // opened is carried into the same error text.
        std::expected<void, IoError> linked =
            dir_fd ? fs::link_opened_file_blocking(source->get(), *dir_fd, destination.filename().string())
                   : std::expected<void, IoError>(std::unexpected(dir_fd.error()));
        // A failed link, such as one across filesystems, ends the import. It does not turn into a
        // copy, because no space was reserved for the data.
        if (!linked)
            return std::unexpected(failure(fmt::format("hardlink {} without fallback: {}",
                                                       text::utf8_lossy(file.source_path), linked.error().text())));
        // The full file size is reported although no data was copied, so progress still reaches
        // the total once the last file is linked.
        job.reporter->add_bytes(kLinkingPhase, file.size, total);
        checkpoint(job.checkpoint, "file-staged");
    }
    return {};
}

// The data for moving one whole repository. The source path is paired with its planned identity,
// and the destination's parent is taken from repo_folder.
struct MoveJob {
    std::string source_folder;
    SourceIdentity source_identity;
    std::string relative;  // how messages name the source folder
    stdfs::path repo_folder;
    std::string hf_repo;
    std::string revision;
    std::string node_id;
    std::uint64_t bytes = 0;
    // The snapshot's links as the walk read them, relative to the snapshot.
    std::vector<std::pair<std::string, std::string>> links;
    std::shared_ptr<ImportOperation> operation;
    std::shared_ptr<ActivityReporter> reporter;
    CheckpointHook checkpoint;
};

// A link's text read through descriptors below `dir_fd`, each folder on the
// way opened without following links.
std::optional<std::string> link_text_below(int dir_fd, std::string_view relative) {
    // Owns the folder currently stood in, while `at` is the borrowed number used for the next
    // open. The new folder is opened before reset closes the old one, so `at` is still valid
    // during that call.
    fs::UniqueFd dir;
    int at = dir_fd;
    // Each round opens one leading folder and drops it from the path. For "a/b/link" it opens a,
    // then b inside a, and leaves "link" to be read.
    for (auto slash = relative.find('/'); slash != std::string_view::npos; slash = relative.find('/')) {
        const std::string part(relative.substr(0, slash));
        relative.remove_prefix(slash + 1);
        dir.reset(fs::openat_retrying(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir.valid()) return std::nullopt;
        at = dir.get();
    }
    std::array<char, 4096> text{};
    const ssize_t n = ::readlinkat(at, std::string(relative).c_str(), text.data(), text.size());
    // readlinkat cuts long text without an error, so a result that fills the buffer may be
    // incomplete and is refused. The longest text accepted is 4095 bytes. An empty or failed read
    // also yields nothing.
    if (n <= 0 || static_cast<std::size_t>(n) >= text.size()) return std::nullopt;
    return std::string(text.data(), static_cast<std::size_t>(n));
}

// Blocking: one rename of the source folder onto the repository folder,
// after the ownership lock is written. There is no staging in between, so a
// crash leaves the repository either still at its source or published.
std::expected<void, ModelImportError> move_hub_repository(const MoveJob& job) {
    job.reporter->emit_phase(kMovingPhase);
    // A rename writes no file data, so zero bytes are asked for, on the folder that will hold the
    // repository.
    auto reservation = cache::disk_reservation_reserve(job.repo_folder.parent_path(), 0);
    if (!reservation) return std::unexpected(failure(reservation.error().text));
    job.reporter->add_bytes(kMovingPhase, 0, job.bytes);
    // The last point at which a cancellation is honoured. From here the move either completes or
    // undoes itself, so a late request cannot leave it halfway.
    if (cancel_requested(*job.operation)) return std::unexpected(ModelImportError::cancelled());
    // Yields the source's parent folder and its name there, after checking the identity. The
    // rename works from that pair, and so does the way back.
    auto source = open_source_parent_blocking(job.source_folder, job.source_identity);
    if (!source) return std::unexpected(source_error(source.error(), job.relative, job.source_folder));
    // One descriptor of the hub serves the rename, the reading of links and the rename back, so
    // all of them act on the same directory even if its path changes meanwhile.
    fs::UniqueFd hub(::open(job.repo_folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!hub.valid())
        return std::unexpected(failure(fmt::format("move repository: {}", IoError::last_os_error().text())));
    // Written before the rename, so the repository does not appear at its destination without a
    // lock. That is why the failure paths below have to take it away again.
    const auto contents = cache::ownership_lock_contents(job.hf_repo, job.revision, job.node_id, kMoveLockSource);
    if (auto written = cache::write_ownership_lock_blocking(job.repo_folder, contents); !written)
        return std::unexpected(failure(fmt::format("write import ownership marker: {}", written.error().text())));
    checkpoint(job.checkpoint, "ownership-marker-written");
    checkpoint(job.checkpoint, "before-move-rename");
    // The no-replace form fails if something already stands at the destination, where a plain
    // rename could replace an empty directory.
    if (auto moved = rename_noreplace_blocking(source->parent.get(), source->name, hub.get(),
                                               job.repo_folder.filename().string());
        !moved) {
        // The lock was written for the folder this rename was to place; left
        // behind, it would claim whatever stands at the destination instead.
        cache::remove_ownership_lock(job.repo_folder);
        return std::unexpected(failure(fmt::format("move repository: {}", moved.error().text())));
    }
    // The folder's identity was checked, not what its links name: one pointed
    // elsewhere since the walk would publish content the probe never saw.
    // Read back through the hub's descriptor, so the folder just placed is
    // the one looked at.
    const std::string moved_name = job.repo_folder.filename().string();
    // Link paths are relative to the snapshot, so this prefix makes them relative to the hub. With
    // folder "repo" and revision "abc", the link "config.json" is read at
    // "repo/snapshots/abc/config.json".
    const std::string snapshot = fmt::format("{}/snapshots/{}/", moved_name, job.revision);
    for (const auto& [relative, text] : job.links) {
        // A link that cannot be read yields no text, which never equals the recorded one. A
        // missing or replaced link therefore counts as changed.
        if (link_text_below(hub.get(), snapshot + relative) == text) continue;
        // The folder goes back under its old name, again without replacing anything that has
        // appeared there. The lock is removed whether or not that works, and if it fails the
        // message gives both the change and the reason the folder stayed.
        auto back = rename_noreplace_blocking(hub.get(), moved_name, source->parent.get(), source->name);
        cache::remove_ownership_lock(job.repo_folder);
        if (!back)
            return std::unexpected(failure(fmt::format("{}; move repository back to {}: {}",
                                                       changed_since_hashed_text(relative), job.source_folder,
                                                       back.error().text())));
        return std::unexpected(ModelImportError::source_changed(changed_since_hashed_text(relative)));
    }
    checkpoint(job.checkpoint, "moved");
    job.reporter->add_bytes(kMovingPhase, job.bytes, job.bytes);
    return {};
}

// Blocking: file I/O.
std::expected<void, ModelImportError> write_selected_import_ownership_marker(const stdfs::path& repo_folder,
                                                                             const std::string& hf_repo,
                                                                             const std::string& revision,
                                                                             const std::string& node_id) {
    const auto contents = cache::ownership_lock_contents(hf_repo, revision, node_id, kSelectedImportLockSource);
    if (auto written = cache::write_ownership_lock_blocking(repo_folder, contents); !written)
        return std::unexpected(
            failure(fmt::format("write selected import ownership marker: {}", written.error().text())));
    return {};
}

// Separates two kinds of failure: the blocking task itself not finishing, reported under `what`,
// and the job's own error, passed on untouched. The job is taken by value, so passing a named job
// copies it.
template <class F>
asio::awaitable<std::expected<void, ModelImportError>> run_job(F job, std::string_view what) {
    auto joined = co_await rt::spawn_blocking(std::move(job));
    if (!joined) co_return std::unexpected(ModelImportError::job_failed(what, joined.error().message));
    co_return std::move(*joined);
}

// An empty relative path means the repository is the source root itself. It is shown as "." so
// that messages do not have a gap in them.
std::string relative_for_messages(const ProbeRepository& repository) {
    return repository.source_relative_path.empty() ? std::string(".") : repository.source_relative_path;
}

}  // namespace

// An empty hook is allowed and does nothing. A hook set by the caller runs on whichever thread
// reached the step, which is often a blocking job's.
void checkpoint(const CheckpointHook& hook, std::string_view name) {
    if (hook) hook(name);
}

// Adds up the sizes of regular files at any level down to the depth limit. Links and other special
// entries add nothing: files of 10 and 5 bytes plus a link to one of them give 15. Any entry that
// cannot be read fails the whole sum, so a partial size is never returned.
std::expected<std::uint64_t, std::string> destination_tree_size_checked(const stdfs::path& folder) {
    std::uint64_t total = 0;
    std::function<std::expected<void, std::string>(const stdfs::path&, int)> walk =
        [&](const stdfs::path& dir, int depth) -> std::expected<void, std::string> {
        if (depth > kDestinationMaxDepth) return std::unexpected(std::string("destination tree is too deep to verify"));
        std::error_code ec;
        stdfs::directory_iterator it(dir, ec);
        if (ec) return std::unexpected(fmt::format("read import destination: {}", io_text(ec)));
        for (; it != stdfs::directory_iterator(); it.increment(ec)) {
            const auto path = it->path();
            struct stat st {};
            // lstat keeps the walk from following a link to a directory, which could lead outside
            // the tree or round in a circle.
            if (::lstat(path.c_str(), &st) != 0)
                return std::unexpected(fmt::format("inspect import destination: {}", IoError::last_os_error().text()));
            if (S_ISREG(st.st_mode)) {
                const auto size = static_cast<std::uint64_t>(st.st_size);
                if (total > UINT64_MAX - size) return std::unexpected(std::string("destination size overflow"));
                total += size;
            } else if (S_ISDIR(st.st_mode)) {
                if (auto inner = walk(path, depth + 1); !inner) return inner;
            }
        }
        // A failed increment sets the iterator to its end, so the loop stops as if it were done.
        // Only this check tells a read error from a finished directory.
        if (ec) return std::unexpected(fmt::format("read import destination: {}", io_text(ec)));
        return {};
    };
    if (auto walked = walk(folder, 0); !walked) return std::unexpected(std::move(walked.error()));
    return total;
}

// Sorts a destination into absent, verified or failed. The checks run from ownership and
// completeness through revision to size, so the first one that fails gives the message. Both the
// revision and the byte count must match exactly.
DestinationState verify_imported_destination(const stdfs::path& folder, const ExpectedDestination& expected) {
    const auto failed = [](std::string text) {
        return DestinationState{DestinationState::Kind::Failed, 0, std::move(text)};
    };
    struct stat st {};
    // Only ENOENT means absent, the state that lets a move go ahead. Any other lstat error goes on
    // to the checks below.
    if (::lstat(folder.c_str(), &st) != 0 && errno == ENOENT) return {DestinationState::Kind::Absent, 0, {}};
    if (!cache::has_ownership_lock(folder)) return failed(fmt::format("{} is not owned by Corvane", expected.hf_repo));
    if (!cache::hf_repo_has_snapshot(folder))
        return failed(fmt::format("{} is present but incomplete", expected.hf_repo));
    const auto found = cache::hf_repo_ref_revision(folder);
    if (!found || *found != expected.revision)
        return failed(fmt::format(
            "{} holds revision {}, expected {}{}", expected.hf_repo, found.value_or("unknown"), expected.revision,
            expected.private_repository ? ". Choose a new slug, or delete the existing model and import it again"
                                        : ""));
    // A private repository is judged by its stored manifest: its paths, its consistency and the
    // marker that ties it to the snapshot. The size compared is the manifest's total, so the tree
    // is not walked.
    if (expected.private_repository) {
        auto metadata = cache::read_private_model_metadata(folder, expected.hf_repo, expected.revision);
        if (!metadata) return failed(fmt::format("{} has absent or incoherent private metadata", expected.hf_repo));
        const auto& manifest = metadata->manifest;
        if (!weights::weights_manifest_check_paths(manifest) || !weights::weights_manifest_is_consistent(manifest) ||
            !weights::verification_marker_matches(folder / "snapshots" / expected.revision, manifest))
            return failed(fmt::format("{} has no current manifest verification proof", expected.hf_repo));
        if (manifest.total_size != expected.size_bytes)
            return failed(fmt::format("{} has an unexpected volume: {} bytes, expected {}", expected.hf_repo,
                                      manifest.total_size, expected.size_bytes));
        return {DestinationState::Kind::Verified, manifest.total_size, {}};
    }
    auto volume = destination_tree_size_checked(folder);
    if (!volume) return failed(std::move(volume.error()));
    if (*volume != expected.size_bytes)
        return failed(fmt::format("{} has an unexpected volume: {} bytes, expected {}", expected.hf_repo, *volume,
                                  expected.size_bytes));
    return {DestinationState::Kind::Verified, *volume, {}};
}

// Puts the staging beside the destination, under a hidden name that includes the revision, so
// different revisions do not share one. "/hub/repo" with revision "abc" gives
// "/hub/.repo.crvn-import-abc".
std::expected<stdfs::path, std::string> import_staging_path(const stdfs::path& repo_folder, std::string_view revision) {
    const auto parent = repo_folder.parent_path();
    const auto name = repo_folder.filename().native();
    if (parent.empty() || name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name))
        return std::unexpected(std::string("model target name is not valid UTF-8"));
    return parent / ("." + name + ".crvn-import-" + std::string(revision));
}

// With an identity, the staging may keep earlier work that belongs to it. Without one, it is
// emptied and created anew. Either way, a staging that carries a moved-folder mark is refused
// first.
std::expected<void, std::string> import_staging_prepare(const stdfs::path& staging,
                                                        std::optional<std::string_view> identity) {
    // A staging marked as holding a moved folder may hold the only copy of
    // it: neither resumed nor reset until the recovery pass has dealt with it.
    if (moved_mark_present(staging)) {
        // The mark may be present yet unreadable. The refusal still stands then, with "unknown" in
        // place of the revision and the source.
        auto mark = read_moved_mark(staging);
        const std::string revision = mark ? mark->revision : std::string("unknown");
        return std::unexpected(fmt::format("{}{}; it belongs at {}", kMovedFolderKeptPrefix,
                                           (staging / "snapshots" / revision).string(),
                                           mark ? mark->source : std::string("unknown")));
    }
    if (identity) {
        auto prepared = cache::prepare_import_staging(staging, *identity);
        if (!prepared) return std::unexpected(std::move(prepared.error().text));
        return {};
    }
    if (auto reset = cache::reset_import_staging(staging); !reset)
        return std::unexpected(std::move(reset.error().text));
    std::error_code ec;
    stdfs::create_directories(staging, ec);
    if (ec) return std::unexpected(fmt::format("create selected import staging: {}", io_text(ec)));
    return {};
}

// Finishes a move whose destination is already verified by deleting what is left at the source.
// Call it only after that verification, since the source tree is removed for good.
std::expected<void, ModelImportError> remove_source_after_idempotent_move(const std::string& source_folder,
                                                                          const std::optional<SourceIdentity>& expected,
                                                                          const ImportOperation& operation,
                                                                          std::string_view label) {
    if (cancel_requested(operation)) return std::unexpected(ModelImportError::cancelled());
    struct stat st {};
    if (::lstat(source_folder.c_str(), &st) != 0) {
        // A source already gone is a success, so the same move can be repeated after it has
        // finished.
        if (errno == ENOENT) return {};
        return std::unexpected(
            failure(fmt::format("remove source after idempotent move: {}", IoError::last_os_error().text())));
    }
    // Without a planned identity, the one just read is used. That only guards against a swap
    // between this lstat and the open below, not against an earlier one.
    const SourceIdentity identity = expected.value_or(SourceIdentity{st.st_dev, st.st_ino});
    auto parent = open_source_parent_blocking(source_folder, identity);
    if (!parent) {
        if (parent.error().changed)
            return std::unexpected(failure(source_changed_text(label.empty() ? source_folder : label)));
        return std::unexpected(
            failure(fmt::format("remove source after idempotent move: {}", parent.error().error.text())));
    }
    // Deletes by name inside the opened parent, so a change higher up in the path cannot redirect
    // the removal to another tree.
    if (auto removed = remove_tree_at_blocking(parent->parent.get(), parent->name); !removed)
        return std::unexpected(failure(fmt::format("remove source after idempotent move: {}", removed.error().text())));
    return {};
}

// Parameters are taken by value because the wait can suspend this coroutine. The returned guard
// holds the repository until it is destroyed, so the caller must keep it for as long as it works
// on the destination.
asio::awaitable<std::expected<rt::AsyncMutex::Guard, ModelImportError>> acquire_repository_lock(
    std::string hf_repo, std::shared_ptr<ImportOperation> operation) {
    auto lock = cache::model_target_lock_acquire({hf_repo, false});
    if (!lock) co_return std::unexpected(ModelImportError::unavailable(lock.error()));
    // The first to finish wins: index 0 carries the lock guard, index 1 means cancellation came
    // first. A caller stuck behind another import can thus still be cancelled.
    auto won = co_await rt::race((*lock)->lock(), operation->cancelled());
    if (won.index() == 1) co_return std::unexpected(ModelImportError::cancelled());
    co_return std::move(std::get<0>(won));
}

// The plan, selection and scope are references held across suspensions, so the caller must keep
// them alive until this coroutine has finished.
asio::awaitable<std::expected<PublishedRepository, ModelImportError>> import_hub_repository(
    const ImportPlan& plan, const std::vector<std::string>& selected, ImportMode mode, const HubImportScope& scope) {
    const ProbeRepository& repository = plan.repository;
    // 1.-2. The selected files, each once, by relative path.
    std::map<std::string, SnapshotFile> by_path;
    // units and unit_files belong together by index. A selected unit without a file list is an
    // error, since skipping it would publish less than was asked for.
    for (std::size_t u = 0; u < plan.units.size(); ++u) {
        if (std::find(selected.begin(), selected.end(), plan.units[u].id) == selected.end()) continue;
        if (u >= plan.unit_files.size())
            co_return std::unexpected(failure("import unit references an absent planned file"));
        // Units may share a file, and the first entry for a path is kept. A 1000-byte file in two
        // selected units is staged once and adds 1000 bytes, not 2000.
        for (const auto& file : plan.unit_files[u]) by_path.try_emplace(file.relative_path, file);
    }
    std::vector<SnapshotFile> files;
    files.reserve(by_path.size());
    std::uint64_t selected_bytes = 0;
    // The map yields files sorted by path, so the order is the same on each run. Its values are
    // moved out here, so by_path must not be read afterwards.
    for (auto& [path, file] : by_path) {
        auto sum = add_checked(selected_bytes, file.size, "selected import size overflow");
        if (!sum) co_return std::unexpected(sum.error());
        selected_bytes = *sum;
        files.push_back(std::move(file));
    }

    // 3.-5.
    const stdfs::path repo_folder = scope.primary_hub / cache::hf_repo_folder_name(repository.hf_repo);
    auto guard = co_await acquire_repository_lock(repository.hf_repo, scope.operation);
    if (!guard) co_return std::unexpected(std::move(guard.error()));
    // Kept in a local until the coroutine ends, like the lock guard. It is taken only once the
    // lock is won, and a cancellation that came in meanwhile is caught just below.
    auto in_use = cache::cache_in_use_acquire(repository.hf_repo);
    if (cancel_requested(*scope.operation)) co_return std::unexpected(ModelImportError::cancelled());
    auto reporter = std::make_shared<ActivityReporter>(
        activity_reporter_for_model(*scope.context, scope.operation_id, repository.hf_repo));

    // A move takes the repository as a whole, so the planned repository size is what counts here,
    // not the size of the selected files.
    if (mode == ImportMode::Move) {
        const ExpectedDestination expected{repository.hf_repo, repository.revision, repository.size_bytes, false};
        auto state_job = [repo_folder, expected] { return verify_imported_destination(repo_folder, expected); };
        auto state = co_await rt::spawn_blocking(std::move(state_job));
        if (!state)
            co_return std::unexpected(
                ModelImportError::job_failed("model repository move task failed", state.error().message));
        // The content is already in place, so all that remains of the move is to remove the
        // source. If that fails, the import fails too, and a repeat comes back to this point.
        if (state->kind == DestinationState::Kind::Verified) {
            auto remove_job = [source = plan.repository_folder,
                               identity = SourceIdentity{plan.repository_device, plan.repository_inode},
                               label = relative_for_messages(repository), operation = scope.operation,
                               hook = scope.checkpoint]() {
                auto removed = remove_source_after_idempotent_move(source, identity, *operation, label);
                if (removed) checkpoint(hook, "source-removed");
                return removed;
            };
            auto removed = co_await run_job(std::move(remove_job), "model repository move task failed");
            if (!removed) co_return std::unexpected(std::move(removed.error()));
            co_return PublishedRepository{repository.hf_repo, repository.revision, state->volume,
                                          ImportOutcome::AlreadyPresent};
        }
        // A destination that exists but does not verify is left as it is and its reason is
        // returned. Beyond this line the destination was absent.
        if (state->kind == DestinationState::Kind::Failed) co_return std::unexpected(failure(state->failure));
        MoveJob job{plan.repository_folder,
                    {plan.repository_device, plan.repository_inode},
                    relative_for_messages(repository),
                    repo_folder,
                    repository.hf_repo,
                    repository.revision,
                    scope.node_id,
                    repository.size_bytes,
                    {},
                    scope.operation,
                    reporter,
                    scope.checkpoint};
        // Only links are recorded, because the rename checks the folder's identity and that says
        // nothing about where the links inside it point.
        for (const auto& file : plan.files)
            if (file.is_link) job.links.emplace_back(file.relative_path, file.link_text);
        auto move_job = [job = std::move(job)] {
            // The destination was found absent, so a lock still there belongs to no folder. It is
            // cleared before the move writes its own.
            cache::remove_ownership_lock(job.repo_folder);
            return move_hub_repository(job);
        };
        auto moved = co_await run_job(std::move(move_job), "model repository move task failed");
        if (!moved) co_return std::unexpected(std::move(moved.error()));
        co_return PublishedRepository{repository.hf_repo, repository.revision, repository.size_bytes,
                                      ImportOutcome::Published};
    }

    // 7. Copy and link: a destination already in place.
    auto check_job = [repo_folder, files, repository]() -> std::expected<bool, ModelImportError> {
        struct stat st {};
        if (::lstat(repo_folder.c_str(), &st) != 0) return false;
        if (!cache::has_ownership_lock(repo_folder))
            return std::unexpected(failure(std::string(cache::kNotOwnedByCorvane)));
        const auto found = cache::hf_repo_ref_revision(repo_folder);
        // A different revision is a conflict, but an unreadable one is not. It makes the final
        // comparison false instead, so the import goes on to stage and publish.
        if (found && *found != repository.revision)
            return std::unexpected(failure(
                fmt::format("{} holds revision {}, expected {}", repository.hf_repo, *found, repository.revision)));
        bool complete = true;
        const auto snapshot = repo_folder / "snapshots" / repository.revision;
        for (const auto& file : files) {
            const auto path = snapshot / file.relative_path;
            if (::lstat(path.c_str(), &st) != 0) {
                // ENOTDIR means a parent of the path is not a directory, so the file is absent
                // just as with ENOENT. The loop goes on, since a later file may still show a
                // conflict.
                if (errno == ENOENT || errno == ENOTDIR) {
                    complete = false;
                    continue;
                }
                return std::unexpected(
                    failure(fmt::format("inspect selected destination file {}: {}", text::utf8_lossy(path.native()),
                                        IoError::last_os_error().text())));
            }
            if (!S_ISREG(st.st_mode))
                return std::unexpected(failure(fmt::format("{} has a non-regular destination entry at {}",
                                                           repository.hf_repo, file.relative_path)));
            // A file of the wrong size is refused rather than replaced. If two of three files are
            // present with the right sizes, the result is false and all three are staged.
            if (static_cast<std::uint64_t>(st.st_size) != file.size)
                return std::unexpected(failure(fmt::format("{} has {} bytes at {}, expected {}", repository.hf_repo,
                                                           st.st_size, file.relative_path, file.size)));
        }
        // Complete files are not enough: the repository's reference must also name this revision.
        // If it does not, publishing still has to run.
        return complete && found == repository.revision;
    };
    auto in_place = co_await rt::blocking(std::move(check_job), [](const rt::JoinError& error) {
        return ModelImportError::job_failed("model repository import task failed", error.message);
    });
    if (!in_place) co_return std::unexpected(std::move(in_place.error()));
    if (*in_place)
        co_return PublishedRepository{repository.hf_repo, repository.revision, selected_bytes,
                                      ImportOutcome::AlreadyPresent};

    // 8. Stage, then publish.
    auto staging = import_staging_path(repo_folder, repository.revision);
    if (!staging) co_return std::unexpected(failure(std::move(staging.error())));
    std::vector<cache::PlannedFile> planned;
    planned.reserve(files.size());
    // Publishing needs only names and sizes. The list is built here because the next statement
    // moves the files away.
    for (const auto& file : files) planned.push_back({file.relative_path, file.size});
    StageJob stage{std::move(files), *staging, mode, selected_bytes, scope.operation, reporter, scope.checkpoint};
    auto stage_job = [stage = std::move(stage)] { return stage_selected_files(stage); };
    auto staged = co_await run_job(std::move(stage_job), "model repository import task failed");
    if (!staged) co_return std::unexpected(std::move(staged.error()));

    // Kept as a named job and copied into each run, because the marker is written both before and
    // after publishing.
    auto marker_job = [repo_folder, hf_repo = repository.hf_repo, revision = repository.revision,
                       node_id = scope.node_id] {
        return write_selected_import_ownership_marker(repo_folder, hf_repo, revision, node_id);
    };
    // Claims the destination before the first published file appears, so a publish that is
    // interrupted leaves a folder that the ownership check accepts on the next attempt.
    if (auto written = co_await run_job(marker_job, "model repository import task failed"); !written)
        co_return std::unexpected(std::move(written.error()));
    checkpoint(scope.checkpoint, "ownership-marker-written");
    checkpoint(scope.checkpoint, "before-publish");
    auto published =
        co_await cache::plan_publish_into_cache(*staging, std::move(planned), repo_folder, repository.revision);
    if (!published) co_return std::unexpected(failure(std::move(published.error())));
    checkpoint(scope.checkpoint, "published");
    // Written again once publishing has succeeded, so the marker that remains is the one for this
    // import and revision. A failure here is returned even though the files are already in place.
    if (auto written = co_await run_job(marker_job, "model repository import task failed"); !written)
        co_return std::unexpected(std::move(written.error()));
    checkpoint(scope.checkpoint, "ownership-marker-rewritten");
    // Reached only after success. On an earlier failure the identity file stays beside the
    // staging, so that a later copy can still resume. The outcome is ignored, because a leftover
    // file does not undo a published import.
    auto identity_job = [staging = *staging] {
        if (auto identity = cache::staging_identity_path(staging)) ::unlink(identity->c_str());
    };
    (void)co_await rt::spawn_blocking(std::move(identity_job));
    co_return PublishedRepository{repository.hf_repo, repository.revision, selected_bytes, ImportOutcome::Published};
}

}  // namespace corvane::model_import
